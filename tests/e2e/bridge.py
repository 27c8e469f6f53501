"""Runs the built brantel the way Chrome does, natively or under Wine."""

import dataclasses
import getpass
import json
import os
import re
import signal
import struct
import subprocess
import threading
import time

import measure

LOG_NAME = "korvane-scale-log.txt"

# time=<RFC 3339, milliseconds, zone> level=... msg=...
_RECORD = re.compile(
    r"time=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(?:Z|[+-]\d\d:\d\d)) "
    r"(level=(?:INFO|WARN|ERROR) msg=.*)")


def wine_environment(prefix, home):
    """The environment of a Wine run in PREFIX: no display, and HOME (where
    Wine writes its menus and file types) a folder of the test's own."""
    env = {k: v for k, v in os.environ.items()
           if k != "DISPLAY" and not k.startswith("XDG_")}
    os.makedirs(home, exist_ok=True)
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEARCH="win64",
               HOME=home)
    return env


def frame(body):
    """One native-messaging frame: 4-byte little-endian length, then body."""
    return struct.pack("<I", len(body)) + body


def command_frame(command, data):
    """The frame of one command as the extension sends it."""
    return frame(json.dumps({"command": command,
                             "requestData": data}).encode())


def frame_bodies(out):
    """The bodies of the frames that make up OUT, which must hold whole
    frames only."""
    bodies = []
    while out:
        assert len(out) >= 4, f"cut frame length: {out!r}"
        (size,) = struct.unpack("<I", out[:4])
        assert len(out) >= 4 + size, f"cut frame: {out[:200]!r}"
        bodies.append(out[4:4 + size])
        out = out[4 + size:]
    return bodies


def frames(out):
    """The decoded JSON of every frame in OUT."""
    return [json.loads(body) for body in frame_bodies(out)]


def one_frame(out):
    """The body of the one frame that OUT must be."""
    assert len(out) >= 4
    n = int.from_bytes(out[:4], "little")
    assert len(out) == 4 + n, f"not one frame: {out!r}"
    return out[4:]


def read_frame(stream):
    """One reply frame's JSON from STREAM, or None at the end of it."""
    head = stream.read(4)
    if len(head) < 4:
        return None
    (size,) = struct.unpack("<I", head)
    return json.loads(stream.read(size))


def parsing(name):
    """The record every command run starts with."""
    return f'level=INFO msg="Parsing Command" command={name}'


def json_text(s):
    """A JSON string as the bridge writes it (compact, <>& escaped)."""
    out = ['"']
    for ch in s:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch in "<>&\u2028\u2029" or ord(ch) < 0x20:
            out.append({"\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r",
                        "\t": "\\t"}.get(ch, "\\u%04x" % ord(ch)))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out).encode()


def records(text):
    """Splits log text into records without their time field.

    Fails unless every line is a whole record with a well-formed time.
    Returns the list of "level=... msg=..." texts.
    """
    assert text == "" or text.endswith("\n"), f"unterminated log: {text!r}"
    out = []
    for line in text.splitlines():
        m = _RECORD.fullmatch(line)
        assert m, f"malformed log record: {line!r}"
        out.append(m.group(2))
    return out


def record_times(text):
    return [_RECORD.fullmatch(line).group(1) for line in text.splitlines()]


def assert_records(text, expected):
    """Compares the records of TEXT with EXPECTED (strings or re.Patterns)."""
    got = records(text)
    assert len(got) == len(expected), f"records {got!r} != {expected!r}"
    for g, e in zip(got, expected):
        if isinstance(e, re.Pattern):
            assert e.fullmatch(g), f"record {g!r} !~ {e.pattern!r}"
        else:
            assert g == e


@dataclasses.dataclass
class Result:
    rc: int
    out: bytes
    err: bytes
    log: str | None  # None when the log file was not created


@dataclasses.dataclass
class Reply(Result):
    """A command run: the Result, and the seconds it took."""
    took: float

    @property
    def frames(self):
        """The decoded reply frames."""
        return frames(self.out)

    @property
    def body(self):
        """The body of the one reply frame there must be."""
        return one_frame(self.out)

    @property
    def reply(self):
        """The decoded one reply frame there must be."""
        return json.loads(self.body)


class Bridge:
    """One built brantel: `kind` is "linux" or "windows" (run by Wine)."""

    def __init__(self, kind, path, origin, wine_env=None, user_state=None):
        self.kind = kind
        self.user_state = user_state
        self.path = os.path.realpath(path)
        self.origin = origin
        self.wine_env = wine_env
        # A sanitizer build runs several times slower.
        self.timeout = (60 if wine_env else 20) * (3 if measure.SANITIZED
                                                   else 1)
        # Words run before the program (which they then start), e.g. a
        # command that gives it a mount namespace of its own.
        self.wrapper = []

    @property
    def host_path(self):
        """The executable's path as the bridge itself reports it."""
        if self.kind == "windows":
            return windows_path(self.path)
        return self.path

    def argv(self, args):
        if self.wine_env is not None:
            return [*self.wrapper, "wine", self.path, *args]
        return [*self.wrapper, self.path, *args]

    def env(self, extra=None):
        env = dict(self.wine_env if self.wine_env is not None else os.environ)
        # The per-user folder that takes the log when the working folder
        # cannot: never the test machine's own. (Wine sets %LOCALAPPDATA%
        # from its profile, inside the test's own prefix.)
        if self.user_state is not None and self.kind == "linux":
            env["XDG_STATE_HOME"] = self.user_state
        env.update(extra or {})
        return env

    def _wine_local_appdata(self):
        return os.path.join(self.wine_env["WINEPREFIX"], "drive_c", "users",
                            getpass.getuser(), "AppData", "Local")

    def user_log_path(self):
        """Where the log goes when the working folder cannot take it."""
        if self.kind == "windows":
            return os.path.join(self._wine_local_appdata(), "Brantel",
                                LOG_NAME)
        return os.path.join(self.user_state, "brantel", LOG_NAME)

    def user_log_name(self):
        """user_log_path() as the bridge names it."""
        if self.kind == "windows":
            return ("C:\\users\\" + getpass.getuser() +
                    "\\AppData\\Local\\Brantel\\" + LOG_NAME)
        return self.user_log_path()

    def remove_user_log(self):
        """Removes the per-user log (Wine's prefix lasts the session)."""
        if os.path.exists(self.user_log_path()):
            os.remove(self.user_log_path())

    def start(self, args, cwd, stdin=subprocess.PIPE, env=None, **kw):
        return subprocess.Popen(self.argv(args), cwd=cwd, stdin=stdin,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env(env),
                                **kw)

    def run(self, args, stdin=b"", cwd=None, env=None, **kw):
        """Runs to the end with STDIN (bytes, or an open file) in CWD.

        Bytes that begin with a whole frame are fed the way a browser
        feeds a request: the input stays open until the bridge has exited
        (the bridge takes its end for the browser leaving). Other bytes
        are followed by the end of the input."""
        feed = stdin if isinstance(stdin, bytes) else None
        proc = self.start(args, cwd, env=env,
                          stdin=subprocess.PIPE if feed is not None else stdin,
                          **kw)
        try:
            if feed is not None and holds_frame(feed):
                out, err = communicate_open(proc, feed, self.timeout)
            else:
                out, err = proc.communicate(feed, timeout=self.timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            try:
                out, err = proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                # Something else (one of Wine's services) still holds the
                # pipes: give up on them rather than hang.
                out, err = b"", b""
            raise AssertionError(f"no exit within {self.timeout} s; "
                                 f"stdout {out[:200]!r} stderr {err[:200]!r}")
        return Result(proc.returncode, out, err, read_log(cwd))

    def command(self, name, data, cwd, env=None, **kw):
        """Runs one command as the extension sends it, with DATA as its
        "requestData"; returns its Reply."""
        start = time.monotonic()
        r = self.run([self.origin], command_frame(name, data), cwd=cwd,
                     env=env, **kw)
        return Reply(**dataclasses.asdict(r), took=time.monotonic() - start)

    def interrupted(self, cwd, ready, stdin=b"", env=None, wait=None,
                    settle=(0.3, 1.0), pause=0.0, timeout=10):
        """Starts the program in CWD with STDIN written (and left open),
        waits until ready() holds (at most WAIT s, the run's timeout
        without it), SETTLE s more (on Linux, under Wine), then sends
        SIGINT and waits PAUSE s and at most TIMEOUT s for the exit.
        Returns (exit code, stdout, stderr, seconds from the signal to the
        exit)."""
        proc = self.start([self.origin], cwd, env=env)
        try:
            if stdin:
                proc.stdin.write(stdin)
                proc.stdin.flush()
            deadline = time.monotonic() + (wait or self.timeout)
            while not ready():
                assert time.monotonic() < deadline and proc.poll() is None
                time.sleep(0.02)
            time.sleep(settle[1] if self.kind == "windows" else settle[0])
            start = time.monotonic()
            proc.send_signal(signal.SIGINT)
            time.sleep(pause)
            out, err = proc.communicate(timeout=timeout)
            took = time.monotonic() - start
        finally:
            if proc.returncode is None:
                proc.kill()
                proc.communicate()
        return proc.returncode, out, err, took


def holds_frame(data):
    """True when DATA begins with a whole frame."""
    return (len(data) >= 4 and
            len(data) - 4 >= int.from_bytes(data[:4], "little"))


def _write_all(fd, data):
    try:
        while data:
            data = data[os.write(fd, data):]
    except OSError:
        pass  # the bridge has exited, or closed its input


def _read_all(stream, into):
    into.append(stream.read())


def communicate_open(proc, data, timeout):
    """Like proc.communicate(data, timeout), but standard input is closed
    only once PROC has exited. Raises subprocess.TimeoutExpired (the
    process still running) after TIMEOUT seconds."""
    writer = threading.Thread(target=_write_all,
                              args=(proc.stdin.fileno(), data), daemon=True)
    out, err = [], []
    readers = [threading.Thread(target=_read_all, args=(proc.stdout, out),
                                daemon=True),
               threading.Thread(target=_read_all, args=(proc.stderr, err),
                                daemon=True)]
    for t in [writer, *readers]:
        t.start()
    proc.wait(timeout)
    writer.join()
    proc.stdin.close()
    for t in readers:
        t.join(10)
    return (out[0] if out else b""), (err[0] if err else b"")


def run_held(argv, data, timeout, **kw):
    """subprocess.run(ARGV, input=DATA, capture_output=True,
    timeout=TIMEOUT, **KW), but with the input held open until the
    process has exited, as a browser holds it while it waits."""
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            **kw)
    try:
        out, err = communicate_open(proc, data, timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise
    return subprocess.CompletedProcess(argv, proc.returncode, out, err)


def windows_path(path):
    """A Linux path as a Windows program under Wine sees it."""
    return "Z:" + path.replace("/", "\\")


def log_holds(cwd, text):
    """A test of whether the log in CWD holds TEXT yet."""
    return lambda: text in (read_log(cwd) or "")


def read_log(cwd):
    path = os.path.join(cwd, LOG_NAME)
    if not os.path.isfile(path):
        return None
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return f.read()
