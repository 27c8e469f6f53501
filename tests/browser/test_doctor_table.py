"""The self-check against the browsers themselves, one installation a row.

Each row lays out manifests in a temporary home (Chromium's user folder
<home>/.config/chromium/NativeMessagingHosts, Firefox's
<home>/.mozilla/native-messaging-hosts) and in the machine-wide folders
(/etc/chromium/native-messaging-hosts, /usr/lib/mozilla/native-messaging-
hosts). Those two are folders of the test, bound over /etc/chromium and
/usr/lib/mozilla in a private mount namespace (unshare -m) that every
process of the test runs in, each also in a network namespace of its own
with nothing but loopback; the machine's own folders are never touched.

Then headless Chromium and Firefox ESR, both started once for the module,
each send a ping through the test extensions, and "brantel -d --json"
(run as the browsers would find it) must say of each browser what the
browser did: it finds the host exactly when the ping was answered. The
table is printed (pytest -s shows it) and kept for the report.
"""

import json
import os
import select
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from chromium import Chromium, extension_id
from conftest import HOST, HERE, PYTHON, ROOT, _copy_extension

ADDON_ID = "brantel-test@example.com"
PONG = {"reply": {"command": "ping", "responseData": "pong"}}
USER_CHROMIUM = ".config/chromium/NativeMessagingHosts"
USER_FIREFOX = ".mozilla/native-messaging-hosts"

# Runs "$@" with the test's folders bound over the machine-wide ones, in a
# network namespace whose loopback is up.
BIND = ('mount --bind "$1" /etc/chromium && '
        'mount --bind "$2" /usr/lib/mozilla && '
        'ip link set lo up && shift 2 && exec "$@"')


def refusal():
    if os.geteuid() != 0:
        return "needs root for a private mount namespace"
    for path in ("/etc/chromium", "/usr/lib/mozilla"):
        if not os.path.isdir(path):
            return f"no {path} to bind a folder over"
    if not shutil.which("unshare") or not shutil.which("ip"):
        return "no unshare or ip"
    return None


class Place:
    """The folders, the program and the namespaced command line."""

    def __init__(self, top, brantel):
        self.top = top
        self.home = top / "home"
        self.etc = top / "etc-chromium"
        self.mozilla = top / "usr-lib-mozilla"
        self.bin = top / "bin"
        self.copy = top / "copy"
        for d in (self.home, self.etc, self.mozilla, self.bin, self.copy):
            d.mkdir(parents=True)
        self.brantel = self.bin / "brantel"
        shutil.copy2(brantel, self.brantel)
        # Another copy of the program, as a second installation would be.
        shutil.copy2(brantel, self.copy / "brantel")
        self.folders = {
            ("chromium", "user"): self.home / USER_CHROMIUM,
            ("chromium", "machine"): self.etc / "native-messaging-hosts",
            ("firefox", "user"): self.home / USER_FIREFOX,
            ("firefox", "machine"): self.mozilla / "native-messaging-hosts",
        }
        for folder in self.folders.values():
            folder.mkdir(parents=True)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("XDG_CONFIG_HOME", "CHROME_CONFIG_HOME",
                                 "CHROME_USER_DATA_DIR", "DISPLAY",
                                 "WAYLAND_DISPLAY",
                                 "DBUS_SESSION_BUS_ADDRESS")}
        # No scheduler in the namespace: the printer listing fails at once.
        self.env.update(HOME=str(self.home), LANG="C.UTF-8", TZ="UTC",
                        CUPS_SERVER="127.0.0.1:9")

    def argv(self, argv):
        return ["unshare", "-m", "-n", "--propagation", "private", "sh",
                "-c", BIND, "sh", str(self.etc), str(self.mozilla),
                *[str(a) for a in argv]]

    def run(self, *args):
        return subprocess.run(self.argv([self.brantel, *args]), env=self.env,
                              cwd=self.top, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)

    def clear(self):
        """No registration anywhere: every manifest and link goes."""
        for folder in [*self.folders.values(), self.bin]:
            for p in folder.iterdir():
                if p.name == "brantel":
                    continue
                if p.is_dir() and not p.is_symlink():
                    shutil.rmtree(p)
                else:
                    p.unlink()
        for sub in (".config", ".mozilla"):
            for folder, _, files in os.walk(self.home / sub):
                for name in files:
                    if name.startswith(HOST):
                        os.unlink(os.path.join(folder, name))

    def write(self, browser, scope, content):
        """CONTENT: a dict (JSON), text or bytes, or DIR for a folder."""
        p = self.folders[(browser, scope)] / f"{HOST}.json"
        if content is DIR:
            p.mkdir()
        elif isinstance(content, bytes):
            p.write_bytes(content)
        else:
            p.write_text(content if isinstance(content, str)
                         else json.dumps(content, indent=2))


DIR = object()


class FirefoxDriver:
    """firefox.py in the namespace, with the test add-on."""

    def __init__(self, place, binary):
        profile = place.top / "firefox-profile"
        profile.mkdir()
        addon = place.top / "addon"
        shutil.copytree(HERE / "firefox-addon", addon)
        self.proc = subprocess.Popen(
            place.argv([PYTHON, HERE / "firefox.py", binary, profile, addon,
                        place.top / "firefox.log"]),
            env=place.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            start_new_session=True)
        assert self._line(180) == {"ready": ADDON_ID}

    def _line(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise TimeoutError(f"Firefox: nothing within {timeout} s")
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the Firefox driver ended")
        return json.loads(line)

    def ping(self):
        task = {"kind": "send", "host": HOST, "message": {"command": "ping"}}
        self.proc.stdin.write(json.dumps({"task": task}).encode() + b"\n")
        self.proc.stdin.flush()
        return self._line(120)["result"]

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(60)
        except (OSError, subprocess.TimeoutExpired):
            os.killpg(self.proc.pid, 9)
            self.proc.wait()


class Browsers:
    def __init__(self, place, chromium_binary, firefox_binary):
        self.place = place
        ext = _copy_extension(place.top / "client", HERE / "extension",
                              HERE / "raw.js",
                              ROOT / "clients" / "js" / "brantel.js")
        self.client_id = extension_id(ext / "manifest.json")
        self.origin = f"chrome-extension://{self.client_id}/"
        self.profile = place.home / ".config" / "chromium"
        self.ext = ext
        self.chromium_binary = chromium_binary
        self.chromium = None
        self.firefox = None
        try:
            self.chromium = self._chromium()
            self.firefox = FirefoxDriver(place, firefox_binary)
        except BaseException:
            self.close()
            raise

    def start_chromium(self, profile):
        c = Chromium(self.place.argv([self.chromium_binary]),
                     [f"--user-data-dir={profile}",
                      f"--load-extension={self.ext}",
                      f"--disable-extensions-except={self.ext}",
                      "about:blank"],
                     self.place.env, self.place.top / "chromium.log")
        c.send("Target.setDiscoverTargets", {"discover": True})
        return c

    def _chromium(self):
        c = self.start_chromium(self.profile)
        try:
            target = c.wait_for_target(
                f"chrome-extension://{self.client_id}/", "service_worker")
            self.worker = c.attach(target)
            for _ in range(300):
                if c.evaluate(self.worker, "typeof raw") == "function":
                    return c
                time.sleep(0.1)
            raise TimeoutError("the client's worker did not start")
        except BaseException:
            c.close()
            raise

    def ping_chromium(self):
        return self.chromium.evaluate(
            self.worker, f"raw({json.dumps(HOST)}, {{command: 'ping'}})")

    def close(self):
        if self.chromium:
            self.chromium.close()
        if self.firefox:
            self.firefox.close()


@pytest.fixture(scope="module")
def browsers(request):
    brantel = request.config.getoption("--brantel")
    if not brantel:
        pytest.skip("no --brantel given")
    chromium = request.config.getoption("--chromium")
    firefox = request.config.getoption("--firefox")
    for b in (chromium, firefox):
        if not os.access(b, os.X_OK):
            pytest.skip(f"no browser at {b}")
    why = refusal()
    if why:
        pytest.skip(why)
    top = Path(tempfile.mkdtemp(prefix="brantel-doctor-table-")).resolve()
    place = Place(top, brantel)
    try:
        b = Browsers(place, chromium, firefox)
    except BaseException:
        shutil.rmtree(top, ignore_errors=True)
        raise
    try:
        yield b
    finally:
        b.close()
        if request.session.testsfailed:
            import sys
            sys.stderr.write(f"the browsers' logs are kept in {top}\n")
        else:
            shutil.rmtree(top, ignore_errors=True)


def outcome(got):
    """A browser's answer in a word or its message."""
    return "pong" if got == PONG else got.get("error", repr(got))


def rows(b):
    """(label, layout, -d arguments, the -d states that show the class)."""
    p = b.place
    exe = str(p.brantel)

    def chromium(**changes):
        d = {"name": HOST, "description": "brantel", "path": exe,
             "type": "stdio", "allowed_origins": [b.origin]}
        d.update(changes)
        return {k: v for k, v in d.items() if v is not None}

    def firefox(**changes):
        d = {"name": HOST, "description": "brantel", "path": exe,
             "type": "stdio", "allowed_extensions": [ADDON_ID]}
        d.update(changes)
        return {k: v for k, v in d.items() if v is not None}

    def both(c, f, machine=False):
        """Chromium's and Firefox's user manifests; with MACHINE, healthy
        machine-wide ones behind them."""
        layout = {("chromium", "user"): c, ("firefox", "user"): f}
        if machine:
            layout[("chromium", "machine")] = chromium()
            layout[("firefox", "machine")] = firefox()
        return layout

    allow = ["--allow", b.origin, "--allow-firefox", ADDON_ID]
    big = "x" * (70 * 1024)
    copy = str(p.copy / "brantel")
    return [
        # 1, 3: registered by the program itself, checked without --allow.
        ("-i --allow --allow-firefox", ["-i"] + allow, [], None),
        ("-i --allow (no Firefox add-on)", ["-i", "--allow", b.origin], [],
         None),
        ("machine-wide only", {("chromium", "machine"): chromium(),
                               ("firefox", "machine"): firefox()}, allow,
         None),
        # 2: Firefox reads on, Chromium does not.
        ("user does not parse, machine ok",
         both('{"name": ', '{"name": ', True), allow, "bad_json"),
        ("user wrong name, machine ok",
         both(chromium(name="com.other.host"), firefox(name="com.other.host"),
              True), allow, "wrong_name"),
        ("user wrong type, machine ok",
         both(chromium(type="pkcs11"), firefox(type="pkcs11"), True), allow,
         "wrong_type"),
        ("user lacks the extension, machine ok",
         both(chromium(allowed_origins=[
             "chrome-extension://pppppppppppppppppppppppppppppppp/"]),
             firefox(allowed_extensions=["other@example.com"]), True), allow,
         "origins_missing"),
        ("user unreadable (a folder), machine ok", both(DIR, DIR, True),
         allow, "unreadable"),
        ("user program missing, machine ok",
         both(chromium(path="/nonexistent/brantel"),
              firefox(path="/nonexistent/brantel"), True), allow,
         "path_missing"),
        # 4: what makes a browser refuse a manifest.
        ("relative path", both(chromium(path="brantel"),
                               firefox(path="brantel")), allow,
         "relative_path"),
        ("relative path, machine ok", both(chromium(path="brantel"),
                                           firefox(path="brantel"), True),
         allow, "relative_path"),
        ("no description", both(chromium(description=None),
                                firefox(description=None)), allow,
         "no_description"),
        ("empty description", both(chromium(description=""),
                                   firefox(description="")), allow, None),
        ("origin without trailing slash",
         both(chromium(allowed_origins=[b.origin, b.origin[:-1]]), firefox()),
         allow, "bad_origins"),
        ("wildcard origin",
         both(chromium(allowed_origins=[b.origin, "chrome-extension://*/"]),
              firefox()), allow, "bad_origins"),
        ("origin not a text",
         both(chromium(allowed_origins=[b.origin, 7]), firefox()), allow,
         "bad_origins"),
        ("add-on ID with +",
         both(chromium(), firefox(allowed_extensions=[ADDON_ID,
                                                      "a+b@example.com"])),
         allow, "bad_origins"),
        # 5: what the browser accepts.
        ("byte-order mark",
         both(b"\xef\xbb\xbf" + json.dumps(chromium()).encode(),
              b"\xef\xbb\xbf" + json.dumps(firefox()).encode()), allow,
         None),
        ("comments",
         both("// by hand\n" + json.dumps(chromium()),
              "// by hand\n" + json.dumps(firefox())), allow, None),
        ("origin as a pattern",
         both(chromium(allowed_origins=[b.origin + "*"]), firefox()), allow,
         None),
        ("larger than 64 KiB",
         both(chromium(description=big), firefox(description=big)), allow,
         None),
        # 6: another copy of the program.
        ("another copy", both(chromium(path=copy), firefox(path=copy)),
         allow, "other_copy"),
    ]


def test_self_check_agrees_with_both_browsers(browsers):
    b, p = browsers, browsers.place
    table = []
    for label, layout, d_args, shows in rows(b):
        p.clear()
        if isinstance(layout, list):
            r = p.run(*layout)
            assert r.returncode == 0, (label, r)
        else:
            for (browser, scope), content in layout.items():
                p.write(browser, scope, content)
        chromium = outcome(b.ping_chromium())
        firefox = outcome(b.firefox.ping())
        r = p.run("-d", "--json", *d_args)
        report = json.loads(r.stdout)
        found = {x["name"]: x for x in report["browsers"]}
        table.append((label, chromium, firefox, found["Chromium"],
                      found["Firefox"], r.returncode, shows))

    lines = [f"{'installation':40} {'Chromium':12} {'Firefox':12} -d"]
    for label, chromium, firefox, dc, df, rc, _ in table:
        def said(x):
            used = [pl["state"] for pl in x["places"] if pl["used"]]
            verdict = ("finds" if x["finds_host"] else
                       "not expected" if not x.get("expected", True) else "NOT")
            return f"{verdict} ({','.join(used) or '-'})"
        lines.append(f"{label:40} {chromium[:12]:12} {firefox[:12]:12} "
                     f"Chromium {said(dc)}; Firefox {said(df)}; exit {rc}")
    text = "\n".join(lines)
    print("\n" + text)

    disagree = []
    for label, chromium, firefox, dc, df, rc, shows in table:
        if (chromium == "pong") != dc["finds_host"]:
            disagree.append(f"{label}: Chromium {chromium}, -d "
                            f"{dc['finds_host']}")
        # Firefox not registered and none expected: not finding it is
        # what the self-check says too, and it does not fail the verdict.
        if (firefox == "pong") != df["finds_host"]:
            disagree.append(f"{label}: Firefox {firefox}, -d "
                            f"{df['finds_host']}")
        want_rc = 0 if dc["finds_host"] and (
            df["finds_host"] or not df.get("expected", True)) else 1
        if rc != want_rc:
            disagree.append(f"{label}: exit {rc}")
        if shows:
            states = [pl["state"] for x in (dc, df) for pl in x["places"]]
            if shows not in states:
                disagree.append(f"{label}: no place is {shows}: {states}")
    assert not disagree, text + "\n" + "\n".join(disagree)
    # Registered for Chromium alone: Firefox is not expected.
    no_firefox = next(t for t in table if t[0].startswith("-i --allow ("))
    assert no_firefox[4].get("expected") is False and no_firefox[5] == 0


def test_profile_folder_is_checked(browsers):
    """-i --profile DIR reaches a Chromium run with --user-data-dir=DIR, and
    -d --profile DIR says so; plain -d looks at the default folder."""
    b, p = browsers, browsers.place
    p.clear()
    kiosk = p.top / "kiosk"
    r = p.run("-i", "--profile", kiosk, "--allow", b.origin)
    assert r.returncode == 0, r
    c = b.start_chromium(kiosk)
    try:
        worker = c.attach(c.wait_for_target(
            f"chrome-extension://{b.client_id}/", "service_worker"))
        for _ in range(300):
            if c.evaluate(worker, "typeof raw") == "function":
                break
            time.sleep(0.1)
        got = c.evaluate(worker, f"raw({json.dumps(HOST)}, "
                                 "{command: 'ping'})")
    finally:
        c.close()
    assert got == PONG
    d = p.run("-d", "--json", "--profile", kiosk, "--allow", b.origin)
    report = json.loads(d.stdout)
    chromium = next(x for x in report["browsers"] if x["name"] == "Chromium")
    assert report["profile"] == str(kiosk)
    assert chromium["places"][0]["where"] == str(
        kiosk / "NativeMessagingHosts" / f"{HOST}.json")
    assert chromium["finds_host"] is True
    plain = json.loads(p.run("-d", "--json", "--allow", b.origin).stdout)
    chromium = next(x for x in plain["browsers"] if x["name"] == "Chromium")
    assert chromium["finds_host"] is False
