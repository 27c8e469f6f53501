"""Runs a program to its end and measures it: wall time and peak RSS."""

import dataclasses
import os
import signal
import subprocess
import tempfile
import threading
import time

# GNU time reports its child's peak resident size. The child must be forked
# by a small process: Linux carries the forking process's peak into the
# child's across exec, so a program started straight from this (large)
# test process would report the test process's size as its own.
TIME = "/usr/bin/time"

# Set from the command line (--sanitized): the program under test is built
# with sanitizers, whose shadow memory and quarantine make its peak
# resident size say nothing about the program's own use.
SANITIZED = False


def assert_peak_below(peak_mib, limit_mib):
    """Asserts that a peak resident size is below LIMIT_MIB, unless the
    program under test is a sanitizer build."""
    if not SANITIZED:
        assert peak_mib < limit_mib, f"peak RSS {peak_mib:.0f} MiB"


@dataclasses.dataclass
class Measured:
    rc: int
    out: bytes
    err: bytes
    seconds: float
    peak_mib: float


def run_measured(argv, stdin=b"", cwd=None, env=None, timeout=60):
    """Runs ARGV with STDIN, held open until it exits, as a browser holds it
    while it waits for the reply; kills it after TIMEOUT seconds (rc is then
    -9). Linux only."""
    with tempfile.NamedTemporaryFile(prefix="brantel-rss-") as report:
        proc = subprocess.Popen([TIME, "-f", "%M", "-o", report.name, *argv],
                                cwd=cwd, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        got = {}

        def drain(name, stream):
            got[name] = stream.read()

        readers = [threading.Thread(target=drain, args=(n, s))
                   for n, s in (("out", proc.stdout), ("err", proc.stderr))]
        for t in readers:
            t.start()
        start = time.monotonic()
        killed = []

        def kill():
            killed.append(True)
            os.killpg(proc.pid, signal.SIGKILL)

        killer = threading.Timer(timeout, kill)
        killer.start()
        try:
            proc.stdin.write(stdin)
            proc.stdin.flush()
        except BrokenPipeError:
            pass
        rc = proc.wait()
        seconds = time.monotonic() - start
        killer.cancel()
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
        for t in readers:
            t.join()
        text = open(report.name).read().split()
        # GNU time notes a signal on a line of its own before the figures.
        peak_kib = int(text[-1]) if text and text[-1].isdigit() else 0
    if killed:
        rc = -signal.SIGKILL
    return Measured(rc, got["out"], got["err"], seconds, peak_kib / 1024)
