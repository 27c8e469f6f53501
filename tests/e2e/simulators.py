"""The device simulators the tests start: scales (tools/scale-sim), cameras
(tools/camera-sim), raw socket printers (tools/raw-printer-sim) and a
multicast DNS responder announcing a printer."""

import contextlib
import json
import os
import subprocess
import urllib.request
from pathlib import Path

import pytest

from procs import stop

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"  # Debian's, with python3-zeroconf


class Simulator:
    """A simulator process whose first line of output says where it is."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        self.first_line = self.proc.stdout.readline().decode()

    def stop(self):
        stop(self.proc)
        self.proc.stdout.close()


class ScaleSim(Simulator):
    """One running scale-sim; `where` is "host:port" or the port's path."""

    PATH = ROOT / "tools" / "scale-sim"

    def __init__(self, args):
        super().__init__([PYTHON, str(self.PATH), *args])
        line = self.first_line.split()
        assert len(line) == 2, f"scale-sim did not start: {line!r}"
        self.where = line[1]

    @property
    def port(self):
        return int(self.where.rsplit(":", 1)[1])


class CameraSim(Simulator):
    """One running camera-sim asking for PASSWORD; `url` is its snapshot."""

    PATH = ROOT / "tools" / "camera-sim"

    def __init__(self, args, password):
        super().__init__([PYTHON, str(self.PATH), "--port", "0",
                          "--password", password, *args])
        self.url = self.first_line.strip()
        assert self.url.startswith("http://"), "camera-sim did not start"
        self.base = self.url.rsplit("/", 1)[0]

    def requests(self):
        """The requests it received, as it reports them."""
        with urllib.request.urlopen(self.base + "/_requests", timeout=5) as r:
            return json.load(r)

    @classmethod
    def image(cls):
        """The JPEG it answers with unless told otherwise."""
        out = subprocess.run(
            [PYTHON, "-c",
             "import sys; from importlib.machinery import SourceFileLoader as L;"
             f"sys.stdout.buffer.write(L('cs', '{cls.PATH}').load_module()"
             ".DEFAULT_JPEG)"],
            capture_output=True, check=True)
        return out.stdout


class RawPrinterSim(Simulator):
    """One running raw-printer-sim recording its jobs into FOLDER; `where` is
    "host:port"."""

    PATH = ROOT / "tools" / "raw-printer-sim"

    def __init__(self, args, folder):
        self.folder = Path(folder)
        super().__init__([PYTHON, str(self.PATH), "--port", "0", "--record",
                          str(self.folder), *args])
        line = self.first_line.split()
        assert len(line) == 2, f"raw-printer-sim did not start: {line!r}"
        self.where = line[1]

    @property
    def port(self):
        return int(self.where.rsplit(":", 1)[1])

    def job(self, n=1):
        """What job N (from 1) sent, as recorded."""
        return (self.folder / ("job-%04d.prn" % n)).read_bytes()

    def jobs(self):
        return len(list(self.folder.glob("job-*.prn")))


@contextlib.contextmanager
def started(make):
    """Yields start(*args), which starts make(list(args)) and returns it;
    stops every simulator so started at the end."""
    running = []

    def start(*args):
        sim = make(list(args))
        running.append(sim)
        return sim

    try:
        yield start
    finally:
        for sim in running:
            sim.stop()


class Responder:
    """python3-zeroconf announcing one printer in namespace A of a
    netns.Pair; command("bye") withdraws it, command("hello") announces it
    again."""

    def __init__(self, pair, name, port=631, texts=(), service_type=None):
        self.host = "printer-a.local."
        kind = ["--type", service_type] if service_type else []
        self.proc = pair.start(
            pair.a, [PYTHON, os.path.join(HERE, "mdns_responder.py"), *kind,
                     name, self.host, str(port), pair.addr_a4, pair.addr_a6,
                     "--", *texts],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.proc.stdout.readline() == b"ready\n"

    def command(self, word):
        self.proc.stdin.write(word.encode() + b"\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline() == b"ok\n"


@pytest.fixture
def raw_sim(tmp_path):
    """Starts raw printer simulators with the given arguments, each
    recording into a folder of its own; all stop at the test's end."""
    running = []

    def start(*args):
        folder = tmp_path / f"jobs-{len(running)}"
        folder.mkdir()
        s = RawPrinterSim(list(args), folder)
        running.append(s)
        return s

    yield start
    for s in running:
        s.stop()
