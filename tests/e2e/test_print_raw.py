"""Raw socket printers end to end: the bridge prints to tools/raw-printer-sim
on loopback, lists printers announced as "_pdl-datastream._tcp" by a
multicast DNS responder in a network namespace and prints to what it found,
and the -lp raw and -tp raw options."""

import base64
import os
import socket
import subprocess
import time

import pytest

import netns
from bridge import command_frame, frames, read_frame, run_held
from simulators import PYTHON, ROOT, Responder
from simulators import raw_sim  # noqa: F401 (fixture)

LABEL = (b"^XA^FO50,50^A0N,50,50^FDShipping label ~HS^FS\r\n" +
         bytes(range(256)) + b"^XZ\r\n")


def print_frame(config, content=LABEL):
    return command_frame("PrintDocument", {
        "config": config, "content": base64.b64encode(content).decode(),
        "name": "Label", "mimeType": "application/vnd.zebra-zpl"})


def reply(r):
    assert r.rc == 0, r.err
    (only,) = frames(r.out)
    return only


def test_a_document_reaches_the_printer_byte_for_byte(bridge, tmp_path, raw_sim):
    # The document asks for the host status inside itself: the printer's
    # answer must not hold the job up.
    printer = raw_sim("--state", "paper-out")
    for config in ({"type": "RAW", "uri": printer.where},
                   {"type": "RAW", "uri": "127.0.0.1:1", "port": printer.port},
                   {"type": "RAW", "uri": f"socket://{printer.where}"}):
        before = printer.jobs()
        r = bridge.run([bridge.origin], print_frame(config), cwd=tmp_path)
        assert reply(r) == {"command": "PrintDocument", "responseData": {}}
        assert printer.jobs() == before + 1
        assert printer.job(before + 1) == LABEL


def test_printers_that_cannot_take_the_job(bridge, tmp_path, raw_sim):
    closing = raw_sim("--close-after", "0")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        free = s.getsockname()[1]  # nothing listens once it is closed
    cases = [
        (f"127.0.0.1:{free}",
         f"printer communication failed: dial tcp 127.0.0.1:{free}: connect: "),
        (closing.where, "printer communication failed: "),
        ("", "invalid printer address: no host in address"),
        ("printer:99999", "invalid printer address: invalid port"),
    ]
    for uri, error in cases:
        started = time.monotonic()
        r = bridge.run([bridge.origin], print_frame(
            {"type": "RAW", "uri": uri}, os.urandom(300000)), cwd=tmp_path)
        got = reply(r)
        assert got["responseData"] is None, uri
        assert got["error"].startswith(error), (uri, got)
        assert time.monotonic() - started < 20, uri


def test_testprint_raw_sends_the_zpl_label(bridge, tmp_path, raw_sim):
    printer = raw_sim()
    r = bridge.run(["-tp", "raw", printer.where], b"", cwd=tmp_path)
    assert (r.rc, r.out) == (0, b"")
    label = printer.job()
    assert label.startswith(b"^XA") and label.rstrip().endswith(b"^XZ")
    assert b"^FDBrantel test label^FS" in label


@pytest.fixture
def pair():
    why = netns.refusal()
    if why:
        pytest.skip(why)
    p = netns.Pair()
    yield p
    p.close()


def test_a_printer_found_by_the_listing_prints(pair, request, tmp_path):
    linux_bridge = request.config.getoption("--brantel")
    if not linux_bridge:
        pytest.skip("no --brantel given")
    linux_bridge = os.path.realpath(linux_bridge)
    jobs = tmp_path / "jobs"
    jobs.mkdir()
    proc = pair.start(pair.a, [
        PYTHON, str(ROOT / "tools" / "raw-printer-sim"), "--host", "0.0.0.0",
        "--port", "0", "--record", str(jobs)], stdout=subprocess.PIPE)
    port = int(proc.stdout.readline().split()[1].rsplit(b":", 1)[1])
    Responder(pair, "Dock Label Printer", port=port, texts=["ty=ZT410"],
              service_type="_pdl-datastream._tcp")
    # The IPP listing does not see it.
    r = run_held(pair.argv(pair.b, [linux_bridge, "origin"]),
                 command_frame("GetPrinters", {"type": "RAW", "timeout": 4}),
                 30, cwd=tmp_path)
    found = {"type": "RAW", "uri": f"printer-a.local.:{port}",
             "name": "Dock Label Printer", "port": port,
             "additionalInfo": ["ty=ZT410"]}
    assert frames(r.stdout) == [
        {"command": "GetPrinters", "responseData": found},
        {"command": "GetPrinters", "responseData": None}]

    r = run_held(pair.argv(pair.b, [linux_bridge, "origin"]),
                 print_frame({"type": "RAW", "uri": found["uri"]}), 60,
                 cwd=tmp_path)
    assert frames(r.stdout) == [{"command": "PrintDocument",
                                 "responseData": {}}], r.stdout
    assert (jobs / "job-0001.prn").read_bytes() == LABEL

    # The command line lists the same printer, 15 seconds long.
    lp = pair.start(pair.b, [linux_bridge, "-lp", "raw"], cwd=tmp_path,
                    stdout=subprocess.PIPE)
    assert read_frame(lp.stdout) == {"command": "", "responseData": found}
    assert lp.wait(30) == 0
