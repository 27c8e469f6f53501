"""Cameras end to end: the built bridge against cameras on loopback.

The peers: tools/camera-sim (our own camera, also for the broken answers),
lighttpd with mod_auth (Basic and Digest MD5, SHA-256, SHA-512-256,
userhash) and python3-httpbin (Digest with qop=auth-int, SHA-512).
"""

import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import time

import pytest

from bridge import frame, records
from procs import free_port, stop, wait_port
from simulators import CameraSim, started

PASSWORD = "pw-Zq7.unique!"  # never to be seen in anything the bridge writes
UNAUTHORIZED = ("unauthorized: check authentication type, username, and "
                "password for camera")
LIMIT = 1048576


def Sim(args):
    """One running tools/camera-sim."""
    return CameraSim(args, PASSWORD)


@pytest.fixture
def sims():
    with started(Sim) as start:
        yield start


def capture(bridge, tmp_path, command, data):
    """Runs one camera command; returns (reply dict, log records, result)."""
    r = bridge.command(command, data, tmp_path)
    assert r.rc == 0, r.err
    assert PASSWORD.encode() not in r.out
    assert PASSWORD not in (r.log or "")
    assert PASSWORD.encode() not in r.err
    return r.reply, records(r.log or ""), r


def camera(url, auth=0, user="admin", password=PASSWORD, name="dock", **kw):
    return {"url": url, "name": name, "authType": auth, "username": user,
            "password": password, **kw}


sim_image = CameraSim.image


# --- our camera: authentication --------------------------------------------

@pytest.mark.parametrize("auth,args", [
    (0, ["--auth", "none"]),
    (1, ["--auth", "basic"]),
    (2, ["--auth", "digest", "--algorithm", "SHA-256"]),
])
def test_capture_returns_the_image_untouched(bridge, sims, tmp_path, auth, args):
    sim = sims(*args)
    reply, log, _ = capture(bridge, tmp_path, "CaptureImage",
                            camera(sim.url, auth, timeout=10))
    assert reply == {"command": "CaptureImage", "responseData": {
        "cameraName": "dock",
        "imageData": base64.b64encode(sim_image()).decode()}}
    assert log == ['level=INFO msg="Parsing Command" command=CaptureImage']
    reqs = sim.requests()
    if auth == 2:
        # The first GET goes without credentials, the answer with them.
        assert len(reqs) == 2
        assert reqs[0]["authorization"] is None
        assert reqs[1]["authorization"].startswith('Digest username="admin"')
    else:
        assert len(reqs) == 1


@pytest.mark.parametrize("args", [
    ["--algorithm", "MD5"],
    ["--algorithm", "SHA-512-256", "--qop", "none"],
    ["--algorithm", "SHA-512", "--qop", "auth-int"],
    ["--algorithm", "SHA-256", "--userhash"],
    ["--algorithm", "SHA3-256", "--algorithm", "SHA-256"],
    ["--algorithm", "SHA3-256", "--algorithm", "MD5", "--one-header"],
])
def test_digest_variants(bridge, sims, tmp_path, args):
    if bridge.kind == "windows":
        pytest.skip("the Digest layer is the same code on both systems")
    sim = sims("--auth", "digest", *args)
    reply, _, _ = capture(bridge, tmp_path, "CaptureImage",
                          camera(sim.url + "?x=1&y=2", 2, timeout=10))
    assert "error" not in reply, reply
    reqs = sim.requests()
    assert len(reqs) == 2
    assert reqs[0]["authorization"] is None
    assert 'uri="/snapshot.jpg?x=1&y=2"' in reqs[1]["authorization"]


@pytest.mark.parametrize("args,cam,want,requests", [
    (["--auth", "basic"], {"authType": 1, "password": ""},
     "username and password must be provided when camera requires "
     "authentication", 0),
    (["--auth", "basic"], {"authType": 1, "password": "wrong"},
     UNAUTHORIZED, 1),
    (["--auth", "basic"], {"authType": 3}, UNAUTHORIZED, 1),
    (["--auth", "digest"], {"authType": 2, "password": "wrong"},
     UNAUTHORIZED, 2),
    (["--auth", "digest", "--algorithm", "SHA3-256"], {"authType": 2},
     UNAUTHORIZED, 1),
    (["--auth", "digest"], {"authType": 1}, UNAUTHORIZED, 1),
])
def test_refused(bridge, sims, tmp_path, args, cam, want, requests):
    if bridge.kind == "windows" and requests != 0:
        pytest.skip("covered on Linux")
    sim = sims(*args)
    reply, log, _ = capture(bridge, tmp_path, "CaptureImage",
                            {**camera(sim.url, timeout=10), **cam})
    assert reply == {"command": "CaptureImage", "error": want,
                     "responseData": None}
    assert log[-1] == f'level=ERROR msg="{want}"'
    reqs = sim.requests()
    assert len(reqs) == requests
    if cam.get("authType") == 3:
        assert reqs[0]["authorization"] is None


# --- our camera: what it answers --------------------------------------------

@pytest.mark.parametrize("query,want", [
    ("type=image/JPEG",
     "only image/jpeg content type is supported, got: image/JPEG"),
    ("type=image/jpeg;%20charset=binary",
     "only image/jpeg content type is supported, got: image/jpeg; charset=binary"),
    ("type=", "content-type header is missing in response"),
    ("status=404", "unexpected status code: 404"),
    ("status=500&stall=1", "unexpected status code: 500"),
    ("status=302", "unexpected status code: 302"),
    ("stall=1",
     re.compile(r"reading camera response body: Operation timed out after "
                r"\d+ milliseconds with 0 out of 629 bytes received")),
    ("drop=1",
     re.compile(r"reading camera response body: transfer closed with 315 "
                r"bytes remaining to read")),
    ("delay=5",
     re.compile(r"sending request to camera: Operation timed out after \d+ "
                r"milliseconds with 0 bytes received")),
])
def test_broken_answers(bridge, sims, tmp_path, query, want):
    if bridge.kind == "windows":
        pytest.skip("covered on Linux")
    sim = sims()
    started = time.monotonic()
    reply, log, _ = capture(bridge, tmp_path, "CaptureImage",
                            camera(sim.url + "?" + query, timeout=1))
    assert time.monotonic() - started < 4.5
    assert reply["responseData"] is None
    if isinstance(want, re.Pattern):
        assert want.fullmatch(reply["error"]), reply["error"]
    else:
        assert reply["error"] == want
    assert log[-1] == "level=ERROR msg=" + json.dumps(reply["error"])


def test_empty_body_and_unreachable_camera(bridge, sims, tmp_path):
    sim = sims()
    reply, _, _ = capture(bridge, tmp_path, "CaptureImage",
                          camera(sim.url + "?empty=1", timeout=5))
    assert reply == {"command": "CaptureImage",
                     "responseData": {"cameraName": "dock", "imageData": ""}}

    port = free_port()
    reply, _, _ = capture(bridge, tmp_path, "CaptureImage",
                          camera(f"http://127.0.0.1:{port}/x.jpg", timeout=5))
    assert reply["responseData"] is None
    assert reply["error"].startswith("sending request to camera: ")


@pytest.mark.parametrize("url,want", [
    ("http://127.0.0.1/a\u0000http://192.0.2.1/",
     "creating camera request: invalid control character in URL"),
    ("http://127.0.0.1/a\r\nX-Evil: 1",
     "creating camera request: invalid control character in URL"),
    ("no scheme", re.compile(r"creating camera request: .+")),
])
def test_unusable_urls(bridge, tmp_path, url, want):
    reply, _, _ = capture(bridge, tmp_path, "CaptureImage", camera(url))
    assert reply["responseData"] is None
    if isinstance(want, re.Pattern):
        assert want.fullmatch(reply["error"]), reply["error"]
    else:
        assert reply["error"] == want


# --- many cameras ------------------------------------------------------------

def test_many_cameras_in_completion_order(bridge, sims, tmp_path):
    sim = sims("--auth", "basic")
    port = free_port()
    cams = [camera(sim.url + "?delay=1", 1, name="slow", timeout=10),
            camera(f"http://127.0.0.1:{port}/", 1, name="down", timeout=10),
            camera(sim.url, 1, name="fast", timeout=10)]
    reply, log, _ = capture(bridge, tmp_path, "CaptureImages", {"cameras": cams})
    assert "error" not in reply
    results = reply["responseData"]
    assert [r["cameraName"] for r in results][2] == "slow"
    image = base64.b64encode(sim_image()).decode()
    by_name = {r["cameraName"]: r for r in results}
    assert by_name["down"] == {"cameraName": "down", "hasError": True}
    assert by_name["fast"] == {"cameraName": "fast", "imageData": image,
                               "hasError": False}
    assert by_name["slow"]["imageData"] == image
    assert len([r for r in log if r.startswith(
        'level=ERROR msg="capturing image from camera down: sending request '
        'to camera: ')]) == 1


@pytest.mark.parametrize("data,want_log", [
    ({}, 'level=ERROR msg="no cameras configured"'),
    ({"cameras": []}, 'level=ERROR msg="no cameras configured"'),
    ({"cameras": None}, 'level=ERROR msg="no cameras configured"'),
])
def test_no_cameras(bridge, tmp_path, data, want_log):
    reply, log, _ = capture(bridge, tmp_path, "CaptureImages", data)
    assert reply == {"command": "CaptureImages",
                     "error": "no cameras configured", "responseData": None}
    assert log == ['level=INFO msg="Parsing Command" command=CaptureImages',
                   want_log]


# --- the browser's message limit ----------------------------------------------

def noise_jpeg(path, width, height, seed):
    """A JPEG of coloured noise over a gradient: large at any quality."""
    import random
    rnd = random.Random(seed)
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            n = rnd.randrange(64)
            row += bytes(((x + n) % 256, (y + n) % 256, (x + y + n) % 256))
        rows.append(bytes(row))
    ppm = path.with_suffix(".ppm")
    ppm.write_bytes(b"P6 %d %d 255\n" % (width, height) + b"".join(rows))
    with open(path, "wb") as out:
        subprocess.run(["cjpeg", "-quality", "95", str(ppm)], stdout=out,
                       check=True)
    return path.read_bytes()


@pytest.fixture(scope="module")
def large_jpeg(tmp_path_factory):
    path = tmp_path_factory.mktemp("jpeg") / "large.jpg"
    data = noise_jpeg(path, 800, 600, 1)
    assert len(data) > 400000
    return path


def test_eight_large_images_fit_the_browser_limit(bridge, sims, tmp_path,
                                                   large_jpeg):
    sim = sims("--image", str(large_jpeg))
    cams = [camera(sim.url, name=f"cam{i}", timeout=60) for i in range(8)]
    reply, log, r = capture(bridge, tmp_path, "CaptureImages", {"cameras": cams})
    assert len(r.out) - 4 <= LIMIT
    results = reply["responseData"]
    assert sorted(x["cameraName"] for x in results) == [f"cam{i}" for i in range(8)]
    for x in results:
        assert x["hasError"] is False
        data = base64.b64decode(x["imageData"])
        assert data[:2] == b"\xff\xd8"
        assert len(data) < 204800
    warn = [x for x in log if x.startswith("level=WARN")]
    assert len(warn) == 1
    assert re.fullmatch(
        r'level=WARN msg="reply of \d+ bytes exceeds the browser\'s message '
        r'limit of 1048576 bytes: reducing the images to a shared budget of '
        r'\d+ bytes of Base64 text"', warn[0]), warn[0]


def test_reply_over_the_limit_becomes_an_error(bridge, tmp_path):
    name = "N" * (LIMIT + 10)
    body = json.dumps({"command": name}).encode()
    r = bridge.run([bridge.origin], frame(body), cwd=tmp_path)
    assert r.rc == 0
    size = len(json.dumps({"command": name, "error": "Unknown Command",
                           "responseData": None}, separators=(",", ":")))
    error = (f"reply of {size} bytes exceeds the browser's message limit of "
             f"1048576 bytes")
    want = json.dumps({"command": "N" * 1024, "error": error,
                       "responseData": None}, separators=(",", ":")).encode()
    assert r.out == frame(want)
    assert records(r.log)[-1] == f'level=ERROR msg="{error}"'


# --- lighttpd and httpbin -------------------------------------------------------

LIGHTTPD = shutil.which("lighttpd") or "/usr/sbin/lighttpd"


@pytest.fixture(scope="module")
def lighttpd(tmp_path_factory):
    if not os.path.exists(LIGHTTPD):
        pytest.skip("lighttpd is not installed")
    top = tmp_path_factory.mktemp("lighttpd")
    image = sim_image()
    for d in ["basic", "md5", "sha256", "sha512256", "userhash", "odd"]:
        (top / "www" / d).mkdir(parents=True)
        (top / "www" / d / "snap.jpg").write_bytes(image)
    user = "admin"

    def line(realm, h, with_userhash=False):
        ha1 = h(f"{user}:{realm}:{PASSWORD}".encode()).hexdigest()
        out = f"{user}:{realm}:{ha1}"
        if with_userhash:
            out += ":" + h(f"{user}:{realm}".encode()).hexdigest()
        return out + "\n"

    sha512_256 = lambda b: hashlib.new("sha512_256", b)
    (top / "htdigest").write_text(
        line("cam", hashlib.md5) + line("cam", hashlib.sha256, True) +
        line("cam512", sha512_256))
    port = free_port()
    auth = lambda method, realm, extra="": (
        f'("method" => "{method}", "realm" => "{realm}", '
        f'"require" => "valid-user"{extra})')
    (top / "lighttpd.conf").write_text(f"""
server.document-root = "{top}/www"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{top}/error.log"
server.modules = ("mod_auth", "mod_authn_file")
mimetype.assign = (".jpg" => "image/jpeg")
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "{top}/htdigest"
auth.require = (
  "/basic/" => {auth("basic", "cam")},
  "/md5/" => {auth("digest", "cam", ', "algorithm" => "MD5"')},
  "/sha256/" => {auth("digest", "cam", ', "algorithm" => "SHA-256"')},
  "/sha512256/" => {auth("digest", "cam512", ', "algorithm" => "SHA-512-256"')},
  "/userhash/" => {auth("digest", "cam", ', "algorithm" => "SHA-256", "userhash" => "enable"')},
)
$HTTP["url"] =~ "^/odd/" {{ mimetype.assign = (".jpg" => "image/JPEG") }}
""")
    proc = subprocess.Popen([LIGHTTPD, "-D", "-f", str(top / "lighttpd.conf")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_port(port, proc)
        yield f"http://127.0.0.1:{port}"
    finally:
        stop(proc)


@pytest.mark.parametrize("path,auth,want", [
    ("basic", 1, None),
    ("md5", 2, None),
    ("sha256", 2, None),
    ("sha512256", 2, None),
    ("userhash", 2, None),
    ("sha256", 1, UNAUTHORIZED),
    ("odd", 0, "only image/jpeg content type is supported, got: image/JPEG"),
])
def test_lighttpd(bridge, lighttpd, tmp_path, path, auth, want):
    if bridge.kind == "windows" and path not in ("basic", "sha256"):
        pytest.skip("covered on Linux")
    reply, _, _ = capture(bridge, tmp_path, "CaptureImage",
                          camera(f"{lighttpd}/{path}/snap.jpg", auth, timeout=10))
    if want is None:
        assert reply == {"command": "CaptureImage", "responseData": {
            "cameraName": "dock",
            "imageData": base64.b64encode(sim_image()).decode()}}
    else:
        assert reply == {"command": "CaptureImage", "error": want,
                         "responseData": None}


@pytest.fixture(scope="module")
def httpbin():
    port = free_port()
    proc = subprocess.Popen(
        ["/usr/bin/python3", "-m", "httpbin.core", "--host", "127.0.0.1",
         "--port", str(port)],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    try:
        wait_port(port, proc, 30)
        yield f"http://127.0.0.1:{port}"
    finally:
        stop(proc)


@pytest.mark.parametrize("qop,algorithm", [
    ("auth-int", "MD5"), ("auth-int", "SHA-256"), ("auth-int", "SHA-512"),
    ("auth", "SHA-512"),
])
def test_httpbin_digest(bridge, httpbin, tmp_path, qop, algorithm):
    if bridge.kind == "windows":
        pytest.skip("covered on Linux")
    url = f"{httpbin}/digest-auth/{qop}/admin/{PASSWORD}/{algorithm}"
    reply, _, _ = capture(bridge, tmp_path, "CaptureImage",
                          camera(url, 2, timeout=10))
    # httpbin answers an accepted Digest request with JSON, not a JPEG.
    assert reply == {
        "command": "CaptureImage",
        "error": "only image/jpeg content type is supported, got: "
                 "application/json",
        "responseData": None}
