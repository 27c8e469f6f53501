"""IPP printing end to end: the bridge sends a Print-Job to Debian's
ippeveprinter on loopback (with and without Basic authentication) and to a
small IPP server of ours that answers with chosen status codes and broken
responses."""

import base64
import json
import os
import re
import threading
import time

import pytest

import cupsd
from bridge import assert_records, command_frame, one_frame
from ipp_peers import (EMPTY_GROUPS_SIZE, IppEvePrinter, OwnIppServer,
                       StalledPrinter)
from ipp_peers import avahi, printer  # noqa: F401 (fixtures)
from measure import assert_peak_below, run_measured

USERS = {"ann": "s3cret pass"}


@pytest.fixture(scope="module")
def auth_printer(avahi, tmp_path_factory):
    p = IppEvePrinter(avahi, tmp_path_factory.mktemp("auth"), users=USERS)
    yield p
    p.stop()


@pytest.fixture(scope="module")
def own_server():
    s = OwnIppServer()
    yield s
    s.stop()


def print_frame(config, content, name="Scale Ticket",
                mime="application/pdf"):
    return command_frame("PrintDocument", {
        "config": config, "content": base64.b64encode(content).decode(),
        "name": name, "mimeType": mime})


def reply(r):
    assert r.rc == 0
    return json.loads(one_frame(r.out))


DOC = b"%PDF-1.4\n" + os.urandom(300000) + b"\n%%EOF\n"


def print_until_not_busy(bridge, tmp_path, body):
    """ippeveprinter answers back-to-back jobs with server-error-busy now
    and then: try again a few times."""
    for _ in range(20):
        r = bridge.run([bridge.origin], body, cwd=tmp_path)
        got = reply(r)
        if got.get("error") != "invalid IPP response: server-error-busy":
            return r, got
        (tmp_path / "korvane-scale-log.txt").unlink()
        time.sleep(0.5)
    raise AssertionError("printer stayed busy")


def new_job(printer, before):
    deadline = time.monotonic() + 10
    while True:
        jobs = [j for j in printer.jobs() if j not in before]
        if jobs:
            return jobs
        assert time.monotonic() < deadline, "no job spooled"
        time.sleep(0.05)


def test_print_job_reaches_ippeveprinter_byte_equal(bridge, tmp_path, printer):
    before = printer.jobs()
    config = {"type": "IPP", "uri": "localhost", "port": printer.port}
    r, got = print_until_not_busy(bridge, tmp_path, print_frame(config, DOC))
    assert got == {"command": "PrintDocument", "responseData": {}}
    jobs = new_job(printer, before)
    assert len(jobs) == 1 and jobs[0].name.endswith("-scale_ticket.pdf")
    assert jobs[0].read_bytes() == DOC
    address = f"http://localhost:{printer.port}/ipp/print"
    assert_records(r.log, [
        'level=INFO msg="Parsing Command" command=PrintDocument',
        f'level=INFO msg="Final Printer Uri: {address}"'])


@pytest.fixture(scope="module")
def scheduler():
    why = cupsd.refusal()
    if why:
        pytest.skip(why)
    s = cupsd.Cupsd(["brantel_ipp"])
    yield s
    s.close()


def test_print_job_reaches_a_cups_queue_byte_equal(bridge, tmp_path,
                                                   scheduler):
    """A shared CUPS queue, the commonest IPP endpoint: the scheduler
    refuses a request whose natural language is not lower case."""
    spool = os.path.join(scheduler.dir, "spool")
    before = set(os.listdir(spool))
    config = {"type": "IPP", "uri": f"http://{scheduler.address}"
              "/printers/brantel_ipp"}
    r = bridge.run([bridge.origin], print_frame(config, DOC), cwd=tmp_path)
    assert reply(r) == {"command": "PrintDocument", "responseData": {}}
    # The scheduler keeps each job's document as d<job>-<doc>.
    docs = [n for n in os.listdir(spool)
            if n not in before and n.startswith("d")]
    assert len(docs) == 1
    with open(os.path.join(spool, docs[0]), "rb") as f:
        assert f.read() == DOC


def test_basic_authentication(bridge, tmp_path, auth_printer):
    before = auth_printer.jobs()
    config = {"type": "IPP", "uri": f"localhost:{auth_printer.port}",
              "userName": "ann", "password": USERS["ann"]}
    r, got = print_until_not_busy(bridge, tmp_path, print_frame(config, DOC))
    assert got == {"command": "PrintDocument", "responseData": {}}
    assert new_job(auth_printer, before)[0].read_bytes() == DOC
    assert USERS["ann"] not in r.log


@pytest.mark.parametrize("config", [
    {},  # no credentials
    {"password": "s3cret pass"},  # a password alone sends none
    {"userName": "ann", "password": "wrong"},
])
def test_missing_or_wrong_credentials_get_401(bridge, tmp_path, auth_printer,
                                              config):
    config = dict(config, type="IPP", uri="localhost",
                  port=auth_printer.port)
    r = bridge.run([bridge.origin], print_frame(config, DOC), cwd=tmp_path)
    assert reply(r) == {"command": "PrintDocument",
                        "error": "invalid http response: 401 Unauthorized",
                        "responseData": None}
    assert "s3cret" not in r.log and "wrong" not in r.log
    assert records_tail(r.log) == [
        'level=ERROR msg="Invalid HTTP response from printer: 401 '
        'Unauthorized"',
        'level=ERROR msg="Unable to print document. Error: invalid http '
        'response: 401 Unauthorized"']


def records_tail(log):
    return [line.split(" ", 1)[1] for line in log.splitlines()[-2:]]


def test_request_as_our_server_receives_it(bridge, tmp_path, own_server):
    config = {"type": "IPP",
              "uri": f"http://127.0.0.1:{own_server.port}/status/0000",
              "userName": "", "password": "pw"}
    r = bridge.run([bridge.origin], print_frame(config, b"%PDF-1.6 x"),
                   cwd=tmp_path)
    assert reply(r) == {"command": "PrintDocument", "responseData": {}}
    path, headers, body = own_server.requests[-1]
    assert path == "/status/0000"
    assert headers["Content-Type"] == "application/ipp"
    assert headers["Accept"] == "application/ipp"
    assert headers["Transfer-Encoding"] == "chunked"
    # A printer that ignores it would hold every print for a second.
    assert "Expect" not in headers
    # An empty user name with a password: Basic credentials ":pw".
    assert headers["Authorization"] == \
        "Basic " + base64.b64encode(b":pw").decode()
    address = f"http://127.0.0.1:{own_server.port}/status/0000".encode()

    def attr(tag, name, value):
        return (bytes([tag]) + len(name).to_bytes(2, "big") + name +
                len(value).to_bytes(2, "big") + value)
    want = (b"\x02\x00\x00\x02\x00\x00\x00\x01\x01" +
            attr(0x47, b"attributes-charset", b"utf-8") +
            attr(0x48, b"attributes-natural-language", b"en-us") +
            attr(0x45, b"printer-uri", address) +
            attr(0x42, b"requesting-user-name", b"korvane") +
            attr(0x42, b"job-name", b"Scale Ticket") +
            attr(0x49, b"document-format", b"application/pdf") + b"\x03")
    assert body == want + b"%PDF-1.6 x"


@pytest.mark.parametrize("status", ["0001", "0002", "0007", "00ff"])
def test_every_successful_status_is_a_printed_job(bridge, tmp_path,
                                                  own_server, status):
    config = {"type": "IPP", "uri": f"127.0.0.1:{own_server.port}"
              f"/status/{status}"}
    r = bridge.run([bridge.origin], print_frame(config, b"%PDF"),
                   cwd=tmp_path)
    assert reply(r) == {"command": "PrintDocument", "responseData": {}}


@pytest.mark.parametrize("path,error,log", [
    ("/status/0421", "invalid IPP response: 0x0421",
     "Invalid IPP response from printer: 0x0421"),
    ("/status/040a",
     "invalid IPP response: client-error-document-format-not-supported",
     "Invalid IPP response from printer: "
     "client-error-document-format-not-supported"),
    ("/html", "decode IPP printer response failed: ipp: attribute outside a "
     "group at offset 8", "Unable to decode IPP printer response. Error: "
     "ipp: attribute outside a group at offset 8"),
    ("/truncated", "decode IPP printer response failed: ipp: attribute cut "
     "short at offset 9", "Unable to decode IPP printer response. Error: "
     "ipp: attribute cut short at offset 9"),
    ("/missing", "invalid http response: 404 Not Found",
     "Invalid HTTP response from printer: 404 Not Found"),
])
def test_printer_answers_that_fail(bridge, tmp_path, own_server, path, error,
                                   log):
    config = {"type": "IPP", "uri": f"127.0.0.1:{own_server.port}{path}"}
    r = bridge.run([bridge.origin], print_frame(config, b"%PDF"),
                   cwd=tmp_path)
    assert reply(r) == {"command": "PrintDocument", "error": error,
                        "responseData": None}
    assert records_tail(r.log) == [
        f'level=ERROR msg="{log}"',
        f'level=ERROR msg="Unable to print document. Error: {error}"']


@pytest.mark.parametrize("uri,port,error,records", [
    # The ipp scheme is not converted: no HTTP client speaks it.
    ("ipp://127.0.0.1:1/ipp/print", None,
     re.compile(r"printer communication failed: .*ipp.*"),
     ['level=INFO msg="Final Printer Uri: ipp://127.0.0.1:1/ipp/print"']),
    # No host at all.
    ("", None, re.compile(r"printer communication failed: .+"),
     ['level=INFO msg="Final Printer Uri: http:///ipp/print"']),
    # A blank in the host.
    ("printer 1", None, re.compile(r"create http request: .+"),
     ['level=ERROR msg="Error parsing Printer Uri: invalid character '
      '\\" \\" in host name"',
      'level=INFO msg="Final Printer Uri: '
      'http://http:%2F%2Fprinter%201/ipp/print"']),
    # An IPv6 address without brackets loses its last group to the port.
    ("fe80::1", 631, re.compile(
        r'create http request: invalid IPv6 address "fe80:" in host'),
     ['level=INFO msg="Final Printer Uri: http://[fe80:]:631/ipp/print"']),
    # Nobody listens.
    ("127.0.0.1", 1, re.compile(r"printer communication failed: .+"),
     ['level=INFO msg="Final Printer Uri: http://127.0.0.1:1/ipp/print"']),
])
def test_addresses_that_cannot_be_printed_to(bridge, tmp_path, uri, port,
                                             error, records):
    config = {"type": "IPP", "uri": uri}
    if port:
        config["port"] = port
    r = bridge.run([bridge.origin], print_frame(config, b"%PDF"),
                   cwd=tmp_path)
    got = reply(r)
    assert got["responseData"] is None
    assert error.fullmatch(got["error"]), got["error"]
    lines = [line.split(" ", 1)[1] for line in r.log.splitlines()]
    assert lines[1:1 + len(records)] == records
    assert lines[-1] == ('level=ERROR msg="Unable to print document. Error: ' +
                         got["error"].replace('"', '\\"') + '"')


def test_over_long_job_name_sends_nothing(bridge, tmp_path, own_server):
    config = {"type": "IPP", "uri": f"127.0.0.1:{own_server.port}/status/0000"}
    count = len(own_server.requests)
    r = bridge.run([bridge.origin],
                   print_frame(config, b"%PDF", name="n" * 32768),
                   cwd=tmp_path)
    assert reply(r)["error"] == (
        "encode ipp payload: ipp: value of attribute job-name is 32768 bytes "
        "long, longer than 32767 bytes")
    assert len(own_server.requests) == count


def test_testprint_ipp_prints_the_test_page(bridge, tmp_path, printer):
    before = printer.jobs()
    for _ in range(20):
        r = bridge.run(["-tp", "ipp", f"localhost:{printer.port}"], b"",
                       cwd=tmp_path)
        if b"server-error-busy" not in r.err:
            break
        time.sleep(0.5)
    assert (r.rc, r.out) == (0, b"")
    job = new_job(printer, before)[0]
    assert job.name.endswith("-scale_ticket_test.pdf")
    doc = job.read_bytes()
    assert doc.startswith(b"%PDF-1.6\n") and b"612 792" in doc


@pytest.mark.parametrize("uri", [
    "",
    "http:///ipp/print",
    # Without "://" at its head the text is a path; the "://" in the query
    # names no host.
    "127.0.0.1:{port}/status/0000?u=http://y",
])
def test_address_without_a_host_sends_nothing(bridge, tmp_path, own_server,
                                              uri):
    config = {"type": "IPP", "uri": uri.format(port=own_server.port)}
    count = len(own_server.requests)
    r = bridge.run([bridge.origin], print_frame(config, b"%PDF"),
                   cwd=tmp_path)
    error = "printer communication failed: no host in address"
    assert reply(r) == {"command": "PrintDocument", "error": error,
                        "responseData": None}
    assert len(own_server.requests) == count
    assert records_tail(r.log) == [
        'level=ERROR msg="Printer communication failed. Error: no host in '
        'address"',
        f'level=ERROR msg="Unable to print document. Error: {error}"']


@pytest.mark.parametrize("password", [
    "Uri-Pw-77x#h", "Uri-Pw-77x/h", "Uri-Pw-77x?h", "Uri-Pw-77x@h",
    "Uri-Pw-77x%h", "Uri-Pw-77x%4"])
@pytest.mark.parametrize("form", [
    "u:{pw}@127.0.0.1:{port}/status/0000",
    "http://u:{pw}@127.0.0.1:{port}/status/0000",
    "http://u:{pw}@127.0.0.1 x/",
    "u:{pw}@[::1:{port}/",
])
def test_no_password_in_any_text(bridge, tmp_path, own_server, password,
                                 form):
    config = {"type": "IPP",
              "uri": form.format(pw=password, port=own_server.port)}
    bridge.remove_user_log()
    r = bridge.run([bridge.origin], print_frame(config, b"%PDF"),
                   cwd=tmp_path)
    assert reply(r)["command"] == "PrintDocument"
    texts = [r.out.decode(errors="replace"), r.err.decode(errors="replace"),
             r.log or ""]
    if os.path.exists(bridge.user_log_path()):
        with open(bridge.user_log_path(), errors="replace") as f:
            texts.append(f.read())
    for text in texts:
        # Neither whole nor in part, encoded or not.
        assert "Pw" not in text and "77x" not in text, text


def test_empty_groups_do_not_multiply_in_memory(bridge, tmp_path,
                                                own_server):
    """16 MiB of empty attribute groups, each a byte of the answer and a
    structure of 32 bytes once decoded."""
    if bridge.kind == "windows":
        pytest.skip("measured on Linux")
    config = {"type": "IPP", "uri": f"127.0.0.1:{own_server.port}"
              "/empty-groups"}
    m = run_measured(bridge.argv([bridge.origin]),
                     print_frame(config, b"%PDF"), cwd=tmp_path,
                     env=bridge.env(), timeout=60)
    print(f"\n{m.seconds:.2f} s, peak RSS {m.peak_mib:.1f} MiB")
    assert m.rc == 0
    assert json.loads(one_frame(m.out)) == {
        "command": "PrintDocument", "responseData": None,
        "error": "decode IPP printer response failed: ipp: decoded message "
                 "larger than 16 MiB at offset 262152"}
    # Whole and decoded, up to 16 MiB each; it was 565 MiB.
    assert_peak_below(m.peak_mib, 4 * (EMPTY_GROUPS_SIZE >> 20))


def test_a_stalled_printer_ends_the_print(bridge, tmp_path):
    """Two printers that take the connection and then stop, one of them
    after "100 Continue": each print ends with a clear error within a
    minute, the two side by side so that the test waits only once."""
    if bridge.kind == "windows":
        pytest.skip("the same client code; one wait of 40 s is enough")
    peers = [StalledPrinter(), StalledPrinter(continue_first=True)]
    got = [None, None]
    bridge.timeout = 90

    def print_on(i):
        cwd = tmp_path / str(i)
        cwd.mkdir()
        config = {"type": "IPP", "uri": f"127.0.0.1:{peers[i].port}"}
        start = time.monotonic()
        r = bridge.run([bridge.origin], print_frame(config, DOC), cwd=cwd)
        got[i] = (time.monotonic() - start, reply(r))

    threads = [threading.Thread(target=print_on, args=(i,)) for i in (0, 1)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        for p in peers:
            p.stop()
    for took, answer in got:
        print(f"\n{took:.1f} s: {answer}")
        assert answer == {
            "command": "PrintDocument", "responseData": None,
            "error": "printer communication failed: nothing sent or received "
                     "for 40 s"}
        assert 40 <= took < 60
