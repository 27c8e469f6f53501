"""Scales end to end: the built bridge against tools/scale-sim.

TCP scales listen on loopback; serial scales sit on one end of a
pseudo-terminal pair. Under Wine the bridge reaches the pseudo-terminal as a
COM port mapped through HKLM\\Software\\Wine\\Ports.
"""

import fcntl
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import termios
import threading
import time
import tty

import pytest

from bridge import command_frame, frame, json_text, log_holds
from simulators import ScaleSim, started

WINE_COM = "COM8"
Sim = ScaleSim


@pytest.fixture
def sims():
    with started(Sim) as start:
        yield start


def _quiet(argv, env, cwd, check=True):
    return subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=120, check=check)


def serialcomm_values(env, cwd):
    """The data of the values under HARDWARE\\DEVICEMAP\\SERIALCOMM."""
    # Into a file, not a pipe: Wine's services, started by the first
    # program after a server restart, would keep a pipe open.
    with tempfile.TemporaryFile() as out:
        subprocess.run(
            ["wine", "reg", "query", r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM"],
            env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
            stderr=subprocess.DEVNULL, timeout=120)
        out.seek(0)
        out = out.read().decode(errors="replace")
    return [m.group(1) for m in
            re.finditer(r"^\s+\S+\s+REG_SZ\s+(.*?)\s*$", out, re.M)]


@pytest.fixture(scope="session")
def wine_com_link(wine_env):
    """A symlink that the COM port WINE_COM leads to.

    A test points it at its simulator's pseudo-terminal (scale-sim --link).
    Wine reads its Ports key when the server starts, so the server is
    restarted once here, with a simulator behind the link.
    """
    top = tempfile.mkdtemp(prefix="brantel-com-")
    link = os.path.join(top, "scale-tty")
    sim = Sim(["serial", "--link", link, "--silent"])
    try:
        _quiet(["wine", "reg", "add", r"HKLM\Software\Wine\Ports", "/v",
                WINE_COM, "/t", "REG_SZ", "/d", link, "/f"], wine_env, top)
        _quiet(["wineserver", "-k"], wine_env, top, check=False)
        _quiet(["wineserver", "-w"], wine_env, top, check=False)
        _quiet(["wineserver", "-p"], wine_env, top)
        values = serialcomm_values(wine_env, top)
        assert WINE_COM in values, f"SERIALCOMM lacks {WINE_COM}: {values}"
    finally:
        sim.stop()
    yield link
    shutil.rmtree(top, ignore_errors=True)


@pytest.fixture
def serial_scale(bridge, request, sims):
    """Starts a serial simulator; returns (the port name the bridge opens,
    the simulator)."""
    def start(*args):
        if bridge.kind == "windows":
            link = request.getfixturevalue("wine_com_link")
            return WINE_COM, sims("serial", "--link", link, *args)
        sim = sims("serial", *args)
        return sim.where, sim
    return start


def exchange(bridge, tmp_path, command, data):
    """Runs one command; returns (reply body, seconds taken, log text)."""
    r = bridge.command(command, data, tmp_path)
    assert (r.rc, r.err) == (0, b"")
    return r.body, r.took, r.log or ""


def weight_reply(weight=None, decimal=0, motion=False, tolerance=False,
                 gross=False, error=None):
    def flag(v):
        return b"true" if v else b"false"
    return (b'{"command":"GetWeight","responseData":{"weight":' +
            (b"null" if weight is None else str(weight).encode()) +
            b',"assumedDecimal":' + str(decimal).encode() +
            b',"motionDetected":' + flag(motion) +
            b',"toleranceFailed":' + flag(tolerance) +
            b',"grossModeViolation":' + flag(gross) +
            b',"weightError":' +
            (b"null" if error is None else json_text(error)) + b"}}")


def debug_reply(full, packet, weight_string, error, command_error=None):
    def text(v):
        return b"null" if v is None else json_text(v)
    head = b'{"command":"GetDebugData",'
    if command_error is not None:
        head += b'"error":' + json_text(command_error) + b","
    return (head + b'"responseData":{"fullBuffer":' + json_text(full) +
            b',"packet":' + text(packet) + b',"weightString":' +
            text(weight_string) + b',"weightError":' + text(error) + b"}}")


def error_reply(command, error):
    return (b'{"command":"' + command.encode() + b'","error":' +
            json_text(error) + b',"responseData":null}')


TIMEOUT = "scale process timeout"
LINE = "ST,GS,+001234kg\r\n"


# --- TCP ------------------------------------------------------------------

# id, simulator options, configuration, reply
TCP_WEIGHING = [
    ("continuous", [], {},
     weight_reply(1234, 2)),
    ("on demand", ["--demand", r"W\r"], {"demandString": "W\r"},
     weight_reply(1234, 2)),
    ("negative net weight, no gross check", ["--weight", "-42", "--net"], {},
     weight_reply(-42, 2)),
    # Over TCP the indicator counts once it has arrived anywhere: a net
    # scale still gives a weight.
    ("gross indicator missing", ["--net"], {"grossModeString": "GS"},
     weight_reply(1234, 2)),
    ("motion until the deadline", ["--motion"], {"processTimeout": 1500},
     weight_reply(motion=True, error=TIMEOUT)),
    ("silent scale", ["--silent"], {"processTimeout": 1500},
     weight_reply(error=TIMEOUT)),
    ("short packet, then the scale hangs up", ["--disconnect-after", "1"],
     {"processTimeout": 1500, "weightPosition": 20},
     weight_reply(error=TIMEOUT + ", weight packet is smaller than position "
                  "+ length. packet: " + LINE)),
]


@pytest.mark.parametrize("sim_args,config,reply",
                         [c[1:] for c in TCP_WEIGHING],
                         ids=[c[0] for c in TCP_WEIGHING])
def test_tcp_weighing(bridge, tmp_path, sims, sim_args, config, reply):
    sim = sims("tcp", "--port", "0", "--interval", "0.05", *sim_args)
    data = {"type": "IP", "hostname": "127.0.0.1", "portNo": sim.port,
            "weightPosition": 6, "weightLength": 7, "assumedDecimal": 2,
            "processTimeout": 5000, **config}
    got, took, _ = exchange(bridge, tmp_path, "GetWeight", data)
    assert got == reply
    if b'"weight":null' in reply:
        # The deadline, plus at most one read window of a second.
        assert data["processTimeout"] / 1000 <= took < data[
            "processTimeout"] / 1000 + 2.5 + (8 if bridge.wine_env else 0)


def test_interrupt_during_a_long_weighing_exits_0_without_reply(
        bridge, tmp_path, sims):
    sim = sims("tcp", "--port", "0", "--silent")
    data = {"type": "IP", "hostname": "127.0.0.1", "portNo": sim.port,
            "processTimeout": 30000}
    # Wait until the weighing has begun, then interrupt it.
    rc, out, err, took = bridge.interrupted(
        tmp_path, log_holds(tmp_path, "Parsing Command"),
        command_frame("GetWeight", data), wait=30, timeout=20)
    assert (rc, out, err) == (0, b"", b"")
    assert took < 5


def test_tcp_debug_data_returns_the_first_parsed_chunk(bridge, tmp_path, sims):
    # Half a second between packets: the first read holds one whole packet.
    sim = sims("tcp", "--port", "0", "--interval", "0.5")
    data = {"type": "IP", "hostname": "127.0.0.1", "portNo": sim.port,
            "weightPosition": 6, "weightLength": 7}
    got, _, _ = exchange(bridge, tmp_path, "GetDebugData", data)
    assert got == debug_reply(LINE, "+001234", "1234", None)


def test_tcp_debug_data_of_a_silent_scale_times_out(bridge, tmp_path, sims):
    sim = sims("tcp", "--port", "0", "--silent")
    data = {"type": "IP", "hostname": "127.0.0.1", "portNo": sim.port,
            "processTimeout": 1000}
    got, _, _ = exchange(bridge, tmp_path, "GetDebugData", data)
    assert got == debug_reply("", None, None, None,
                              command_error="timeout waiting for packet")


def test_tcp_scale_not_listening(bridge, tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    address = f"127.0.0.1:{port}"
    refused = ("Connection refused." if bridge.kind == "windows"
               else "Connection refused")
    data = {"type": "IP", "hostname": "127.0.0.1", "portNo": port}
    got, _, log = exchange(bridge, tmp_path, "GetWeight", data)
    error = (f"unable to connect to {address}: dial tcp {address}: connect: "
             f"{refused}")
    assert got == error_reply("GetWeight", error)
    assert f"Unable to connect to IP scale at {address}" in log


def full_listener():
    """A listener on 127.0.0.1 whose accept queue is full: the system drops
    further connection requests, which a client would retry for minutes.
    Returns (listener, the sockets that fill its queue)."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(0)
    fillers = []
    for _ in range(4):
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(server.getsockname())
        fillers.append(c)
    time.sleep(0.05)
    return server, fillers


def test_tcp_connect_ends_with_the_deadline(bridge, tmp_path):
    server, fillers = full_listener()
    try:
        port = server.getsockname()[1]
        address = f"127.0.0.1:{port}"
        data = {"type": "IP", "hostname": "127.0.0.1", "portNo": port,
                "processTimeout": 2000}
        got, took, log = exchange(bridge, tmp_path, "GetWeight", data)
    finally:
        for s in fillers + [server]:
            s.close()
    error = (f"unable to connect to {address}: dial tcp {address}: connect: "
             f"{TIMEOUT}")
    assert got == error_reply("GetWeight", error)
    assert f"Unable to connect to IP scale at {address}" in log
    assert 2 <= took < 4 + (8 if bridge.wine_env else 0)


def test_tcp_demand_to_a_peer_that_never_reads(bridge, tmp_path):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    accepted = []

    def accept():
        conn, _ = server.accept()
        accepted.append(conn)  # held open, never read

    acceptor = threading.Thread(target=accept, daemon=True)
    acceptor.start()
    try:
        data = {"type": "IP", "hostname": "127.0.0.1",
                "portNo": server.getsockname()[1], "processTimeout": 2000,
                "demandString": "W" * (8 << 20)}
        got, took, _ = exchange(bridge, tmp_path, "GetWeight", data)
    finally:
        acceptor.join(5)
        for s in accepted + [server]:
            s.close()
    reply = json.loads(got)
    assert reply["responseData"] is None
    assert re.fullmatch(r"write demand: write tcp 127\.0\.0\.1:\d+->"
                        r"127\.0\.0\.1:\d+: " + TIMEOUT, reply["error"])
    # Reading and decoding the large request takes its time too.
    assert took < 15 + (8 if bridge.wine_env else 0)


# The system's text for a host name that does not exist (Wine's own under
# Wine).
NOT_A_HOST = {"linux": "Name or service not known",
              "windows": "Host not found."}


def test_host_name_holding_nul(bridge, tmp_path, sims):
    sim = sims("tcp", "--port", "0")
    host = "127.0.0.1\0.example"
    data = {"type": "IP", "hostname": host, "portNo": sim.port}
    got, _, _ = exchange(bridge, tmp_path, "GetWeight", data)
    error = (f"unable to connect to {host}:{sim.port}: dial tcp: lookup "
             f"{host}: {NOT_A_HOST[bridge.kind]}")
    assert got == error_reply("GetWeight", error)


def noise_server(rate, seconds):
    """A TCP scale that sends random bytes at `rate` bytes a second to one
    client for `seconds`. Returns (port, thread)."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)

    def serve():
        with server:
            conn, _ = server.accept()
            with conn:
                chunk = os.urandom(rate // 100)
                end = time.monotonic() + seconds
                try:
                    while time.monotonic() < end:
                        conn.sendall(chunk)
                        time.sleep(0.01)
                except OSError:
                    pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return server.getsockname()[1], thread


def test_tcp_debug_data_of_a_noisy_scale_stays_small(bridge, tmp_path):
    # A megabyte a second: without bounds the reply would hold all of it.
    port, thread = noise_server(1 << 20, 5)
    data = {"type": "IP", "hostname": "127.0.0.1", "portNo": port,
            "weightPosition": 6, "weightLength": 7, "processTimeout": 3000}
    got, _, log = exchange(bridge, tmp_path, "GetDebugData", data)
    thread.join(10)
    assert len(got) < 512 * 1024
    reply = json.loads(got)
    assert reply["error"] == "timeout waiting for packet"
    assert re.search(r"\[… \d+ bytes cut …\]",
                     reply["responseData"]["fullBuffer"])
    assert reply["responseData"]["weightError"].endswith(
        " more failures cut …]")
    assert len(log) < 256 * 1024


# --- Serial -----------------------------------------------------------------

# With start and end character 13 and lines ending in CR LF, a packet is the
# LF that ended one line and the next line: the weight field is at 7.
SERIAL_WEIGHING = [
    ("continuous", [], {}, weight_reply(1234, 1)),
    # One line per demand: STX opens the packet, CR closes it.
    ("on demand", ["--demand", r"W\r", "--line-start", r"\x02"],
     {"demandString": "W\r", "packetStartChar": 2, "weightPosition": 6},
     weight_reply(1234, 1)),
    ("on demand, clearing input", ["--demand", r"W\r", "--delay", "0.05",
                                   "--line-start", r"\x02"],
     {"demandString": "W\r", "clearBuffer": 1, "packetStartChar": 2,
      "weightPosition": 6}, weight_reply(1234, 1)),
    ("motion until the deadline", ["--motion"], {"processTimeout": 1500},
     weight_reply(motion=True, error=TIMEOUT)),
    ("net packets with a gross check", ["--net"],
     {"processTimeout": 1500, "grossModeString": "GS"},
     weight_reply(gross=True, error=TIMEOUT)),
    ("silent scale", ["--silent"], {"processTimeout": 1500},
     weight_reply(error=TIMEOUT)),
]


@pytest.mark.parametrize("sim_args,config,reply",
                         [c[1:] for c in SERIAL_WEIGHING],
                         ids=[c[0] for c in SERIAL_WEIGHING])
def test_serial_weighing(bridge, tmp_path, serial_scale, sim_args, config,
                         reply):
    port, _ = serial_scale(*sim_args)
    data = {"type": "SERIAL", "portName": port, "weightPosition": 7,
            "weightLength": 7, "assumedDecimal": 1, "processTimeout": 5000,
            **config}
    got, took, _ = exchange(bridge, tmp_path, "GetWeight", data)
    assert got == reply
    if b'"weight":null' in reply:
        assert data["processTimeout"] / 1000 <= took < data[
            "processTimeout"] / 1000 + 1.5 + (8 if bridge.wine_env else 0)


def test_serial_weighing_over_a_socat_pair(bridge, tmp_path, request, sims):
    if bridge.kind == "windows":
        near = request.getfixturevalue("wine_com_link")
        port = WINE_COM
    else:
        near = str(tmp_path / "near")
        port = near
    far = str(tmp_path / "far")
    socat = subprocess.Popen(
        ["socat", f"pty,raw,echo=0,link={far}",
         f"pty,raw,echo=0,link={near}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 5
        while not (os.path.exists(far) and os.path.exists(near)):
            assert time.monotonic() < deadline, "socat made no pair"
            time.sleep(0.02)
        sims("serial", "--device", far)
        data = {"type": "SERIAL", "portName": port, "weightPosition": 7,
                "weightLength": 7, "processTimeout": 5000}
        got, _, _ = exchange(bridge, tmp_path, "GetWeight", data)
        assert got == weight_reply(1234)
    finally:
        socat.terminate()
        socat.wait(5)


# A read that fails at once is reported, also when the read timeout is
# longer than the time left.
@pytest.mark.parametrize("timeouts", [
    {"processTimeout": 2000},
    {"processTimeout": 1000, "individualReadTimeOut": 2000},
], ids=["default read timeout", "read timeout past the deadline"])
def test_serial_line_that_goes_away(bridge, tmp_path, serial_scale,
                                    timeouts):
    port, _ = serial_scale("--disconnect-after", "2", "--interval", "0.2")
    data = {"type": "SERIAL", "portName": port, "weightPosition": 7,
            "weightLength": 7, **timeouts}
    got, took, log = exchange(bridge, tmp_path, "GetWeight", data)
    # Linux sees a hang-up without an error number; Wine's read fails with
    # ERROR_BROKEN_PIPE.
    closed = ("Port has been closed: Broken pipe." if bridge.kind == "windows"
              else "Port has been closed")
    assert got == weight_reply(
        error=f"{TIMEOUT}, read interrupted: {closed}; weight packet is empty")
    assert took < 2 + 1.5 + (8 if bridge.wine_env else 0)


@pytest.fixture
def silent_pty(bridge, request):
    """A pseudo-terminal whose far side never reads; returns the port name
    the bridge opens."""
    master, slave = os.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)
    os.close(slave)
    port = path
    if bridge.kind == "windows":
        link = request.getfixturevalue("wine_com_link")
        tmp = link + ".new"
        os.symlink(path, tmp)
        os.replace(tmp, link)
        port = WINE_COM
    yield port
    os.close(master)


def test_serial_demand_to_a_port_that_never_reads(bridge, tmp_path,
                                                  silent_pty):
    data = {"type": "SERIAL", "portName": silent_pty, "processTimeout": 2000,
            "demandString": "W" * (1 << 20)}
    got, took, _ = exchange(bridge, tmp_path, "GetWeight", data)
    assert got == error_reply("GetWeight", "write demand: " + TIMEOUT)
    assert took < 4 + (8 if bridge.wine_env else 0)


def test_serial_port_name_holding_nul(bridge, tmp_path, silent_pty):
    text = ("File not found." if bridge.kind == "windows"
            else "No such file or directory")
    data = {"type": "SERIAL", "portName": silent_pty + "\0/x"}
    got, _, _ = exchange(bridge, tmp_path, "GetWeight", data)
    assert got == error_reply("GetWeight",
                              "open port: Serial port not found: " + text)


def test_serial_debug_data(bridge, tmp_path, serial_scale):
    port, _ = serial_scale("--interval", "0.2")
    data = {"type": "SERIAL", "portName": port, "weightPosition": 7,
            "weightLength": 7, "bufferSize": 40}
    got, _, _ = exchange(bridge, tmp_path, "GetDebugData", data)
    # Reads stop once more than 40 bytes are in: three lines, each read on
    # its own.
    assert got == debug_reply(LINE * 3, "\nST,GS,+001234kg", "+001234", None)


def test_serial_debug_data_of_a_silent_scale(bridge, tmp_path, serial_scale):
    port, _ = serial_scale("--silent")
    data = {"type": "SERIAL", "portName": port, "processTimeout": 1000}
    got, _, _ = exchange(bridge, tmp_path, "GetDebugData", data)
    assert got == debug_reply("", None, None,
                              TIMEOUT + "; weight packet is empty")


def test_serial_port_missing(bridge, tmp_path):
    if bridge.kind == "windows":
        port, text = "COM42", "File not found."
    else:
        port, text = "/dev/brantel-no-such-port", "No such file or directory"
    data = {"type": "SERIAL", "portName": port}
    got, _, log = exchange(bridge, tmp_path, "GetWeight", data)
    error = "open port: Serial port not found: " + text
    assert got == error_reply("GetWeight", error)
    assert "Unable to open serial port. Error: Serial port not found" in log


def hold_port(path):
    """Opens `path` the way another serial program holds it."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    fcntl.ioctl(fd, termios.TIOCEXCL)
    return fd


def release_port(fd):
    fcntl.ioctl(fd, termios.TIOCNXCL)
    os.close(fd)


BUSY = "open port: Serial port busy: Device or resource busy"


def test_serial_port_held_by_another_program_is_busy(bridge, tmp_path,
                                                     serial_scale):
    if bridge.kind == "windows":
        pytest.skip("Wine opens a device that a Linux program holds")
    port, _ = serial_scale()
    fd = hold_port(port)
    try:
        data = {"type": "SERIAL", "portName": port, "weightPosition": 7,
                "weightLength": 7}
        for command in ("GetWeight", "GetDebugData"):
            got, _, _ = exchange(bridge, tmp_path, command, data)
            assert got == error_reply(command, BUSY)
    finally:
        release_port(fd)
    # Released, the port weighs again.
    got, _, _ = exchange(bridge, tmp_path, "GetWeight", data)
    assert got == weight_reply(1234)


def test_serial_port_held_by_a_second_bridge_is_busy(bridge, tmp_path,
                                                     serial_scale):
    if bridge.kind == "windows":
        pytest.skip("Wine does not refuse a second opening of a COM port")
    port, _ = serial_scale("--silent")
    data = {"type": "SERIAL", "portName": port, "processTimeout": 3000}
    body = json.dumps({"command": "GetWeight", "requestData": data}).encode()
    first_dir = tmp_path / "first"
    first_dir.mkdir()
    first = bridge.start([bridge.origin], first_dir)
    first.stdin.write(frame(body))
    first.stdin.flush()  # held open, as a browser holds it
    time.sleep(1)
    got, _, _ = exchange(bridge, tmp_path, "GetWeight", data)
    assert got == error_reply("GetWeight", BUSY)
    out = first.stdout.read()
    first.wait(10)
    first.stdin.close()
    first.stderr.close()
    assert out == frame(weight_reply(error=TIMEOUT))


# --- Port list ----------------------------------------------------------------


def linux_serial_ports():
    """The serial devices of /sys/class/tty with hardware behind them."""
    ports = []
    for name in sorted(os.listdir("/sys/class/tty")):
        entry = f"/sys/class/tty/{name}"
        if not os.path.exists(f"{entry}/device"):
            continue
        if not os.path.exists(f"/dev/{name}"):
            continue
        try:
            with open(f"{entry}/type") as f:
                if int(f.read()) == 0:
                    continue
        except (OSError, ValueError):
            pass
        ports.append(f"/dev/{name}")
    return ports


def test_get_ports(bridge, tmp_path, request):
    got, _, _ = exchange(bridge, tmp_path, "GetPorts", {"type": "IP"})
    assert got == b'{"command":"GetPorts","responseData":{"ports":[]}}'

    if bridge.kind == "windows":
        request.getfixturevalue("wine_com_link")
        ports = serialcomm_values(bridge.wine_env, tmp_path)
        assert WINE_COM in ports
    else:
        ports = linux_serial_ports()
    listed = (b"[" + b",".join(json_text(p) for p in ports) + b"]"
              if ports else b"null")
    got, _, _ = exchange(bridge, tmp_path, "GetPorts", {"type": "SERIAL"})
    assert got == b'{"command":"GetPorts","responseData":{"ports":' + listed + \
        b"}}"
