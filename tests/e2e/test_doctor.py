"""The self-check, "-d": it names what keeps each browser from the host.

Every case builds one broken installation (in a temporary home, in a
private /etc, or in the Wine prefix's registry), runs "-d --json" and
"-d", and checks the state the report gives the place, its verdict line
and its exit code. The self-check never changes anything, so each run is
also checked to leave the places as they were.
"""

import json
import os
import socket

import pytest

from test_registration import (HOST, KEY, MACHINE_FOLDER, PRIVATE_ETC,
                               PrivateEtc, Registry, copy_program)

OTHER = "chrome-extension://pppppppppppppppppppppppppppppppp/"


@pytest.fixture
def tmp(tmp_path):
    return tmp_path.resolve()


def manifest_text(path, name=HOST, type_="stdio", origins=None,
                  drop=()):
    """A manifest as JSON text; DROP names members to leave out."""
    doc = {"name": name, "description": name, "path": path, "type": type_,
           "allowed_origins": origins}
    return json.dumps({k: v for k, v in doc.items() if k not in drop},
                      indent=2)


def snapshot(top):
    """Every path below TOP with what it is, to show nothing changed."""
    seen = {}
    for folder, dirs, files in os.walk(top):
        # The overlay's own working folder.
        dirs[:] = [d for d in dirs if d != "etc-work"]
        for name in dirs + files:
            p = os.path.join(folder, name)
            seen[p] = (os.readlink(p) if os.path.islink(p)
                       else None if os.path.isdir(p)
                       else open(p, "rb").read())
    return seen


# --- Linux ------------------------------------------------------------------

class LinuxMachine:
    """A copy of the program, a home, and a PATH whose only browser is the
    one named (a stand-in script: the self-check only looks for it)."""

    def __init__(self, linux_path, origin, tmp, browser_program):
        self.tmp = tmp
        self.origin = origin
        self.program = copy_program(linux_path, tmp / "bin", "brantel",
                                    origin)
        self.manifest = tmp / "bin" / f"{HOST}.json"
        self.home = tmp / "home"
        self.home.mkdir()
        self.work = tmp / "work"
        self.work.mkdir()
        browsers = tmp / "browsers"
        browsers.mkdir()
        stand_in = browsers / browser_program
        stand_in.write_text("#!/bin/sh\nexit 0\n")
        stand_in.chmod(0o755)
        self.env = {"HOME": str(self.home), "XDG_CONFIG_HOME": "",
                    "CHROME_CONFIG_HOME": "", "PATH": str(browsers)}

    def run(self, *args):
        return self.program.run(list(args), cwd=self.work, env=self.env)

    def doctor(self):
        """(exit code, the JSON report, the text report)."""
        before = snapshot(self.tmp)
        r = self.run("-d", "--json")
        assert r.err == b""
        report = json.loads(r.out)
        t = self.run("-d")
        assert t.rc == r.rc
        # The log file is the only thing a run may add or grow.
        after = {k: v for k, v in snapshot(self.tmp).items()
                 if not k.endswith("korvane-scale-log.txt")}
        assert after == {k: v for k, v in before.items()
                         if not k.endswith("korvane-scale-log.txt")}
        return r.rc, report, t.out.decode()


def browser(report, name):
    return next(b for b in report["browsers"] if b["name"] == name)


def linux_faults(m, place):
    """(id, what to do to PLACE, state, words of the detail) for each
    fault; M is the LinuxMachine."""
    exe = str(m.program.path)
    broken = m.tmp / "broken.json"
    not_runnable = m.tmp / "not-runnable"
    not_runnable.write_text("")
    not_runnable.chmod(0o644)

    def link(text):
        def make():
            broken.write_text(text)
            place.parent.mkdir(parents=True, exist_ok=True)
            place.symlink_to(broken)
        return make

    def dangling():
        place.parent.mkdir(parents=True, exist_ok=True)
        place.symlink_to("/nonexistent/brantel.json")

    return [
        ("nothing", lambda: None, "nothing", ""),
        ("dangling link", dangling, "dangling_link",
         "dangling link to /nonexistent/brantel.json"),
        ("does not parse", link('{"name": "com.korvane'), "bad_json",
         "does not parse"),
        ("wrong name", link(manifest_text(exe, name="com.other.host",
                                          origins=[m.origin])),
         "wrong_name", '"name" is "com.other.host"'),
        ("path absent", link(manifest_text(exe, origins=[m.origin],
                                           drop=("path",))),
         "no_path", '"path" is missing'),
        ("path names nothing",
         link(manifest_text("/nonexistent/brantel", origins=[m.origin])),
         "path_missing", '"path" /nonexistent/brantel does not exist'),
        ("path not executable",
         link(manifest_text(str(not_runnable), origins=[m.origin])),
         "path_not_executable", "is not an executable file"),
        ("path another program",
         link(manifest_text("/bin/sh", origins=[m.origin])),
         "other_program", '"path" /bin/sh is not this program'),
        ("type not stdio",
         link(manifest_text(exe, type_="socket", origins=[m.origin])),
         "wrong_type", '"type" is "socket", not "stdio"'),
        ("origins missing",
         link(manifest_text(exe, origins=[OTHER])),
         "origins_missing", f'"allowed_origins" lacks {m.origin}'),
        ("origins absent",
         link(manifest_text(exe, drop=("allowed_origins",))),
         "bad_origins", '"allowed_origins" is missing'),
    ]


FAULT_IDS = ["nothing", "dangling link", "does not parse", "wrong name",
             "path absent", "path names nothing", "path not executable",
             "path another program", "type not stdio", "origins missing",
             "origins absent"]


@pytest.fixture
def linux_path(request):
    path = request.config.getoption("--brantel")
    if not path:
        pytest.skip("no --brantel given")
    return path


@pytest.mark.parametrize("fault", FAULT_IDS)
def test_linux_user_folder_faults_are_named(linux_path, request, tmp, fault):
    m = LinuxMachine(linux_path, request.config.getoption("--brantel-origin"),
                     tmp, "chromium")
    place = m.home / ".config/chromium/NativeMessagingHosts" / f"{HOST}.json"
    case = next(c for c in linux_faults(m, place) if c[0] == fault)
    case[1]()

    rc, report, text = m.doctor()

    chromium = browser(report, "Chromium")
    assert chromium["installed"] is True
    assert chromium["program"] == str(tmp / "browsers/chromium")
    user = chromium["places"][0]
    assert (user["scope"], user["where"]) == ("user", str(place))
    assert user["state"] == case[2]
    assert case[3] in user["detail"]
    assert chromium["finds_host"] is False
    # Only Chromium is installed here.
    assert [b["name"] for b in report["browsers"] if b["installed"]] == [
        "Chromium"]
    assert (rc, report["ok"]) == (1, False)
    assert f"{user['state']}" in text
    assert text.endswith("\nNot found by: Chromium.\n")


def test_linux_healthy_install_says_so(linux_path, request, tmp):
    origin = request.config.getoption("--brantel-origin")
    m = LinuxMachine(linux_path, origin, tmp, "chromium")
    # Chromium has never run: -i still writes its folder.
    r = m.run("-i")
    assert r.rc == 0
    rc, report, text = m.doctor()
    chromium = browser(report, "Chromium")
    user = chromium["places"][0]
    assert (user["state"], user["used"], user["manifest"]) == (
        "ok", True, str(m.manifest))
    assert chromium["finds_host"] is True
    # Chrome is not installed; its folder is written all the same.
    assert browser(report, "Google Chrome")["places"][0]["state"] == "ok"
    assert (rc, report["ok"]) == (0, True)
    assert report["origins"] == [origin]
    assert report["log_file"] == "korvane-scale-log.txt in the working folder"
    assert text.endswith("\nEvery installed browser will find the host.\n")

    # The origins the tools are told to expect.
    r = m.run("-d", "--json", "--allow", OTHER)
    assert r.rc == 1
    user = browser(json.loads(r.out), "Chromium")["places"][0]
    assert (user["state"], user["detail"]) == (
        "origins_missing",
        f'manifest {m.manifest}: "allowed_origins" lacks {OTHER}')


def test_linux_firefox_reads_its_own_folder(linux_path, request, tmp):
    origin = request.config.getoption("--brantel-origin")
    m = LinuxMachine(linux_path, origin, tmp, "firefox")
    folder = m.home / ".mozilla/native-messaging-hosts"
    folder.mkdir(parents=True)
    exe = str(m.program.path)
    doc = {"name": HOST, "description": HOST, "path": exe, "type": "stdio"}
    cases = [
        ({**doc, "allowed_extensions": ["brantel@korvane"]}, "ok"),
        ({**doc, "allowed_extensions": []}, "bad_origins"),
        ({**doc, "allowed_origins": [origin]}, "bad_origins"),
    ]
    for doc_, state in cases:
        (folder / f"{HOST}.json").write_text(json.dumps(doc_))
        rc, report, _ = m.doctor()
        firefox = browser(report, "Firefox")
        assert firefox["places"][0]["where"] == str(folder / f"{HOST}.json")
        assert firefox["places"][0]["state"] == state, doc_
        assert rc == (0 if state == "ok" else 1)


def test_linux_a_spooler_that_never_answers_does_not_hold_it_up(
        linux_path, request, tmp):
    m = LinuxMachine(linux_path, request.config.getoption("--brantel-origin"),
                     tmp, "chromium")
    with socket.socket() as stalled:
        stalled.bind(("127.0.0.1", 0))
        stalled.listen()
        m.env["CUPS_SERVER"] = "127.0.0.1:%d" % stalled.getsockname()[1]
        # The run's own time limit (Bridge.timeout) catches a hang.
        r = m.run("-d", "--json")
    report = json.loads(r.out)
    assert report["printers"] is None
    assert report["printers_error"] == "cups: the spooler did not answer"


@pytest.fixture
def private_etc(tmp):
    if os.geteuid() != 0:
        pytest.skip("the machine-wide folders need root (and mount "
                    "namespaces)")
    if os.path.lexists(os.path.join(MACHINE_FOLDER, f"{HOST}.json")):
        pytest.skip("the machine has a registration of its own")
    return PrivateEtc(tmp)


def wrap(private_etc, program):
    """PrivateEtc.wrap for a program whose PATH holds only stand-ins: the
    wrapper finds its own tools by full path and in the usual folders."""
    private_etc.wrap(program)
    script = program.wrapper[6]
    program.wrapper[0] = "/usr/bin/unshare"
    program.wrapper[4] = "/bin/sh"
    program.wrapper[6] = (
        "saved=$PATH; PATH=/usr/sbin:/usr/bin:/sbin:/bin\n" +
        script.replace('exec "$@"', 'PATH=$saved\nexec "$@"'))
    assert program.wrapper[6] != script and PRIVATE_ETC in script
    return program


@pytest.mark.parametrize("fault", FAULT_IDS)
def test_linux_machine_folder_faults_are_named(linux_path, request, tmp,
                                               private_etc, fault):
    m = LinuxMachine(linux_path, request.config.getoption("--brantel-origin"),
                     tmp, "google-chrome")
    wrap(private_etc, m.program)
    where = os.path.join(MACHINE_FOLDER, f"{HOST}.json")
    place = tmp / "etc-upper" / where[len("/etc/"):]
    case = next(c for c in linux_faults(m, place) if c[0] == fault)
    case[1]()

    rc, report, text = m.doctor()

    chrome = browser(report, "Google Chrome")
    assert chrome["installed"] is True
    user, machine = chrome["places"]
    assert user["state"] == "nothing"
    assert (machine["scope"], machine["where"]) == ("machine", where)
    assert machine["state"] == case[2]
    assert case[3] in machine["detail"]
    assert (rc, report["ok"], chrome["finds_host"]) == (1, False, False)
    assert text.endswith("\nNot found by: Google Chrome.\n")


def test_linux_machine_wide_install_is_healthy(linux_path, request, tmp,
                                               private_etc):
    m = LinuxMachine(linux_path, request.config.getoption("--brantel-origin"),
                     tmp, "google-chrome")
    wrap(private_etc, m.program)
    assert m.run("-i", "all").rc == 0
    rc, report, text = m.doctor()
    chrome = browser(report, "Google Chrome")
    assert [p["state"] for p in chrome["places"]] == ["nothing", "ok"]
    assert chrome["places"][1]["used"] is True
    assert rc == 0
    assert text.endswith("\nEvery installed browser will find the host.\n")


# --- Windows under Wine -------------------------------------------------------

APP_PATHS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths"


def windows(path):
    return "Z:" + str(path).replace("/", "\\")


@pytest.fixture
def wine_machine(request, tmp):
    """brantel.exe in the Wine prefix, with Chrome seeming installed (its
    App Paths key names a file) and no registration left from before."""
    exe = request.config.getoption("--brantel-exe")
    if not exe:
        pytest.skip("no --brantel-exe given")
    wine_env = request.getfixturevalue("wine_env")
    origin = request.config.getoption("--brantel-origin")
    program = copy_program(exe, tmp / "Program Files", "brantel.exe", origin,
                           wine_env)
    work = tmp / "work"
    work.mkdir()
    registry = Registry(wine_env, work)

    def clean():
        registry.delete(APP_PATHS + r"\chrome.exe")
        for root in ("HKCU", "HKLM"):
            registry.delete(root + "\\" + KEY)
            registry.reg("delete", root + "\\" + KEY, "/f", "/reg:32")
    clean()
    chrome = tmp / "chrome.exe"
    chrome.write_bytes(b"MZ")
    assert registry.reg("add", APP_PATHS + r"\chrome.exe", "/ve", "/d",
                        windows(chrome), "/f").returncode == 0
    yield program, registry, work, origin
    clean()


def wine_doctor(program, work):
    r = program.run(["-d", "--json"], cwd=work)
    return r.rc, json.loads(r.out)


def test_windows_registry_faults_are_named(wine_machine, tmp):
    program, registry, work, origin = wine_machine
    exe = windows(program.path)
    # Not a copy of the program (a copy is named as such).
    other = tmp / "other.exe"
    other.write_bytes(b"MZ")
    text_file = tmp / "notes.txt"
    text_file.write_text("")
    user_key = "HKCU\\" + KEY
    cases = [
        ("nothing", None, "nothing", ""),
        ("value names no file", "", "manifest_missing", "does not exist"),
        ("does not parse", '{"name":', "bad_json", "does not parse"),
        ("wrong name", manifest_text(exe, name="com.other", origins=[origin]),
         "wrong_name", '"name" is "com.other"'),
        ("path absent",
         manifest_text(exe, origins=[origin], drop=("path",)),
         "no_path", '"path" is missing'),
        ("path names nothing",
         manifest_text("C:\\nowhere\\brantel.exe", origins=[origin]),
         "path_missing", "does not exist"),
        ("path not executable",
         manifest_text(windows(text_file), origins=[origin]),
         "path_not_executable", "is not an executable file"),
        ("path another program",
         manifest_text(windows(other), origins=[origin]),
         "other_program", "is not this program"),
        ("type not stdio",
         manifest_text(exe, type_="pipe", origins=[origin]),
         "wrong_type", '"type" is "pipe"'),
        ("origins missing", manifest_text(exe, origins=[OTHER]),
         "origins_missing", f"lacks {origin}"),
    ]
    for label, text, state, words in cases:
        registry.delete(user_key)
        if text is not None:
            manifest = tmp / f"{label.replace(' ', '-')}.json"
            if text:
                manifest.write_text(text)
            assert registry.reg("add", user_key, "/ve", "/d",
                                windows(manifest), "/f").returncode == 0
        rc, report = wine_doctor(program, work)
        chrome = browser(report, "Google Chrome")
        assert chrome["installed"] is True, label
        place = chrome["places"][0]
        assert place["where"] == user_key, label
        assert place["state"] == state, label
        assert words in place["detail"], (label, place["detail"])
        assert (rc, report["ok"]) == (1, False), label


def test_windows_both_views_and_the_healthy_install(wine_machine):
    program, registry, work, origin = wine_machine
    assert program.run(["-i"], cwd=work).rc == 0
    rc, report = wine_doctor(program, work)
    chrome = browser(report, "Google Chrome")
    assert [p["where"] for p in chrome["places"]] == [
        "HKCU\\" + KEY, f"HKLM\\{KEY} (32-bit view)",
        f"HKLM\\{KEY} (64-bit view)"]
    assert [p["state"] for p in chrome["places"]] == ["ok", "nothing",
                                                      "nothing"]
    assert rc == 0 and report["ok"] is True
    # Chromium and Edge read their own key first, then Chrome's.
    edge = browser(report, "Microsoft Edge")
    assert [p["where"] for p in edge["places"]][:2] == [
        r"HKCU\Software\Microsoft\Edge\NativeMessagingHosts" + "\\" + HOST,
        "HKCU\\" + KEY]

    # Machine-wide, in the 32-bit view only: the browser finds it there.
    manifest = registry.default_value("HKCU\\" + KEY)
    assert program.run(["-u"], cwd=work).rc == 0
    assert program.run(["-i"], cwd=work).rc == 0  # the manifest again
    registry.delete("HKCU\\" + KEY)
    assert registry.reg("add", "HKLM\\" + KEY, "/ve", "/d", manifest, "/f",
                        "/reg:32").returncode == 0
    rc, report = wine_doctor(program, work)
    chrome = browser(report, "Google Chrome")
    assert [p["state"] for p in chrome["places"]] == ["nothing", "ok",
                                                      "nothing"]
    assert rc == 0


def test_windows_firefox_reads_the_mozilla_key(wine_machine, tmp):
    program, registry, work, origin = wine_machine
    firefox = tmp / "firefox.exe"
    firefox.write_bytes(b"MZ")
    key = r"HKCU\Software\Mozilla\NativeMessagingHosts" + "\\" + HOST
    app_path = APP_PATHS + r"\firefox.exe"
    doc = {"name": HOST, "description": HOST,
           "path": windows(program.path), "type": "stdio"}
    manifest = tmp / "firefox.json"
    try:
        assert registry.reg("add", app_path, "/ve", "/d", windows(firefox),
                            "/f").returncode == 0
        assert registry.reg("add", key, "/ve", "/d", windows(manifest),
                            "/f").returncode == 0
        for extra, state in [({"allowed_extensions": ["brantel@korvane"]},
                              "ok"),
                             ({"allowed_origins": [origin]},
                              "bad_origins")]:
            manifest.write_text(json.dumps({**doc, **extra}))
            _, report = wine_doctor(program, work)
            ff = browser(report, "Firefox")
            assert ff["installed"] is True
            assert [p["where"] for p in ff["places"]][0] == key
            assert ff["places"][0]["state"] == state, extra
            assert ff["finds_host"] is (state == "ok")
    finally:
        registry.delete(app_path)
        registry.delete(key)
