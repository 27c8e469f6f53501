"""The process as Chrome and a person see it: frames, options, log, exit."""

import datetime
import json
import os
import re
import struct

import pytest

from bridge import (LOG_NAME, assert_records, frame, json_text, log_holds,
                    parsing, record_times)

PONG = b'{"command":"ping","responseData":"pong"}'
UNKNOWN_EMPTY = b'{"command":"","error":"Unknown Command","responseData":null}'
PING = frame(b'{"command":"ping"}')


def read_failed(text):
    return f'level=ERROR msg="Messaging.OnMessage error: {text}"'


def unknown(name_json):
    return (b'{"command":' + name_json +
            b',"error":"Unknown Command","responseData":null}')


HUGE = b'{"pad":"' + b"x" * (1536 * 1024) + b'","command":"ping"}'

# id, standard input, reply frame bodies, log records (None: not checked)
FRAME_CASES = [
    ("ping", PING, [PONG], [parsing("ping")]),
    ("upper-case name", frame(b'{"command":"PING"}'),
     [unknown(b'"PING"')], [parsing("PING")]),
    ("upper-case key", frame(b'{"Command":"ping"}'), [PONG],
     [parsing("ping")]),
    ("printer types", frame(b'{"command":"GetPrinterTypes"}'),
     [b'{"command":"GetPrinterTypes","responseData":'
      b'{"types":["IPP","DIRECT","RAW"]}}'], [parsing("GetPrinterTypes")]),
    ("unknown name with request data",
     frame(b'{"requestData":{"a":[1]},"command":"Nope"}'),
     [unknown(b'"Nope"')], [parsing("Nope")]),
    ("name escaped in reply and quoted in log",
     frame(b'{"command":"<a&b> \\"q\\"\\t"}'),
     [unknown(b'"\\u003ca\\u0026b\\u003e \\"q\\"\\t"')],
     [parsing('"<a&b> \\"q\\"\\t"')]),
    ("invalid UTF-8 and U+2028 in name",
     frame(b'{"command":"x\xffy\xe2\x80\xa8"}'),
     [unknown(b'"x\xef\xbf\xbdy\\u2028"')], None),
    ("no input", b"", [], []),
    ("length 0", b"\0\0\0\0", [UNKNOWN_EMPTY], [parsing('""')]),
    ("header cut after 2 bytes", b"\x12\x00", [UNKNOWN_EMPTY],
     [read_failed("unexpected EOF"), parsing('""')]),
    ("input ends inside the body", struct.pack("<I", 40) + b'{"command":"p',
     [UNKNOWN_EMPTY], [read_failed("unexpected EOF"), parsing('""')]),
    ("length 10 holding a longer object",
     struct.pack("<I", 10) + b'{"command":"ping"}', [UNKNOWN_EMPTY],
     [read_failed("unexpected EOF"), parsing('""')]),
    ("white space only", frame(b" \n\t "), [UNKNOWN_EMPTY],
     [read_failed("EOF"), parsing('""')]),
    ("invalid JSON", frame(b"hello"), [UNKNOWN_EMPTY],
     [re.compile(r'level=ERROR msg="Messaging\.OnMessage error: .+"'),
      parsing('""')]),
    ("bytes after the object inside the frame",
     struct.pack("<I", 100) + b'{"command":"ping"}' +
     b"\xff}{ ,]" * 13 + b"]]\0\n",
     [PONG], [parsing("ping")]),
    ("request over 1 MiB", frame(HUGE), [PONG], [parsing("ping")]),
]


@pytest.mark.parametrize("stdin,replies,log",
                         [c[1:] for c in FRAME_CASES],
                         ids=[c[0] for c in FRAME_CASES])
def test_frame_exchange(bridge, tmp_path, stdin, replies, log):
    r = bridge.run([bridge.origin], stdin, cwd=tmp_path)
    assert r.out == b"".join(frame(body) for body in replies)
    assert (r.rc, r.err) == (0, b"")
    if log is not None:
        assert_records(r.log, log)


def test_version_command_returns_host_record(bridge, tmp_path):
    r = bridge.run([bridge.origin], frame(b'{"command":"Version"}'),
                   cwd=tmp_path)
    record = (b'{"name":"com.korvane.brantel",'
              b'"description":"com.korvane.brantel",'
              b'"path":' + json_text(bridge.host_path) +
              b',"type":"stdio","allowed_origins":[' +
              json_text(bridge.origin) + b"]}")
    assert r.out == frame(b'{"command":"Version","responseData":' + record +
                          b"}")
    assert (r.rc, r.err) == (0, b"")
    assert_records(r.log, [parsing("Version")])


# The commands and printer types every build has served; later builds add
# to them.
BASE_COMMANDS = ["ping", "Version", "GetPrinterTypes", "GetCapabilities",
                 "GetPorts", "GetWeight", "GetDebugData", "GetPrinters",
                 "PrintDocument", "CaptureImage", "CaptureImages"]


def test_capabilities_name_what_the_program_serves(bridge, tmp_path):
    r = bridge.run([bridge.origin], frame(b'{"command":"GetCapabilities"}'),
                   cwd=tmp_path)
    assert (r.rc, r.err) == (0, b"")
    (n,) = struct.unpack("<I", r.out[:4])
    reply = json.loads(r.out[4:4 + n])
    assert list(reply) == ["command", "responseData"], reply
    caps = reply["responseData"]
    assert list(caps)[:5] == ["version", "commands", "printerTypes",
                              "platform", "arch"], caps
    cmake = open(os.path.join(os.path.dirname(__file__), "..", "..",
                              "CMakeLists.txt")).read()
    assert caps["version"] == re.search(
        r"project\(brantel VERSION ([0-9.]+)", cmake)[1]
    assert set(BASE_COMMANDS) <= set(caps["commands"]), caps
    assert {"IPP", "DIRECT"} <= set(caps["printerTypes"]), caps
    assert caps["platform"] == bridge.kind
    assert caps["arch"] == "x86-64"
    types = bridge.run([bridge.origin],
                       frame(b'{"command":"GetPrinterTypes"}'), cwd=tmp_path)
    assert json.loads(types.out[4:])["responseData"]["types"] == (
        caps["printerTypes"])
    if bridge.kind == "windows":
        return  # the same table; one start of the program is slow there
    # Each name listed is served: none is answered "Unknown Command".
    for name in caps["commands"]:
        r = bridge.run([bridge.origin],
                       frame(json.dumps({"command": name}).encode()),
                       cwd=tmp_path)
        assert b"Unknown Command" not in r.out, (name, r.out)


@pytest.mark.parametrize("args", [
    [], ["ORIGIN", "second"], ["HELP"], ["--help"], ["-H"], ["/?"], ["-V"],
    ["Version"],
])
def test_other_arguments_start_the_exchange(bridge, tmp_path, args):
    args = [bridge.origin if a == "ORIGIN" else a for a in args]
    r = bridge.run(args, PING, cwd=tmp_path)
    assert (r.rc, r.out, r.err) == (0, frame(PONG), b"")
    assert_records(r.log, [parsing("ping")])


HELP = (
    "Command line utility for Korvane Brantel. Allows connection a browser "
    "with the Korvane Brantel extension to interact with locally connected "
    "hardware & printers.\n"
    "\n"
    "Usage:\n"
    "\n"
    "\tbrantel <command> [arguments]\n"
    "\n"
    "The commands are:\n"
    "\n"
    "\t-v        \t\t\t\tDisplay the current brantel application version\n"
    "\t-i        \t\t\t\tRegister this program with Chrome Extensions\n"
    "\t-u      \t\t\t\tUnregister this program with Chrome Extensions\n"
    "\t-lp [type]  \t\t\tManually list all printers, specify the connection "
    "type (i.e. IPP, WINDOWS) \n"
    "\t-tp [type] [addr/name]  Manually send test PDF to specified printer, "
    "specify the connection type and printer name or address\n"
    "\t-h        \t\t\t\tDisplay this help message\n").encode()
# After the lines above, -h lists the options they leave out.
MORE_OPTIONS = [b"-i all", b"-u all", b"-d", b"--json", b"--allow ",
                b"--allow-firefox", b"--reset", b"--profile"]
VERSION = b"com.korvane.brantel version 1.2.0\n"


@pytest.mark.parametrize("args,out", [
    (["-h"], HELP), (["help", "x"], HELP),
    (["-v"], VERSION), (["version", "x", "y"], VERSION),
], ids=["-h", "help x", "-v", "version x y"])
def test_print_options_exit_1_without_logging(bridge, tmp_path, args, out):
    # The frame on stdin is never read: no exchange starts.
    r = bridge.run(args, PING, cwd=tmp_path)
    if out is HELP:
        assert (r.rc, r.out[:len(HELP)], r.err) == (1, HELP, b"")
        assert r.out.endswith(b"\n\n")
        more = r.out[len(HELP):]
        assert [o for o in MORE_OPTIONS if b"\t" + o not in more] == []
    else:
        assert (r.rc, r.out, r.err) == (1, out, b"")
    assert r.log == ""


def test_log_file_is_appended(bridge, tmp_path):
    (tmp_path / LOG_NAME).write_bytes(b"old line\n")
    bridge.run([bridge.origin], PING, cwd=tmp_path)
    r = bridge.run([bridge.origin], frame(b'{"command":"Nope"}'), cwd=tmp_path)
    assert r.log.startswith("old line\n")
    assert_records(r.log[len("old line\n"):], [parsing("ping"),
                                               parsing("Nope")])


def test_log_file_created_0644(bridge, tmp_path):
    if bridge.kind != "linux":
        pytest.skip("permission bits are POSIX")
    bridge.run(["-v"], cwd=tmp_path, preexec_fn=lambda: os.umask(0))
    assert (tmp_path / LOG_NAME).stat().st_mode & 0o777 == 0o644


@pytest.mark.parametrize("tz,zone", [("Asia/Kolkata", "+05:30"),
                                     ("UTC", ("Z", "+00:00"))])
def test_log_time_is_local_with_zone(bridge, tmp_path, tz, zone):
    before = datetime.datetime.now(datetime.timezone.utc)
    r = bridge.run([bridge.origin], PING, cwd=tmp_path, env={"TZ": tz})
    after = datetime.datetime.now(datetime.timezone.utc)
    [stamp] = record_times(r.log)
    assert stamp.endswith(zone)
    when = datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00"))
    # Truncated to milliseconds, so it may lie up to 1 ms before `before`.
    slack = datetime.timedelta(milliseconds=1)
    assert before - slack <= when <= after


ERROR_OPEN = re.compile(r'level=ERROR msg="Unable to create and/or open log '
                        r'file\. Will log to Stderr\. Error: .+"')


def error_open(why):
    return ('level=ERROR msg="Unable to create and/or open log file. Will log '
            f'to Stderr. Error: open {LOG_NAME}: {why}"')


def moved_to(bridge):
    """The one record on standard error when the log file goes to the
    per-user folder: it names that file."""
    path = bridge.user_log_name().replace("\\", "\\\\")
    return re.compile(r'level=ERROR msg="Unable to create and/or open log '
                      r'file\. Will log to ' + re.escape(path) +
                      r'\. Error: .+"')


def no_user_log(why):
    return ('level=ERROR msg="Unable to open the log file in the per-user '
            f'folder. Error: {why}"')


def read_user_log(bridge):
    with open(bridge.user_log_path(), encoding="utf-8") as f:
        return f.read()


def test_unopenable_log_moves_to_the_per_user_folder(bridge, tmp_path):
    # Root writes anywhere: a directory in the log file's place makes the
    # open fail for everyone.
    (tmp_path / LOG_NAME).mkdir()
    bridge.remove_user_log()
    r = bridge.run(["-v"], cwd=tmp_path)
    assert (r.rc, r.out) == (1, VERSION)
    assert_records(r.err.decode(), [moved_to(bridge)])
    assert read_user_log(bridge) == ""

    r = bridge.run([bridge.origin], PING, cwd=tmp_path)
    assert (r.rc, r.out) == (0, frame(PONG))
    assert_records(r.err.decode(), [moved_to(bridge)])
    assert_records(read_user_log(bridge), [parsing("ping")])
    # Appended, run after run.
    bridge.run([bridge.origin], PING, cwd=tmp_path)
    assert_records(read_user_log(bridge), [parsing("ping"), parsing("ping")])


def test_without_a_per_user_folder_the_log_goes_to_stderr(bridge, tmp_path):
    if bridge.kind != "linux":
        pytest.skip("Wine sets %LOCALAPPDATA% from its own profile")
    (tmp_path / LOG_NAME).mkdir()
    env = {"XDG_STATE_HOME": "relative", "HOME": "relative"}
    why = ("no per-user folder: neither $XDG_STATE_HOME nor $HOME is an "
           "absolute path")
    r = bridge.run([bridge.origin], PING, cwd=tmp_path, env=env)
    assert (r.rc, r.out) == (0, frame(PONG))
    assert_records(r.err.decode(),
                   [ERROR_OPEN, no_user_log(why), parsing("ping")])


@pytest.mark.parametrize("make", [
    lambda d: os.symlink(d / "target", d / LOG_NAME),
    lambda d: os.symlink(d / "absent", d / LOG_NAME),
    lambda d: os.symlink("/dev/null", d / LOG_NAME),
    lambda d: os.mkfifo(d / LOG_NAME),
], ids=["link to a file", "dangling link", "link to a device", "fifo"])
def test_log_refuses_links_and_all_but_regular_files(bridge, tmp_path, make):
    if bridge.kind != "linux":
        pytest.skip("links and FIFOs of the Linux file system")
    (tmp_path / "target").write_bytes(b"precious\n")
    make(tmp_path)
    r = bridge.run([bridge.origin], PING, cwd=tmp_path)
    assert (r.rc, r.out) == (0, frame(PONG))
    assert_records(r.err.decode(), [moved_to(bridge)])
    assert_records(read_user_log(bridge), [parsing("ping")])
    assert (tmp_path / "target").read_bytes() == b"precious\n"
    assert not (tmp_path / "absent").exists()


@pytest.mark.parametrize("closed", [[0], [1], [2], [0, 1, 2]],
                         ids=["stdin", "stdout", "stderr", "all three"])
def test_closed_standard_streams_get_the_null_device(bridge, tmp_path, closed):
    if bridge.kind != "linux":
        pytest.skip("descriptors closed at start are a POSIX matter")

    def close_them():
        for fd in closed:
            os.close(fd)

    stdin = tmp_path / "stdin"
    stdin.write_bytes(PING)
    with open(stdin, "rb") as f:
        r = bridge.run([bridge.origin], f, cwd=tmp_path,
                       preexec_fn=close_them)
    assert r.rc == 0
    # A closed input ends before a frame; otherwise the ping is answered,
    # into the null device when standard output was closed. Either way the
    # log holds records only: never a reply frame.
    assert r.out == (b"" if 1 in closed or 0 in closed else frame(PONG))
    assert r.err == b""
    assert_records(r.log, [] if 0 in closed else [parsing("ping")])


def test_long_values_are_cut_in_the_log(bridge, tmp_path):
    # Within the browser's message limit, so the reply echoes it whole.
    name = "N" * (1 << 19)
    r = bridge.run([bridge.origin],
                   frame(b'{"command":"' + name.encode() + b'"}'),
                   cwd=tmp_path)
    assert (r.rc, r.err) == (0, b"")
    assert r.out == frame(unknown(json_text(name)))
    assert_records(r.log, [parsing(
        '"' + "N" * 1024 + '... [cut: 524288 bytes]"')])


def test_frame_followed_by_more_input_reads_only_the_frame(bridge, tmp_path):
    stdin = tmp_path / "stdin"
    stdin.write_bytes(PING + PING + b"trailing")
    with open(stdin, "rb") as f:
        r = bridge.run([bridge.origin], f, cwd=tmp_path)
        assert os.lseek(f.fileno(), 0, os.SEEK_CUR) == len(PING)
    assert (r.rc, r.out, r.err) == (0, frame(PONG), b"")
    assert_records(r.log, [parsing("ping")])


def test_interrupt_while_waiting_exits_0_without_reply(bridge, tmp_path):
    # The log file is opened first thing; give the watcher time to start.
    rc, out, err, _ = bridge.interrupted(
        tmp_path, lambda: (tmp_path / LOG_NAME).exists())
    assert (rc, out, err) == (0, b"", b"")
    assert (tmp_path / LOG_NAME).read_text() == ""


# Far more than a pipe holds, yet within the browser's message limit.
BIG = "X" * (1 << 19)


@pytest.mark.parametrize("request_body,reply,logged", [
    ({"command": BIG},
     unknown(json_text(BIG)), "Parsing Command"),
    ({"command": "GetWeight", "requestData": {"type": BIG}},
     b'{"command":"GetWeight","error":' + json_text("invalid scale type: " + BIG)
     + b',"responseData":null}', "Unable to get scale weight"),
], ids=["answered at once", "device command"])
def test_interrupt_while_a_reply_is_written_finishes_it_whole(
        bridge, tmp_path, request_body, reply, logged):
    # A reply far larger than the pipe, which nobody reads yet: the bridge
    # is held in the middle of writing it when the interrupt comes.
    rc, out, err, _ = bridge.interrupted(
        tmp_path, log_holds(tmp_path, logged),
        frame(json.dumps(request_body).encode()), pause=0.3,
        timeout=bridge.timeout)
    assert (rc, err) == (0, b"")
    assert out == frame(reply)
