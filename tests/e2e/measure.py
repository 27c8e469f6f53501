"""Runs a program to its end and measures it: wall time and peak RSS."""

import dataclasses
import os
import subprocess
import threading
import time


@dataclasses.dataclass
class Measured:
    rc: int
    out: bytes
    err: bytes
    seconds: float
    peak_mib: float


def run_measured(argv, stdin=b"", cwd=None, env=None, timeout=60):
    """Runs ARGV with STDIN, held open until it exits; kills it after TIMEOUT seconds (then rc is
    the signal's). Linux only: the peak RSS comes from wait4."""
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    got = {}

    def drain(name, stream):
        got[name] = stream.read()

    readers = [threading.Thread(target=drain, args=(n, s))
               for n, s in (("out", proc.stdout), ("err", proc.stderr))]
    for t in readers:
        t.start()
    start = time.monotonic()
    killer = threading.Timer(timeout, proc.kill)
    killer.start()
    # Standard input stays open until the program has exited, as a browser
    # holds it while it waits for the reply: its end means the browser left.
    try:
        proc.stdin.write(stdin)
        proc.stdin.flush()
    except BrokenPipeError:
        pass
    _, status, usage = os.wait4(proc.pid, 0)
    try:
        proc.stdin.close()
    except BrokenPipeError:
        pass
    seconds = time.monotonic() - start
    killer.cancel()
    proc.returncode = os.waitstatus_to_exitcode(status)
    for t in readers:
        t.join()
    return Measured(proc.returncode, got["out"], got["err"], seconds,
                    usage.ru_maxrss / 1024)
