"""Printer status and prints that wait for their job: GetPrinterStatus
against Debian's ippeveprinter, an IPP server of ours that answers with
chosen states, the queues of a private CUPS scheduler and the raw printer
simulator in each of its states; PrintDocument with "wait" following a job
to its end, running out of time, and ended by the browser leaving."""

import base64
import json
import os
import struct
import subprocess
import time

import pytest

import cupsd
import measure
from bridge import command_frame, frames, one_frame, read_log
from ipp_peers import OwnIppServer, ipp_response
from ipp_peers import avahi, printer  # noqa: F401 (fixtures)
from procs import free_port
from simulators import raw_sim  # noqa: F401 (fixture)


DOC = b"%PDF-1.4\n" + os.urandom(3000) + b"\n%%EOF\n"


def attr(tag, name, *values):
    """An IPP attribute with one or more values."""
    out = b""
    for i, v in enumerate(values):
        n = name.encode() if i == 0 else b""
        out += bytes([tag]) + struct.pack(">H", len(n)) + n
        out += struct.pack(">H", len(v)) + v
    return out


def enum(name, value):
    return attr(0x23, name, struct.pack(">i", value))


def keywords(name, *words):
    return attr(0x44, name, *(w.encode() for w in words))


def printer_answer(state, reasons, message=""):
    return ipp_response(0, extra=b"\x04" + enum("printer-state", state) +
                        keywords("printer-state-reasons", *reasons) +
                        attr(0x41, "printer-state-message", message.encode()))


def job_answer(state, job_id=None, reasons=("none",)):
    body = b"\x02"
    if job_id is not None:
        body += attr(0x21, "job-id", struct.pack(">i", job_id))
    body += enum("job-state", state) + keywords("job-state-reasons", *reasons)
    return ipp_response(0, extra=body)


@pytest.fixture(scope="module")
def own_server():
    s = OwnIppServer()
    yield s
    s.stop()


def status(bridge, tmp_path, config, env=None):
    r = bridge.command("GetPrinterStatus", config, tmp_path, env=env)
    assert r.rc == 0
    return r.reply


def test_status_of_ippeveprinter(bridge, tmp_path, printer):
    got = status(bridge, tmp_path, {"type": "IPP", "uri": "localhost",
                                    "port": printer.port})
    assert got["command"] == "GetPrinterStatus" and "error" not in got
    assert got["responseData"]["state"] in ("idle", "printing")
    assert "offline" not in got["responseData"]["reasons"]


@pytest.mark.parametrize("state,reasons,message,want", [
    (5, ["media-empty-error", "paused"], "Load paper",
     {"state": "stopped", "reasons": ["media-empty", "paused"],
      "severity": {"media-empty": "error"}, "message": "Load paper"}),
    (5, ["media-jam-error"], "",
     {"state": "stopped", "reasons": ["media-jam"],
      "severity": {"media-jam": "error"}, "message": ""}),
    (3, ["offline-report"], "",
     {"state": "offline", "reasons": ["offline"],
      "severity": {"offline": "report"}, "message": ""}),
    (4, ["none"], "Printing page 2",
     {"state": "printing", "reasons": [], "message": "Printing page 2"}),
], ids=["paper-out", "jam", "offline", "printing"])
def test_status_of_a_printer_in_trouble(bridge, tmp_path, own_server, state,
                                        reasons, message, want):
    path = f"/printer-{state}-{reasons[0]}-{bridge.kind}"
    own_server.answers[path] = [printer_answer(state, reasons, message)]
    got = status(bridge, tmp_path, {
        "type": "IPP", "uri": f"http://127.0.0.1:{own_server.port}{path}"})
    assert got == {"command": "GetPrinterStatus", "responseData": want}


def test_status_failures(bridge, tmp_path, own_server):
    base = f"http://127.0.0.1:{own_server.port}"
    cases = [
        ({"type": "IPP", "uri": base + "/status/0406"},
         "invalid IPP response: client-error-not-found"),
        ({"type": "IPP", "uri": base + "/truncated"},
         "decode IPP printer response failed: ipp: attribute cut short at "
         "offset 9"),
        ({"type": "LPT", "uri": "x"}, "invalid printer type"),
    ]
    for config, error in cases:
        got = status(bridge, tmp_path, config)
        assert got == {"command": "GetPrinterStatus", "error": error,
                       "responseData": None}, config
        (tmp_path / "korvane-scale-log.txt").unlink()


@pytest.fixture
def scheduler():
    why = cupsd.refusal()
    if why:
        pytest.skip(why)
    s = cupsd.Cupsd(["brantel_status"])
    yield s
    s.close()


def test_status_of_a_cups_queue_and_of_a_stopped_one(bridge, tmp_path,
                                                     scheduler):
    if bridge.kind == "windows":
        pytest.skip("Wine's spooler tells no queue state (see below)")
    env = {"CUPS_SERVER": scheduler.socket}
    config = {"type": "DIRECT", "uri": "brantel_status"}
    got = status(bridge, tmp_path, config, env)
    assert got["responseData"]["state"] == "idle", got
    subprocess.run(["cupsdisable", "-h", scheduler.socket, "-r",
                    "Out of labels", "brantel_status"], check=True,
                   capture_output=True, timeout=30)
    got = status(bridge, tmp_path, config, env)
    assert got == {"command": "GetPrinterStatus", "responseData": {
        "state": "stopped", "reasons": ["paused"],
        "message": "Out of labels"}}
    got = status(bridge, tmp_path, {"type": "DIRECT", "uri": "nope"}, env)
    assert got == {"command": "GetPrinterStatus",
                   "error": 'cups: no printer called "nope"',
                   "responseData": None}



def test_status_of_a_spooler_printer_set_to_work_offline(bridge, tmp_path):
    """The Windows spooler's status of a printer. Wine's GetPrinterW (level
    2) reports the printer's Attributes as its registry key holds them,
    but always a Status of 0, whatever the key or the CUPS queue behind it
    says (measured: a stopped queue, Status 0x10 in the key): "Use Printer
    Offline", an attribute, is what Wine can show."""
    if bridge.kind != "windows":
        pytest.skip("the Windows spooler")
    why = cupsd.refusal()
    if why:
        pytest.skip(why)
    queue = f"brantel_offline_{os.getpid()}"
    scheduler = cupsd.Cupsd([queue])
    try:
        env = {"CUPS_SERVER": scheduler.socket}
        config = {"type": "DIRECT", "uri": queue}
        got = status(bridge, tmp_path, config, env)
        assert got["responseData"]["state"] == "idle", got
        subprocess.run(
            ["wine", "reg", "add",
             "HKLM\\System\\CurrentControlSet\\Control\\Print\\Printers\\"
             + queue, "/v", "Attributes", "/t", "REG_DWORD", "/d",
             str(0x400), "/f"], env=bridge.env(env), check=True,
            capture_output=True, timeout=120)
        got = status(bridge, tmp_path, config, env)
        assert got == {"command": "GetPrinterStatus", "responseData": {
            "state": "offline", "reasons": ["offline"],
            "severity": {"offline": "report"}, "message": ""}}
        got = status(bridge, tmp_path, {"type": "DIRECT", "uri": "nope"}, env)
        assert got["responseData"] is None
        assert got["error"].startswith("open printer: "), got
    finally:
        scheduler.close()


def waiting_print(config, wait, content=DOC):
    return command_frame("PrintDocument", {
        "config": config, "content": base64.b64encode(content).decode(),
        "name": "Label", "mimeType": "application/pdf", "wait": wait})


def test_wait_follows_an_ippeveprinter_job_to_its_end(bridge, tmp_path,
                                                      printer):
    config = {"type": "IPP", "uri": "localhost", "port": printer.port}
    for _ in range(20):
        r = bridge.run([bridge.origin], waiting_print(config, 60), cwd=tmp_path)
        got = json.loads(one_frame(r.out))
        if got.get("error") != "invalid IPP response: server-error-busy":
            break
        (tmp_path / "korvane-scale-log.txt").unlink()
        time.sleep(0.5)
    job = got["responseData"]["job"]
    assert isinstance(job["id"], int) and job["state"] == "completed", got
    assert "job-completed-successfully" in job["reasons"]


def test_wait_runs_out_with_the_last_state(bridge, tmp_path, own_server):
    path = f"/slow-{bridge.kind}"
    own_server.answers[path] = [
        job_answer(3, job_id=5), job_answer(5, reasons=("job-printing",))]
    config = {"type": "IPP", "uri": f"http://127.0.0.1:{own_server.port}{path}"}
    start = time.monotonic()
    r = bridge.run([bridge.origin], waiting_print(config, 2), cwd=tmp_path)
    took = time.monotonic() - start
    assert json.loads(one_frame(r.out)) == {
        "command": "PrintDocument", "responseData": {"job": {
            "id": 5, "state": "processing", "reasons": ["job-printing"]}}}
    # Not the 600 s a lost wait would take.
    assert 2 <= took < 2 + bridge.timeout / 2
    # Asked again and again, each time less often.
    questions = [q for q in own_server.requests if q[0] == path]
    assert 3 <= len(questions) <= 8


def test_wait_beyond_600_seconds_is_refused(bridge, tmp_path, own_server):
    config = {"type": "IPP", "uri": f"http://127.0.0.1:{own_server.port}/x"}
    before = len(own_server.requests)
    r = bridge.run([bridge.origin], waiting_print(config, 601), cwd=tmp_path)
    assert json.loads(one_frame(r.out)) == {
        "command": "PrintDocument",
        "error": "wait must be from 0 to 600 seconds", "responseData": None}
    assert len(own_server.requests) == before


def test_browser_leaving_ends_the_wait(bridge, tmp_path, own_server):
    path = f"/endless-{bridge.kind}"
    own_server.answers[path] = [job_answer(3, job_id=9), job_answer(4)]
    config = {"type": "IPP",
              "uri": f"http://127.0.0.1:{own_server.port}{path}"}
    proc = bridge.start([bridge.origin], tmp_path)
    try:
        proc.stdin.write(waiting_print(config, 600))
        proc.stdin.flush()
        deadline = time.monotonic() + bridge.timeout
        while sum(q[0] == path for q in own_server.requests) < 3:
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.05)
        start = time.monotonic()
        proc.stdin.close()
        proc.wait(timeout=bridge.timeout)
        took = time.monotonic() - start
        out = proc.stdout.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0 and frames(out) == []
    assert took < (5 if bridge.kind == "windows" else 2) * (
        3 if measure.SANITIZED else 1)
    assert ('msg="Cancelling command" cause="browser closed the connection"'
            in read_log(tmp_path))


def error(reason):
    return {reason: "error"}


@pytest.mark.parametrize("language,state,want", [
    ("ZPL", "ok", ("idle", [], {})),
    ("ZPL", "paper-out", ("stopped", ["media-empty"], error("media-empty"))),
    ("ZPL", "head-open", ("stopped", ["cover-open"], error("cover-open"))),
    ("ZPL", "ribbon-out", ("stopped", ["marker-supply-empty"],
                           error("marker-supply-empty"))),
    ("ZPL", "paused", ("stopped", ["paused"], {"paused": "report"})),
    ("ESCPOS", "ok", ("idle", [], {})),
    ("ESCPOS", "paper-out", ("stopped", ["offline", "media-empty"],
                             {"offline": "report", **error("media-empty")})),
    ("ESCPOS", "head-open", ("stopped", ["offline", "cover-open"],
                             {"offline": "report", **error("cover-open")})),
    ("ESCPOS", "error", ("stopped", ["offline", "other"],
                         {"offline": "report", **error("other")})),
    (None, "paper-out", ("unknown", [], {})),
])
def test_status_of_a_raw_printer(bridge, tmp_path, raw_sim, language, state,
                                 want):
    printer = raw_sim("--state", state)
    config = {"type": "RAW", "uri": printer.where}
    if language:
        config["language"] = language
    got = status(bridge, tmp_path, config)["responseData"]
    assert (got["state"], got["reasons"], got.get("severity", {})) == want


def test_status_of_a_raw_printer_that_is_not_there(bridge, tmp_path):
    port = free_port()
    got = status(bridge, tmp_path, {"type": "RAW", "uri": f"127.0.0.1:{port}",
                                    "language": "ZPL"})["responseData"]
    assert got["state"] == "offline" and got["reasons"] == ["offline"]
    assert got["severity"] == {"offline": "report"}
    assert got["message"].startswith(f"dial tcp 127.0.0.1:{port}: ")


@pytest.mark.parametrize("language,reply,error_text", [
    ("ZPL", "none", "zpl status: no answer within 5 s"),
    ("ZPL", "garbled", "zpl status: garbled answer: too few fields"),
    ("ESCPOS", "garbled", "escpos status: garbled byte 1"),
])
def test_a_raw_printer_that_answers_badly(bridge, tmp_path, raw_sim,
                                          language, reply, error_text):
    printer = raw_sim("--status-reply", reply)
    got = status(bridge, tmp_path, {"type": "RAW", "uri": printer.where,
                                    "language": language})
    assert got == {"command": "GetPrinterStatus", "error": error_text,
                   "responseData": None}


LABEL = b"^XA^FO50,50^A0N,50,50^FDWaits^FS^XZ\r\n"


@pytest.mark.parametrize("state,wait,job", [
    ("ok", 30, {"id": None, "state": "completed", "reasons": []}),
    ("paper-out", 1, {"id": None, "state": "processing",
                      "reasons": ["printer-stopped", "media-empty"]}),
])
def test_wait_for_a_raw_job(bridge, tmp_path, raw_sim, state, wait, job):
    printer = raw_sim("--state", state)
    config = {"type": "RAW", "uri": printer.where, "language": "ZPL"}
    r = bridge.run([bridge.origin], waiting_print(config, wait, LABEL),
                   cwd=tmp_path)
    assert json.loads(one_frame(r.out)) == {
        "command": "PrintDocument", "responseData": {"job": job}}
    assert printer.job(1) == LABEL
