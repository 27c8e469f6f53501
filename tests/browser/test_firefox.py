"""The bridge as Firefox ESR starts it, registered with --allow-firefox.

One headless Firefox runs for the module with a temporary home and profile,
next to the scale simulator and the CUPS scheduler stand-in (in a network
namespace of their own when one can be made). A temporary MV2 add-on with a
fixed ID is installed through WebDriver BiDi; the host is registered for
that ID with "brantel -i --allow-firefox ID" in the temporary home, so
Firefox finds it at <home>/.mozilla/native-messaging-hosts. firefox.py
drives the browser from inside the namespace; every check sends the same
message through the add-on and as a raw frame to the executable started as
Firefox starts it, and compares what arrives.
"""

import json
import os
import select
import shutil
import struct
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from bridge import run_held
from conftest import HOST, PRINTERS, PYTHON, ROOT, Net, _first_line
from procs import running, working_in
from test_watch import play_scale

HERE = Path(__file__).resolve().parent
ADDON_ID = "brantel-test@example.com"


class FirefoxSession:
    def __init__(self, top, brantel, firefox, net):
        self.top = top
        self.net = net
        self.home = top / "home"
        self.home.mkdir()
        self.bin = top / "bin"
        self.bin.mkdir()
        self.brantel = self.bin / "brantel"
        shutil.copy2(brantel, self.brantel)
        self.manifest = self.bin / f"{HOST}.firefox.json"
        self.work = top / "work"
        self.work.mkdir()
        profile = top / "profile"
        profile.mkdir()
        addon = top / "addon"
        shutil.copytree(HERE / "firefox-addon", addon)
        shutil.copy2(ROOT / "clients/js/brantel.js", addon)

        self.scale_port = int(_first_line(net.start(
            [PYTHON, str(ROOT / "tools" / "scale-sim"), "tcp", "--port", "0"],
            stdout=subprocess.PIPE), "scale-sim").rsplit(":", 1)[1])
        cups = _first_line(net.start(
            [PYTHON, str(HERE / "fake_cups.py"), *PRINTERS],
            stdout=subprocess.PIPE), "fake_cups.py")

        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("XDG_CONFIG_HOME", "CHROME_CONFIG_HOME",
                                 "DISPLAY", "WAYLAND_DISPLAY",
                                 "DBUS_SESSION_BUS_ADDRESS")}
        self.env.update(HOME=str(self.home), LANG="C.UTF-8", TZ="UTC",
                        CUPS_SERVER=cups)

        # Registered as an integrator would register it.
        r = subprocess.run([str(self.brantel), "-i", "--allow-firefox",
                            ADDON_ID], cwd=self.work, env=self.env,
                           stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=60)
        assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
        link = self.home / ".mozilla/native-messaging-hosts" / f"{HOST}.json"
        assert os.readlink(link) == str(self.manifest)

        self.driver = net.start(
            [PYTHON, str(HERE / "firefox.py"), firefox, str(profile),
             str(addon), str(top / "firefox.log")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.env)
        ready = self._line(180, "Firefox with the add-on")
        assert ready == {"ready": ADDON_ID}

    def _line(self, timeout, what):
        out = self.driver.stdout
        ready, _, _ = select.select([out], [], [], timeout)
        if not ready:
            raise TimeoutError(f"{what}: nothing within {timeout} s")
        line = out.readline()
        if not line:
            raise RuntimeError(f"{what}: the driver ended")
        return json.loads(line)

    def call(self, kind, message, timeout=120):
        """What the add-on got: see firefox.py for the shapes."""
        task = {"kind": kind, "host": HOST, "message": message}
        self.driver.stdin.write(json.dumps({"task": task}).encode() + b"\n")
        self.driver.stdin.flush()
        return self._line(timeout, f"{kind} {message}")["result"]

    def client(self, fn, *args, host=HOST, timeout=120):
        """A client module function, called by the add-on with the
        options {hostName: host}."""
        task = {"kind": "client", "fn": fn,
                "args": [*args, {"hostName": host}]}
        self.driver.stdin.write(json.dumps({"task": task}).encode() + b"\n")
        self.driver.stdin.flush()
        return self._line(timeout, f"client {fn}")["result"]

    def raw_frames(self, message):
        """Every reply frame of the executable started as Firefox starts
        it: the manifest's path and the add-on's ID as arguments."""
        body = json.dumps(message).encode()
        r = run_held(
            self.net.argv([str(self.brantel), str(self.manifest), ADDON_ID]),
            struct.pack("<I", len(body)) + body, 120, cwd=self.work,
            env=self.env)
        assert (r.returncode, r.stderr) == (0, b""), r.stderr
        out, replies = r.stdout, []
        while out:
            (n,) = struct.unpack("<I", out[:4])
            replies.append(json.loads(out[4:4 + n]))
            out = out[4 + n:]
        return replies

    def close(self):
        try:
            self.driver.stdin.close()
            self.driver.wait(60)
        except (OSError, subprocess.TimeoutExpired):
            pass


@pytest.fixture(scope="module")
def firefox(request):
    brantel = request.config.getoption("--brantel")
    if not brantel:
        pytest.skip("no --brantel given")
    binary = request.config.getoption("--firefox")
    if not os.access(binary, os.X_OK):
        pytest.skip(f"no Firefox at {binary} (scripts/setup installs "
                    "Debian's firefox-esr)")
    top = Path(tempfile.mkdtemp(prefix="brantel-firefox-")).resolve()
    net = Net()
    try:
        s = FirefoxSession(top, brantel, binary, net)
    except BaseException:
        net.close()
        raise
    try:
        yield s
    finally:
        s.close()
        net.close()
        log = top / "firefox.log"
        if request.session.testsfailed and log.exists():
            import sys
            sys.stderr.write(f"Firefox's log is kept in {log}\n")
        else:
            shutil.rmtree(top, ignore_errors=True)


def test_ping_is_answered(firefox):
    message = {"command": "ping"}
    assert firefox.raw_frames(message) == [
        {"command": "ping", "responseData": "pong"}]
    assert firefox.call("send", message) == {
        "reply": {"command": "ping", "responseData": "pong"}}


def test_weighing_on_the_scale_simulator(firefox):
    message = {"command": "GetWeight",
               "requestData": {"type": "IP", "hostname": "127.0.0.1",
                               "portNo": firefox.scale_port,
                               "weightPosition": 6, "weightLength": 7,
                               "assumedDecimal": 2, "processTimeout": 5000}}
    (want,) = firefox.raw_frames(message)
    assert want["responseData"]["weight"] == 1234, want
    assert firefox.call("send", message) == {"reply": want}


def test_get_printers_streams_through_connect_native(firefox):
    """One message per printer, then the final one; the port closes
    without an error when the host exits."""
    message = {"command": "GetPrinters", "requestData": {"type": "DIRECT"}}
    want = firefox.raw_frames(message)
    if want[-1].get("error"):
        pytest.skip(f"the DIRECT listing fails here ({want[-1]['error']})")
    assert [r["responseData"]["name"] for r in want[:-1]] == PRINTERS
    assert want[-1] == {"command": "GetPrinters", "responseData": None}
    assert firefox.call("stream", message) == {"replies": want,
                                               "disconnect": None}


@pytest.mark.parametrize("link", ["tcp", "serial"])
def test_watch_weight_streams_until_the_add_on_disconnects(firefox, link):
    """connectNative gets readings that change, with motion, then a stable
    one; the add-on disconnects and the host is gone at once."""
    config, sim = play_scale(firefox.net, link)
    try:
        task = {"kind": "watch", "host": HOST, "weight": 1500,
                "message": {"command": "WatchWeight", "requestData": config}}
        firefox.driver.stdin.write(json.dumps({"task": task}).encode() +
                                   b"\n")
        firefox.driver.stdin.flush()
        # The host runs while the add-on waits for the stable weight.
        hosts = []
        for _ in range(200):
            hosts = [p for p in working_in(firefox.bin)
                     if os.readlink(f"/proc/{p}/exe") == str(firefox.brantel)]
            if hosts:
                break
            time.sleep(0.02)
        got = firefox._line(60, "watch")["result"]
        left = time.monotonic()
        assert got["disconnect"] is None, got
        readings = [r["responseData"] for r in got["replies"]]
        assert [r["seq"] for r in readings] == list(
            range(1, len(readings) + 1))
        assert any(r["motionDetected"] and r["weight"] is not None
                   for r in readings), readings
        assert readings[-1]["stable"] and readings[-1]["weight"] == 1500
        assert len(hosts) == 1, hosts
        while running(hosts[0]):
            # The figure is 1 s; room for a busy machine.
            assert time.monotonic() - left < 1.5, "the host did not end"
            time.sleep(0.01)
    finally:
        sim.terminate()
        sim.wait(10)


# A host that sends a reply of 2 MiB, over Firefox's limit.
BIG_REPLY_HOST = """#!/usr/bin/python3
import json, struct, sys
sys.stdin.buffer.read(4)
body = json.dumps({"responseData": "x" * (2 << 20)}).encode()
sys.stdout.buffer.write(struct.pack("<I", len(body)) + body)
sys.stdout.buffer.flush()
"""


def test_client_codes_and_advice_for_what_firefox_says(firefox):
    """Firefox's own texts, each from a registration that fails that way,
    reach the client as codes, with advice for Firefox."""
    assert firefox.client("ping") == {"value": "pong"}
    hosts = firefox.home / ".mozilla/native-messaging-hosts"
    big = firefox.top / "big-reply-host"
    big.write_text(BIG_REPLY_HOST)
    big.chmod(0o755)
    mine = json.loads(firefox.manifest.read_text())
    made = {
        # Registered, for another add-on only.
        "com.korvane.brantel.other": {
            **mine, "allowed_extensions": ["someone-else@example.com"]},
        "com.korvane.brantel.gone": {
            **mine, "path": str(firefox.bin / "no-such-program")},
        "com.korvane.brantel.ends": {**mine, "path": shutil.which("true")},
        "com.korvane.brantel.big": {**mine, "path": str(big)},
    }
    for name, manifest in made.items():
        (hosts / f"{name}.json").write_text(json.dumps({**manifest,
                                                        "name": name}))
    register = f'"brantel -i --allow-firefox {ADDON_ID}"'
    cases = [
        ("com.korvane.absent", "HOST_NOT_FOUND",
         "No such native application com.korvane.absent", register),
        ("com.korvane.brantel.other", "HOST_NOT_FOUND",
         "No such native application com.korvane.brantel.other", register),
        ("com.korvane.brantel.gone", "UNAVAILABLE",
         "An unexpected error occurred", "could not start"),
        ("com.korvane.brantel.ends", "HOST_EXITED",
         "Native host has exited.", "ended before it answered"),
        ("com.korvane.brantel.big", "HOST_EXITED",
         "Native application tried to send a message of 2097172 bytes, "
         "which exceeds the limit of 1048576 bytes.", "over 1 MiB"),
    ]
    try:
        for host, code, text, advice in cases:
            got = firefox.client("ping", host=host)
            err = got.get("error") or {}
            assert (err.get("name"), err.get("code"),
                    err.get("browserMessage")) == (
                        "BrantelConnectionError", code, text), (host, got)
            assert advice in err["message"], (host, got)
            assert "chrome-extension" not in err["message"], (host, got)
    finally:
        for name in made:
            (hosts / f"{name}.json").unlink()
