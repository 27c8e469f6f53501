"""Direct printing end to end: the bridge hands the document to a stand-in
sibling program ("./kivrel", "./kivrel.exe" under Wine) placed in its
working directory, built from kivrel_test.c for each platform."""

import base64
import json
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from bridge import assert_records, command_frame, frame, one_frame

HERE = Path(__file__).resolve().parent


@pytest.fixture(scope="session")
def siblings(tmp_path_factory):
    """The stand-in sibling, built once per platform on first use."""
    top = tmp_path_factory.mktemp("kivrel")
    built = {}

    def get(kind):
        if kind not in built:
            if kind == "linux":
                out, cc = top / "kivrel", "gcc"
            else:
                out, cc = top / "kivrel.exe", "x86_64-w64-mingw32-gcc"
            subprocess.run([cc, "-O2", "-o", str(out),
                            str(HERE / "kivrel_test.c")] +
                           (["-static"] if kind == "windows" else []),
                           check=True, timeout=120)
            built[kind] = out
        return built[kind]

    return get


@pytest.fixture
def workdir(bridge, tmp_path, siblings):
    """A working directory holding the sibling program."""
    src = siblings(bridge.kind)
    shutil.copy(src, tmp_path / src.name)
    return tmp_path


def print_frame(name, content, mime="application/pdf"):
    return command_frame("PrintDocument", {
        "config": {"type": "DIRECT", "uri": name},
        "content": base64.b64encode(content).decode(),
        "name": "Scale Ticket", "mimeType": mime})


def sibling_args(workdir):
    return (workdir / "kivrel-args").read_bytes().split(b"\0")[:-1]


PDF = b"%PDF-1.6\n" + bytes(range(256)) * 40 + b"\n%%EOF\n"


@pytest.mark.parametrize("name", [
    "Office Printer", 'Say "Hi" Printer', "", "\\\\server\\Printer 1\\",
    "tab\there", "Plain-Name"])
def test_document_and_arguments_reach_the_sibling(bridge, workdir, name):
    r = bridge.run([bridge.origin], print_frame(name, PDF), cwd=workdir)
    assert r.rc == 0
    assert r.out == frame(b'{"command":"PrintDocument","responseData":{}}')
    assert sibling_args(workdir) == [b"/pipe", name.encode()]
    assert (workdir / "kivrel-input").read_bytes() == PDF
    assert_records(r.log, ['level=INFO msg="Parsing Command" '
                           'command=PrintDocument'])


def test_empty_content_gives_the_sibling_an_empty_input(bridge, workdir):
    r = bridge.run([bridge.origin], print_frame("P", b""), cwd=workdir)
    assert r.out == frame(b'{"command":"PrintDocument","responseData":{}}')
    assert (workdir / "kivrel-input").read_bytes() == b""


def reply_error(r):
    assert r.rc == 0
    body = one_frame(r.out)
    assert body.startswith(b'{"command":"PrintDocument","error":')
    reply = json.loads(body)
    assert reply["responseData"] is None
    return reply["error"]


def test_sibling_failure_carries_its_error_line(bridge, workdir):
    r = bridge.run([bridge.origin], print_frame("P", PDF), cwd=workdir,
                   env={"KIVREL_MODE": "fail"})
    assert reply_error(r) == "print command: exit status 1: paper jam in tray 2"
    assert_records(r.log, [
        'level=INFO msg="Parsing Command" command=PrintDocument',
        'level=ERROR msg="Print command failed. Error: exit status 1 '
        'Details: paper jam in tray 2"',
        'level=ERROR msg="Unable to print document. Error: print command: '
        'exit status 1: paper jam in tray 2"'])


def test_silent_sibling_failure_ends_with_colon_blank(bridge, workdir):
    r = bridge.run([bridge.origin], print_frame("P", PDF), cwd=workdir,
                   env={"KIVREL_MODE": "fail-quiet"})
    assert reply_error(r) == "print command: exit status 2: "


def test_sibling_that_does_not_read_fails_the_write(bridge, workdir):
    big = os.urandom(2 << 20)  # more than any pipe holds
    r = bridge.run([bridge.origin], print_frame("P", big), cwd=workdir,
                   env={"KIVREL_MODE": "no-read"})
    error = reply_error(r)
    if bridge.kind == "linux":
        assert error == "write document content: write: Broken pipe"
    else:
        assert error.startswith("write document content: write: ")


def test_missing_sibling(bridge, tmp_path):
    r = bridge.run([bridge.origin], print_frame("P", PDF), cwd=tmp_path)
    error = reply_error(r)
    if bridge.kind == "linux":
        assert error == "print command: start ./kivrel: No such file or directory"
    else:
        assert error.startswith("print command: start ./kivrel.exe: ")
    assert_records(r.log, [
        'level=INFO msg="Parsing Command" command=PrintDocument',
        re.compile(r'level=ERROR msg="Unable to start print command\. '
                   r'Error: start \./kivrel.*"'),
        re.compile(r'level=ERROR msg="Unable to print document\. Error: '
                   r'print command: start \./kivrel.*"')])


def test_bad_base64_starts_no_sibling(bridge, workdir):
    body = json.dumps({"command": "PrintDocument", "requestData": {
        "config": {"type": "DIRECT", "uri": "P"},
        "content": "JVBE\nRi0x*"}}).encode()
    r = bridge.run([bridge.origin], frame(body), cwd=workdir)
    assert reply_error(r) == \
        "parse document content: illegal base64 data at input byte 9"
    assert not (workdir / "kivrel-args").exists()


def test_unknown_printer_type(bridge, tmp_path):
    body = json.dumps({"command": "PrintDocument", "requestData": {
        "config": {"type": "direct", "uri": "P"}, "content": ""}}).encode()
    r = bridge.run([bridge.origin], frame(body), cwd=tmp_path)
    assert r.out == frame(b'{"command":"PrintDocument","error":'
                          b'"invalid printer type","responseData":null}')
    assert_records(r.log, [
        'level=INFO msg="Parsing Command" command=PrintDocument',
        'level=ERROR msg="Unable to print document. Error: invalid printer '
        'type"'])


def test_request_that_does_not_decode(bridge, tmp_path):
    r = bridge.run([bridge.origin], frame(b'{"command":"PrintDocument"}'),
                   cwd=tmp_path)
    assert r.out == frame(b'{"command":"PrintDocument","error":'
                          b'"unexpected end of JSON input",'
                          b'"responseData":null}')
    assert_records(r.log, [
        'level=INFO msg="Parsing Command" command=PrintDocument',
        'level=ERROR msg="Unable to unmarshall print document request. '
        'Error: unexpected end of JSON input"'])


def test_interrupt_during_a_print_ends_the_sibling(bridge, workdir):
    pid_file = workdir / "kivrel-pid"
    rc, out, err, _ = bridge.interrupted(
        workdir, lambda: pid_file.exists() and pid_file.read_text().strip(),
        print_frame("P", PDF), env={"KIVREL_MODE": "hang"}, wait=30,
        settle=(0.1, 0.5), timeout=20)
    assert (rc, out, err) == (0, b"", b"")
    if bridge.kind == "linux":
        pid = int(pid_file.read_text())
        deadline = time.monotonic() + 5
        while Path(f"/proc/{pid}").exists() and \
                Path(f"/proc/{pid}/stat").read_text().split()[2] != "Z":
            assert time.monotonic() < deadline, "the sibling still runs"
            time.sleep(0.05)


def running(pid):
    """True while PID runs (a zombie no longer counts)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


@pytest.mark.parametrize("leave", ["setsid", "setpgrp"])
@pytest.mark.parametrize("end", ["print ends", "bridge killed"])
def test_what_the_sibling_leaves_outside_its_group_ends_too(
        bridge, workdir, leave, end):
    if bridge.kind != "linux":
        pytest.skip("process groups and sessions are POSIX")
    left_file = workdir / "kivrel-left"
    env = {"KIVREL_LEAVE": leave}
    if end == "print ends":
        r = bridge.run([bridge.origin], print_frame("P", PDF), cwd=workdir,
                       env=env)
        assert (r.rc, r.err) == (0, b"")
        assert "error" not in json.loads(r.out[4:])
    else:
        env["KIVREL_MODE"] = "hang"
        proc = bridge.start([bridge.origin], workdir, env=env)
        try:
            proc.stdin.write(print_frame("P", PDF))
            proc.stdin.flush()
            deadline = time.monotonic() + 30
            while not (workdir / "kivrel-pid").exists():
                assert time.monotonic() < deadline and proc.poll() is None
                time.sleep(0.02)
            proc.kill()
            proc.communicate(timeout=10)
        finally:
            if proc.returncode is None:
                proc.kill()
                proc.communicate()
    pid = int(left_file.read_text())
    deadline = time.monotonic() + 5
    while running(pid):
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            pytest.fail(f"{leave}: the process left behind still runs")
        time.sleep(0.05)


def test_testprint_direct_sends_the_test_page(bridge, workdir):
    r = bridge.run(["-tp", "direct", "Office-Printer"], b"", cwd=workdir)
    assert (r.rc, r.out) == (0, b"")
    assert sibling_args(workdir) == [b"/pipe", b"Office-Printer"]
    doc = (workdir / "kivrel-input").read_bytes()
    assert doc.startswith(b"%PDF-1.6\n") and doc.endswith(b"%%EOF\n")
    assert b"/MediaBox [0 0 612 792]" in doc


def test_testprint_failure_is_one_line_on_stderr_and_exit_1(bridge, workdir):
    r = bridge.run(["-tp", "direct", "P"], b"", cwd=workdir,
                   env={"KIVREL_MODE": "fail"})
    failure = ("Print Document error: print command: exit status 1: "
               "paper jam in tray 2")
    assert (r.rc, r.out, r.err) == (1, b"", failure.encode() + b"\n")
    assert f'level=ERROR msg="{failure}"' in r.log
