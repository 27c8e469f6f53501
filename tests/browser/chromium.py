"""Headless Chromium driven through the DevTools protocol over a pipe.

Chromium is started with --remote-debugging-pipe: it reads protocol
messages from its file descriptor 3 and writes to 4, each message JSON
ended by a NUL byte. No port is opened; every network feature that would
reach out is switched off, so the browser talks to nothing but loopback.
"""

import base64
import fcntl
import json
import os
import select
import subprocess
import time

# Flags that keep a headless Chromium quiet, offline and quick to start.
FLAGS = [
    "--headless=new",
    "--no-sandbox",
    "--disable-gpu",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-breakpad",
    "--disable-domain-reliability",
    "--disable-client-side-phishing-detection",
    "--metrics-recording-only",
    "--no-pings",
    "--disable-quic",
    "--password-store=basic",
    "--use-mock-keychain",
    "--window-size=1000,1100",
]


class ProtocolError(Exception):
    pass


class Chromium:
    """One running Chromium; `send` issues a protocol command and waits.

    `binary` is the command that starts it, as a list (a wrapper such as
    "ip netns exec NS" may come first). `without` names flags of FLAGS to
    leave out.
    """

    def __init__(self, binary, args, env, stderr_path, without=()):
        to_chrome_r, self._w = os.pipe()
        self._r, from_chrome_w = os.pipe()
        # Out of the way of 3 and 4, which the child gets (close_fds would
        # close those again after `wire`; every other descriptor of ours is
        # close-on-exec).
        high = []
        for fd in (to_chrome_r, from_chrome_w):
            high.append(fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10))
            os.close(fd)
        child_r, child_w = high

        def wire():
            os.dup2(child_r, 3)
            os.dup2(child_w, 4)

        with open(stderr_path, "ab") as err:
            self.proc = subprocess.Popen(
                [*binary, *(f for f in FLAGS if f not in without),
                 "--remote-debugging-pipe", *args],
                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=err, preexec_fn=wire, close_fds=False,
                start_new_session=True)
        os.close(child_r)
        os.close(child_w)
        self._buf = b""
        self._id = 0
        self.events = []

    def send(self, method, params=None, session=None, timeout=60):
        self._id += 1
        msg = {"id": self._id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        data = json.dumps(msg).encode() + b"\0"
        while data:
            data = data[os.write(self._w, data):]
        end = time.monotonic() + timeout
        while True:
            m = self._read(end, method)
            if m.get("id") == self._id:
                if "error" in m:
                    raise ProtocolError(f"{method}: {m['error']}")
                return m["result"]
            self.events.append(m)

    def _read(self, end, what):
        while b"\0" not in self._buf:
            left = end - time.monotonic()
            ready, _, _ = select.select([self._r], [], [], max(0, left))
            if not ready:
                raise TimeoutError(f"no answer to {what}")
            chunk = os.read(self._r, 1 << 20)
            if not chunk:
                raise ProtocolError(f"Chromium went away during {what}")
            self._buf += chunk
        line, self._buf = self._buf.split(b"\0", 1)
        return json.loads(line)

    def wait_for_target(self, url_prefix, kind, timeout=60):
        """The targetId of the first target of `kind` at `url_prefix`."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for t in self.send("Target.getTargets")["targetInfos"]:
                if t["type"] == kind and t["url"].startswith(url_prefix):
                    return t["targetId"]
            time.sleep(0.1)
        raise TimeoutError(f"no {kind} at {url_prefix}")

    def attach(self, target_id):
        return self.send("Target.attachToTarget",
                         {"targetId": target_id, "flatten": True})["sessionId"]

    def evaluate(self, session, expression, timeout=120):
        """Evaluates an expression (awaiting a Promise); returns its value."""
        r = self.send("Runtime.evaluate",
                      {"expression": expression, "awaitPromise": True,
                       "returnByValue": True}, session=session,
                      timeout=timeout)
        if "exceptionDetails" in r:
            raise ProtocolError(json.dumps(r["exceptionDetails"])[:2000])
        return r["result"].get("value")

    def screenshot(self, session):
        r = self.send("Page.captureScreenshot", {"format": "png"},
                      session=session)
        return base64.b64decode(r["data"])

    def close(self):
        try:
            self.send("Browser.close", timeout=10)
        except (ProtocolError, TimeoutError, OSError):
            pass
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        os.close(self._w)
        os.close(self._r)


def extension_id(manifest_path):
    """The ID Chromium gives an unpacked extension with a "key"."""
    import hashlib
    with open(manifest_path) as f:
        key = json.load(f)["key"]
    digest = hashlib.sha256(base64.b64decode(key)).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)
