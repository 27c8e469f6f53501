"""WatchWeight end to end: the built bridge streaming a tools/scale-sim
scale's readings over TCP and over a serial pseudo-terminal, as long as the
browser holds the connection open."""

import queue
import threading
import time

import pytest

from bridge import command_frame, read_frame
from simulators import ScaleSim, started

# Empty, an item placed that settles with motion, stays, and the scale
# falls silent.
PLAY = "0@0.6,1500~@0.8,1500@1.5,silent@3"
FINAL = {"command": "WatchWeight", "responseData": None}


@pytest.fixture
def sims():
    with started(ScaleSim) as start:
        yield start


def config(link, sim, **more):
    if link == "tcp":
        c = {"type": "IP", "hostname": "127.0.0.1", "portNo": sim.port,
             "weightPosition": 6, "weightLength": 7}
    else:
        # CR to CR: each serial packet begins with the LF of the line end.
        c = {"type": "SERIAL", "portName": sim.where, "weightPosition": 7,
             "weightLength": 7}
    c.update(more)
    return c


class Stream:
    """One running WatchWeight: its frames arrive in `frames`."""

    def __init__(self, bridge, cwd, data):
        self.proc = bridge.start([bridge.origin], cwd)
        self.frames = queue.Queue()
        self.proc.stdin.write(command_frame("WatchWeight", data))
        self.proc.stdin.flush()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            f = read_frame(self.proc.stdout)
            self.frames.put(f)
            if f is None:
                return

    def next(self, timeout=10):
        return self.frames.get(timeout=timeout)

    def readings(self, until, timeout=15):
        """Readings until `until(reading)` holds or the stream ends; the
        frame that ended it is last."""
        got = []
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            f = self.next(max(0.1, end - time.monotonic()))
            got.append(f)
            if f is None or f == FINAL or until(f["responseData"]):
                return got
        raise AssertionError(f"no end in {timeout} s: {got[-5:]}")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


@pytest.fixture
def streams():
    running = []

    def start(*args):
        s = Stream(*args)
        running.append(s)
        return s

    yield start
    for s in running:
        s.close()


@pytest.mark.parametrize("link", ["tcp", "serial"])
def test_stream_follows_a_weight_that_settles_then_falls_silent(
        bridge, tmp_path, sims, streams, link):
    if bridge.kind == "windows" and link == "serial":
        pytest.skip("the serial stream under Wine needs the COM mapping")
    sim = sims(link, "--port", "0", "--play", PLAY, "--play-once",
               "--interval", "0.05") if link == "tcp" else sims(
        link, "--play", PLAY, "--play-once", "--interval", "0.05")
    s = streams(bridge, tmp_path,
                config(link, sim, intervalMs=50, durationMs=4500))
    frames = s.readings(lambda r: False, timeout=bridge.timeout + 10)
    assert frames[-1] == FINAL
    assert all(f["command"] == "WatchWeight" and "error" not in f
               for f in frames[:-1])
    got = [f["responseData"] for f in frames[:-1]]
    assert [r["seq"] for r in got] == list(range(1, len(got) + 1))
    # Each message differs from the one before.
    def fields(r):
        return {k: v for k, v in r.items() if k != "seq"}
    assert all(fields(a) != fields(b) for a, b in zip(got, got[1:]))
    stable = [r["weight"] for r in got if r["stable"]]
    assert stable[0] == 0 and 1500 in stable, got
    moving = [r for r in got if r["motionDetected"]]
    assert len(moving) >= 3, got
    assert len({r["weight"] for r in moving}) >= 3, got
    assert all(not r["stable"] for r in moving)
    # Motion comes before the stable 1500, silence after it.
    first_1500 = next(i for i, r in enumerate(got)
                      if r["stable"] and r["weight"] == 1500)
    assert got.index(moving[0]) < first_1500
    assert got[-1] == {
        "weight": None, "assumedDecimal": 0, "motionDetected": False,
        "toleranceFailed": False, "grossModeViolation": False,
        "weightError": "no reading from the scale for 1000 ms",
        "stable": False, "seq": len(got)}
    assert s.proc.wait(bridge.timeout) == 0


@pytest.mark.parametrize("link", ["tcp", "serial"])
def test_closed_input_ends_the_stream_and_frees_the_port(
        bridge, tmp_path, sims, streams, link):
    if bridge.kind == "windows":
        pytest.skip("the Windows parent's hang-up is tested elsewhere")
    sim = sims(link, "--port", "0") if link == "tcp" else sims(link)
    first = streams(bridge, tmp_path, config(link, sim))
    reading = first.next()["responseData"]
    assert reading["weight"] == 1234 and reading["seq"] == 1
    left = time.monotonic()
    first.proc.stdin.close()
    assert first.proc.wait(5) == 0
    took = time.monotonic() - left
    rest = []
    while (f := first.next()) is not None:
        rest.append(f)
    assert FINAL not in rest
    assert took < 5, took  # the figure itself: bench/scale_bench watch
    # The port is free at once: a second watch reads from it.
    second = streams(bridge, tmp_path, config(link, sim))
    f = second.next(5)
    assert "error" not in f, f
    reading = f["responseData"]
    assert (reading["weight"], reading["weightError"]) == (1234, None)
    second.proc.stdin.close()
    assert second.proc.wait(5) == 0


def test_tcp_scale_that_closes_is_reconnected(bridge, tmp_path, sims,
                                             streams):
    # Every connection ends after 8 packets; the next one starts afresh.
    sim = sims("tcp", "--port", "0", "--weights", "100,100,100,100,200",
               "--disconnect-after", "8")
    s = streams(bridge, tmp_path, config("tcp", sim, durationMs=6000))
    got = [f["responseData"]
           for f in s.readings(lambda r: False, timeout=bridge.timeout + 10)
           if f != FINAL]
    lost = [i for i, r in enumerate(got)
            if r["weightError"] == "read interrupted: EOF"]
    assert len(lost) >= 2, got
    # After each loss the weight comes back (unless the duration ended
    # first), and the loss is sent once.
    assert lost[0] + 1 < len(got), got
    for i in lost:
        if i + 1 < len(got):
            assert got[i + 1]["weight"] in (100, 200), got
    assert s.proc.wait(bridge.timeout) == 0
