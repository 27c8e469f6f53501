"""End-to-end tests: the built brantel driven as Chrome drives it.

  /usr/bin/python3 -m pytest tests/e2e --brantel build/brantel \
      [--brantel-exe build-windows/brantel.exe] [--packages out]

Every test taking the `bridge` fixture runs against the Linux build and,
when --brantel-exe is given, against the Windows build under Wine.

Marks say what a test needs beyond the Linux executable (NEEDS below); they
are given here, from the fixtures and code a test uses, so that
`-m "not (wine or netns or installers)"` picks the tests any Linux machine
runs. The tests run in parallel (pytest-xdist, `-n N --dist loadgroup`)
except those marked `alone`.
"""

import inspect
import os
import shutil
import subprocess
import tempfile

import pytest

import measure
from bridge import Bridge, wine_environment

DEFAULT_ORIGIN = "chrome-extension://kfbpgmfbpdlbaikchaaokbndkhnmkmfj/"


def pytest_addoption(parser):
    group = parser.getgroup("brantel")
    group.addoption("--brantel", metavar="PATH",
                    help="the Linux brantel executable")
    group.addoption("--brantel-exe", metavar="PATH",
                    help="brantel.exe, run under Wine")
    group.addoption("--packages", metavar="DIR",
                    help="the installers that scripts/package built (the "
                         "build folders they came from must still be there)")
    group.addoption("--sanitized", action="store_true",
                    help="the executables are sanitizer builds: their peak "
                         "memory and their standard error (the "
                         "sanitizers' own notes) are not checked")
    group.addoption("--brantel-origin", metavar="ORIGIN",
                    default=DEFAULT_ORIGIN,
                    help="the allowed origin built into the executables")


NEEDS = {
    "wine": "runs brantel.exe or an installer under Wine",
    "netns": "makes network namespaces (root): ip netns, or unshare -n",
    "installers": "needs the installers of scripts/package (--packages)",
}
# Text in a test's code, or in the code of the fixtures it uses, that shows
# a need; fixtures of this file are looked at by name instead.
SIGNS = {
    "wine": ("wine_env", "wine_environment("),
    "netns": ("netns.", "AvahiBus("),
    "installers": ("--packages",),
}
# Fixtures whose session-wide state the tests of one worker should share
# (a Debian tree, an installer's variants, a Wine template prefix).
GROUPS = {"installers": "installers"}


def pytest_configure(config):
    measure.SANITIZED = config.getoption("--sanitized")
    for name, what in NEEDS.items():
        config.addinivalue_line("markers", f"{name}: {what}")
    config.addinivalue_line(
        "markers", "alone: shares state with other tests of the machine, "
        "or needs its whole time: runs after the parallel tests, by itself")


_sources = {}


def _source(func):
    if func not in _sources:
        try:
            _sources[func] = inspect.getsource(func)
        except (OSError, TypeError):
            _sources[func] = ""
    return _sources[func]


def needs(item):
    """What ITEM needs, of NEEDS."""
    found = set()
    params = getattr(getattr(item, "callspec", None), "params", {})
    if params.get("bridge") == "windows" or "wine_env" in item.fixturenames:
        found.add("wine")
    funcs = [item.function]
    for defs in item._fixtureinfo.name2fixturedefs.values():
        funcs += [d.func for d in defs if d.func.__module__ != __name__]
    text = "".join(_source(f) for f in funcs)
    for need, signs in SIGNS.items():
        if any(sign in text for sign in signs):
            found.add(need)
    return found


def pytest_collection_modifyitems(config, items):
    for item in items:
        found = needs(item)
        for need in sorted(found):
            item.add_marker(need)
        for need, group in GROUPS.items():
            if need in found:
                item.add_marker(pytest.mark.xdist_group(group))


def _quiet(argv, env, cwd, timeout=300, check=True):
    return subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=timeout, check=check)


@pytest.fixture(scope="session")
def wine_env():
    """A private 64-bit Wine prefix, prepared once per session."""
    top = tempfile.mkdtemp(prefix="brantel-wine-")
    env = wine_environment(os.path.join(top, "prefix"),
                           os.path.join(top, "home"))
    try:
        _quiet(["wine", "wineboot", "--init"], env, top)
        _quiet(["wineserver", "-w"], env, top)
        # One persistent server, and Wine's background services started by
        # a process whose standard handles are /dev/null: the services
        # inherit them, and would otherwise hold a test's stdout pipe open.
        _quiet(["wineserver", "-p"], env, top)
        # A crash must fail the test at once, not start the debugger.
        _quiet(["wine", "reg", "delete",
                r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug",
                "/v", "Debugger", "/f"], env, top, check=False)
        yield env
    finally:
        _quiet(["wineserver", "-k"], env, top, check=False)
        shutil.rmtree(top, ignore_errors=True)


@pytest.fixture(params=["linux", "windows"])
def bridge(request, tmp_path_factory):
    origin = request.config.getoption("--brantel-origin")
    # Each test's own per-user state folder.
    user_state = str(tmp_path_factory.mktemp("user-state"))
    if request.param == "linux":
        path = request.config.getoption("--brantel")
        if not path:
            pytest.skip("no --brantel given")
        return Bridge("linux", path, origin, user_state=user_state)
    path = request.config.getoption("--brantel-exe")
    if not path:
        pytest.skip("no --brantel-exe given")
    return Bridge("windows", path, origin,
                  request.getfixturevalue("wine_env"), user_state=user_state)
