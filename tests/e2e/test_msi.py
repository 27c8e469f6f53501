"""The Windows installer under Wine, each case in a private prefix of its own.

A case installs one or more packages in turn with msiexec, then checks what
the installed one left: the files, the registration in the 64-bit registry,
a single Add/Remove Programs entry, the program run once as Chrome runs it
and the registration it would write itself. Removal must leave the prefix
as it was before, but for Windows Installer's own empty bookkeeping keys.
"""

import dataclasses
import json
import os
import shutil
import subprocess
import tempfile
import time

import pytest

from bridge import Bridge, frame, wine_environment
from cupsd import Cupsd, refusal
from packages import (ADDONS, ALLOWED, HOST, KIVREL_LICENSE,  # noqa: F401
                      packages)
from pdfs import text_pdf
from test_kivrel import (PAGES, ZPL, page_texts, print_frame, wait_documents,
                         words)

KEY = r"HKLM\Software\Google\Chrome\NativeMessagingHosts" + "\\" + HOST
FIREFOX_KEY = r"HKLM\Software\Mozilla\NativeMessagingHosts" + "\\" + HOST
FIREFOX_MANIFEST = HOST + ".firefox.json"
LOG = "korvane-scale-log.txt"
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
PING = frame(b'{"command":"ping"}')
PONG = b'{"command":"ping","responseData":"pong"}'
# msiexec's exit code for a refused install (1603), as Wine passes it on.
REFUSED = 1603 % 256
# Keys that Windows Installer creates on first use and keeps, empty.
BOOKKEEPING = (r"HKEY_LOCAL_MACHINE\Software\Classes\Installer",
               r"HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion"
               r"\Installer")
DEFAULT_FOLDER = r"C:\Program Files\Brantel"


def quiet(argv, env, cwd, check=True, timeout=300):
    return subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=timeout, check=check).returncode


@pytest.fixture(scope="session")
def template_prefix(request, tmp_path_factory):
    """A new 64-bit prefix, stopped, for the cases to copy."""
    if not request.config.getoption("--packages"):
        pytest.skip("no --packages given")
    top = str(tmp_path_factory.mktemp("msi-template"))
    env = wine_environment(os.path.join(top, "prefix"),
                           os.path.join(top, "home"))
    try:
        quiet(["wine", "wineboot", "--init"], env, top)
        quiet(["wineserver", "-w"], env, top)
        # A crash fails the case at once instead of starting the debugger.
        quiet(["wine", "reg", "delete",
               r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug",
               "/v", "Debugger", "/f"], env, top, check=False)
        quiet(["wineserver", "-k"], env, top, check=False)
        quiet(["wineserver", "-w"], env, top, check=False)
        yield env["WINEPREFIX"]
    finally:
        shutil.rmtree(top, ignore_errors=True)


class Prefix:
    """A copy of the template prefix with the wine commands the checks use."""

    def __init__(self, template, top):
        self.top = top
        self.path = os.path.join(top, "prefix")
        shutil.copytree(template, self.path, symlinks=True)
        self.env = wine_environment(self.path, os.path.join(top, "home"))
        # One persistent server whose services hold /dev/null, not the
        # pipes of a later run.
        quiet(["wineserver", "-p"], self.env, top)

    def close(self):
        quiet(["wineserver", "-k"], self.env, self.top, check=False)

    def unix(self, windows_path):
        """C:\\a\\b as a path in this prefix."""
        assert windows_path[:3].upper() == "C:\\"
        return os.path.join(self.path, "drive_c",
                            *windows_path[3:].split("\\"))

    def msiexec(self, *args):
        return quiet(["wine", "msiexec", *args, "/qn"], self.env, self.top,
                     check=False)

    def reg_values(self, key, view="/reg:64"):
        """The values of KEY as {name: data} ("" for the default), or None
        when the key is missing."""
        r = subprocess.run(["wine", "reg", "query", key, view], env=self.env,
                           cwd=self.top, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120)
        if r.returncode != 0:
            return None
        values = {}
        for line in r.stdout.decode("utf-8", "replace").splitlines():
            parts = line.strip().split(None, 2)
            if line.startswith("    ") and len(parts) >= 2 and \
                    parts[1].startswith("REG_"):
                name = "" if parts[0] == "(Default)" else parts[0]
                values[name] = parts[2] if len(parts) > 2 else ""
        return values

    def uninstall_entries(self):
        """The product codes of the Add/Remove Programs entries of ours."""
        out = subprocess.run(["wine", "uninstaller", "--list"], env=self.env,
                             cwd=self.top, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=120, check=True)
        entries = []
        for line in out.stdout.decode("utf-8", "replace").splitlines():
            code, _, name = line.strip().partition("|||")
            if name == "Korvane Brantel":
                entries.append(code)
        return entries

    def snapshot(self):
        """The registry (both views of HKLM\\Software, HKCU\\Software) and
        the files of drive C."""
        registry = {}
        for name, key, view in (("lm64", r"HKLM\Software", ["/reg:64"]),
                                ("lm32", r"HKLM\Software", ["/reg:32"]),
                                ("cu", r"HKCU\Software", [])):
            path = os.path.join(self.top, name + ".reg")
            export = ["wine", "reg", "export", key, path, *view, "/y"]
            # On a loaded machine Wine's reg fails now and then (exit 1,
            # nothing written); the registry is the same on a second try.
            if quiet(export, self.env, self.top, check=False) != 0:
                time.sleep(1)
                quiet(export, self.env, self.top)
            registry[name] = parse_reg(path)
            os.remove(path)
        files = set()
        drive = os.path.join(self.path, "drive_c")
        for folder, dirs, names in os.walk(drive):
            rel = os.path.relpath(folder, drive)
            files.update(os.path.normpath(os.path.join(rel, n))
                         for n in dirs + names)
        return registry, files


def parse_reg(path):
    """A .reg export as {key: [value lines]}."""
    with open(path, encoding="utf-16") as f:
        text = f.read().replace("\r\n", "\n")
    keys, current = {}, None
    for line in text.split("\n"):
        if line.startswith("[") and line.endswith("]"):
            current = keys.setdefault(line[1:-1], [])
        elif line and current is not None:
            current.append(line)
    return keys


def leftovers(before, after):
    """What `after` holds that `before` did not, or holds differently,
    less Windows Installer's own empty keys and folder."""
    found = []
    for view in before[0]:
        b, a = before[0][view], after[0][view]
        for key in sorted(set(a) | set(b)):
            if key not in b and not a[key] and key.startswith(BOOKKEEPING):
                continue
            if a.get(key) != b.get(key):
                found.append(f"{view}: [{key}] {b.get(key)} -> {a.get(key)}")
    for path in sorted(after[1] ^ before[1]):
        if path != os.path.join("windows", "Installer"):
            found.append(("added: " if path in after[1] else "removed: ")
                         + path)
    return found


@pytest.fixture
def prefix(template_prefix):
    top = tempfile.mkdtemp(prefix="brantel-msi-")
    p = Prefix(template_prefix, top)
    try:
        yield p
    finally:
        p.close()
        shutil.rmtree(top, ignore_errors=True)


@dataclasses.dataclass
class Case:
    id: str
    # (build, msiexec's expected exit code), installed in this order; a
    # build is one of Packages.get's
    installs: list
    left: str           # the build installed at the end
    folder: str = DEFAULT_FOLDER
    properties: tuple = ()  # on the first msiexec line only
    files: tuple = ("brantel.exe", "com.korvane.brantel.json", "kivrel.exe")
    allowed: tuple = ()  # the origins Chrome's manifest lets in; () built-in
    addons: tuple = ()   # the add-ons of Firefox's manifest; (): none
    # Whether the installed program wrote the manifests (the choices on the
    # msiexec line differ from the package's): they name it by its full
    # path, and its log lies beside it.
    written: bool = False


CASES = [
    Case("install", [("current", 0)], "current"),
    Case("install in another folder", [("current", 0)], "current",
         folder=r"C:\Tools\Brantel",
         properties=(r"INSTALLDIR=C:\Tools\Brantel",)),
    Case("install with another printing program", [("kivrel", 0)], "kivrel"),
    Case("upgrade to a higher version", [("current", 0), ("higher", 0)],
         "higher"),
    Case("upgrade keeps the folder chosen", [("current", 0), ("higher", 0)],
         "higher", folder=r"C:\Tools\Brantel",
         properties=(r"INSTALLDIR=C:\Tools\Brantel",)),
    Case("upgrade to the same version rebuilt",
         [("current", 0), ("rebuilt", 0)], "rebuilt"),
    Case("downgrade refused", [("higher", 0), ("current", REFUSED)],
         "higher"),
    Case("install with Firefox add-ons", [("firefox", 0)], "firefox",
         addons=ADDONS),
    Case("origins and add-ons chosen at install",
         [("current", 0)], "current",
         properties=("ALLOW=" + " ".join(ALLOWED),
                     "FIREFOX_ADDONS=" + ADDONS[1]),
         allowed=ALLOWED, addons=ADDONS[1:], written=True),
    Case("no add-ons chosen at install", [("firefox", 0)], "firefox",
         properties=("FIREFOX_ADDONS=",), written=True),
]


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_msi(case, packages, prefix, request):  # noqa: F811
    origin = request.config.getoption("--brantel-origin")
    # A folder chosen for the install lies in one that exists.
    os.makedirs(os.path.dirname(prefix.unix(case.folder)), exist_ok=True)
    before = prefix.snapshot()
    properties = case.properties
    for build, want in case.installs:
        msi = packages.get("msi", build)
        rc = prefix.msiexec("/i", msi.path, *properties)
        assert rc == want, f"msiexec /i {build} {msi.version}"
        properties = ()
    left = packages.get("msi", case.left)

    # The files, and the manifest from the program's own code, naming the
    # program beside it.
    folder = prefix.unix(case.folder)
    files = list(case.files)
    files += ["kivrel-license.txt"] if KIVREL_LICENSE else []
    files += [FIREFOX_MANIFEST] if case.addons else []
    files += [LOG] if case.written else []
    assert sorted(os.listdir(folder)) == sorted(files)
    exe = os.path.join(folder, "brantel.exe")
    built = request.config.getoption("--brantel-exe")
    if built:
        with open(exe, "rb") as a, open(built, "rb") as b:
            assert a.read() == b.read(), "installed brantel.exe differs"
    # The printing program beside it: the build's, or the one that
    # --kivrel named instead.
    with open(os.path.join(folder, "kivrel.exe"), "rb") as f:
        kivrel = f.read()
    if case.left == "kivrel":
        assert kivrel == packages.kivrel_stand_in
    elif built:
        with open(os.path.join(os.path.dirname(built), "kivrel.exe"),
                  "rb") as f:
            assert kivrel == f.read(), "installed kivrel.exe differs"
    manifest_path = os.path.join(folder, "com.korvane.brantel.json")
    with open(manifest_path, "rb") as f:
        shipped = f.read()
    program = case.folder + r"\brantel.exe" if case.written \
        else "brantel.exe"
    assert json.loads(shipped) == {
        "name": HOST, "description": HOST, "path": program,
        "type": "stdio", "allowed_origins": list(case.allowed) or [origin]}

    # Chrome's machine-wide key, in the 64-bit view only.
    manifest_windows = case.folder + r"\com.korvane.brantel.json"
    assert prefix.reg_values(KEY) == {"": manifest_windows}
    assert prefix.reg_values(KEY, "/reg:32") is None

    # Firefox's key and manifest, when add-ons are named.
    if case.addons:
        with open(os.path.join(folder, FIREFOX_MANIFEST), "rb") as f:
            assert json.loads(f.read()) == {
                "name": HOST, "description": HOST, "path": program,
                "type": "stdio", "allowed_extensions": list(case.addons)}
        assert prefix.reg_values(FIREFOX_KEY) == {
            "": case.folder + "\\" + FIREFOX_MANIFEST}
    else:
        assert prefix.reg_values(FIREFOX_KEY) is None
    assert prefix.reg_values(FIREFOX_KEY, "/reg:32") is None

    # One Add/Remove Programs entry: the installed package's.
    assert prefix.uninstall_entries() == [left.product_code]
    entry = prefix.reg_values(UNINSTALL + "\\" + left.product_code)
    assert (entry["DisplayName"], entry["DisplayVersion"],
            entry["Publisher"]) == ("Korvane Brantel", left.version, "Korvane")

    # The program as Chrome starts it: in its own folder, which is writable
    # under Wine, so its log lands there and removal must take it.
    bridge = Bridge("windows", exe, origin, prefix.env)
    r = bridge.run([origin], PING, cwd=folder)
    assert (r.rc, r.out) == (0, frame(PONG)), r.err
    assert r.log is not None

    # Where a user cannot write in the program's folder (here: a folder
    # stands where the log would be), the log goes to the user's own
    # %LOCALAPPDATA%\Brantel.
    log_name = LOG
    os.replace(os.path.join(folder, log_name),
               os.path.join(folder, log_name + ".kept"))
    os.mkdir(os.path.join(folder, log_name))
    r = bridge.run([origin], PING, cwd=folder)
    assert (r.rc, r.out) == (0, frame(PONG)), r.err
    users = os.path.join(prefix.env["WINEPREFIX"], "drive_c", "users")
    found = [os.path.join(users, u, "AppData", "Local", "Brantel", log_name)
             for u in os.listdir(users)]
    found = [f for f in found if os.path.isfile(f)]
    assert len(found) == 1, os.listdir(users)
    with open(found[0], encoding="utf-8") as f:
        assert 'msg="Parsing Command" command=ping' in f.read()
    shutil.rmtree(os.path.dirname(found[0]))
    os.rmdir(os.path.join(folder, log_name))
    os.replace(os.path.join(folder, log_name + ".kept"),
               os.path.join(folder, log_name))

    # The program's own version is the package's (a relabelled test
    # package keeps the program of the one it was made from).
    r = bridge.run(["-v"], cwd=folder)
    assert r.out == f"{HOST} version {packages.version}\n".encode()
    if case.left == "current":
        assert left.version == packages.version

    # What "brantel -i all" writes is what the package installed: the same
    # key and value, the same manifest with the program's full path.
    r = bridge.run(["-i", "all"], cwd=folder)
    assert r.rc == 0, r.log
    assert prefix.reg_values(KEY) == {"": manifest_windows}
    full = json.dumps(case.folder + r"\brantel.exe").encode()
    with open(manifest_path, "rb") as f:
        assert f.read() == shipped.replace(b'"path": "brantel.exe"',
                                           b'"path": ' + full)

    assert prefix.msiexec("/x", left.path) == 0
    assert prefix.uninstall_entries() == []
    assert leftovers(before, prefix.snapshot()) == []


# Choices that must not reach the installed program's command line as they
# are: quotes and backslashes, which could end its quoted argument, are
# refused by a launch condition before anything is installed (1603); words
# that are not origins or add-on IDs are refused by the program, and the
# install is rolled back (Wine's msiexec says 1627 there, Windows 1603).
BAD_CHOICES = [
    (r"ALLOW=a\b", REFUSED),
    ('ALLOW="x""y"', REFUSED),
    ("FIREFOX_ADDONS=" + ADDONS[0] + "\\", REFUSED),
    ("ALLOW=", REFUSED),
    ("ALLOW=" + ALLOWED[0] + " --reset", None),
    ("FIREFOX_ADDONS=" + ADDONS[0] + " --allow " + ALLOWED[0], None),
    ("FIREFOX_ADDONS=" + ADDONS[0] + " a+b@example.com", None),
]


def test_msi_refuses_bad_choices(packages, prefix):  # noqa: F811
    before = prefix.snapshot()
    msi = packages.get("msi", "current")
    for choice, want in BAD_CHOICES:
        rc = prefix.msiexec("/i", msi.path, choice)
        if want is None:
            assert rc != 0, choice
        else:
            assert rc == want, choice
        assert prefix.uninstall_entries() == [], choice
    assert leftovers(before, prefix.snapshot()) == []


def test_msi_prints_direct_right_after_install(packages, prefix,  # noqa: F811
                                               request, tmp_path):
    """The package's printing program beside brantel.exe: a page prints
    DIRECT to a Wine printer with nothing else set up. Wine's spooler hands
    the job to a private CUPS scheduler (CUPS_SERVER), whose queue is
    checked."""
    why = refusal()
    if why:
        pytest.skip(why)
    origin = request.config.getoption("--brantel-origin")
    assert prefix.msiexec("/i", packages.get("msi", "current").path) == 0
    folder = prefix.unix(DEFAULT_FOLDER)
    with open(os.path.join(folder, "kivrel.exe"), "rb") as f:
        if b"WritePrinter" not in f.read():
            pytest.skip("the packaged kivrel.exe does not print through "
                        "the Windows spooler yet")
    cups = Cupsd(["Labels", "Office"], keep_jobs=True)
    try:
        bridge = Bridge("windows", os.path.join(folder, "brantel.exe"),
                        origin, prefix.env)
        for printer, content in (("Labels", ZPL), ("Office", text_pdf(PAGES))):
            r = bridge.run([origin], print_frame(printer, content),
                           cwd=folder, env={"CUPS_SERVER": cups.socket})
            assert (r.rc, r.out) == (0, frame(
                b'{"command":"PrintDocument","responseData":{}}')), r.err
        label, pdf = wait_documents(cups, 2)
        assert label == ZPL
        assert [words(t) for t in page_texts(pdf, tmp_path)] == \
            [words(p) for p in PAGES]
    finally:
        cups.close()
