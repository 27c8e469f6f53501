"""Deploying the extension side as a fleet does (docs/deploying.md): the
machine's policy file makes the browser install the integrator's
extension from the integrator's own server by itself. Each browser runs
in a mount namespace of its own whose /etc is a throwaway overlay, where
the test writes the policy folder: Debian Chromium's
/etc/chromium/policies/managed, Firefox's /etc/firefox/policies.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from chromium import Chromium
from conftest import PYTHON, ROOT, Net
from firefox import PREFS

# Runs the rest with /etc on an overlay whose changes land in folder $1
# (for this mount namespace only), and the files of $1/policy put in the
# policy folder $2.
PRIVATE_POLICY = r"""
set -e
mkdir -p "$1/etc-upper" "$1/etc-work"
mount -t overlay overlay \
  -o "lowerdir=/etc,upperdir=$1/etc-upper,workdir=$1/etc-work" /etc
mkdir -p "$2"
cp "$1"/policy/* "$2"/
shift 2
exec "$@"
"""


def packed_extension(top, chromium_binary):
    """The example extension packed as a CRX with a key of the test's own
    (a fleet's extension is signed by its integrator); returns the CRX's
    path and the extension ID."""
    src = top / "extension"
    shutil.copytree(ROOT / "examples" / "extension", src)
    manifest = json.loads((src / "manifest.json").read_text())
    del manifest["key"]  # the ID comes from the packing key
    (src / "manifest.json").write_text(json.dumps(manifest, indent=2))
    key = top / "extension.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                    "rsa_keygen_bits:2048", "-out", str(key)], check=True,
                   capture_output=True, timeout=60)
    der = subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout",
                          "-outform", "DER"], check=True,
                         capture_output=True, timeout=60).stdout
    digest = hashlib.sha256(der).hexdigest()[:32]
    ext_id = "".join(chr(ord("a") + int(c, 16)) for c in digest)
    subprocess.run([chromium_binary, "--headless=new", "--no-sandbox",
                    f"--pack-extension={src}",
                    f"--pack-extension-key={key}",
                    f"--user-data-dir={top / 'packing'}"],
                   capture_output=True, timeout=120)
    crx = top / "extension.crx"
    assert crx.exists(), "Chromium packed nothing"
    return crx, ext_id, manifest["version"]


def test_a_policy_file_force_installs_the_extension(session, request):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a private /etc needs root and unshare")
    if not session.net.pair:
        pytest.skip("needs a network namespace of the tests' own")
    chromium_binary = request.config.getoption("--chromium")
    top = Path(tempfile.mkdtemp(prefix="brantel-policy-")).resolve()
    server = browser = None
    kept = True
    try:
        crx, ext_id, version = packed_extension(top, chromium_binary)
        served = top / "served"
        served.mkdir()
        shutil.copy2(crx, served / "brantel-extension.crx")
        server = session.net.start(
            [PYTHON, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
             "--directory", str(served)], stdout=subprocess.PIPE)
        port = int(re.search(r"port (\d+)",
                             server.stdout.readline().decode())[1])
        base = f"http://127.0.0.1:{port}"
        # The update manifest the integrator serves beside the CRX.
        (served / "updates.xml").write_text(
            "<?xml version='1.0' encoding='UTF-8'?>\n"
            "<gupdate xmlns='http://www.google.com/update2/response' "
            "protocol='2.0'>\n"
            f"  <app appid='{ext_id}'>\n"
            f"    <updatecheck codebase='{base}/brantel-extension.crx' "
            f"version='{version}' />\n"
            "  </app>\n"
            "</gupdate>\n")
        # The policy file as docs/deploying.md shows it.
        policy = top / "policy"
        policy.mkdir()
        (policy / "brantel.json").write_text(json.dumps(
            {"ExtensionInstallForcelist": [f"{ext_id};{base}/updates.xml"]},
            indent=2))
        env = dict(session.env, HOME=str(top / "home"))
        browser = Chromium(
            session.net.argv(["unshare", "-m", "--propagation", "private",
                              "sh", "-c", PRIVATE_POLICY, "sh", str(top),
                              "/etc/chromium/policies/managed",
                              chromium_binary]),
            [f"--user-data-dir={top / 'profile'}", "about:blank"], env,
            top / "chromium.log",
            # Policy installs are fetched as background networking.
            without=["--disable-background-networking"])
        # Installed without a person: its service worker runs.
        browser.wait_for_target(f"chrome-extension://{ext_id}/",
                                "service_worker", timeout=90)

        # With the host registered for it, the web page it names reaches
        # the host through it.
        r = subprocess.run(
            [str(session.brantel), "-i", "--profile", str(top / "profile"),
             "--allow", f"chrome-extension://{ext_id}/"], env=env,
            cwd=session.work, stdin=subprocess.DEVNULL, capture_output=True,
            timeout=30)
        assert r.returncode == 0, r.stderr
        page_server = session.net.start(
            [PYTHON, "-u", "-m", "http.server", "8000", "--bind",
             "127.0.0.1", "--directory", str(ROOT / "examples/web-page")],
            stdout=subprocess.PIPE)
        try:
            assert page_server.stdout.readline(), "port 8000 is taken"
            url = f"http://127.0.0.1:8000/index.html?extension={ext_id}"
            page = browser.attach(browser.send(
                "Target.createTarget", {"url": url})["targetId"])
            for _ in range(300):
                if browser.evaluate(page, "location.href + ' ' + "
                                    "document.readyState") == (
                                        url + " complete"):
                    break
                time.sleep(0.1)
            caps = browser.evaluate(page, """
              new Promise((resolve) => {
                const id = new URLSearchParams(location.search)
                               .get('extension');
                const port = chrome.runtime.connect(id);
                port.onMessage.addListener(resolve);
                port.postMessage({fn: 'capabilities', args: []});
              })""")
        finally:
            page_server.kill()
        assert "GetCapabilities" in caps["value"]["commands"], caps
        kept = False
    finally:
        if browser:
            browser.close()
        if server:
            server.kill()
        if kept:
            print(f"kept {top}")
        else:
            shutil.rmtree(top, ignore_errors=True)


def test_firefox_policies_json_force_installs_the_add_on(request):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a private /etc needs root and unshare")
    binary = request.config.getoption("--firefox")
    if not os.access(binary, os.X_OK):
        pytest.skip(f"no Firefox at {binary}")
    net = Net()
    if not net.pair:
        net.close()
        pytest.skip("needs a network namespace of the tests' own")
    top = Path(tempfile.mkdtemp(prefix="brantel-ffpolicy-")).resolve()
    addon_id = "scales@example.com"
    kept = True
    try:
        addon = top / "addon"
        addon.mkdir()
        (addon / "manifest.json").write_text(json.dumps({
            "manifest_version": 2, "name": "brantel policy test",
            "version": "1.0",
            "browser_specific_settings": {"gecko": {"id": addon_id}}}))
        served = top / "served"
        served.mkdir()
        subprocess.run([PYTHON, "-m", "zipfile", "-c",
                        str(served / "scales.xpi"), "manifest.json"],
                       cwd=addon, check=True, timeout=30)
        server = net.start(
            [PYTHON, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
             "--directory", str(served)], stdout=subprocess.PIPE)
        port = int(re.search(r"port (\d+)",
                             server.stdout.readline().decode())[1])
        # The policy as docs/deploying.md shows it.
        policy = top / "policy"
        policy.mkdir()
        (policy / "policies.json").write_text(json.dumps({"policies": {
            "ExtensionSettings": {addon_id: {
                "installation_mode": "force_installed",
                "install_url": f"http://127.0.0.1:{port}/scales.xpi"}}}},
            indent=2))
        profile = top / "profile"
        profile.mkdir()
        # The test's add-on is not signed by Mozilla: ESR takes it when
        # told to (a fleet's add-on is signed).
        prefs = dict(PREFS, **{"xpinstall.signatures.required": False})
        (profile / "user.js").write_text("".join(
            f"user_pref({json.dumps(k)}, {json.dumps(v)});\n"
            for k, v in prefs.items()))
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=str(top / "home"), MOZ_HEADLESS="1")
        machine_had = os.path.lexists("/etc/firefox")
        firefox = net.start(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             PRIVATE_POLICY, "sh", str(top), "/etc/firefox/policies", binary,
             "--headless", "--no-remote", "--profile", str(profile),
             "about:blank"], env=env)
        installed = profile / "extensions" / f"{addon_id}.xpi"
        deadline = time.monotonic() + 90
        while not installed.exists():
            assert time.monotonic() < deadline, "Firefox installed nothing"
            assert firefox.poll() is None, "Firefox ended"
            time.sleep(0.2)
        assert installed.read_bytes() == (served / "scales.xpi").read_bytes()
        # The policy folder was Firefox's alone.
        assert os.path.lexists("/etc/firefox") == machine_had
        kept = False
    finally:
        net.close()  # ends what it started, Firefox too
        if kept:
            print(f"kept {top}")
        else:
            shutil.rmtree(top, ignore_errors=True)
