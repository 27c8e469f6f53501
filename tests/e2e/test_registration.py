"""Registration with Chrome: "-i"/"install" and "-u"/"uninstall".

On Windows (run under Wine) the host is a registry key whose default value
is the manifest's path; on Linux it is a link in Chrome's manifest folder
pointing to the manifest. Either way the manifest lies beside the
executable, so every test runs a copy of the program in a folder of its own.
"""

import dataclasses
import json
import os
import pathlib
import re
import shutil
import subprocess

import pytest

import measure
from bridge import (Bridge, assert_records, command_frame, frames, json_text,
                    records, windows_path)

HOST = "com.korvane.brantel"
KEY = r"Software\Google\Chrome\NativeMessagingHosts" + "\\" + HOST
MACHINE_FOLDER = "/etc/opt/chrome/native-messaging-hosts"


def manifest(exe_path, origin):
    """The manifest text: two-space indent, LF only, no LF at the end."""
    return (b'{\n'
            b'  "name": "' + HOST.encode() + b'",\n'
            b'  "description": "' + HOST.encode() + b'",\n'
            b'  "path": ' + json_text(exe_path) + b',\n'
            b'  "type": "stdio",\n'
            b'  "allowed_origins": [\n'
            b'    ' + json_text(origin) + b'\n'
            b'  ]\n'
            b'}')


def record(level, message):
    """A log record (without its time) whose message needs quoting."""
    quoted = message.replace("\\", "\\\\").replace('"', '\\"')
    return f'level={level} msg="{quoted}"'


def mode(path):
    return os.stat(path).st_mode & 0o7777


def no_umask():
    os.umask(0)


def copy_program(path, folder, name, origin, wine_env=None):
    """A Bridge running a copy of the program at PATH, as FOLDER/NAME."""
    os.makedirs(folder)
    shutil.copy2(path, os.path.join(folder, name))
    kind = "linux" if wine_env is None else "windows"
    return Bridge(kind, os.path.join(folder, name), origin, wine_env)


@pytest.fixture
def linux_path(request):
    path = request.config.getoption("--brantel")
    if not path:
        pytest.skip("no --brantel given")
    return path


@pytest.fixture
def tmp(tmp_path):
    """tmp_path without symbolic links: the program resolves its own path."""
    return tmp_path.resolve()


# --- Linux ------------------------------------------------------------------

# id, executable's folder name, XDG_CONFIG_HOME set, link folder below tmp
LINUX_CASES = [
    ("XDG_CONFIG_HOME", "bin", True,
     "xdg/google-chrome/NativeMessagingHosts"),
    ("HOME, folder with backslash", "a\\b c", False,
     "home/.config/google-chrome/NativeMessagingHosts"),
]


@pytest.mark.parametrize("folder,use_xdg,link_folder",
                         [c[1:] for c in LINUX_CASES],
                         ids=[c[0] for c in LINUX_CASES])
def test_linux_install_twice_then_uninstall_twice(linux_path, request, tmp,
                                                  folder, use_xdg,
                                                  link_folder):
    origin = request.config.getoption("--brantel-origin")
    program = copy_program(linux_path, tmp / folder, "brantel", origin)
    # No browser's program on PATH: only Chrome's folder is written.
    env = {"HOME": str(tmp / "home"),
           "XDG_CONFIG_HOME": str(tmp / "xdg") if use_xdg else "",
           "PATH": str(tmp / "no-browsers")}
    work = tmp / "work"
    work.mkdir()
    target = tmp / folder / f"{HOST}.json"
    link = tmp / link_folder / f"{HOST}.json"
    installed = record("INFO", f"Installed: {link}")
    uninstalled = record("INFO", f"Uninstalled: {link}")
    log = []

    for run in ("install", "install again"):
        if run == "install again":
            # The second run truncates the manifest and replaces the link.
            target.write_bytes(b"x" * 1000)
            link.unlink()
            link.symlink_to("/nonexistent")
        r = program.run(["-i"], cwd=work, env=env, preexec_fn=no_umask)
        assert (r.rc, r.out, r.err) == (0, b"", b""), run
        assert target.read_bytes() == manifest(program.host_path, origin)
        assert mode(target) == 0o644
        assert os.readlink(link) == str(target)
        # The link's folder and its missing parents, made with 0755.
        for made in [link.parent, link.parent.parent,
                     link.parent.parent.parent]:
            assert mode(made) == 0o755, made
        log.append(installed)
        assert_records(r.log, log)

    r = program.run(["-u"], cwd=work, env=env)
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    assert not os.path.lexists(link)
    assert not target.exists()
    assert link.parent.is_dir()
    log.append(uninstalled)
    assert_records(r.log, log)

    r = program.run(["uninstall"], cwd=work, env=env)
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    # What is already gone is no failure.
    log.append(record("INFO", f"Not registered: {link}"))
    assert_records(r.log, log)
    assert sorted(os.listdir(tmp / folder)) == ["brantel"]


def test_linux_install_failures(linux_path, request, tmp):
    origin = request.config.getoption("--brantel-origin")
    program = copy_program(linux_path, tmp / "bin", "brantel", origin)
    work = tmp / "work"
    work.mkdir()
    target = tmp / "bin" / f"{HOST}.json"
    xdg = tmp / "xdg"
    env = {"HOME": str(tmp / "home"), "XDG_CONFIG_HOME": str(xdg)}

    # The manifest cannot be written (root writes anywhere, so a folder
    # takes its place): nothing else is touched.
    target.mkdir()
    r = program.run(["install"], cwd=work, env=env)
    # The failure is on the terminal as well as in the log.
    assert (r.rc, r.out, r.err) == (
        1, b"", f"open {target}: Is a directory\n".encode())
    log = [record("ERROR", f"open {target}: Is a directory")]
    assert_records(r.log, log)
    assert not xdg.exists()

    # The link's folder cannot be made: the manifest stays.
    target.rmdir()
    xdg.write_bytes(b"")
    r = program.run(["install"], cwd=work, env=env)
    assert (r.rc, r.out, r.err) == (
        1, b"", f"mkdir {xdg}: Not a directory\n".encode())
    log.append(record("ERROR", f"mkdir {xdg}: Not a directory"))
    assert_records(r.log, log)
    assert target.read_bytes() == manifest(program.host_path, origin)


# The machine-wide folders of the other browsers, and whether the browser
# counts as installed on this machine (as the program decides it).
OTHER_MACHINE_FOLDERS = [
    ("/etc/chromium/native-messaging-hosts",
     lambda: os.path.isdir("/etc/chromium") or
     os.path.exists("/usr/bin/chromium")),
    ("/etc/opt/edge/native-messaging-hosts",
     lambda: os.path.isdir("/etc/opt/edge") or
     os.path.isdir("/opt/microsoft/msedge")),
]


def machine_links_present():
    """The other browsers' machine-wide links -i all writes here."""
    return [os.path.join(folder, f"{HOST}.json")
            for folder, present in OTHER_MACHINE_FOLDERS if present()]


# Runs a command in a mount namespace of its own whose /etc is an overlay:
# the machine's /etc below, a throwaway folder on top that takes every
# change, so nothing reaches the machine's own /etc. With "hide-proc", /proc
# is an empty tmpfs there. sh -c SCRIPT sh UPPER WORK WHAT ARGV...
PRIVATE_ETC = r"""
set -e
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc
[ "$3" != hide-proc ] || mount -t tmpfs none /proc
shift 3
exec "$@"
"""


class PrivateEtc:
    """/etc as the program sees it in its own mount namespace (every run
    mounts it anew over the same throwaway folders)."""

    def __init__(self, top):
        self.upper = top / "etc-upper"
        self.work = top / "etc-work"
        self.upper.mkdir()
        self.work.mkdir()

    def wrap(self, program, hide_proc=False):
        """PROGRAM (a Bridge) made to run in the namespace."""
        program.wrapper = ["unshare", "-m", "--propagation", "private",
                           "sh", "-c", PRIVATE_ETC, "sh", str(self.upper),
                           str(self.work),
                           "hide-proc" if hide_proc else "-"]
        return program

    def outside(self, path):
        """Where PATH below /etc, written in the namespace, lies here."""
        assert path.startswith("/etc/"), path
        return str(self.upper / path[len("/etc/"):])

    def written(self):
        """Every path the runs wrote below /etc, as the namespace names it."""
        return sorted("/etc/" + str(p.relative_to(self.upper))
                      for p in self.upper.rglob("*"))


@pytest.fixture
def private_etc(tmp):
    """A private /etc for the machine-wide registration. A link of ours
    already in the machine's own /etc would show through: the test is
    skipped then."""
    if os.geteuid() != 0:
        pytest.skip("machine-wide registration needs root (and mount "
                    "namespaces)")
    for one in [os.path.join(MACHINE_FOLDER, f"{HOST}.json")] + \
            machine_links_present():
        if os.path.lexists(one):
            pytest.skip(f"{one} exists already")
    return PrivateEtc(tmp)


def test_linux_all_registers_machine_wide(linux_path, request, tmp,
                                          private_etc):
    origin = request.config.getoption("--brantel-origin")
    program = private_etc.wrap(
        copy_program(linux_path, tmp / "bin", "brantel", origin))
    work = tmp / "work"
    work.mkdir()
    target = tmp / "bin" / f"{HOST}.json"
    env = {"HOME": str(tmp / "home"), "XDG_CONFIG_HOME": ""}
    link = os.path.join(MACHINE_FOLDER, f"{HOST}.json")
    others = machine_links_present()

    r = program.run(["-i", "all"], cwd=work, env=env)
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    for one in [link] + others:
        assert os.readlink(private_etc.outside(one)) == str(target)
    assert target.read_bytes() == manifest(program.host_path, origin)
    assert not (tmp / "home").exists()

    r = program.run(["-u", "all"], cwd=work, env=env)
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    for one in [link] + others:
        assert not os.path.lexists(private_etc.outside(one))
    assert not target.exists()
    assert_records(r.log, [record("INFO", f"Installed: {link}")] +
                   [record("INFO", f"Installed: {o}") for o in others] +
                   [record("INFO", f"Uninstalled: {o}") for o in others] +
                   [record("INFO", f"Uninstalled: {link}")])


def test_linux_user_uninstall_keeps_the_manifest_of_machine_wide(
        linux_path, request, tmp, private_etc):
    origin = request.config.getoption("--brantel-origin")
    program = private_etc.wrap(
        copy_program(linux_path, tmp / "bin", "brantel", origin))
    work = tmp / "work"
    work.mkdir()
    target = tmp / "bin" / f"{HOST}.json"
    env = {"HOME": str(tmp / "home"), "XDG_CONFIG_HOME": ""}
    user_link = (tmp / "home/.config/google-chrome/NativeMessagingHosts" /
                 f"{HOST}.json")
    link = os.path.join(MACHINE_FOLDER, f"{HOST}.json")
    others = machine_links_present()

    for args in (["-i", "all"], ["-i"], ["-u"]):
        r = program.run(args, cwd=work, env=env)
        assert (r.rc, r.out, r.err) == (0, b"", b""), args
    # The machine-wide links still lead to a manifest.
    assert not os.path.lexists(user_link)
    assert os.readlink(private_etc.outside(link)) == str(target)
    assert target.read_bytes() == manifest(program.host_path, origin)
    records_ = records(r.log)
    assert records_[-2:] == [
        record("INFO", f"Manifest kept: {target} is still registered "
                       f"at {link}"),
        record("INFO", f"Uninstalled: {user_link}")]

    # Once machine-wide is gone too, so is the manifest.
    r = program.run(["-u", "all"], cwd=work, env=env)
    assert r.rc == 0
    assert not target.exists()
    assert not [o for o in [link] + others
                if os.path.lexists(private_etc.outside(o))]


def test_linux_uninstall_leaves_another_copys_chrome_link(linux_path,
                                                         request, tmp):
    """A second installation took Chrome's link over: -u of the first
    removes only what is its own."""
    origin = request.config.getoption("--brantel-origin")
    first = copy_program(linux_path, tmp / "a", "brantel", origin)
    second = copy_program(linux_path, tmp / "b", "brantel", origin)
    env = {"HOME": str(tmp / "home"), "XDG_CONFIG_HOME": "",
           "CHROME_CONFIG_HOME": "", "PATH": str(tmp / "no-browsers")}
    work = tmp / "work"
    work.mkdir()
    link = (tmp / "home/.config/google-chrome/NativeMessagingHosts" /
            f"{HOST}.json")
    for program in (first, second):
        assert program.run(["-i"], cwd=work, env=env).rc == 0
    theirs = str(tmp / "b" / f"{HOST}.json")

    r = first.run(["-u"], cwd=work, env=env)
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    assert os.readlink(link) == theirs
    assert not (tmp / "a" / f"{HOST}.json").exists()
    assert records(r.log)[-1] == record(
        "INFO", f"Kept: {link} names another manifest: {theirs}")


def test_linux_all_uninstall_leaves_the_packages_link(linux_path, request,
                                                      tmp, private_etc):
    """The package's link in /etc names the package's manifest: -u all of
    another copy leaves it."""
    origin = request.config.getoption("--brantel-origin")
    program = private_etc.wrap(
        copy_program(linux_path, tmp / "bin", "brantel", origin))
    work = tmp / "work"
    work.mkdir()
    link = os.path.join(MACHINE_FOLDER, f"{HOST}.json")
    package = f"/opt/brantel/{HOST}.json"
    outside = pathlib.Path(private_etc.outside(link))
    outside.parent.mkdir(parents=True)
    outside.symlink_to(package)

    r = program.run(["-u", "all"], cwd=work,
                    env={"HOME": str(tmp / "home"), "XDG_CONFIG_HOME": ""})
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    assert os.readlink(outside) == package
    assert records(r.log)[-1] == record(
        "INFO", f"Kept: {link} names another manifest: {package}")


# PRIVATE_ETC, with the folder $3 also seen as /srv, where any user can
# reach it. sh -c SCRIPT sh UPPER WORK FOLDER ARGV...
PRIVATE_ETC_AND_SRV = r"""
set -e
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc
mount --bind "$3" /srv
shift 3
exec "$@"
"""


def test_linux_non_root_uninstall_all_reports_every_failure(linux_path,
                                                            request, tmp,
                                                            private_etc):
    """Registered machine-wide by root, then -u all by a user who may
    remove nothing: each failure is shown, nothing is called uninstalled,
    exit code 1."""
    origin = request.config.getoption("--brantel-origin")
    public = tmp / "public"
    (public / "bin").mkdir(parents=True)
    for folder in (public, public / "bin"):
        folder.chmod(0o755)
    shutil.copy2(linux_path, public / "bin" / "brantel")
    program = Bridge("linux", "/srv/bin/brantel", origin)
    as_root = ["unshare", "-m", "--propagation", "private", "sh", "-c",
               PRIVATE_ETC_AND_SRV, "sh", str(private_etc.upper),
               str(private_etc.work), str(public)]
    env = {"HOME": str(tmp / "home"), "XDG_CONFIG_HOME": ""}
    work = tmp / "work"
    work.mkdir()
    program.wrapper = as_root
    assert program.run(["-i", "all"], cwd=work, env=env).rc == 0

    user_work = tmp / "user-work"
    user_work.mkdir()
    user_work.chmod(0o777)
    program.wrapper = as_root + ["setpriv", "--reuid=65534",
                                 "--regid=65534", "--clear-groups"]
    r = program.run(["-u", "all"], cwd=user_work, env=env)

    links = [os.path.join(MACHINE_FOLDER, f"{HOST}.json")] + \
        machine_links_present()
    failures = [f"remove {one}: Permission denied" for one in links] + \
        [f"remove /srv/bin/{HOST}.json: Permission denied"]
    assert (r.rc, r.out) == (1, b"")
    assert r.err.decode().splitlines() == failures
    assert_records(r.log, [record("ERROR", f) for f in failures])
    for one in links:
        assert os.readlink(private_etc.outside(one)) == \
            f"/srv/bin/{HOST}.json"
    assert (public / "bin" / f"{HOST}.json").exists()


def test_linux_all_without_proc_fails_and_writes_nothing(linux_path, request,
                                                         tmp, private_etc):
    """Without /proc the program cannot name its own file: a manifest would
    name no program."""
    origin = request.config.getoption("--brantel-origin")
    program = private_etc.wrap(
        copy_program(linux_path, tmp / "bin", "brantel", origin),
        hide_proc=True)
    work = tmp / "work"
    work.mkdir()
    env = {"HOME": str(tmp / "home"), "XDG_CONFIG_HOME": ""}
    for args in (["-i", "all"], ["-i"]):
        r = program.run(args, cwd=work, env=env)
        # A sanitizer build notes on standard error, before and after the
        # program's line, that it cannot read /proc either.
        lines = r.err.splitlines(keepends=True)
        err = [l for l in lines if not l.startswith(
            (b"==", b"For details", b"False positive"))] \
            if measure.SANITIZED else [r.err]
        assert (r.rc, r.out, err) == (
            1, b"", [b"program path is unknown\n"]), args
        assert_records(r.log, [record("ERROR", "program path is unknown")])
        (work / "korvane-scale-log.txt").unlink()
        assert os.listdir(work) == []
        assert os.listdir(tmp / "bin") == ["brantel"]
        assert private_etc.written() == []
        assert not (tmp / "home").exists()


def test_linux_other_browsers_of_the_user(linux_path, request, tmp):
    origin = request.config.getoption("--brantel-origin")
    program = copy_program(linux_path, tmp / "bin", "brantel", origin)
    work = tmp / "work"
    work.mkdir()
    home = tmp / "home"
    config = home / ".config"
    target = tmp / "bin" / f"{HOST}.json"
    env = {"HOME": str(home), "XDG_CONFIG_HOME": "",
           "CHROME_CONFIG_HOME": ""}
    # Chromium and Brave are used; Edge's folder holds another program's
    # link of the same name; Vivaldi is not there at all.
    for browser in ("chromium", "BraveSoftware/Brave-Browser",
                    "microsoft-edge/NativeMessagingHosts"):
        (config / browser).mkdir(parents=True)
    foreign = config / "microsoft-edge/NativeMessagingHosts" / f"{HOST}.json"
    foreign.symlink_to("/opt/someone/else.json")

    def link(browser):
        return config / browser / "NativeMessagingHosts" / f"{HOST}.json"

    chrome, chromium, brave = (link("google-chrome"), link("chromium"),
                               link("BraveSoftware/Brave-Browser"))
    r = program.run(["-i"], cwd=work, env=env)
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    for one in (chrome, chromium, brave, foreign):
        assert os.readlink(one) == str(target), one
    assert not (config / "vivaldi").exists()
    assert not (config / "google-chrome-beta").exists()
    log = [record("INFO", f"Installed: {one}")
           for one in (chrome, chromium, foreign, brave)]
    assert_records(r.log, log)

    # Another program takes Edge's link over; -u leaves it alone.
    foreign.unlink()
    foreign.symlink_to("/opt/someone/else.json")
    r = program.run(["-u"], cwd=work, env=env)
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    for one in (chrome, chromium, brave):
        assert not os.path.lexists(one), one
    assert os.readlink(foreign) == "/opt/someone/else.json"
    assert not target.exists()
    log += [record("INFO", f"Uninstalled: {chromium}"),
            record("INFO", f"Uninstalled: {brave}"),
            record("INFO", f"Uninstalled: {chrome}")]
    assert_records(r.log, log)


def test_linux_installed_browsers_that_never_ran_are_linked(linux_path,
                                                            request, tmp):
    """A browser whose program is on PATH gets its folder before it first
    runs; one that is neither installed nor used gets nothing."""
    origin = request.config.getoption("--brantel-origin")
    program = copy_program(linux_path, tmp / "bin", "brantel", origin)
    work = tmp / "work"
    work.mkdir()
    config = tmp / "home" / ".config"
    browsers = tmp / "browsers"
    browsers.mkdir()
    for name in ("chromium", "vivaldi-stable", "brave-browser"):
        (browsers / name).write_text("#!/bin/sh\n")
        (browsers / name).chmod(0o755)
    (browsers / "microsoft-edge").write_text("")  # cannot be run
    env = {"HOME": str(tmp / "home"), "XDG_CONFIG_HOME": "",
           "CHROME_CONFIG_HOME": "", "PATH": str(browsers)}
    target = tmp / "bin" / f"{HOST}.json"
    links = [config / f / "NativeMessagingHosts" / f"{HOST}.json"
             for f in ("google-chrome", "chromium", "vivaldi",
                       "BraveSoftware/Brave-Browser")]

    r = program.run(["-i"], cwd=work, env=env)
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    for one in links:
        assert os.readlink(one) == str(target), one
    assert sorted(p.name for p in config.iterdir()) == [
        "BraveSoftware", "chromium", "google-chrome", "vivaldi"]
    assert_records(r.log, [record("INFO", f"Installed: {one}")
                           for one in links])

    r = program.run(["-u"], cwd=work, env=env)
    assert r.rc == 0
    assert not [one for one in links if os.path.lexists(one)]


def test_linux_profile_install_and_uninstall(linux_path, request, tmp):
    """-i --profile DIR writes only the manifest a browser started with
    --user-data-dir=DIR reads; -u --profile DIR removes it."""
    origin = request.config.getoption("--brantel-origin")
    program = copy_program(linux_path, tmp / "bin", "brantel", origin)
    work = tmp / "work"
    work.mkdir()
    env = {"HOME": str(tmp / "home"), "XDG_CONFIG_HOME": ""}
    profile = tmp / "kiosk profile"
    file = profile / "NativeMessagingHosts" / f"{HOST}.json"
    other = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"

    r = program.run(["-i", "--profile", f"{profile}/", "--allow", other],
                    cwd=work, env=env)
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    assert file.read_bytes() == manifest(program.host_path, other)
    assert mode(file) == 0o644
    assert not (tmp / "home").exists()
    assert os.listdir(tmp / "bin") == ["brantel"]
    log = [record("INFO", f"Installed: {file}")]
    assert_records(r.log, log)

    for run in ("uninstall", "again"):
        r = program.run(["-u", "--profile", str(profile)], cwd=work, env=env)
        assert (r.rc, r.out, r.err) == (0, b"", b"")
        assert not file.exists()
        log.append(record("INFO", f"Uninstalled: {file}") if run ==
                   "uninstall" else record("INFO", f"Not registered: {file}"))
        assert_records(r.log, log)

    # A profile folder that cannot be made.
    (tmp / "blocked").write_text("")
    r = program.run(["-i", "--profile", str(tmp / "blocked/p")], cwd=work,
                    env=env)
    assert (r.rc, r.err) == (1, f"mkdir {tmp}/blocked: Not a directory\n"
                             .encode())
    assert records(r.log)[-1] == record(
        "ERROR", f"mkdir {tmp}/blocked: Not a directory")


def test_linux_chrome_config_home_comes_first(linux_path, request, tmp):
    origin = request.config.getoption("--brantel-origin")
    program = copy_program(linux_path, tmp / "bin", "brantel", origin)
    work = tmp / "work"
    work.mkdir()
    env = {"HOME": str(tmp / "home"), "XDG_CONFIG_HOME": str(tmp / "xdg"),
           "CHROME_CONFIG_HOME": str(tmp / "chrome")}
    link = (tmp / "chrome/google-chrome/NativeMessagingHosts" /
            f"{HOST}.json")
    r = program.run(["-i"], cwd=work, env=env)
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    assert os.readlink(link) == str(tmp / "bin" / f"{HOST}.json")
    assert not (tmp / "xdg").exists() and not (tmp / "home").exists()


def test_linux_refused_places(linux_path, request, tmp):
    """Places that cannot be right are refused with a text that says why."""
    origin = request.config.getoption("--brantel-origin")
    program = copy_program(linux_path, tmp / "bin", "brantel", origin)
    target = tmp / "bin" / f"{HOST}.json"
    work = tmp / "work"
    work.mkdir()

    # A relative XDG_CONFIG_HOME is ignored: the link goes under $HOME.
    env = {"HOME": str(tmp / "home"), "XDG_CONFIG_HOME": "rel/xdg"}
    r = program.run(["-i"], cwd=work, env=env)
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    assert os.readlink(tmp / "home/.config/google-chrome/NativeMessagingHosts"
                       / f"{HOST}.json") == str(target)
    assert os.listdir(work) == ["korvane-scale-log.txt"]

    # A relative HOME is refused.
    (work / "korvane-scale-log.txt").unlink()
    r = program.run(["-i"], cwd=work, env={"HOME": "rel/home",
                                           "XDG_CONFIG_HOME": ""})
    assert (r.rc, r.out, r.err) == (
        1, b"", b'$HOME is not an absolute path: "rel/home"\n')
    assert_records(r.log, [record(
        "ERROR", '$HOME is not an absolute path: "rel/home"')])
    assert os.listdir(work) == ["korvane-scale-log.txt"]

    # A dangling link where the manifest folder should be.
    xdg = tmp / "xdg"
    (xdg / "google-chrome").mkdir(parents=True)
    folder = xdg / "google-chrome/NativeMessagingHosts"
    folder.symlink_to("/nonexistent/hosts")
    r = program.run(["-i"], cwd=work, env={"HOME": str(tmp / "home"),
                                           "XDG_CONFIG_HOME": str(xdg)})
    assert r.rc == 1
    assert records(r.log)[-1] == record(
        "ERROR", f"mkdir {folder}: dangling symbolic link to "
                 "/nonexistent/hosts")


def test_linux_program_folder_not_utf8_is_refused(linux_path, tmp):
    folder = os.path.join(os.fsencode(tmp), b"br\xe4ntel")
    os.makedirs(folder)
    shutil.copy2(linux_path, os.path.join(folder, b"brantel"))
    work = tmp / "work"
    work.mkdir()
    env = dict(os.environ, HOME=str(tmp / "home"), XDG_CONFIG_HOME="")
    r = subprocess.run([os.path.join(folder, b"brantel"), b"-i"], cwd=work,
                       env=env, capture_output=True, timeout=20)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.startswith(b"program path is not valid UTF-8: ")
    log = (work / "korvane-scale-log.txt").read_text(errors="replace")
    assert_records(log, [record(
        "ERROR", f"program path is not valid UTF-8: {tmp}/br\ufffdntel/"
                 "brantel")])
    assert os.listdir(folder) == [b"brantel"]
    assert not (tmp / "home").exists()


@pytest.mark.parametrize("args", [
    ["-i", "--alow", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"],
    ["-i", "--allow", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/",
     "all"],
    ["-i", "ALL"],
    ["-i", "all", "--profile", "PROFILE"],
    ["-i", "--profile", "~/kiosk"],
    ["-u", "All"],
    ["-u", "all", "--profile", "PROFILE"],
], ids=["misspelt option", "all last", "ALL", "all and profile",
        "profile under ~", "-u All", "-u all and profile"])
def test_linux_unknown_or_misplaced_words_are_refused(linux_path, request,
                                                      tmp, args):
    """Nothing is guessed: a usage line, exit code 2, nothing written."""
    origin = request.config.getoption("--brantel-origin")
    program = copy_program(linux_path, tmp / "bin", "brantel", origin)
    env = {"HOME": str(tmp / "home"), "XDG_CONFIG_HOME": "",
           "PATH": str(tmp / "no-browsers")}
    work = tmp / "work"
    work.mkdir()
    profile = tmp / "profile"
    args = [str(profile) if a == "PROFILE" else a for a in args]

    r = program.run(args, cwd=work, env=env)

    assert (r.rc, r.out) == (2, b"")
    reason, usage = r.err.decode().splitlines()
    assert usage.startswith(f"usage: brantel {args[0]} ")
    assert_records(r.log, [record("ERROR", reason)])
    assert os.listdir(tmp / "bin") == ["brantel"]
    assert not (tmp / "home").exists() and not profile.exists()


def test_linux_relative_profile_is_taken_from_the_working_folder(
        linux_path, request, tmp):
    origin = request.config.getoption("--brantel-origin")
    program = copy_program(linux_path, tmp / "bin", "brantel", origin)
    env = {"HOME": str(tmp / "home"), "XDG_CONFIG_HOME": ""}
    work = tmp / "work"
    work.mkdir()
    file = work / "kiosk/NativeMessagingHosts" / f"{HOST}.json"

    r = program.run(["-i", "--profile", "kiosk"], cwd=work, env=env)
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    assert file.read_bytes() == manifest(program.host_path, origin)
    assert_records(r.log, [record("INFO", f"Installed: {file}")])
    r = program.run(["-u", "--profile", "kiosk"], cwd=work, env=env)
    assert (r.rc, r.err) == (0, b"")
    assert not file.exists()


ORIGIN_A = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"
ORIGIN_B = "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"


def test_linux_allowed_origins_named_at_install(linux_path, request, tmp):
    """-i --allow: the manifest lets in exactly the origins named, and the
    "Version" command reports the origins of the manifest in use."""
    built_in = request.config.getoption("--brantel-origin")
    program = copy_program(linux_path, tmp / "bin", "brantel", built_in)
    env = {"HOME": str(tmp / "home"), "XDG_CONFIG_HOME": ""}
    work = tmp / "work"
    work.mkdir()
    target = tmp / "bin" / f"{HOST}.json"

    def origins_reported():
        r = program.command("Version", None, work, env=env)
        assert r.rc == 0, r.err
        return r.reply["responseData"]["allowed_origins"]

    assert origins_reported() == [built_in]
    # Each origin once.
    r = program.run(["-i", "--allow", ORIGIN_A, "--allow", ORIGIN_B,
                     "--allow", ORIGIN_A], cwd=work, env=env)
    assert (r.rc, r.err) == (0, b"")
    text = target.read_text()
    assert json.loads(text)["allowed_origins"] == [ORIGIN_A, ORIGIN_B]
    assert origins_reported() == [ORIGIN_A, ORIGIN_B]
    # A plain -i, -i all and -i --allow-firefox keep them.
    for args in (["-i"], ["-i", "--allow-firefox", "x@y"]):
        r = program.run(args, cwd=work, env=env)
        assert (r.rc, r.err) == (0, b""), args
        assert origins_reported() == [ORIGIN_A, ORIGIN_B], args
    # --reset goes back to the built-in origin.
    assert program.run(["-i", "--reset"], cwd=work, env=env).rc == 0
    assert origins_reported() == [built_in]


@pytest.mark.parametrize("args", [
    ["--allow"],
    ["--allow", ORIGIN_A[:-1]],
    ["--allow", ORIGIN_A.upper()],
    ["--allow", ORIGIN_A.replace("a", "q", 1)],
    ["--allow", ORIGIN_A + "x"],
    ["--allow", "https://example.com/"],
    ["--allow", ORIGIN_A, "--allow", "chrome-extension://*/"],
], ids=["missing", "no slash", "capitals", "letter past p", "trailing",
        "web origin", "second one bad"])
def test_linux_bad_allowed_origin_writes_nothing(linux_path, request, tmp,
                                                args):
    origin = request.config.getoption("--brantel-origin")
    program = copy_program(linux_path, tmp / "bin", "brantel", origin)
    env = {"HOME": str(tmp / "home"), "XDG_CONFIG_HOME": ""}
    work = tmp / "work"
    work.mkdir()
    r = program.run(["-i", *args], cwd=work, env=env)
    assert (r.rc, r.out) == (2, b"")
    [line] = records(r.log)
    assert line.startswith('level=ERROR msg="--allow: '), line
    reason, usage = r.err.decode().splitlines()
    assert reason.startswith("--allow: ") and usage.startswith("usage: ")
    assert sorted(p.name for p in (tmp / "bin").iterdir()) == ["brantel"]
    assert not (tmp / "home").exists()


# --- Firefox ----------------------------------------------------------------

FIREFOX_IDS = ["scales@example.com", "{12345678-9abc-def0-1234-56789abcdef0}"]
FIREFOX_KEY = r"Software\Mozilla\NativeMessagingHosts" + "\\" + HOST
FIREFOX_MACHINE_FOLDER = "/usr/lib/mozilla/native-messaging-hosts"


def firefox_manifest(exe_path, ids):
    """Firefox's manifest text: Chrome's layout, "allowed_extensions"."""
    return (b'{\n'
            b'  "name": "' + HOST.encode() + b'",\n'
            b'  "description": "' + HOST.encode() + b'",\n'
            b'  "path": ' + json_text(exe_path) + b',\n'
            b'  "type": "stdio",\n'
            b'  "allowed_extensions": [\n' +
            b',\n'.join(b'    ' + json_text(i) for i in ids) + b'\n'
            b'  ]\n'
            b'}')


def allow_firefox(ids):
    return [w for i in ids for w in ("--allow-firefox", i)]


def test_linux_firefox_install_then_uninstall(linux_path, request, tmp):
    origin = request.config.getoption("--brantel-origin")
    program = copy_program(linux_path, tmp / "bin", "brantel", origin)
    work = tmp / "work"
    work.mkdir()
    home = tmp / "home"
    # Firefox ignores the XDG variables: its folder is under $HOME.
    env = {"HOME": str(home), "XDG_CONFIG_HOME": str(tmp / "xdg"),
           "PATH": str(tmp / "no-browsers"),
           "CHROME_CONFIG_HOME": ""}
    chrome_target = tmp / "bin" / f"{HOST}.json"
    target = tmp / "bin" / f"{HOST}.firefox.json"
    chrome_link = tmp / "xdg/google-chrome/NativeMessagingHosts" / \
        f"{HOST}.json"
    link = home / ".mozilla/native-messaging-hosts" / f"{HOST}.json"

    r = program.run(["-i", *allow_firefox(FIREFOX_IDS)], cwd=work, env=env,
                    preexec_fn=no_umask)
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    # Chrome's registration is as it always was.
    assert chrome_target.read_bytes() == manifest(program.host_path, origin)
    assert os.readlink(chrome_link) == str(chrome_target)
    assert target.read_bytes() == firefox_manifest(program.host_path,
                                                   FIREFOX_IDS)
    assert mode(target) == 0o644
    assert os.readlink(link) == str(target)
    for made in (link.parent, link.parent.parent):
        assert mode(made) == 0o755, made
    log = [record("INFO", f"Installed: {chrome_link}"),
           record("INFO", f"Installed: {link}")]
    assert_records(r.log, log)

    # Installing again with one add-on rewrites the list.
    r = program.run(["-i", "--allow-firefox", "x@y"], cwd=work, env=env)
    assert r.rc == 0
    assert target.read_bytes() == firefox_manifest(program.host_path, ["x@y"])
    log += log[-2:]

    r = program.run(["-u"], cwd=work, env=env)
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    assert not os.path.lexists(link) and not os.path.lexists(chrome_link)
    assert sorted(os.listdir(tmp / "bin")) == ["brantel"]
    log += [record("INFO", f"Uninstalled: {chrome_link}"),
            record("INFO", f"Uninstalled: {link}")]
    assert_records(r.log, log)

    # Without Firefox's registration -u says what it always said.
    r = program.run(["-u"], cwd=work, env=env)
    assert (r.rc, r.err) == (0, b"")
    log.append(record("INFO", f"Not registered: {chrome_link}"))
    assert_records(r.log, log)


def test_linux_firefox_leaves_another_programs_link_alone(linux_path,
                                                          request, tmp):
    origin = request.config.getoption("--brantel-origin")
    program = copy_program(linux_path, tmp / "bin", "brantel", origin)
    work = tmp / "work"
    work.mkdir()
    home = tmp / "home"
    env = {"HOME": str(home), "XDG_CONFIG_HOME": "",
           "PATH": str(tmp / "no-browsers")}
    link = home / ".mozilla/native-messaging-hosts" / f"{HOST}.json"
    link.parent.mkdir(parents=True)
    link.symlink_to("/opt/someone/else.json")

    # Plain -i leaves Firefox's place alone.
    r = program.run(["-i"], cwd=work, env=env)
    assert r.rc == 0
    assert os.readlink(link) == "/opt/someone/else.json"
    assert not (tmp / "bin" / f"{HOST}.firefox.json").exists()
    r = program.run(["-u"], cwd=work, env=env)
    assert r.rc == 0
    assert os.readlink(link) == "/opt/someone/else.json"
    assert "mozilla" not in r.log


@pytest.mark.parametrize("args,shown", [
    (["--allow-firefox"], "--allow-firefox: a Firefox add-on ID is missing"),
    (["--allow-firefox", "scales"], '--allow-firefox: not a Firefox add-on '
     'ID (name@domain or {GUID}): "scales"'),
    (["--allow-firefox", "x@y", "--allow-firefox", "{1234}"],
     '--allow-firefox: not a Firefox add-on ID (name@domain or {GUID}): '
     '"{1234}"'),
    (["all", "--allow-firefox", "a b@example.com"],
     '--allow-firefox: not a Firefox add-on ID (name@domain or {GUID}): '
     '"a b@example.com"'),
    (["--allow-firefox", "a+b@example.com"],
     '--allow-firefox: not a Firefox add-on ID (name@domain or {GUID}): '
     '"a+b@example.com"'),
], ids=["missing", "no domain", "bad GUID", "space, all", "plus"])
def test_linux_bad_firefox_id_writes_nothing(linux_path, request, tmp, args,
                                             shown):
    origin = request.config.getoption("--brantel-origin")
    program = copy_program(linux_path, tmp / "bin", "brantel", origin)
    work = tmp / "work"
    work.mkdir()
    env = {"HOME": str(tmp / "home"), "XDG_CONFIG_HOME": "",
           "PATH": str(tmp / "no-browsers")}
    r = program.run(["-i", *args], cwd=work, env=env)
    assert (r.rc, r.out) == (2, b"")
    assert r.err.decode().splitlines()[0] == shown
    assert_records(r.log, [record("ERROR", shown)])
    assert os.listdir(tmp / "bin") == ["brantel"]
    assert not (tmp / "home").exists()


# Like PRIVATE_ETC, with /usr/lib overlaid too (Firefox's machine-wide
# folder lies below it). sh -c SCRIPT sh TOP ARGV...
PRIVATE_ETC_AND_USR_LIB = r"""
set -e
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/etc-upper,workdir=$1/etc-work" /etc
mount -t overlay overlay -o "lowerdir=/usr/lib,upperdir=$1/lib-upper,workdir=$1/lib-work" /usr/lib
shift
exec "$@"
"""


def test_linux_firefox_all_registers_machine_wide(linux_path, request, tmp,
                                                  private_etc):
    link = os.path.join(FIREFOX_MACHINE_FOLDER, f"{HOST}.json")
    if os.path.lexists(link):
        pytest.skip(f"{link} exists already")
    for name in ("lib-upper", "lib-work"):
        (tmp / name).mkdir()
    origin = request.config.getoption("--brantel-origin")
    program = copy_program(linux_path, tmp / "bin", "brantel", origin)
    program.wrapper = ["unshare", "-m", "--propagation", "private", "sh",
                       "-c", PRIVATE_ETC_AND_USR_LIB, "sh", str(tmp)]
    work = tmp / "work"
    work.mkdir()
    target = tmp / "bin" / f"{HOST}.firefox.json"
    env = {"HOME": str(tmp / "home"), "XDG_CONFIG_HOME": ""}
    outside = tmp / "lib-upper" / os.path.relpath(link, "/usr/lib")

    r = program.run(["-i", "all", "--allow-firefox", FIREFOX_IDS[0]],
                    cwd=work, env=env)
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    assert os.readlink(outside) == str(target)
    assert target.read_bytes() == firefox_manifest(program.host_path,
                                                   FIREFOX_IDS[:1])
    assert record("INFO", f"Installed: {link}") in records(r.log)
    assert not (tmp / "home").exists()

    r = program.run(["-u", "all"], cwd=work, env=env)
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    assert not os.path.lexists(outside)
    assert not target.exists()
    assert records(r.log)[-1] == record("INFO", f"Uninstalled: {link}")


def test_started_as_firefox_starts_it_runs_the_command(bridge, tmp):
    """Firefox passes its manifest's path and the add-on's ID where Chrome
    passes the origin: the command runs all the same."""
    if bridge.kind == "windows":
        manifest_path = windows_path(str(tmp / f"{HOST}.firefox.json"))
    else:
        manifest_path = str(tmp / f"{HOST}.firefox.json")
    for name in ("ping", "Version", "GetPorts"):
        data = {"type": "IP"} if name == "GetPorts" else None
        want = bridge.run([bridge.origin], command_frame(name, data), cwd=tmp)
        for ext_id in FIREFOX_IDS:
            got = bridge.run([manifest_path, ext_id],
                             command_frame(name, data), cwd=tmp)
            assert (got.rc, got.out, got.err) == (want.rc, want.out,
                                                  want.err), (name, ext_id)
            assert frames(got.out), name


# --- Windows under Wine -------------------------------------------------------

# The keys Chromium and Edge read before Chrome's.
SERVED_BY_CHROME = [
    r"Software\Chromium\NativeMessagingHosts" + "\\" + HOST,
    r"Software\Microsoft\Edge\NativeMessagingHosts" + "\\" + HOST,
]

DEFAULT_VALUE = re.compile(r"\s+\(Default\)\s+REG_SZ\s+(.*)")


class Registry:
    """The Wine prefix's registry, read with Wine's own reg.exe."""

    def __init__(self, wine_env, cwd):
        self.env = wine_env
        self.cwd = cwd

    def reg(self, *args):
        return subprocess.run(["wine", "reg", *args], env=self.env,
                              cwd=self.cwd, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)

    def exists(self, key):
        return self.reg("query", key).returncode == 0

    def default_value(self, key):
        """The key's default value, "(value not set)", or None (no key)."""
        r = self.reg("query", key, "/ve")
        if r.returncode != 0:
            return None
        lines = r.stdout.decode().split("\r\n")
        values = [m.group(1) for m in map(DEFAULT_VALUE.fullmatch, lines) if m]
        assert len(values) == 1, r.stdout
        return values[0]

    def delete(self, key):
        self.reg("delete", key, "/f")


@dataclasses.dataclass
class WindowsCopy:
    program: Bridge
    registry: Registry
    work: pathlib.Path
    target: pathlib.Path    # the manifest beside the program
    target_windows: str     # ... as Wine names it
    origin: str


@pytest.fixture
def windows_copy(request, tmp):
    """brantel.exe copied into tmp/Program Files, registered nowhere: the
    Wine prefix lives for the whole session, so no key is left from
    before."""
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
    for root in ("HKCU", "HKLM"):
        registry.delete(root + "\\" + KEY)
    target = tmp / "Program Files" / f"{HOST}.json"
    return WindowsCopy(program, registry, work, target,
                       "Z:" + str(target).replace("/", "\\"), origin)


# Wine does not refuse HKLM writes: it makes no difference between users
# with and without administrator rights. The machine-wide registration
# that fails at the key (manifest written, failure logged at ERROR, exit
# code 1) cannot be shown here, so the unit tests of the registration logic
# cover it with an injected registry layer that refuses the key.
@pytest.mark.parametrize("args,root,other", [
    ([], "HKCU", "HKLM"), (["all"], "HKLM", "HKCU"),
], ids=["current user", "all"])
def test_windows_install_twice_then_uninstall_twice(windows_copy, tmp, args,
                                                    root, other):
    w = windows_copy
    program, registry, work = w.program, w.registry, w.work
    target, target_windows, origin = w.target, w.target_windows, w.origin
    key = root + "\\" + KEY
    installed = record("INFO", f"Installed: {key}")
    uninstalled = record("INFO", f"Uninstalled: {key}")
    not_registered = record("INFO", f"Not registered: {key}")

    # Nothing registered yet: nothing to remove is no failure, exit code 0.
    r = program.run(["-u", *args], cwd=work)
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    log = [not_registered]
    assert_records(r.log, log)
    assert not registry.exists(key)

    for run in ("install", "install again"):
        if run == "install again":
            target.write_bytes(b"x" * 1000)
        r = program.run(["-i", *args], cwd=work)
        assert (r.rc, r.out, r.err) == (0, b"", b""), run
        assert target.read_bytes() == manifest(program.host_path, origin)
        assert registry.default_value(key) == target_windows
        assert not registry.exists(other + "\\" + KEY)
        # Chromium and Edge fall back to Chrome's key: none of their own.
        for own in SERVED_BY_CHROME:
            assert not registry.exists(root + "\\" + own), own
        log.append(installed)
        assert_records(r.log, log)

    r = program.run(["uninstall", *args], cwd=work)
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    assert not target.exists()
    # The key stays, without its default value.
    assert registry.default_value(key) == "(value not set)"
    log.append(uninstalled)
    assert_records(r.log, log)

    # Again: the key is there, but it has no value to delete.
    r = program.run(["-u", *args], cwd=work)
    assert (r.rc, r.out, r.err) == (0, b"", b"")
    log.append(not_registered)
    assert_records(r.log, log)
    assert registry.exists(key)
    assert sorted(os.listdir(tmp / "Program Files")) == ["brantel.exe"]


def test_windows_user_uninstall_keeps_the_manifest_of_machine_wide(
        windows_copy):
    w = windows_copy
    program, registry, work = w.program, w.registry, w.work
    target, target_windows = w.target, w.target_windows

    try:
        for args in (["-i", "all"], ["-i"], ["-u"]):
            r = program.run(args, cwd=work)
            assert (r.rc, r.out, r.err) == (0, b"", b""), args
        assert target.exists()
        assert registry.default_value("HKLM\\" + KEY) == target_windows
        assert registry.default_value("HKCU\\" + KEY) == "(value not set)"
        assert records(r.log)[-2:] == [
            record("INFO", f"Manifest kept: {target_windows} is still "
                           f"registered at HKLM\\{KEY}"),
            record("INFO", f"Uninstalled: HKCU\\{KEY}")]

        r = program.run(["-u", "all"], cwd=work)
        assert r.rc == 0
        assert not target.exists()
    finally:
        for root in ("HKCU", "HKLM"):
            registry.delete(root + "\\" + KEY)


@pytest.mark.parametrize("args,root,other", [
    ([], "HKCU", "HKLM"), (["all"], "HKLM", "HKCU"),
], ids=["current user", "all"])
def test_windows_firefox_install_then_uninstall(windows_copy, tmp, args, root,
                                                other):
    w = windows_copy
    program, registry, work = w.program, w.registry, w.work
    key = root + "\\" + FIREFOX_KEY
    target = tmp / "Program Files" / f"{HOST}.firefox.json"
    target_windows = "Z:" + str(target).replace("/", "\\")
    try:
        for r_ in ("HKCU", "HKLM"):
            registry.delete(r_ + "\\" + FIREFOX_KEY)
        r = program.run(["-i", *args, *allow_firefox(FIREFOX_IDS)], cwd=work)
        assert (r.rc, r.out, r.err) == (0, b"", b"")
        assert target.read_bytes() == firefox_manifest(program.host_path,
                                                       FIREFOX_IDS)
        assert w.target.read_bytes() == manifest(program.host_path, w.origin)
        assert registry.default_value(key) == target_windows
        assert registry.default_value(root + "\\" + KEY) == w.target_windows
        assert not registry.exists(other + "\\" + FIREFOX_KEY)
        assert_records(r.log, [record("INFO", f"Installed: {root}\\{KEY}"),
                               record("INFO", f"Installed: {key}")])

        r = program.run(["-u", *args], cwd=work)
        assert (r.rc, r.out, r.err) == (0, b"", b"")
        assert registry.default_value(key) == "(value not set)"
        assert sorted(os.listdir(tmp / "Program Files")) == ["brantel.exe"]
        assert records(r.log)[-2:] == [
            record("INFO", f"Uninstalled: {root}\\{KEY}"),
            record("INFO", f"Uninstalled: {key}")]
    finally:
        for r_ in ("HKCU", "HKLM"):
            registry.delete(r_ + "\\" + FIREFOX_KEY)
            registry.delete(r_ + "\\" + KEY)
