"""The bridge as Chromium starts it, seen from extensions.

Every check sends the same command twice: through the browser (from the
test client extension's service worker) and as a raw frame to the same
executable, and compares what arrives.
"""

import base64
import json
import os
import struct
import subprocess
import time
from pathlib import Path

import pytest

from bridge import frame, records, run_held
from procs import running, working_in
from conftest import HOST, IPP_PRINTERS, PRINTERS, PYTHON, ROOT, TEST_HOST

NOT_FOUND = "Specified native messaging host not found."
FORBIDDEN = "Access to the specified native messaging host is forbidden."
MIB = 1024 * 1024


def js(value):
    return json.dumps(value)


def browser_send(session, message, host=TEST_HOST, worker=None):
    """sendNativeMessage: {"reply": ...} or {"error": browser's text}."""
    return session.browser.evaluate(
        worker or session.client, f"raw({js(host)}, {js(message)})")


def client_call(session, name, *args, host=TEST_HOST):
    """A client module function: {"value": ...} or {"error": {...}}.

    `args` are the function's own arguments; the options naming `host`
    are added in their place.
    """
    args = list(args)
    if name == "call" and len(args) == 1:
        args.append(None)  # no request data
    if name == "getPrinters" and len(args) == 1:
        args.append(None)  # no per-printer callback
    arg_text = ", ".join(["undefined" if a is None else js(a) for a in args] +
                         [js({"hostName": host})])
    return session.browser.evaluate(session.client,
                                    f"client({js(name)}, {arg_text})")


def raw_frames(session, message):
    """Every reply frame of one raw exchange, decoded.

    The executable runs where the browser runs it, with the environment
    the browser gives it.
    """
    r = run_held(session.net.argv([str(session.brantel), session.origin]),
                 frame(json.dumps(message).encode()), 120, cwd=session.work,
                 env=session.env)
    assert (r.returncode, r.stderr) == (0, b""), r.stderr
    out, replies = r.stdout, []
    while out:
        (n,) = struct.unpack("<I", out[:4])
        assert len(out) >= 4 + n, "a frame cut short"
        replies.append(json.loads(out[4:4 + n]))
        out = out[4 + n:]
    return replies


def landed(session, command):
    """Whether this build knows `command` (it is not "Unknown Command")."""
    reply = raw_frames(session, {"command": command})[-1]
    return reply.get("error") != "Unknown Command"


# name, client function, its arguments, the raw message
def command_cases(scale_port):
    tcp_scale = {"type": "IP", "hostname": "127.0.0.1", "portNo": scale_port,
                 "weightPosition": 6, "weightLength": 7,
                 "assumedDecimal": 2, "processTimeout": 5000}
    return [
        ("ping", "ping", [], {"command": "ping"}),
        ("Version", "version", [], {"command": "Version"}),
        ("GetPrinterTypes", "getPrinterTypes", [],
         {"command": "GetPrinterTypes"}),
        ("unknown name", "call", ["PING"], {"command": "PING"}),
        ("GetPorts IP", "getPorts", [{"type": "IP"}],
         {"command": "GetPorts", "requestData": {"type": "IP"}}),
        ("GetPorts SERIAL", "getPorts", [{"type": "SERIAL"}],
         {"command": "GetPorts", "requestData": {"type": "SERIAL"}}),
        ("GetPorts bad type", "getPorts", [{"type": "ip"}],
         {"command": "GetPorts", "requestData": {"type": "ip"}}),
        ("GetWeight without data", "call", ["GetWeight"],
         {"command": "GetWeight"}),
        ("GetWeight on the TCP scale", "getWeight", [tcp_scale],
         {"command": "GetWeight", "requestData": tcp_scale}),
        ("GetDebugData on the TCP scale", "getDebugData", [tcp_scale],
         {"command": "GetDebugData", "requestData": tcp_scale}),
        ("PrintDocument bad type", "printDocument",
         [{"config": {"type": "LPT", "uri": "x"}, "content": ""}],
         {"command": "PrintDocument",
          "requestData": {"config": {"type": "LPT", "uri": "x"},
                          "content": ""}}),
        ("CaptureImages without cameras", "captureImages", [{}],
         {"command": "CaptureImages", "requestData": {}}),
        ("CaptureImage of no camera", "captureImage",
         [{"url": "http://127.0.0.1:9/snapshot.jpg", "name": "door",
           "timeout": 2}],
         {"command": "CaptureImage",
          "requestData": {"url": "http://127.0.0.1:9/snapshot.jpg",
                          "name": "door", "timeout": 2}}),
    ]


def test_every_command_arrives_as_in_raw_frames(session, scale):
    for name, fn, args, message in command_cases(scale):
        expected = raw_frames(session, message)
        assert len(expected) == 1, name
        (want,) = expected
        if name == "GetDebugData on the TCP scale":
            # What one read brings depends on timing: compare what was
            # made of it.
            def shape(reply):
                data = reply["responseData"]
                return {k: data[k] for k in ("packet", "weightString")}
        else:
            def shape(reply):
                return reply

        got = browser_send(session, message)
        assert "reply" in got, (name, got)
        assert shape(got["reply"]) == shape(want), name

        # The client module: the result, or a rejection that keeps the
        # command, the host's text and the result sent with it.
        if fn == "call":
            out = client_call(session, "call", message["command"],
                              *([message["requestData"]]
                                if "requestData" in message else []))
        else:
            out = client_call(session, fn, *args)
        if want.get("error"):
            err = out["error"]
            assert (err["name"], err["command"], err["hostError"]) == (
                "BrantelError", want["command"], want["error"]), name
            assert err["result"] == want["responseData"], name
        else:
            assert shape({"responseData": out["value"]}) == shape(
                {"responseData": want["responseData"]}), name


def test_weighing_through_the_browser(session, scale):
    """A weighing with the client module, as an extension would do it."""
    config = {"type": "IP", "hostname": "127.0.0.1", "portNo": scale,
              "weightPosition": 6, "weightLength": 7, "assumedDecimal": 2}
    out = client_call(session, "getWeight", config)
    assert out == {"value": {"weight": 1234, "assumedDecimal": 2,
                             "motionDetected": False,
                             "toleranceFailed": False,
                             "grossModeViolation": False,
                             "weightError": None}}


def test_request_of_60_mib_reaches_the_host(session):
    before = len(records(session.host_log()))
    got = session.browser.evaluate(
        session.client,
        f"raw({js(TEST_HOST)}, {{command: 'ping', "
        f"requestData: 'x'.repeat({60 * MIB})}})")
    assert got == {"reply": {"command": "ping", "responseData": "pong"}}
    assert records(session.host_log())[before:] == [
        'level=INFO msg="Parsing Command" command=ping']


# {"command":"<name>","error":"Unknown Command","responseData":null}
UNKNOWN_OVERHEAD = len(json.dumps(
    {"command": "", "error": "Unknown Command", "responseData": None},
    separators=(",", ":")))


def test_reply_of_exactly_1_mib_is_delivered(session):
    name = "N" * (MIB - UNKNOWN_OVERHEAD)
    raw = raw_frames(session, {"command": name})
    assert len(json.dumps(raw[0], separators=(",", ":"))) == MIB
    got = session.browser.evaluate(
        session.client,
        f"raw({js(TEST_HOST)}, {{command: 'N'.repeat({len(name)})}})"
        ".then(r => r.reply ? {size: JSON.stringify(r.reply).length, "
        "error: r.reply.error} : r)")
    assert got == {"size": MIB, "error": "Unknown Command"}


def test_reply_past_1_mib(session):
    """What the host does with a reply over the browser's limit arrives."""
    name = "N" * (MIB - UNKNOWN_OVERHEAD + 1)
    (raw,) = raw_frames(session, {"command": name})
    size = len(json.dumps(raw, separators=(",", ":")))
    got = session.browser.evaluate(
        session.client,
        f"raw({js(TEST_HOST)}, {{command: 'N'.repeat({len(name)})}})"
        ".then(r => r.reply ? {reply: r.reply.command.length > 100 ? "
        "{...r.reply, command: r.reply.command.length} : r.reply} : r)")
    if size > MIB:
        # Sent as it is: the browser drops the connection.
        assert got == {"error": "Error when communicating with the native "
                                "messaging host."}
    else:
        # The host kept its reply within the limit: it arrives as sent.
        if len(raw["command"]) > 100:
            raw["command"] = len(raw["command"])
        assert got == {"reply": raw}


def test_get_printers_streams_through_connect_native(session):
    """One message per printer as it is found, then the final one."""
    message = {"command": "GetPrinters", "requestData": {"type": "DIRECT"}}
    want = raw_frames(session, message)
    got = session.browser.evaluate(
        session.client, f"rawStream({js(TEST_HOST)}, {js(message)})")
    assert [r["reply"] for r in got["replies"]] == want
    # The host exits after its final reply; the port then closes.
    assert got["disconnect"] == "Native host has exited."

    out = client_call(session, "getPrinters", message["requestData"])
    if want[-1].get("error"):
        assert out["error"]["hostError"] == want[-1]["error"]
    else:
        assert out == {"value": [r["responseData"] for r in want[:-1]],
                       "seen": [r["responseData"] for r in want[:-1]]}
    if not landed(session, "GetPrinters"):
        pytest.skip("GetPrinters is not built yet: only its final frame "
                    "was checked")
    if want[-1].get("error"):
        pytest.skip(f"the DIRECT listing fails here ({want[-1]['error']}): "
                    "only the final frame was checked")
    assert [r["responseData"]["name"] for r in want[:-1]] == PRINTERS
    assert want[-1] == {"command": "GetPrinters", "responseData": None}


def test_ipp_printers_stream_as_they_are_found(session):
    """Each IPP printer arrives in a message of its own while the browse
    still runs; the final message comes when the browse time is over."""
    if not session.net.pair:
        pytest.skip(f"no IPP printers to find: {session.net.refusal}")
    if not landed(session, "GetPrinters"):
        pytest.skip("GetPrinters is not built yet")
    browse = 4
    message = {"command": "GetPrinters",
               "requestData": {"type": "IPP", "timeout": browse}}

    def by_name(frames):
        return sorted(frames, key=lambda f: f["responseData"]["name"])

    want = raw_frames(session, message)
    assert want[-1] == {"command": "GetPrinters", "responseData": None}
    assert sorted(f["responseData"]["name"] for f in want[:-1]) == sorted(
        name for name, _, _ in IPP_PRINTERS)

    got = session.browser.evaluate(
        session.client, f"rawStream({js(TEST_HOST)}, {js(message)})")
    replies = [r["reply"] for r in got["replies"]]
    assert replies[-1] == want[-1]
    assert by_name(replies[:-1]) == by_name(want[:-1])
    # The printers came while the browse ran, well before its end.
    final_at = got["replies"][-1]["at"]
    assert final_at >= (browse - 0.5) * 1000
    for r in got["replies"][:-1]:
        assert r["at"] < final_at - 1000, got["replies"]
    assert got["disconnect"] == "Native host has exited."

    out = client_call(session, "getPrinters", message["requestData"])
    printers = [f["responseData"] for f in by_name(want[:-1])]
    key = lambda p: p["name"]  # noqa: E731
    assert sorted(out["value"], key=key) == printers
    assert out["seen"] == out["value"]


# Hangs once its input has ended, after starting a child of its own.
HANGING_SIBLING = """#!/bin/sh
sleep 60 &
cat >/dev/null
echo $$ > sibling-pid
wait
"""


def test_disconnect_while_the_host_works_ends_it_and_its_children(session):
    """port.disconnect() closes the host's input at once; Chromium would
    kill the host alone 2 s later. The host ends by itself before that,
    and takes the sibling and the sibling's child with it."""
    sibling = session.bin / "kivrel"
    sibling.write_text(HANGING_SIBLING)
    sibling.chmod(0o755)
    pid_file = session.bin / "sibling-pid"
    message = {"command": "PrintDocument", "requestData": {
        "config": {"type": "DIRECT", "uri": "Office laser"},
        "content": base64.b64encode(b"%PDF-1.4\n%%EOF\n").decode()}}
    try:
        session.browser.evaluate(session.client,
                                 f"rawOpen({js(TEST_HOST)}, {js(message)})")
        deadline = time.monotonic() + 20
        while not pid_file.exists() or not pid_file.read_text().strip():
            assert time.monotonic() < deadline, "the sibling did not start"
            time.sleep(0.05)
        # The host, and the guardian it forked for the sibling's group.
        hosts = [p for p in working_in(session.bin)
                 if os.path.realpath(f"/proc/{p}/exe") ==
                 str(session.brantel) and
                 Path(f"/proc/{p}/comm").read_text() != "brantel-guard\n"]
        assert len(hosts) == 1
        assert len(working_in(session.bin)) >= 4  # and the sibling, its child
        session.browser.evaluate(session.client, "rawDisconnect()")
        left = time.monotonic()
        while running(hosts[0]):
            assert time.monotonic() - left < 1.5, "the host did not end"
            time.sleep(0.01)
        while working_in(session.bin):
            assert time.monotonic() - left < 2.5, "children outlive the host"
            time.sleep(0.01)
    finally:
        sibling.unlink()
        pid_file.unlink(missing_ok=True)
    assert ('level=WARN msg="Cancelling command" '
            'cause="browser closed the connection"'
            in records(session.host_log()))


def test_an_extension_not_allowed_is_forbidden_and_starts_nothing(session):
    before = session.host_log()
    got = browser_send(session, {"command": "ping"}, worker=session.stranger)
    assert got == {"error": FORBIDDEN}
    time.sleep(0.5)
    assert session.host_log() == before


def test_install_makes_the_host_reachable_for_chromium(session):
    """brantel -i links the host into Chromium's folder; nothing by hand."""
    link = session.hosts / f"{HOST}.json"
    env = dict(session.env)

    def run(*args):
        r = subprocess_run([str(session.brantel), *args], env, session.work)
        assert r == 0, args

    assert browser_send(session, {"command": "ping"}, host=HOST) == {
        "error": NOT_FOUND}
    run("-i")
    assert os.readlink(link) == str(session.bin / f"{HOST}.json")
    got = browser_send(session, {"command": "ping"}, host=HOST)
    if session.origin == f"chrome-extension://{session.client_id}/":
        assert got == {"reply": {"command": "ping", "responseData": "pong"}}
    else:
        # Found and read, but the manifest allows only the origin built
        # into the executable, which is not this extension's.
        assert got == {"error": FORBIDDEN}
    # Named at install time, the extension gets in: no rebuild.
    run("-i", "--allow", f"chrome-extension://{session.client_id}/")
    got = browser_send(session, {"command": "ping"}, host=HOST)
    assert got == {"reply": {"command": "ping", "responseData": "pong"}}
    run("-u")
    assert not os.path.lexists(link)
    assert browser_send(session, {"command": "ping"}, host=HOST) == {
        "error": NOT_FOUND}


def subprocess_run(argv, env, cwd):
    return subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=30).returncode


def test_client_module_explains_browser_failures(session):
    out = client_call(session, "ping", host="com.korvane.absent")
    err = out["error"]
    assert err["name"] == "BrantelConnectionError"
    assert err["browserMessage"] == NOT_FOUND
    assert "brantel -i" in err["message"]


def test_example_carries_the_current_client_module():
    assert (ROOT / "examples/extension/brantel.js").read_bytes() == (
        ROOT / "clients/js/brantel.js").read_bytes()


def test_example_extension_weighs(session, scale, request):
    """The example page, its extension allowed with -i --allow, weighs on
    the simulated scale through the host's own name; a screenshot of it."""
    r = subprocess.run(
        [str(session.brantel), "-i", "--allow",
         f"chrome-extension://{session.example_id}/"],
        env=session.env, cwd=session.work, stdin=subprocess.DEVNULL,
        capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    request.addfinalizer(lambda: subprocess_run(
        [str(session.brantel), "-u"], session.env, session.work))
    page_url = f"chrome-extension://{session.example_id}/page.html"
    target = session.browser.send("Target.createTarget",
                                  {"url": page_url})["targetId"]
    page = session.browser.attach(target)
    try:
        for _ in range(300):
            if session.browser.evaluate(
                    page, "location.href + ' ' + document.readyState") == (
                        page_url + " complete"):
                break
            time.sleep(0.1)
        config = {"type": "IP", "hostname": "127.0.0.1", "portNo": scale,
                  "weightPosition": 6, "weightLength": 7,
                  "assumedDecimal": 2}
        result = session.browser.evaluate(page, f"""
          (async () => {{
            if (document.querySelector('#host').value !== {js(HOST)}) {{
              return 'the page does not name the host by default';
            }}
            document.querySelector('#scale-config').value =
                {js(json.dumps(config, indent=2))};
            document.querySelector('#weigh').click();
            for (let i = 0; i < 200; i++) {{
              const out = document.querySelector('#scale-out');
              if (out.dataset.done) return out.textContent;
              await new Promise(r => setTimeout(r, 50));
            }}
            return null;
          }})()""")
        assert result is not None, "the page showed no result"
        assert json.loads(result)["weight"] == 1234
        caps = session.browser.evaluate(page, """
          (async () => {
            const out = document.querySelector('#host-out');
            document.querySelector('#caps').click();
            for (let i = 0; i < 200 && out.dataset.done !== 'ok'; i++) {
              await new Promise(r => setTimeout(r, 50));
            }
            return out.textContent;
          })()""")
        assert "GetCapabilities" in json.loads(caps)["commands"], caps
        png = session.browser.screenshot(page)
        assert png.startswith(b"\x89PNG")
        keep = request.config.getoption("--screenshot")
        if keep:
            with open(keep, "wb") as f:
                f.write(png)
    finally:
        session.browser.send("Target.closeTarget", {"targetId": target})


# What the example page prints on a RAW printer.
EXAMPLE_LABEL = (b"^XA\r\n^PW812^LL406\r\n^FO20,20^GB772,366,4^FS\r\n"
                 b"^FO50,50^A0N,50,50^FDbrantel test label^FS\r\n"
                 b"^FO50,150^BY3^BCN,120,Y,N,N^FDBRANTEL^FS\r\n^XZ\r\n")


def test_example_extension_prints_a_label_on_a_raw_printer_it_found(
        session, request, tmp_path):
    """The example page lists the RAW printers, a label printer simulator
    announced by multicast DNS in namespace A among them, and prints its
    label there: it arrives byte for byte. The printer is out of paper, as
    its status tells the page."""
    p = session.net.pair
    if not p:
        pytest.skip(f"no printers to find: {session.net.refusal}")
    jobs = tmp_path / "jobs"
    jobs.mkdir()
    sim = p.start(p.a, [PYTHON, str(ROOT / "tools" / "raw-printer-sim"),
                        "--host", "0.0.0.0", "--port", "0", "--record",
                        str(jobs), "--state", "paper-out"],
                  stdout=subprocess.PIPE)
    port = int(sim.stdout.readline().split()[1].rsplit(b":", 1)[1])
    responder = p.start(
        p.a, [PYTHON, str(ROOT / "tests/e2e/mdns_responder.py"), "--type",
              "_pdl-datastream._tcp", "Dock Label", "dock-label.local.",
              str(port), p.addr_a4, p.addr_a6],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    request.addfinalizer(lambda: [x.kill() for x in (sim, responder)])
    assert responder.stdout.readline() == b"ready\n"
    r = subprocess.run(
        [str(session.brantel), "-i", "--allow",
         f"chrome-extension://{session.example_id}/"],
        env=session.env, cwd=session.work, stdin=subprocess.DEVNULL,
        capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    request.addfinalizer(lambda: subprocess_run(
        [str(session.brantel), "-u"], session.env, session.work))
    page_url = f"chrome-extension://{session.example_id}/page.html"
    target = session.browser.send("Target.createTarget",
                                  {"url": page_url})["targetId"]
    page = session.browser.attach(target)
    try:
        for _ in range(300):
            if session.browser.evaluate(
                    page, "location.href + ' ' + document.readyState") == (
                        page_url + " complete"):
                break
            time.sleep(0.1)
        result = session.browser.evaluate(page, r"""
          (async () => {
            const $ = (s) => document.querySelector(s);
            const until = async (done) => {
              for (let i = 0; i < 300; i++) {
                if (done()) return true;
                await new Promise(r => setTimeout(r, 50));
              }
              return false;
            };
            $('#printer-type').value = 'RAW';
            $('#printer-timeout').value = '3';
            $('#printers').click();
            if (!await until(() => $('#printers-out').dataset.done)) {
              return 'no end of the listing';
            }
            const item = [...document.querySelectorAll('#printer-list li')]
                             .find((li) => li.textContent.startsWith(
                                 'Dock Label '));
            if (!item) return 'not listed: ' + $('#printers-out').textContent;
            item.click();
            $('#print').click();
            if (!await until(() => $('#print-out').dataset.done)) {
              return 'no end of the print';
            }
            const printed = $('#print-out').textContent;
            delete $('#print-out').dataset.done;
            $('#status').click();
            if (!await until(() => $('#print-out').dataset.done)) {
              return 'no end of the status';
            }
            return [$('#print-config').value, printed,
                    $('#print-out').textContent].join('\n\n');
          })()""")
        config, printed, status = result.split("\n\n")
        assert json.loads(config) == {
            "type": "RAW", "uri": f"dock-label.local.:{port}",
            "port": port, "language": "ZPL"}, result
        assert json.loads(printed) == {}, result
        assert json.loads(status) == {
            "state": "stopped", "reasons": ["media-empty"],
            "severity": {"media-empty": "error"}, "message": ""}, result
        assert (jobs / "job-0001.prn").read_bytes() == EXAMPLE_LABEL
    finally:
        session.browser.send("Target.closeTarget", {"targetId": target})


def test_type_declarations_compile():
    """brantel.d.ts accepts an extension's use and refuses wrong records."""
    import shutil
    import subprocess
    tsc = shutil.which("tsc")
    if not tsc:
        pytest.skip("no tsc (scripts/setup installs Debian's node-typescript)")
    r = subprocess.run(
        [tsc, "--noEmit", "--strict", "--target", "es2020", "--module",
         "es2020", "--moduleResolution", "node", "--lib", "es2020,dom",
         str(ROOT / "tests/browser/types_check.ts")],
        capture_output=True, timeout=120, cwd=ROOT)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
