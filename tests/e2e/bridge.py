"""Runs the built brantel the way Chrome does, natively or under Wine."""

import dataclasses
import os
import re
import struct
import subprocess

LOG_NAME = "korvane-scale-log.txt"

# time=<RFC 3339, milliseconds, zone> level=... msg=...
_RECORD = re.compile(
    r"time=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(?:Z|[+-]\d\d:\d\d)) "
    r"(level=(?:INFO|WARN|ERROR) msg=.*)")


def frame(body):
    """One native-messaging frame: 4-byte little-endian length, then body."""
    return struct.pack("<I", len(body)) + body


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


class Bridge:
    """One built brantel: `kind` is "linux" or "windows" (run by Wine)."""

    def __init__(self, kind, path, origin, wine_env=None):
        self.kind = kind
        self.path = os.path.realpath(path)
        self.origin = origin
        self.wine_env = wine_env
        self.timeout = 60 if wine_env else 20

    @property
    def host_path(self):
        """The executable's path as the bridge itself reports it."""
        if self.kind == "windows":
            return "Z:" + self.path.replace("/", "\\")
        return self.path

    def argv(self, args):
        if self.wine_env is not None:
            return ["wine", self.path, *args]
        return [self.path, *args]

    def env(self, extra=None):
        env = dict(self.wine_env if self.wine_env is not None else os.environ)
        env.update(extra or {})
        return env

    def start(self, args, cwd, stdin=subprocess.PIPE, env=None, **kw):
        return subprocess.Popen(self.argv(args), cwd=cwd, stdin=stdin,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env(env),
                                **kw)

    def run(self, args, stdin=b"", cwd=None, env=None, **kw):
        """Runs to the end with STDIN (bytes, or an open file) in CWD."""
        feed = stdin if isinstance(stdin, bytes) else None
        proc = self.start(args, cwd, env=env,
                          stdin=subprocess.PIPE if feed is not None else stdin,
                          **kw)
        try:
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


def read_log(cwd):
    path = os.path.join(cwd, LOG_NAME)
    if not os.path.isfile(path):
        return None
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return f.read()
