"""The browser leaving while the bridge works, and what the sibling
printing program leaves behind.

A browser keeps the bridge's standard input open while it waits for the
reply and closes it when nobody waits any more. The bridge then ends the
work, writes no reply and exits with code 0 at once; no process that it
started outlives it, however it ends. Stand-in siblings here are shell
scripts placed as "./kivrel" in the bridge's working folder."""

import base64
import json
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from bridge import frame, log_holds, records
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


def wait_for(check, seconds, what, every=0.02):
    deadline = time.monotonic() + seconds
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(every)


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

def hanging_request(kind, peer):
    """The frame of a command that would never end."""
    if kind == "sibling":
        return print_frame({"type": "DIRECT", "uri": "Office"})
    if kind == "ipp":
        return print_frame({"type": "IPP",
                            "uri": f"127.0.0.1:{peer.port}/ipp/print"})
    # a camera request without "timeout"
    data = {"url": f"http://127.0.0.1:{peer.port}/snap.jpg",
            "name": "dock", "authType": 0}
    return frame(json.dumps({"command": "CaptureImage",
                             "requestData": data}).encode())


# A second message posted on the port: the browser leaves it unread behind
# the request.
SECOND_MESSAGE = frame(b'{"command":"Version"}')


def start_hanging_work(bridge, tmp_path, kind, peer, extra=b""):
    """Starts a command that would never end, with EXTRA after its frame;
    returns the running bridge once the work has begun."""
    if kind == "sibling":
        if bridge.kind != "linux":
            pytest.skip("the hanging sibling is a shell script")
        put_sibling(tmp_path, SIBLING_HANGS)
    proc = bridge.start([bridge.origin], tmp_path)
    proc.stdin.write(hanging_request(kind, peer) + extra)
    proc.stdin.flush()
    if kind == "sibling":
        pid_in(tmp_path, "sibling-pid")
    else:
        wait_for(peer.connected.is_set, bridge.timeout, "no connection")
    time.sleep(0.2)
    assert proc.poll() is None
    return proc


@pytest.mark.parametrize("kind,extra", [
    ("sibling", b""), ("ipp", b""), ("camera", b""),
    ("sibling", SECOND_MESSAGE), ("ipp", SECOND_MESSAGE)],
    ids=["sibling", "ipp", "camera", "sibling-second-message",
         "ipp-second-message"])
def test_closed_input_ends_the_work_without_a_reply(bridge, tmp_path, kind,
                                                    extra, silent_peer):
    if bridge.kind == "windows":
        # A Linux parent: Wine at times ends brantel.exe's Linux process
        # with SIGKILL as it exits here. The Windows parent below is
        # Chrome's case.
        pytest.skip("the Windows parent tests below")
    proc = start_hanging_work(bridge, tmp_path, kind, silent_peer, extra)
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
    assert took < 1.0, took
    log = records((tmp_path / "korvane-scale-log.txt").read_text())
    command = "CaptureImage" if kind == "camera" else "PrintDocument"
    assert log[0] == f'level=INFO msg="Parsing Command" command={command}'
    assert WARN_LEFT in log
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


# --- a Windows parent ----------------------------------------------------------
#
# Chrome on Windows starts a host through cmd.exe, and its delayed kill
# reaches cmd.exe, not the host: the host's own watch on its input is what
# ends it. Wine reports a pipe's writer leaving only when that writer is a
# Windows process, so the parent here is a small Windows program
# (launcher_test.c) that starts brantel.exe as Chrome does, writes the
# request, waits until the work has begun, leaves, and lists what is still
# running.

HERE = Path(__file__).resolve().parent


@pytest.fixture(scope="session")
def windows_programs(tmp_path_factory):
    """The launcher and the stand-in sibling, built once."""
    top = tmp_path_factory.mktemp("windows-programs")
    for name in ("launcher", "kivrel"):
        subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-static", "-o",
                        str(top / f"{name}.exe"),
                        str(HERE / f"{name}_test.c")],
                       check=True, timeout=120)
    return top


def launch(bridge, workdir, programs, request, options, mode="hang-child",
           ready_when=None):
    """Runs the launcher in WORKDIR with the sibling there and REQUEST
    written to brantel.exe; READY_WHEN, when given, is waited for before
    the launcher may go on (it waits for the file "go"). Returns the
    launcher's report as a dict of word lists."""
    shutil.copy(programs / "kivrel.exe", workdir / "kivrel.exe")
    (workdir / "request").write_bytes(request)
    argv = ["wine", str(programs / "launcher.exe"), "--request", "request",
            *options, "--", bridge.host_path, bridge.origin]
    proc = subprocess.Popen(argv, cwd=workdir, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=bridge.env({"KIVREL_MODE": mode}))
    try:
        if ready_when is not None:
            wait_for(lambda: ready_when() or proc.poll() is not None,
                     bridge.timeout, "the work did not begin", every=0.002)
            (workdir / "go").write_text("")
        out, err = proc.communicate(timeout=2 * bridge.timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, (out, err)
    report = {}
    for line in out.decode().splitlines():
        key, *words = line.split()
        # Wine's own helpers: its console host, and its desktop process
        # started by whichever process first needs one.
        report[key] = [w for w in words
                       if w not in ("conhost.exe", "explorer.exe")]
    return report


# (how the host is started, its pipes, how the parent leaves, what follows
# the request)
PARENTS = [
    ("direct", "anon", "close", b""),
    ("cmd", "named", "close", b""),
    ("cmd", "anon", "close", b""),
    ("direct", "anon", "close", SECOND_MESSAGE),
    ("cmd", "named", "close", SECOND_MESSAGE),
    ("cmd", "named", "disconnect", b""),
    ("cmd", "named", "kill", b""),
    ("direct", "anon", "kill", b""),
]


@pytest.mark.parametrize(
    "via,pipe,end,extra", PARENTS,
    ids=["-".join([v, p, e] + (["second-message"] if x else []))
         for v, p, e, x in PARENTS])
def test_a_windows_parent_leaving_ends_the_host_and_all_it_started(
        bridge, tmp_path, windows_programs, via, pipe, end, extra):
    if bridge.kind != "windows":
        pytest.skip("a Windows parent")
    r = launch(bridge, tmp_path, windows_programs,
               hanging_request("sibling", None) + extra,
               ["--via", via, "--pipe", pipe, "--end", end,
                "--ready", "kivrel-pid", "--after", "200"])
    # The sibling and the copy of itself it started were running.
    assert r["tree"] == ["kivrel.exe", "kivrel.exe"], r
    exit_ms = int(r["exit_ms"][0])
    assert 0 <= exit_ms < 1000, r
    assert r["reply"] == ["0"], r
    assert r["left"] == [], r
    if end == "kill" and via == "direct":
        return  # the host itself was terminated
    assert r["exit_code"] == ["0"], r
    log = records((tmp_path / "korvane-scale-log.txt").read_text())
    assert log == [
        'level=INFO msg="Parsing Command" command=PrintDocument', WARN_LEFT]


@pytest.mark.parametrize("kind", ["ipp", "camera"])
def test_a_windows_parent_leaving_ends_network_work(
        bridge, tmp_path, windows_programs, silent_peer, kind):
    if bridge.kind != "windows":
        pytest.skip("a Windows parent")
    r = launch(bridge, tmp_path, windows_programs,
               hanging_request(kind, silent_peer),
               ["--via", "cmd", "--pipe", "named", "--ready", "go"],
               ready_when=silent_peer.connected.is_set)
    assert 0 <= int(r["exit_ms"][0]) < 1000, r
    assert (r["exit_code"], r["reply"], r["left"]) == (["0"], ["0"], []), r
    wait_for(silent_peer.closed.is_set, 2, "the connection stays open")


# Sixteen starts of brantel.exe under Wine, each within its own limits:
# under the load of the parallel tests one of them was seen to take more
# than two minutes, so this runs with the tests that run alone.
@pytest.mark.alone
def test_a_parent_leaving_as_the_print_starts_leaves_no_sibling(
        bridge, tmp_path, windows_programs):
    # The parent leaves once the command has begun, at once or a little
    # later, while the host may be starting the sibling: whenever the host
    # ends, nothing it started outlives it. (A sibling created suspended
    # and put in the job only afterwards was left behind in 8 of 32 such
    # runs, closes 0-46 ms after the command's first record.)
    if bridge.kind != "windows":
        pytest.skip("a Windows parent")
    left = []
    for after in range(0, 48, 3):
        workdir = tmp_path / f"after-{after}"
        workdir.mkdir()
        r = launch(bridge, workdir, windows_programs,
                   hanging_request("sibling", None),
                   ["--via", "direct", "--ready", "go", "--after",
                    str(after)],
                   ready_when=log_holds(workdir, "Parsing Command"))
        assert 0 <= int(r["exit_ms"][0]) < 1000, (after, r)
        left += [(after, name) for name in r["left"]]
    assert left == []
