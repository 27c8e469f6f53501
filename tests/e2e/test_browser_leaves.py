"""The browser leaving while the bridge works, and what the sibling
printing program leaves behind.

A browser keeps the bridge's standard input open while it waits for the
reply and closes it when nobody waits any more. The bridge then ends the
work, writes no reply and exits with code 0 at once; no process that it
started outlives it, however it ends. Stand-in siblings here are shell
scripts placed as "./kivrel" in the bridge's working folder."""

import base64
import json
import signal
import socket
import threading
import time

import pytest

from bridge import frame, records
from measure import assert_peak_below
from procs import running, working_in

WARN_LEFT = ('level=WARN msg="Cancelling command" '
             'cause="browser closed the connection"')

# Hangs on its input's end, after starting a grandchild.
SIBLING_HANGS = """#!/bin/sh
sleep 60 &
echo $! > grandchild-pid
cat >/dev/null
sleep 60 &
echo $! > second-pid
echo $$ > sibling-pid
wait
"""


class SilentPeer:
    """A TCP server on 127.0.0.1 that accepts, reads, and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.connected = threading.Event()
        self.closed = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connected.set()
            threading.Thread(target=self._drain, args=(conn,),
                             daemon=True).start()

    def _drain(self, conn):
        with conn:
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
        self.closed.set()

    def close(self):
        self.sock.close()


@pytest.fixture
def silent_peer():
    peer = SilentPeer()
    yield peer
    peer.close()


def put_sibling(workdir, script):
    path = workdir / "kivrel"
    path.write_text(script)
    path.chmod(0o755)


def print_frame(config, content=b"%PDF-1.4\n%%EOF\n"):
    data = {"config": config, "content": base64.b64encode(content).decode(),
            "name": "Ticket", "mimeType": "application/pdf"}
    return frame(json.dumps({"command": "PrintDocument",
                             "requestData": data}).encode())


def wait_for(check, seconds, what):
    deadline = time.monotonic() + seconds
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def peak_rss(pid, stop, into):
    """Samples the peak resident size of PID (VmHWM, KiB) until STOP."""
    while not stop.is_set():
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        into[0] = max(into[0], int(line.split()[1]))
        except (OSError, ValueError):
            pass
        time.sleep(0.005)


def pid_in(workdir, name):
    path = workdir / name
    wait_for(lambda: path.exists() and path.read_text().endswith("\n"), 10,
             f"no {name}")
    return int(path.read_text())


# --- the browser closes the connection ---------------------------------------

def start_hanging_work(bridge, tmp_path, kind, peer):
    """Starts a command that would never end; returns the running bridge
    once the work has begun."""
    if kind == "sibling":
        if bridge.kind != "linux":
            pytest.skip("the hanging sibling is a shell script")
        put_sibling(tmp_path, SIBLING_HANGS)
        body = print_frame({"type": "DIRECT", "uri": "Office"})
    elif kind == "ipp":
        body = print_frame({"type": "IPP",
                            "uri": f"127.0.0.1:{peer.port}/ipp/print"})
    else:  # a camera request without "timeout"
        data = {"url": f"http://127.0.0.1:{peer.port}/snap.jpg",
                "name": "dock", "authType": 0}
        body = frame(json.dumps({"command": "CaptureImage",
                                 "requestData": data}).encode())
    proc = bridge.start([bridge.origin], tmp_path)
    proc.stdin.write(body)
    proc.stdin.flush()
    if kind == "sibling":
        pid_in(tmp_path, "sibling-pid")
    else:
        wait_for(peer.connected.is_set, bridge.timeout, "no connection")
    time.sleep(0.2)
    assert proc.poll() is None
    return proc


@pytest.mark.parametrize("kind", ["sibling", "ipp", "camera"])
def test_closed_input_ends_the_work_without_a_reply(bridge, tmp_path, kind,
                                                    silent_peer):
    if bridge.kind == "windows":
        # Wine 8 gives a Windows program a Linux pipe on which
        # PeekNamedPipe always fails with ERROR_NOT_SUPPORTED: the end of
        # the input cannot be seen without reading there. (The program
        # then watches nothing, so the work goes on as before.)
        pytest.skip("Wine cannot peek a pipe from Linux")
    proc = start_hanging_work(bridge, tmp_path, kind, silent_peer)
    try:
        left = time.monotonic()
        proc.stdin.close()
        rc = proc.wait(bridge.timeout)
        took = time.monotonic() - left
        out, err = proc.stdout.read(), proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (rc, out, err) == (0, b"", b"")
    assert took < (1.0 if bridge.kind == "linux" else 3.0), took
    log = records((tmp_path / "korvane-scale-log.txt").read_text())
    command = "CaptureImage" if kind == "camera" else "PrintDocument"
    assert log[0] == f'level=INFO msg="Parsing Command" command={command}'
    assert WARN_LEFT in log
    if bridge.kind == "linux":
        # Nothing it started is left: the sibling, its children.
        wait_for(lambda: not working_in(tmp_path), 1, "processes left")
    if kind != "sibling":
        wait_for(silent_peer.closed.is_set, 2, "the connection stays open")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL],
                         ids=["SIGTERM", "SIGKILL"])
def test_the_sibling_and_its_children_end_with_the_bridge(bridge, tmp_path,
                                                          sig):
    if bridge.kind != "linux":
        pytest.skip("process groups and signals are Linux's")
    proc = start_hanging_work(bridge, tmp_path, "sibling", None)
    pids = [pid_in(tmp_path, n)
            for n in ("sibling-pid", "grandchild-pid", "second-pid")]
    assert all(running(p) for p in pids)
    try:
        proc.send_signal(sig)
        proc.wait(5)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdin.close()
    wait_for(lambda: not working_in(tmp_path), 2,
             "processes outlive the bridge")


def test_input_held_open_lets_the_work_finish(bridge, tmp_path, silent_peer):
    # A request answered after a while, the input open all along: the
    # bridge waits for it as before.
    if bridge.kind != "linux":
        pytest.skip("the sibling is a shell script")
    put_sibling(tmp_path, "#!/bin/sh\ncat >/dev/null; sleep 1\n")
    r = bridge.run([bridge.origin], print_frame({"type": "DIRECT",
                                                 "uri": "Office"}),
                   cwd=tmp_path)
    assert (r.rc, r.out) == (0, frame(b'{"command":"PrintDocument",'
                                      b'"responseData":{}}'))
    assert records(r.log) == [
        'level=INFO msg="Parsing Command" command=PrintDocument']


# --- the sibling's standard error ---------------------------------------------

KEEP = 64 * 1024
JAM = b"paper jam\n" * 20_000_000  # 200,000,000 bytes


def kept(stream):
    """What the bridge keeps of a long standard error, as text."""
    return (stream[:KEEP] + b"... [cut: %d bytes] ..." % len(stream) +
            stream[-KEEP:]).decode().strip()


def run_sibling(bridge, tmp_path, script):
    """Prints through SCRIPT; returns (reply, seconds, peak RSS in MiB)."""
    put_sibling(tmp_path, script)
    proc = bridge.start([bridge.origin], tmp_path)
    stop, peak = threading.Event(), [0]
    sampler = threading.Thread(target=peak_rss, args=(proc.pid, stop, peak))
    sampler.start()
    start = time.monotonic()
    try:
        proc.stdin.write(print_frame({"type": "DIRECT", "uri": "Office"}))
        proc.stdin.flush()
        head = proc.stdout.read(4)
        assert len(head) == 4, "no reply"
        body = proc.stdout.read(int.from_bytes(head, "little"))
        took = time.monotonic() - start
        assert proc.wait(10) == 0
    finally:
        stop.set()
        sampler.join()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdin.close()
    return json.loads(body), took, peak[0] / 1024


def test_long_error_output_keeps_its_start_and_end(bridge, tmp_path):
    if bridge.kind != "linux":
        pytest.skip("the sibling is a shell script")
    reply, took, peak = run_sibling(
        bridge, tmp_path,
        "#!/bin/sh\ncat >/dev/null\n"
        "yes 'paper jam' | head -c 200000000 >&2\nexit 1\n")
    assert reply == {"command": "PrintDocument",
                     "error": "print command: exit status 1: " + kept(JAM),
                     "responseData": None}
    assert_peak_below(peak, 64)
    log = records((tmp_path / "korvane-scale-log.txt").read_text())
    assert log[1].startswith('level=ERROR msg="Print command failed. Error: '
                             'exit status 1 Details: paper jam\\npaper jam')


def test_endless_error_output_stays_bounded_until_the_browser_leaves(
        bridge, tmp_path):
    if bridge.kind != "linux":
        pytest.skip("the sibling is a shell script")
    put_sibling(tmp_path, "#!/bin/sh\ncat >/dev/null\nyes 'paper jam' >&2\n")
    proc = bridge.start([bridge.origin], tmp_path)
    try:
        proc.stdin.write(print_frame({"type": "DIRECT", "uri": "Office"}))
        proc.stdin.flush()
        time.sleep(3)
        with open(f"/proc/{proc.pid}/status") as f:
            hwm = [int(line.split()[1]) for line in f
                   if line.startswith("VmHWM:")][0]
        assert hwm < 64 * 1024, f"peak RSS {hwm} KiB"
        proc.stdin.close()
        assert proc.wait(2) == 0
        assert proc.stdout.read() == b""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    wait_for(lambda: not working_in(tmp_path), 1, "processes left")


def test_helper_holding_error_output_delays_the_reply_a_second_at_most(
        bridge, tmp_path):
    if bridge.kind != "linux":
        pytest.skip("the sibling is a shell script")
    reply, took, _ = run_sibling(
        bridge, tmp_path,
        "#!/bin/sh\ncat >/dev/null\necho 'spooled' >&2\n"
        "sleep 30 &\nexit 0\n")
    assert reply == {"command": "PrintDocument", "responseData": {}}
    assert took < 3, took
    # The helper ends with the print.
    wait_for(lambda: not working_in(tmp_path), 1, "the helper is left")
