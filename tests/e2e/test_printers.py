"""Printer listing: "GetPrinters" and the "-lp" option, against real
multicast DNS responders (python3-zeroconf, avahi-daemon) in network
namespaces made by the tests."""

import os
import signal
import socketserver
import subprocess
import threading
import time

import pytest

import cupsd
import netns
from avahi import Avahi
from bridge import (assert_records, command_frame, frame, frames, parsing,
                    read_frame, run_held)
from measure import assert_peak_below, run_measured
from procs import free_port
from simulators import Responder

FINAL = {"command": "GetPrinters", "responseData": None}


def get_printers(request_data):
    return command_frame("GetPrinters", request_data)


def r_log(tmp_path):
    return (tmp_path / "korvane-scale-log.txt").read_text()


def ipp_info(name, uri, port, texts=None):
    info = {"type": "IPP", "uri": uri, "name": name, "port": port}
    if texts:
        info["additionalInfo"] = texts
    return info


@pytest.fixture
def pair():
    why = netns.refusal()
    if why:
        pytest.skip(why)
    p = netns.Pair()
    yield p
    p.close()


@pytest.fixture
def linux_bridge(request):
    path = request.config.getoption("--brantel")
    if not path:
        pytest.skip("no --brantel given")
    return os.path.realpath(path)


# Blanks, brackets and a letter outside ASCII; python3-zeroconf writes a
# dot in an instance name as a label boundary, so dots are avahi's part.
ZC_NAME = "B\u00fcro Drucker (2 OG) [Flur]"
ZC_INFO = ipp_info("B195188ro Drucker (2 OG) [Flur]", "printer-a.local.", 631,
                   ["rp=ipp/print", "ty=Office Printer"])


def test_ipp_listing_reports_a_printer_once_as_it_is_announced(
        pair, linux_bridge, tmp_path):
    bridge = pair.start(pair.b, [linux_bridge, "origin"], cwd=tmp_path,
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    bridge.stdin.write(get_printers({"type": "IPP", "timeout": 6}))
    bridge.stdin.flush()  # open until the end, as a browser keeps it
    started = time.monotonic()
    # Switched on during the browse: reported at once, not at the end.
    Responder(pair, ZC_NAME, texts=["rp=ipp/print", "ty=Office Printer"])
    first = read_frame(bridge.stdout)
    assert bridge.poll() is None, "the printer came only with the end"
    assert first == {"command": "GetPrinters", "responseData": ZC_INFO}
    # Announced over IPv4 and IPv6, answered again to later queries: once.
    assert read_frame(bridge.stdout) == FINAL
    assert read_frame(bridge.stdout) is None
    assert bridge.wait(10) == 0
    bridge.stdin.close()
    assert time.monotonic() - started >= 5  # the whole browse time
    assert_records(r_log(tmp_path), [parsing("GetPrinters")])


def test_withdrawn_printer_is_reported_again(pair, linux_bridge, tmp_path):
    responder = Responder(pair, "Office", port=8631)
    bridge = pair.start(pair.b, [linux_bridge, "origin"], cwd=tmp_path,
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    bridge.stdin.write(get_printers({"type": "IPP", "timeout": 7}))
    bridge.stdin.flush()  # open until the end, as a browser keeps it
    want = {"command": "GetPrinters",
            "responseData": ipp_info("Office", "printer-a.local.", 8631)}
    assert read_frame(bridge.stdout) == want
    responder.command("bye")  # goodbye packets: TTL 0
    time.sleep(0.5)
    responder.command("hello")
    # A late answer to an earlier query may slip in between the goodbye
    # packets and bring the printer back once more: count at least one.
    rest = []
    while (f := read_frame(bridge.stdout)) is not None:
        rest.append(f)
    assert rest[-1] == FINAL
    assert len(rest) >= 2 and all(f == want for f in rest[:-1])
    assert bridge.wait(10) == 0
    bridge.stdin.close()


def test_ipp_listing_with_avahi(pair, linux_bridge, tmp_path):
    avahi = Avahi(pair, pair.a, pair.va, "brantel-avahi-" + pair.a[-6:])
    avahi.publish("B\u00fcro 2.OG (Flur) [A]", 8631,
                  ["rp=ipp/print", 'note=say "hi" \\ bye', "pdl=a\u00e9"])
    r = run_held(pair.argv(pair.b, [linux_bridge, "origin"]),
                 get_printers({"type": "IPP", "timeout": 4}), 30,
                 cwd=tmp_path)
    assert r.returncode == 0
    assert frames(r.stdout) == [
        {"command": "GetPrinters",
         "responseData": ipp_info(
             "B195188ro 2.OG (Flur) [A]", avahi.host + ".local.", 8631,
             ["rp=ipp/print", 'note=say \\"hi\\" \\\\ bye',
              "pdl=a\\195\\169"])},
        FINAL]


def test_ipp_listing_fails_where_ipv6_is_off(linux_bridge, tmp_path):
    why = netns.refusal()
    if why:
        pytest.skip(why)
    p = netns.Pair(ipv6_in_b=False)
    try:
        Responder(p, "Office")  # answers over IPv4, which works
        r = run_held(p.argv(p.b, [linux_bridge, "origin"]),
                     get_printers({"type": "IPP", "timeout": 3}), 30,
                     cwd=tmp_path)
    finally:
        p.close()
    error = ("mdns: no interface can receive IPv6 multicast: "
             f"{p.vb}: join ff02::fb: no IPv6 address")
    assert frames(r.stdout) == [{"command": "GetPrinters", "error": error,
                                 "responseData": None}]
    assert r.returncode == 0
    assert_records(r_log(tmp_path), [
        parsing("GetPrinters"),
        f'level=ERROR msg="Unable to get printers. Error: {error}"'])


def test_interrupt_ends_an_ipp_listing_early(pair, linux_bridge, tmp_path):
    Responder(pair, "Office")
    bridge = pair.start(pair.b, [linux_bridge, "origin"], cwd=tmp_path,
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    bridge.stdin.write(get_printers({"type": "IPP"}))  # 60 s
    bridge.stdin.flush()  # open until the end, as a browser keeps it
    assert read_frame(bridge.stdout)["responseData"]["name"] == "Office"
    os.killpg(bridge.pid, signal.SIGINT)
    assert bridge.wait(10) == 0
    bridge.stdin.close()
    assert read_frame(bridge.stdout) is None  # the printer frame stands


@pytest.mark.parametrize("request_data,reply", [
    ({"type": "IPP", "timeout": 0}, FINAL),
    ({"type": "IPP", "timeout": -5}, FINAL),
    ({"type": "direct"}, {"command": "GetPrinters",
                          "error": "invalid printer type",
                          "responseData": None}),
    ({"type": "Windows", "timeout": 3}, {"command": "GetPrinters",
                                         "error": "invalid printer type",
                                         "responseData": None}),
], ids=["timeout 0", "negative timeout", "lower case", "windows"])
def test_listing_without_a_browse(bridge, tmp_path, request_data, reply):
    r = bridge.run([bridge.origin], get_printers(request_data), cwd=tmp_path)
    assert r.rc == 0
    assert frames(r.out) == [reply]


def test_listing_without_request_data(bridge, tmp_path):
    r = bridge.run([bridge.origin], frame(b'{"command":"GetPrinters"}'),
                   cwd=tmp_path)
    assert frames(r.out) == [{"command": "GetPrinters",
                              "error": "unexpected end of JSON input",
                              "responseData": None}]
    assert_records(r.log, [
        parsing("GetPrinters"),
        'level=ERROR msg="Unable to unmarshall printers list request. '
        'Error: unexpected end of JSON input"'])


def test_list_option_ipp_waits_15_seconds(pair, linux_bridge, tmp_path):
    Responder(pair, ZC_NAME, texts=["rp=ipp/print", "ty=Office Printer"])
    started = time.monotonic()
    r = subprocess.run(pair.argv(pair.b, [linux_bridge, "-lp", "ipp"]),
                       capture_output=True, cwd=tmp_path, timeout=40)
    assert time.monotonic() - started >= 15
    assert r.returncode == 0
    assert frames(r.stdout) == [{"command": "", "responseData": ZC_INFO}]


FAILED_LISTING = "Unable to get printers. Error: invalid printer type"


@pytest.mark.parametrize("args,out,err,rc", [
    (["-lp", "windows"], b"", FAILED_LISTING.encode() + b"\n", 1),
    (["listprinters", "Ipp-x"], b"", FAILED_LISTING.encode() + b"\n", 1),
    (["-lp"], b"Specify a connection type. [IPP,WINDOWS]\n", b"", 1),
], ids=["windows", "unknown", "no type"])
def test_list_option_texts(bridge, tmp_path, args, out, err, rc):
    """A failure is one line on standard error and in the log, and the exit
    code says so."""
    r = bridge.run(args, b"", cwd=tmp_path)
    assert (r.rc, r.out, r.err) == (rc, out, err)
    assert_records(r.log, [f'level=ERROR msg="{FAILED_LISTING}"']
                   if err else [])


def test_ipp_listing_under_wine(pair, request, tmp_path):
    exe = request.config.getoption("--brantel-exe")
    if not exe:
        pytest.skip("no --brantel-exe given")
    # Wine's server makes the program's sockets, so it must run in the
    # namespace too: a copy of the session's prefix gets a server of its
    # own there.
    env = dict(request.getfixturevalue("wine_env"))
    prefix = str(tmp_path / "prefix")
    subprocess.run(["cp", "-a", env["WINEPREFIX"], prefix], check=True)
    env["WINEPREFIX"] = prefix
    Responder(pair, ZC_NAME, texts=["rp=ipp/print", "ty=Office Printer"])
    try:
        r = run_held(
            pair.argv(pair.b, ["wine", os.path.realpath(exe), "origin"]),
            get_printers({"type": "IPP", "timeout": 4}), 120, cwd=tmp_path,
            env=env)
    finally:
        subprocess.run(pair.argv(pair.b, ["wineserver", "-k"]), env=env,
                       capture_output=True, timeout=60)
    assert r.returncode == 0
    assert frames(r.stdout) == [{"command": "GetPrinters",
                                 "responseData": ZC_INFO}, FINAL]


# The DIRECT listing: the local spooler's queues, here those of a private
# CUPS scheduler (on Linux asked over IPP; under Wine through Wine's
# spooler, which asks the same scheduler).

QUEUES = ["Office-Printer", "Warehouse_2"]


def direct_info(name):
    return {"type": "DIRECT", "uri": name, "name": name}


@pytest.fixture
def scheduler():
    why = cupsd.refusal()
    if why:
        pytest.skip(why)
    s = cupsd.Cupsd(QUEUES)
    yield s
    s.close()


@pytest.mark.parametrize("where", ["socket", "address"])
@pytest.mark.parametrize("request_data", [
    {"type": "DIRECT"}, {"type": "DIRECT", "timeout": 15}])
def test_direct_listing(bridge, scheduler, tmp_path, where, request_data):
    if bridge.kind == "windows" and where == "address":
        pytest.skip("Wine's spooler is pointed at the socket")
    server = scheduler.socket if where == "socket" else scheduler.address
    r = bridge.run([bridge.origin], get_printers(request_data), cwd=tmp_path,
                   env={"CUPS_SERVER": server})
    assert r.rc == 0
    assert frames(r.out) == [
        *({"command": "GetPrinters", "responseData": direct_info(q)}
          for q in QUEUES), FINAL]
    assert_records(r.log, [parsing("GetPrinters")])


def test_direct_listing_of_a_scheduler_without_queues(bridge, tmp_path):
    why = cupsd.refusal()
    if why:
        pytest.skip(why)
    s = cupsd.Cupsd()
    try:
        r = bridge.run([bridge.origin], get_printers({"type": "DIRECT"}),
                       cwd=tmp_path, env={"CUPS_SERVER": s.socket})
    finally:
        s.close()
    assert frames(r.out) == [FINAL]


@pytest.mark.parametrize("server,error", [
    ("/nonexistent/cups.sock",
     "cups: connect /nonexistent/cups.sock: No such file or directory"),
    ("127.0.0.1:{port}", "cups: connect 127.0.0.1:{port}: Connection refused"),
], ids=["socket", "address"])
def test_direct_listing_without_a_scheduler(linux_bridge, tmp_path, server,
                                            error):
    port = free_port()
    server, error = server.format(port=port), error.format(port=port)
    r = run_held([linux_bridge, "origin"], get_printers({"type": "DIRECT"}),
                 30, cwd=tmp_path, env=dict(os.environ, CUPS_SERVER=server))
    assert frames(r.stdout) == [{"command": "GetPrinters", "error": error,
                                 "responseData": None}]
    assert_records(r_log(tmp_path), [
        parsing("GetPrinters"),
        f'level=ERROR msg="Unable to get printers. Error: {error}"'])


def test_list_option_direct(bridge, scheduler, tmp_path):
    r = bridge.run(["-lp", "direct"], b"", cwd=tmp_path,
                   env={"CUPS_SERVER": scheduler.socket})
    assert r.rc == 0
    assert frames(r.out) == [{"command": "", "responseData": direct_info(q)}
                             for q in QUEUES]


class BadScheduler:
    """A scheduler on a Unix socket that reads the request and then either
    sends an answer of SIZE bytes ("huge") or says nothing ("silent")."""

    def __init__(self, path, mode, size=256 << 20):
        self.path = path
        self.done = threading.Event()
        outer = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                head = b""
                while b"\r\n\r\n" not in head:
                    data = self.request.recv(4096)
                    if not data:
                        return
                    head += data
                if mode == "silent":
                    outer.done.wait(60)
                    return
                self.wfile.write(
                    b"HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n"
                    b"Content-Length: %d\r\n\r\n" % size)
                chunk = b"\0" * (1 << 20)
                try:
                    for _ in range(size >> 20):
                        self.wfile.write(chunk)
                except OSError:
                    pass

        self.server = socketserver.ThreadingUnixStreamServer(path, Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.done.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.mark.parametrize("mode,error,seconds", [
    ("huge", "cups: response body larger than 16 MiB", (0, 5)),
    ("silent", "cups: no answer within 10 seconds", (9.5, 13)),
])
def test_direct_listing_of_a_scheduler_that_answers_badly(
        linux_bridge, tmp_path, mode, error, seconds):
    s = BadScheduler(str(tmp_path / "cups.sock"), mode)
    try:
        m = run_measured([linux_bridge, "origin"],
                         get_printers({"type": "DIRECT"}), cwd=tmp_path,
                         env=dict(os.environ, CUPS_SERVER=s.path), timeout=40)
    finally:
        s.close()
    print(f"\n{error}: {m.seconds:.2f} s, peak RSS {m.peak_mib:.1f} MiB")
    assert frames(m.out) == [{"command": "GetPrinters", "error": error,
                              "responseData": None}]
    assert seconds[0] <= m.seconds < seconds[1]
    assert_peak_below(m.peak_mib, 48)
    assert_records(r_log(tmp_path), [
        parsing("GetPrinters"),
        f'level=ERROR msg="Unable to get printers. Error: {error}"'])
