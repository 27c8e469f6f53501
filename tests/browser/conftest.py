"""The bridge started by a real browser: Debian's Chromium, headless.

  /usr/bin/python3 -m pytest tests/browser --brantel build-release/brantel \
      [--chromium /usr/lib/chromium/chromium] [--screenshot docs/example.png] \
      [--firefox /usr/lib/firefox-esr/firefox-esr]

One Chromium runs for the whole session with a temporary home, so its
default profile folder is <home>/.config/chromium. It loads three unpacked
extensions, each with a fixed key (and so a fixed ID): the test client
(tests/browser/extension plus clients/js/brantel.js), an extension the
host does not allow (tests/browser/stranger) and the example extension
(examples/extension). The host runs as a copy of the given executable in
a folder of its own, where its log file lands.

Firefox ESR runs in test_firefox.py with a session of its own (see there).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest


from chromium import Chromium, extension_id

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import netns  # noqa: E402  (tests/e2e)

PYTHON = "/usr/bin/python3"

# The printers of the CUPS scheduler the host lists "DIRECT" printers from.
PRINTERS = ["Label printer", "Office laser"]
# The IPP printers announced by multicast DNS next to the browser.
IPP_PRINTERS = [("Front desk", 631, ["rp=ipp/print", "ty=Front Desk"]),
                ("Warehouse", 8631, ["rp=ipp/print"])]

# The host name under which the tests register the host for their own
# extensions (the built-in origin is the companion extension's, whose key
# the tests do not have).
TEST_HOST = "com.korvane.brantel.test"
HOST = "com.korvane.brantel"
DEFAULT_ORIGIN = "chrome-extension://kfbpgmfbpdlbaikchaaokbndkhnmkmfj/"


def pytest_addoption(parser):
    group = parser.getgroup("brantel")
    group.addoption("--brantel", metavar="PATH",
                    help="the Linux brantel executable")
    group.addoption("--brantel-origin", metavar="ORIGIN",
                    default=DEFAULT_ORIGIN,
                    help="the allowed origin built into the executable")
    group.addoption("--chromium", metavar="PATH",
                    default="/usr/lib/chromium/chromium",
                    help="the Chromium binary (not its wrapper script)")
    group.addoption("--firefox", metavar="PATH",
                    default="/usr/lib/firefox-esr/firefox-esr",
                    help="the Firefox ESR binary (not its wrapper script)")
    group.addoption("--screenshot", metavar="PATH",
                    help="where to keep the example extension's screenshot")


def _copy_extension(dest, *sources):
    dest.mkdir(parents=True)
    for src in sources:
        if src.is_dir():
            for f in src.iterdir():
                shutil.copy2(f, dest / f.name)
        else:
            shutil.copy2(src, dest / src.name)
    return dest


class Net:
    """Where the browser, the host and the simulators run.

    When network namespaces can be made: in namespace B of a pair whose
    namespace A announces the IPP printers by multicast DNS, so that the
    browser reaches nothing but B's loopback and that link. Otherwise on
    the machine's own loopback, without IPP printers.
    """

    def __init__(self):
        self.refusal = netns.refusal()
        if not self.refusal and subprocess.run(
                [PYTHON, "-c", "import zeroconf"], capture_output=True,
                stdin=subprocess.DEVNULL).returncode != 0:
            self.refusal = "no python3-zeroconf to announce printers with"
        self.pair = None if self.refusal else netns.Pair()
        self.procs = []

    def argv(self, argv):
        return self.pair.argv(self.pair.b, argv) if self.pair else argv

    def start(self, argv, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        if self.pair:
            return self.pair.start(self.pair.b, argv, **kw)
        proc = subprocess.Popen(argv, start_new_session=True, **kw)
        self.procs.append(proc)
        return proc

    def announce(self, name, port, texts):
        """Announces an IPP printer in namespace A; waits until it is."""
        p = self.pair
        proc = p.start(
            p.a, [PYTHON, str(ROOT / "tests/e2e/mdns_responder.py"), name,
                  f"{name.split()[0].lower()}.local.", str(port), p.addr_a4,
                  p.addr_a6, "--", *texts],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert proc.stdout.readline() == b"ready\n", name

    def close(self):
        if self.pair:
            self.pair.close()
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
                proc.wait(10)


def _first_line(proc, what):
    line = proc.stdout.readline().decode().split()
    assert line, f"{what} did not start"
    return line[-1]


class Session:
    """What the tests share: the browser, the host's folders, the IDs."""

    def __init__(self, top, brantel, chromium_binary, origin, net):
        self.top = top
        self.origin = origin
        self.net = net
        self.home = top / "home"
        self.profile = self.home / ".config" / "chromium"
        self.hosts = self.profile / "NativeMessagingHosts"
        self.hosts.mkdir(parents=True)
        self.bin = top / "bin"
        self.bin.mkdir()
        self.brantel = self.bin / "brantel"
        shutil.copy2(brantel, self.brantel)
        self.work = top / "work"  # where raw-frame runs keep their log
        self.work.mkdir()

        ext = top / "extensions"
        self.client_dir = _copy_extension(
            ext / "client", HERE / "extension", HERE / "raw.js",
            ROOT / "clients" / "js" / "brantel.js")
        self.stranger_dir = _copy_extension(
            ext / "stranger", HERE / "stranger", HERE / "raw.js")
        self.example_dir = ROOT / "examples" / "extension"
        self.client_id = extension_id(self.client_dir / "manifest.json")
        self.stranger_id = extension_id(self.stranger_dir / "manifest.json")
        self.example_id = extension_id(self.example_dir / "manifest.json")

        # The host under the tests' own name, for the client and the
        # example; written as the program writes its manifest.
        manifest = {
            "name": TEST_HOST, "description": TEST_HOST,
            "path": str(self.brantel), "type": "stdio",
            "allowed_origins": [f"chrome-extension://{self.client_id}/",
                                f"chrome-extension://{self.example_id}/"],
        }
        (self.hosts / f"{TEST_HOST}.json").write_text(
            json.dumps(manifest, indent=2))

        # The simulators, next to the browser.
        self.scale_port = int(_first_line(net.start(
            [PYTHON, str(ROOT / "tools" / "scale-sim"), "tcp", "--port", "0"],
            stdout=subprocess.PIPE), "scale-sim").rsplit(":", 1)[1])
        self.cups_address = _first_line(net.start(
            [PYTHON, str(HERE / "fake_cups.py"), *PRINTERS],
            stdout=subprocess.PIPE), "fake_cups.py")
        self.ipp_printers = []
        if net.pair:
            for name, port, texts in IPP_PRINTERS:
                net.announce(name, port, texts)
                self.ipp_printers.append(name)

        # The browser's environment, which the host inherits: the temporary
        # home, nothing that would move its configuration elsewhere, and the
        # scheduler above for the printer listing.
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("CHROME_CONFIG_HOME", "XDG_CONFIG_HOME",
                                 "CHROME_USER_DATA_DIR", "DISPLAY",
                                 "WAYLAND_DISPLAY")}
        self.env.update(HOME=str(self.home), LANG="C.UTF-8", TZ="UTC",
                        CUPS_SERVER=self.cups_address)
        extensions = ",".join(str(d) for d in (
            self.client_dir, self.stranger_dir, self.example_dir))
        self.browser = Chromium(
            net.argv([chromium_binary]),
            # The profile folder Chromium takes by default for this home
            # (headless Chromium makes a temporary one unless told).
            [f"--user-data-dir={self.profile}",
             f"--load-extension={extensions}",
             f"--disable-extensions-except={extensions}", "about:blank"],
            self.env, top / "chromium.log")
        self.browser.send("Target.setDiscoverTargets", {"discover": True})
        self.client = self._worker(self.client_id)
        self.stranger = self._worker(self.stranger_id)

    def _worker(self, ext_id):
        target = self.browser.wait_for_target(
            f"chrome-extension://{ext_id}/", "service_worker")
        session = self.browser.attach(target)
        # The worker's module may still be loading.
        for _ in range(300):
            if self.browser.evaluate(session, "typeof raw") == "function":
                return session
            time.sleep(0.1)
        raise TimeoutError(f"the worker of {ext_id} did not start")

    def host_log(self):
        path = self.bin / "korvane-scale-log.txt"
        return path.read_text(errors="replace") if path.exists() else ""

    def close(self):
        self.browser.close()


@pytest.fixture(scope="session")
def session(request):
    brantel = request.config.getoption("--brantel")
    if not brantel:
        pytest.skip("no --brantel given")
    chromium_binary = request.config.getoption("--chromium")
    if not os.access(chromium_binary, os.X_OK):
        pytest.skip(f"no Chromium at {chromium_binary} (scripts/setup "
                    "installs Debian's chromium)")
    top = Path(tempfile.mkdtemp(prefix="brantel-browser-")).resolve()
    net = Net()
    try:
        s = Session(top, brantel, chromium_binary,
                    request.config.getoption("--brantel-origin"), net)
    except BaseException:
        net.close()
        raise
    try:
        yield s
    finally:
        s.close()
        net.close()
        log = top / "chromium.log"
        if request.session.testsfailed and log.exists():
            sys.stderr.write(f"Chromium's log is kept in {log}\n")
        else:
            shutil.rmtree(top, ignore_errors=True)


@pytest.fixture(scope="session")
def scale(session):
    """The simulated TCP scale's port, on the browser's loopback."""
    return session.scale_port
