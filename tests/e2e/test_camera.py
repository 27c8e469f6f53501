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
import socket
import subprocess
import threading
import time

import pytest

from bridge import frame, records
from measure import assert_peak_below, run_measured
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
    ("header=103424", "sending request to camera: camera response headers "
                      "larger than 100 KiB"),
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


def test_address_without_a_host_goes_nowhere(bridge, sims, tmp_path):
    # The path's first segment names a live camera: read as a host, the
    # request would reach it and succeed.
    sim = sims()
    port = sim.url.split(":")[2].split("/")[0]
    for url in (f"http:///127.0.0.1:{port}/snap.jpg", "http:///snap.jpg"):
        reply, log, _ = capture(bridge, tmp_path, "CaptureImage",
                                camera(url, timeout=5))
        assert reply == {"command": "CaptureImage", "responseData": None,
                         "error": "sending request to camera: no host in "
                                  "address"}, url
    assert sim.requests() == []


@pytest.mark.parametrize("mark", ["#", "/", "?", "@", "%", "%4", ""])
def test_no_password_of_a_url_in_any_text(bridge, sims, tmp_path, mark):
    sim = sims()
    port = sim.url.split(":")[2].split("/")[0]
    for url in (f"http://u:Uri-Pw-77x{mark}h@127.0.0.1:{port}/snap.jpg",
                f"http://u:Uri-Pw-77x{mark}h@127.0.0.1 x/snap.jpg"):
        bridge.remove_user_log()
        for command, data in (("CaptureImage", camera(url, timeout=5)),
                              ("CaptureImages",
                               {"cameras": [camera(url, timeout=5)]})):
            _, _, r = capture(bridge, tmp_path, command, data)
            texts = [r.out.decode(errors="replace"),
                     r.err.decode(errors="replace"), r.log or ""]
            if os.path.exists(bridge.user_log_path()):
                with open(bridge.user_log_path(), errors="replace") as f:
                    texts.append(f.read())
            for text in texts:
                # Neither whole nor in part, encoded or not.
                assert "Pw" not in text and "77x" not in text, text


@pytest.mark.parametrize("query,want", [
    ("endless=1&type=multipart/x-mixed-replace;boundary=frame",
     "only image/jpeg content type is supported, got: "
     "multipart/x-mixed-replace;boundary=frame"),
    ("endless=1&status=404&type=text/html", "unexpected status code: 404"),
    ("endless=1&status=200&type=", "content-type header is missing in "
     "response"),
], ids=["video stream", "endless 404 page", "no content type"])
def test_wrong_answer_is_refused_at_its_headers(bridge, sims, tmp_path,
                                                query, want):
    if bridge.kind == "windows":
        pytest.skip("measured on Linux")
    sim = sims()
    # No "timeout": only refusing at the headers ends these.
    body = json.dumps({"command": "CaptureImage",
                       "requestData": camera(sim.url + "?" + query)}).encode()
    m = run_measured(bridge.argv([bridge.origin]), frame(body), cwd=tmp_path,
                     env=bridge.env(), timeout=30)
    print(f"\n{want}: {m.seconds:.2f} s, peak RSS {m.peak_mib:.1f} MiB")
    assert m.rc == 0
    assert json.loads(m.out[4:]) == {"command": "CaptureImage",
                                     "responseData": None, "error": want}
    # Reading the body on: 1.6-2.4 s and 69-129 MiB here.
    assert m.seconds < 1
    assert_peak_below(m.peak_mib, 40)


# --- many cameras ------------------------------------------------------------

def logged_reasons(log):
    """Camera name -> the reason of its failure, from the ERROR records."""
    reasons = {}
    for line in log:
        m = re.fullmatch(r'level=ERROR msg="capturing image from camera '
                         r'(\S+?): (.*)"', line)
        if m:
            reasons[m[1]] = json.loads(f'"{m[2]}"')
    return reasons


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
    down = by_name["down"]
    assert down == {"cameraName": "down", "hasError": True,
                    "error": down.get("error")}, down
    assert down["error"].startswith("sending request to camera: Failed to "
                                    "connect to 127.0.0.1 port "), down
    assert by_name["fast"] == {"cameraName": "fast", "imageData": image,
                               "hasError": False}
    assert by_name["slow"]["imageData"] == image
    assert logged_reasons(log) == {"down": down["error"]}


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
    # Each image is reduced once, to its share of what the rest of the
    # reply leaves of the limit.
    m = re.fullmatch(
        r'level=WARN msg="images of 8 cameras could exceed the browser\'s '
        r'message limit of 1048576 bytes: reducing the images to a shared '
        r'budget of (\d+) bytes of Base64 text"', warn[0])
    assert m, warn[0]
    share = int(m.group(1)) // 8
    assert 1048576 - 2000 < int(m.group(1)) < 1048576
    for x in results:
        assert len(x["imageData"]) <= share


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


# --- memory across cameras -----------------------------------------------------

BUDGET_MIB = 256  # what one camera command may hold for bodies and images
BASE_MIB = 48     # the process itself: code, threads, libcurl, the log


class EndlessCamera:
    """Answers every GET with 200 image/jpeg and a body that never ends."""

    CHUNK = b"\xff\xd8" + bytes(1 << 20)

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=128)
        self.url = "http://127.0.0.1:%d/snap.jpg" % self.sock.getsockname()[1]
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self.threads.append(t)
            t.start()

    def _serve(self, conn):
        with conn:
            try:
                request = b""
                while b"\r\n\r\n" not in request:
                    data = conn.recv(4096)
                    if not data:
                        return
                    request += data
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n"
                             b"Connection: close\r\n\r\n")
                view = memoryview(self.CHUNK)
                while not self.stopping.is_set():
                    conn.sendall(view)
            except OSError:
                pass

    def stop(self):
        self.stopping.set()
        self.sock.close()
        for t in self.threads:
            t.join(5)


@pytest.fixture
def endless():
    cam = EndlessCamera()
    yield cam
    cam.stop()


def capture_measured(bridge, tmp_path, command, data, wait=60):
    """Runs one camera command as the browser does, keeping standard input
    open until the reply has come (for at most WAIT seconds). Returns
    (reply, log records, seconds, peak resident memory of the host in
    MiB)."""
    body = json.dumps({"command": command, "requestData": data}).encode()
    m = run_measured(bridge.argv([bridge.origin]), frame(body), cwd=tmp_path,
                     env=bridge.env(), timeout=wait)
    assert m.rc == 0, f"exit {m.rc}"
    raw = m.out
    assert len(raw) >= 4 and len(raw) == 4 + int.from_bytes(raw[:4], "little")
    log = (tmp_path / "korvane-scale-log.txt").read_text()
    return json.loads(raw[4:]), records(log), m.seconds, m.peak_mib


def test_endless_bodies_share_one_memory_budget(bridge, endless, tmp_path):
    if bridge.kind == "windows":
        pytest.skip("the budget is the same code on both systems")
    # A time limit long enough for the bodies to pass the budget many times
    # over on a busy machine; the run ends long before it.
    timeout = 30
    cams = [camera(endless.url, name=f"cam{i}", timeout=timeout)
            for i in range(16)]
    reply, log, seconds, rss = capture_measured(bridge, tmp_path,
                                                "CaptureImages",
                                                {"cameras": cams})
    print(f"\n16 endless bodies: {seconds:.2f} s, peak RSS {rss:.1f} MiB")
    assert_peak_below(rss, BUDGET_MIB + BASE_MIB)
    assert seconds < timeout, seconds
    assert sorted(r["cameraName"] for r in reply["responseData"]) == \
        sorted(c["name"] for c in cams)
    assert all(r == {"cameraName": r["cameraName"], "hasError": True,
                     "error": r.get("error")}
               for r in reply["responseData"]), reply
    assert logged_reasons(log) == {r["cameraName"]: r["error"]
                                   for r in reply["responseData"]}
    # Each camera is refused as its body would pass what is left of the
    # budget (the last ones may reach the limit of a single body first).
    errors = [x for x in log if x.startswith("level=ERROR")]
    assert len(errors) == 16, log
    refused = re.compile(
        r'level=ERROR msg="capturing image from camera cam\d+: reading camera '
        r"response body: (the cameras' memory budget of 268435456 bytes "
        r'cannot take \d+ more bytes|response body exceeds the limit of '
        r'67108864 bytes)"')
    for line in errors:
        assert refused.fullmatch(line), line
    assert any("memory budget" in line for line in errors)


SCANS = 500


def jpeg_scans(data):
    """The (start, end) offsets of every scan (SOS marker to the next
    marker) of a JPEG file."""
    out = []
    i = 2
    while i + 4 <= len(data) and data[i + 1] != 0xD9:
        length = int.from_bytes(data[i + 2:i + 4], "big")
        if data[i + 1] != 0xDA:
            i += 2 + length
            continue
        j = i + 2 + length
        while not (data[j] == 0xFF and data[j + 1] != 0 and
                   not 0xD0 <= data[j + 1] <= 0xD7):
            j += 1
        out.append((i, j))
        i = j
    return out


@pytest.fixture(scope="module")
def many_scans_jpeg(tmp_path_factory):
    """A 34-megapixel progressive JPEG of SCANS scans, small enough for a
    camera (its smallest scan repeated), yet slow and large to decode."""
    top = tmp_path_factory.mktemp("scans")
    width, height = 6800, 5000
    ppm = top / "image.ppm"
    row = bytes(v for x in range(width)
                for v in (x // 40 % 256, x // 60 % 256, 90))
    ppm.write_bytes(b"P6 %d %d 255\n" % (width, height) + row * height)
    out = subprocess.run(["cjpeg", "-quality", "95", "-progressive", str(ppm)],
                         capture_output=True, check=True).stdout
    ppm.unlink()
    scans = jpeg_scans(out)
    start, end = min(scans, key=lambda s: s[1] - s[0])
    data = out[:end] + out[start:end] * (SCANS - len(scans)) + out[end:]
    assert len(jpeg_scans(data)) == SCANS and 204800 < len(data) < 400000
    path = top / "scans.jpg"
    path.write_bytes(data)
    return path


def test_progressive_image_with_many_scans_fails_in_time(
        bridge, sims, tmp_path, many_scans_jpeg):
    if bridge.kind == "windows":
        pytest.skip("the decoder is the same code on both systems")
    sim = sims("--image", str(many_scans_jpeg))
    # The scan limit ends it, or on a busy machine the time limit first.
    failed = (r"decoding JPEG data: (progressive JPEG image has more than "
              r"100 scans|Operation timed out after \d+ milliseconds)")
    reply, log, seconds, rss = capture_measured(
        bridge, tmp_path, "CaptureImage", camera(sim.url, timeout=5))
    print(f"\none camera: {seconds:.2f} s, peak RSS {rss:.1f} MiB")
    assert reply["responseData"] is None
    assert re.fullmatch(failed, reply["error"]), reply
    assert log[-1] == "level=ERROR msg=" + json.dumps(reply["error"])
    assert seconds < 7, seconds
    assert_peak_below(rss, BUDGET_MIB + BASE_MIB)

    # Four at once: each is refused, or runs out of time waiting for the
    # memory the others hold; the run stays within the budget and on time.
    # Four images of up to 200 KiB could pass the browser's limit, so each
    # is reduced to its share of it, which this image's blocks cannot fit:
    # its header alone can tell.
    cams = [camera(sim.url, name=f"cam{i}", timeout=5) for i in range(4)]
    reply, log, seconds, rss = capture_measured(
        bridge, tmp_path, "CaptureImages", {"cameras": cams})
    print(f"four cameras: {seconds:.2f} s, peak RSS {rss:.1f} MiB")
    assert [r["hasError"] for r in reply["responseData"]] == [True] * 4
    errors = [x for x in log
              if x.startswith('level=ERROR msg="capturing image')]
    assert len(errors) == 4, log
    refused = r"cannot compress image below \d+ bytes"
    for line in errors:
        assert re.fullmatch(r'level=ERROR msg="capturing image from camera '
                            r'cam\d: (' + failed + '|' + refused + ')"',
                            line), line
    assert seconds < 7, seconds
    assert_peak_below(rss, BUDGET_MIB + BASE_MIB)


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
