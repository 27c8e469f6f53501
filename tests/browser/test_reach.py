"""Registration as the browser meets it: a Chromium of its own for each
check, with a profile nobody prepared.

- `brantel -i --profile DIR` reaches a Chromium run with
  --user-data-dir=DIR;
- plain `brantel -i` in a home where Chromium has never run reaches the
  Chromium that then starts there;
- each message the browser gives when it cannot use the host, next to
  what `brantel -d` says about the same installation.
"""

import json
import os
import shutil
import subprocess
import time

import pytest

from chromium import Chromium
from conftest import HOST

NOT_FOUND = "Specified native messaging host not found."
FORBIDDEN = "Access to the specified native messaging host is forbidden."
EXITED = "Native host has exited."
IO_ERROR = "Error when communicating with the native messaging host."
# What Chromium says of a host that ends at once: either message.
GONE = (EXITED, IO_ERROR)
PONG = {"reply": {"command": "ping", "responseData": "pong"}}


class OwnChromium:
    """A Chromium with the test client extension and the profile folder
    `profile`, started with `env`."""

    def __init__(self, session, binary, profile, env, log):
        ext = str(session.client_dir)
        self.browser = Chromium(
            session.net.argv([binary]),
            [f"--user-data-dir={profile}", f"--load-extension={ext}",
             f"--disable-extensions-except={ext}", "about:blank"],
            env, log)
        try:
            self.browser.send("Target.setDiscoverTargets", {"discover": True})
            target = self.browser.wait_for_target(
                f"chrome-extension://{session.client_id}/", "service_worker")
            self.worker = self.browser.attach(target)
            for _ in range(300):
                if self.browser.evaluate(self.worker,
                                         "typeof raw") == "function":
                    return
                time.sleep(0.1)
            raise TimeoutError("the client's worker did not start")
        except BaseException:
            self.browser.close()
            raise

    def ping(self):
        return self.browser.evaluate(
            self.worker, f"raw({json.dumps(HOST)}, {{command: 'ping'}})")

    def close(self):
        self.browser.close()


@pytest.fixture
def place(session, request, tmp_path):
    """A copy of the program in a folder of its own, a home nobody used,
    and the environment the browser and the program get there."""
    top = tmp_path.resolve()
    bin_ = top / "bin"
    bin_.mkdir()
    brantel = bin_ / "brantel"
    shutil.copy2(session.brantel, brantel)
    home = top / "home"
    env = dict(session.env, HOME=str(home))
    origin = f"chrome-extension://{session.client_id}/"
    binary = request.config.getoption("--chromium")
    started = []

    class Place:
        pass

    p = Place()
    p.top, p.brantel, p.home, p.env, p.origin = top, brantel, home, env, origin

    def run(*args):
        return subprocess.run([str(brantel), *args], env=env, cwd=top,
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=60)

    def chromium(profile):
        c = OwnChromium(session, binary, profile, env, top / "chromium.log")
        started.append(c)
        return c

    p.run, p.chromium = run, chromium
    yield p
    for c in started:
        c.close()


def test_profile_install_reaches_a_browser_run_with_user_data_dir(place):
    profile = place.top / "kiosk"
    assert not profile.exists()
    r = place.run("-i", "--profile", str(profile), "--allow", place.origin)
    assert r.returncode == 0, r
    browser = place.chromium(profile)
    assert browser.ping() == PONG
    assert place.run("-u", "--profile", str(profile)).returncode == 0
    assert browser.ping() == {"error": NOT_FOUND}


def test_install_in_a_fresh_home_reaches_chromium_that_never_ran(place):
    profile = place.home / ".config" / "chromium"
    assert not place.home.exists()
    # Installed means on PATH (or in a vendor's folder under /opt).
    if not (shutil.which("chromium", path=place.env.get("PATH")) or
            shutil.which("chromium-browser", path=place.env.get("PATH"))):
        pytest.skip("no chromium on PATH")
    r = place.run("-i", "--allow", place.origin)
    assert r.returncode == 0, r
    # Chromium's default profile folder for this home; headless Chromium
    # would make a temporary one unless told.
    browser = place.chromium(profile)
    assert browser.ping() == PONG
    d = place.run("-d", "--json", "--allow", place.origin)
    chromium = next(b for b in json.loads(d.stdout)["browsers"]
                    if b["name"] == "Chromium")
    assert chromium["finds_host"] is True


def test_each_browser_message_and_what_the_self_check_says(place):
    """One Chromium; the manifest changes between messages (the browser
    reads it anew for each)."""
    profile = place.home / ".config" / "chromium"
    folder = profile / "NativeMessagingHosts"
    folder.mkdir(parents=True)
    link = folder / f"{HOST}.json"
    manifest = place.top / "bin" / f"{HOST}.json"
    exe = str(place.brantel)
    other = place.top / "other"
    other.mkdir()
    scripts = {
        "exits": "#!/bin/sh\nexit 0\n",
        "garbage": "#!/bin/sh\necho hello\nsleep 1\n",
    }
    for name, text in scripts.items():
        (other / name).write_text(text)
        (other / name).chmod(0o755)
    (other / "data").write_text("")

    def doc(**changes):
        d = {"name": HOST, "description": HOST, "path": exe, "type": "stdio",
             "allowed_origins": [place.origin]}
        d.update(changes)
        return json.dumps({k: v for k, v in d.items() if v is not None})

    # (what, manifest text or None for no file, the browser's message, the
    # self-check's state)
    cases = [
        ("nothing", None, NOT_FOUND, "nothing"),
        ("does not parse", '{"name": ', NOT_FOUND, "bad_json"),
        ("wrong name", doc(name="com.other.host"), NOT_FOUND, "wrong_name"),
        ("no path", doc(path=None), NOT_FOUND, "no_path"),
        ("type", doc(type="socket"), NOT_FOUND, "wrong_type"),
        ("origin", doc(allowed_origins=["chrome-extension://"
                                        "pppppppppppppppppppppppppppppppp/"]),
         FORBIDDEN, "origins_missing"),
        ("path names nothing", doc(path=str(other / "gone")),
         NOT_FOUND, "path_missing"),
        # Started and gone at once: Chromium cannot tell the two apart, and
        # whether it first sees the process end or its output close decides
        # which of the two messages it gives.
        ("path not executable", doc(path=str(other / "data")),
         GONE, "path_not_executable"),
        ("host exits at once", doc(path=str(other / "exits")),
         GONE, "other_program"),
        ("host writes no frame", doc(path=str(other / "garbage")),
         IO_ERROR, "other_program"),
        ("healthy", doc(), None, "ok"),
    ]
    browser = place.chromium(profile)
    seen = []
    for what, text, message, state in cases:
        if link.exists():
            link.unlink()
        if text is not None:
            manifest.write_text(text)
            link.symlink_to(manifest)
        got = browser.ping()
        d = place.run("-d", "--json", "--allow", place.origin)
        chromium = next(b for b in json.loads(d.stdout)["browsers"]
                        if b["name"] == "Chromium")
        if message is GONE and isinstance(got, dict) and \
                list(got) == ["error"] and got["error"] in GONE:
            got = {"error": GONE}
        seen.append((what, got, chromium["places"][0]["state"],
                     chromium["finds_host"]))
    assert seen == [
        (what, PONG if message is None else {"error": message}, state,
         message is None)
        for what, _, message, state in cases]
