"""The client module as integrators take it: its package, cancellation and
error codes, in the real browser and in node."""

import json
import re
import shutil
import subprocess
import time

import pytest

from procs import running, working_in
from conftest import HERE, PYTHON, ROOT, TEST_HOST
from test_browser import NOT_FOUND, js


def host_pids(session):
    return [p for p in working_in(session.bin) if running(p)]


def client_call_with(session, name, args, options):
    arg_text = ", ".join([js(a) for a in args] +
                         [js({"hostName": TEST_HOST, **options})])
    return session.browser.evaluate(session.client,
                                    f"client({js(name)}, {arg_text})")


@pytest.mark.parametrize("options,code", [
    ({"abortAfterMs": 700}, "ABORTED"),
    ({"timeoutMs": 700}, "TIMEOUT"),
])
def test_giving_up_on_a_weighing_ends_the_host(session, scale, options,
                                                code):
    """A weighing that would go on for a minute (no packet ever parses):
    the signal or the time limit rejects at once and the host is gone
    within about a second."""
    config = {"type": "IP", "hostname": "127.0.0.1", "portNo": scale,
              "weightPosition": 5000, "weightLength": 7,
              "processTimeout": 60000}
    started = time.monotonic()
    out = client_call_with(session, "getWeight", [config], options)
    took = time.monotonic() - started
    err = out["error"]
    assert (err["code"], err["isBrantelError"], err["command"]) == (
        code, True, "GetWeight"), out
    assert took < 3, took
    gone = time.monotonic()
    while host_pids(session):
        assert time.monotonic() - gone < 1.2, "the host did not end"
        time.sleep(0.02)


def test_an_already_aborted_signal_starts_nothing(session):
    before = session.host_log()
    out = session.browser.evaluate(session.client, f"""
        (async () => {{
          const c = new AbortController();
          c.abort();
          try {{
            await brantel.ping({{hostName: {js(TEST_HOST)},
                                 signal: c.signal}});
            return 'resolved';
          }} catch (e) {{ return e.code; }}
        }})()""")
    assert out == "ABORTED"
    time.sleep(0.5)
    assert session.host_log() == before and not host_pids(session)


def test_failures_carry_their_code_in_the_browser(session, scale):
    cases = [
        ("call", ["PING", None], {}, "NOT_SUPPORTED"),
        ("getWeight", [{"type": "IP", "hostname": "127.0.0.1"}], {},
         "BAD_REQUEST"),
        ("getWeight", [{"type": "IP", "hostname": "127.0.0.1", "portNo": 9}],
         {}, "HOST_UNREACHABLE"),
        ("getWeight", [{"type": "SERIAL", "portName": "/dev/brantel-none"}],
         {}, "PORT_NOT_FOUND"),
        ("ping", [], {"hostName": "com.korvane.absent"}, "HOST_NOT_FOUND"),
    ]
    for name, args, options, code in cases:
        arg_text = ", ".join(
            ["undefined" if a is None else js(a) for a in args] +
            [js({"hostName": TEST_HOST, **options})])
        out = session.browser.evaluate(session.client,
                                       f"client({js(name)}, {arg_text})")
        assert out["error"]["code"] == code, (name, args, out)
        assert out["error"]["isBrantelError"], out
    out = session.browser.evaluate(
        session.client, f"client('ping', {js({'hostName': 'com.korvane.absent'})})")
    assert out["error"]["browserMessage"] == NOT_FOUND


@pytest.fixture(scope="module")
def failing_peers(session):
    """Peers that fail each in their own way, next to the browser: the
    camera simulator (its failures chosen per request), one that wants
    Basic credentials, a peer that takes connections and never answers,
    and one whose connections are never made."""
    procs = []

    def start(*argv):
        proc = session.net.start([PYTHON, *map(str, argv)],
                                 stdout=subprocess.PIPE)
        procs.append(proc)
        line = proc.stdout.readline().decode().split()
        assert line, f"{argv} did not start"
        return line[-1]

    try:
        yield {
            "camera": start(ROOT / "tools/camera-sim", "--port", "0"),
            "basic": start(ROOT / "tools/camera-sim", "--port", "0",
                           "--auth", "basic"),
            "silent": int(start(HERE / "stuck_peer.py", "silent")),
            "unready": int(start(HERE / "stuck_peer.py", "unready")),
        }
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()


# name, camera settings, the code, the host's text (as a pattern)
def camera_failures(p):
    cam = p["camera"]
    return [
        ("answers too late", {"url": cam + "?delay=5", "timeout": 1},
         "TIMEOUT", r"sending request to camera: Operation timed out after "
                    r"\d+ milliseconds with 0 bytes received"),
        ("sends no body in time", {"url": cam + "?stall=1", "timeout": 1},
         "TIMEOUT", r"reading camera response body: Operation timed out "
                    r"after \d+ milliseconds with 0 out of \d+ bytes received"),
        ("takes the request and says nothing",
         {"url": f"http://127.0.0.1:{p['silent']}/snap.jpg", "timeout": 1},
         "TIMEOUT", r"sending request to camera: Operation timed out after "
                    r"\d+ milliseconds with 0 bytes received"),
        ("never connects",
         {"url": f"http://127.0.0.1:{p['unready']}/snap.jpg", "timeout": 1},
         "HOST_UNREACHABLE",
         r"sending request to camera: Connection timed out after \d+ "
         r"milliseconds"),
        ("refuses", {"url": "http://127.0.0.1:9/snap.jpg", "timeout": 5},
         "HOST_UNREACHABLE",
         r"sending request to camera: Failed to connect to 127\.0\.0\.1 port "
         r"9 after \d+ ms: Couldn't connect to server"),
        ("wrong password",
         {"url": p["basic"], "authType": 1, "username": "admin",
          "password": "wrong", "timeout": 5},
         "UNAUTHORIZED", r"unauthorized: check authentication type, "
                         r"username, and password for camera"),
        ("no password", {"url": cam, "authType": 200, "username": "admin"},
         "UNAUTHORIZED", r"username and password must be provided when "
                         r"camera requires authentication"),
        ("server error", {"url": cam + "?status=500", "timeout": 5},
         "DEVICE_ERROR", r"unexpected status code: 500"),
        ("not a JPEG", {"url": cam + "?type=text/html", "timeout": 5},
         "DEVICE_ERROR",
         r"only image/jpeg content type is supported, got: text/html"),
        ("cuts the body short", {"url": cam + "?drop=1", "timeout": 5},
         "DEVICE_ERROR", r"reading camera response body: transfer closed "
                         r"with \d+ bytes remaining to read"),
        ("no host in the address", {"url": "http:///snap.jpg"},
         "BAD_REQUEST", r"sending request to camera: no host in address"),
    ]


def test_the_hosts_own_failures_carry_their_codes(session, failing_peers):
    """Each failure as the built host reports it to the client in the
    browser, against a peer that fails that way."""
    cases = [("camera " + name, "captureImage", [{"name": "dock", **cam}],
              code, text)
             for name, cam, code, text in camera_failures(failing_peers)]
    silent, unready = failing_peers["silent"], failing_peers["unready"]
    cases += [
        ("scale sends nothing", "getDebugData",
         [{"type": "IP", "hostname": "127.0.0.1", "portNo": silent,
           "processTimeout": 1000}],
         "TIMEOUT", r"timeout waiting for packet"),
        ("scale never connects", "getWeight",
         [{"type": "IP", "hostname": "127.0.0.1", "portNo": unready,
           "processTimeout": 1000}],
         "HOST_UNREACHABLE",
         rf"unable to connect to 127\.0\.0\.1:{unready}: dial tcp "
         rf"127\.0\.0\.1:{unready}: connect: scale process timeout"),
    ]
    for name, fn, args, code, text in cases:
        out = client_call_with(session, fn, args, {})
        err = out.get("error") or {}
        assert re.fullmatch(text, err.get("hostError") or ""), (name, out)
        assert (err["code"], err["name"]) == (code, "BrantelError"), (name,
                                                                      out)


def test_each_failed_camera_says_why(session, failing_peers):
    """CaptureImages: every failed camera's result carries the text the
    single capture sends, and the client gives it the same code."""
    failures = camera_failures(failing_peers)
    cameras = [{"name": name, **cam} for name, cam, _, _ in failures]
    cameras.append({"name": "works", "url": failing_peers["camera"],
                    "timeout": 5})
    request = js({"cameras": cameras})
    options = js({"hostName": TEST_HOST})
    results = session.browser.evaluate(session.client, f"""
        client('captureImages', {request}, {options}).then((r) => r.value &&
            r.value.map((x) => ({{...x, imageData: x.imageData?.length,
                                 code: x.error === undefined ? null :
                                       brantel.errorCode(x.error)}})))""")
    assert results, "no results"
    by_name = {r["cameraName"]: r for r in results}
    assert sorted(by_name) == sorted(c["name"] for c in cameras)
    works = by_name.pop("works")
    assert (works["hasError"], works["code"]) == (False, None), works
    assert works["imageData"] > 0 and "error" not in works
    for name, _, code, text in failures:
        r = by_name[name]
        assert r["hasError"] is True and "imageData" not in r, r
        assert re.fullmatch(text, r["error"]), r
        assert r["code"] == code, r


def test_error_codes_table_in_node():
    node = shutil.which("node")
    if not node:
        pytest.skip("no node")
    r = subprocess.run([node, "--test", str(ROOT / "clients/js/test")],
                       capture_output=True, timeout=120, cwd=ROOT)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()


def test_package_carries_the_project_version():
    cmake = (ROOT / "CMakeLists.txt").read_text()
    version = re.search(r"project\(brantel VERSION ([0-9.]+)", cmake)[1]
    package = json.loads((ROOT / "clients/js/package.json").read_text())
    assert package["version"] == version
    changelog = (ROOT / "CHANGELOG.md").read_text()
    assert f"## {version}" in changelog


def test_npm_pack_holds_the_module_and_its_types(tmp_path):
    npm = shutil.which("npm")
    if not npm:
        pytest.skip("no npm")
    r = subprocess.run([npm, "pack", "--dry-run", "--json"],
                       capture_output=True, timeout=120,
                       cwd=ROOT / "clients/js",
                       env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin",
                            "npm_config_cache": str(tmp_path / "cache")})
    assert r.returncode == 0, r.stderr.decode()
    (packed,) = json.loads(r.stdout)
    files = sorted(f["path"] for f in packed["files"])
    assert files == ["README.md", "brantel.d.ts", "brantel.js",
                     "package.json"]


# The one origin the example extension relays for (examples/extension).
WEB_PAGE_PORT = 8000


def open_web_page(session, port):
    """The example web page served on the browser's loopback at `port`,
    opened in a tab; returns (page session, closer), or skips when the port
    is taken (outside a network namespace of the tests' own)."""
    server = session.net.start(
        ["/usr/bin/python3", "-u", "-m", "http.server", str(port), "--bind",
         "127.0.0.1", "--directory", str(ROOT / "examples/web-page")],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = server.stdout.readline().decode()
    if not line:
        server.wait(10)
        pytest.skip(f"port {port} of the loopback is taken")
    port = int(re.search(r"port (\d+)", line)[1])
    url = (f"http://127.0.0.1:{port}/index.html"
           f"?extension={session.example_id}")
    target = session.browser.send("Target.createTarget",
                                  {"url": url})["targetId"]
    page = session.browser.attach(target)

    def close():
        session.browser.send("Target.closeTarget", {"targetId": target})
        server.kill()

    for _ in range(300):
        if session.browser.evaluate(
                page, "location.href + ' ' + document.readyState") == (
                    url + " complete"):
            break
        time.sleep(0.1)
    return page, close


@pytest.fixture
def example_host(session):
    """The host registered under its own name for the example extension,
    as a person trying the example does (docs/client.md)."""
    r = subprocess.run(
        [str(session.brantel), "-i", "--allow",
         f"chrome-extension://{session.example_id}/"],
        env=session.env, cwd=session.work, stdin=subprocess.DEVNULL,
        capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    yield
    subprocess.run([str(session.brantel), "-u"], env=session.env,
                   cwd=session.work, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=30)


@pytest.fixture
def web_page(session, example_host):
    """The example web page, at the origin the example extension names."""
    page, close = open_web_page(session, WEB_PAGE_PORT)
    try:
        yield page
    finally:
        close()


def relay(session, page, message):
    """What the example extension's relay answers the page's `message`:
    its last message, or {"refused": browser's text} when the page cannot
    connect."""
    return session.browser.evaluate(page, f"""
      new Promise((resolve) => {{
        if (!globalThis.chrome?.runtime?.connect) {{
          resolve({{refused: 'no chrome.runtime.connect on this page'}});
          return;
        }}
        let last = null;
        const port = chrome.runtime.connect({js(session.example_id)});
        port.onMessage.addListener((m) => {{ last = m; }});
        port.onDisconnect.addListener(() => resolve(last ??
            {{refused: chrome.runtime.lastError?.message ?? 'disconnected'}}));
        port.postMessage({js(message)});
      }})""")


def test_the_relay_reaches_only_the_host_the_extension_names(session,
                                                             web_page):
    """Whatever host name the page sends, the relay starts the one the
    extension names; the options are the relay's own."""
    for message in [
            {"fn": "capabilities", "args": []},
            {"fn": "capabilities", "hostName": "com.korvane.absent"},
            {"fn": "capabilities", "args": [{"hostName": TEST_HOST}]},
            {"fn": "ping", "args": [{"hostName": "com.korvane.absent",
                                     "runtime": None}]}]:
        got = relay(session, web_page, message)
        assert "error" not in got, (message, got)
    got = relay(session, web_page, {"fn": "capabilities"})
    assert "GetCapabilities" in got["value"]["commands"], got
    # Unregistered under its own name, the host is not found: the page
    # cannot name another one instead.
    subprocess.run([str(session.brantel), "-u"], env=session.env,
                   cwd=session.work, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=30)
    for host in (TEST_HOST, "com.korvane.brantel"):
        got = relay(session, web_page,
                    {"fn": "version", "hostName": host, "args": []})
        assert got["error"]["code"] == "HOST_NOT_FOUND", (host, got)


def test_a_page_on_another_port_cannot_reach_the_relay(session,
                                                       example_host):
    page, close = open_web_page(session, 0)
    try:
        got = relay(session, page, {"fn": "ping", "args": []})
        # No extension names the page: it has no way to connect at all.
        assert got == {"refused": "no chrome.runtime.connect on this page"}
    finally:
        close()


def press(session, page, button, out, fields):
    return session.browser.evaluate(page, f"""
      (async () => {{
        for (const [id, value] of Object.entries({js(fields)}))
          document.getElementById(id).value = value;
        document.getElementById({js(button)}).click();
        for (let i = 0; i < 300; i++) {{
          const out = document.getElementById({js(out)});
          if (out.dataset.done) return out.textContent;
          await new Promise(r => setTimeout(r, 50));
        }}
        return null;
      }})()""")


def test_a_web_page_weighs_through_the_example_extension(session, scale,
                                                          web_page):
    config = {"type": "IP", "hostname": "127.0.0.1", "portNo": scale,
              "weightPosition": 6, "weightLength": 7, "assumedDecimal": 2}
    shown = press(session, web_page, "weigh", "scale-out",
                  {"scale-config": json.dumps(config)})
    assert shown is not None, "the page showed nothing"
    assert json.loads(shown)["weight"] == 1234

    # A failure arrives with its code.
    config["portNo"] = 0
    shown = press(session, web_page, "weigh", "scale-out",
                  {"scale-config": json.dumps(config)})
    assert shown.startswith("BAD_REQUEST: "), shown


def test_cancelling_on_the_web_page_ends_the_host(session, scale, web_page):
    config = {"type": "IP", "hostname": "127.0.0.1", "portNo": scale,
              "weightPosition": 5000, "weightLength": 7,
              "processTimeout": 60000}
    session.browser.evaluate(web_page, f"""
        document.getElementById('scale-config').value =
            {js(json.dumps(config))};
        document.getElementById('weigh').click();""")
    deadline = time.monotonic() + 10
    while not host_pids(session):
        assert time.monotonic() < deadline, "the host did not start"
        time.sleep(0.02)
    shown = press(session, web_page, "cancel", "scale-out", {})
    assert shown.startswith("ABORTED"), shown
    gone = time.monotonic()
    while host_pids(session):
        assert time.monotonic() - gone < 1.2, "the host did not end"
        time.sleep(0.02)


def test_a_web_page_captures_from_the_camera_simulator(session, web_page):
    camera = session.net.start(
        ["/usr/bin/python3", "-u", str(ROOT / "tools/camera-sim"), "--port",
         "0"], stdout=subprocess.PIPE)
    try:
        url = camera.stdout.readline().decode().strip()
        assert url.startswith("http://127.0.0.1:"), url
        shown = press(session, web_page, "capture", "camera-out",
                      {"camera": json.dumps({"url": url, "name": "dock"})})
        assert json.loads(shown)["cameraName"] == "dock", shown
        assert session.browser.evaluate(
            web_page, "document.getElementById('camera-image').src"
        ).startswith("data:image/jpeg;base64,/9j/")
    finally:
        camera.kill()
