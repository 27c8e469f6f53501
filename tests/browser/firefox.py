"""Headless Firefox ESR with one temporary add-on, driven from inside the
network namespace it runs in.

  /usr/bin/python3 firefox.py FIREFOX PROFILE ADDON_DIR LOG

runs where the browser must run (the tests start it with "ip netns exec"),
so that everything it opens, WebDriver BiDi's port included, stays on that
namespace's loopback. It speaks JSON lines on standard input and output:

  -> {"ready": ADDON_ID}                   Firefox runs, the add-on is in
  <- {"task": {...}}                       one call for the add-on to make
  -> {"result": {...}}                     ... and what came of it
  <- end of input                          Firefox is closed, then we exit

A task is {"kind": "send", "host": NAME, "message": ...}
(runtime.sendNativeMessage: {"reply": ...} or {"error": text}) or
{"kind": "stream", ...} (runtime.connectNative, one message posted:
{"replies": [...], "disconnect": text or null}) or {"kind": "client",
"fn": NAME, "args": [...]} (a function of the client module:
{"value": ...} or {"error": {"code", "message", ...}}).

The add-on (ADDON_DIR, a MV2 background script made by the test) asks this
process for tasks over HTTP on 127.0.0.1: GET /next waits for one, POST
/result hands its result back. Firefox is started with
--remote-debugging-port=0 and writes the port it took to
PROFILE/WebDriverBiDiServer.json; a session is made with session.new and
the add-on installed with webExtension.install (temporarily: it needs no
signature).
"""

import base64
import http.server
import json
import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import time

# Preferences that keep Firefox quiet, offline and quick to start.
PREFS = {
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.startup.page": 0,
    "startup.homepage_welcome_url": "",
    "browser.aboutwelcome.enabled": False,
    "app.update.auto": False,
    "app.update.enabled": False,
    "app.normandy.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.unified": False,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.systemAddon.update.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.blockedURIs.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.manage-offline-status": False,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "services.settings.server": "http://127.0.0.1:9/v1",
    "browser.region.network.url": "",
    "geo.provider.network.url": "",
    "toolkit.startup.max_resumed_crashes": -1,
    "browser.sessionstore.resume_from_crash": False,
    "dom.ipc.processCount": 1,
}


class WebSocket:
    """A WebSocket client, text frames only, enough for WebDriver BiDi."""

    def __init__(self, port, path, timeout):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
             "Upgrade: websocket\r\nConnection: Upgrade\r\n"
             f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
             "\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise ConnectionError(f"no WebSocket: {head[:200]!r}")

    def _fill(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise ConnectionError("WebSocket closed")
        self.buf += chunk

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _send(self, opcode, data):
        head = bytes([0x80 | opcode])
        n = len(data)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 1 << 16:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(head + mask + body)

    def send(self, text):
        self._send(0x1, text.encode())

    def recv(self):
        """The next whole text message."""
        message = b""
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                (n,) = struct.unpack(">H", self._take(2))
            elif n == 127:
                (n,) = struct.unpack(">Q", self._take(8))
            mask = self._take(4) if b1 & 0x80 else None
            data = self._take(n)
            if mask:
                data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
            opcode = b0 & 0x0F
            if opcode == 0x9:
                self._send(0xA, data)
                continue
            if opcode == 0x8:
                raise ConnectionError("WebSocket closed by Firefox")
            if opcode in (0x0, 0x1, 0x2):
                message += data
                if b0 & 0x80:
                    return message.decode()

    def close(self):
        try:
            self._send(0x8, b"")
        except OSError:
            pass
        self.sock.close()


class Bidi:
    """WebDriver BiDi commands over one WebSocket."""

    def __init__(self, port, timeout=60):
        self.ws = WebSocket(port, "/session", timeout)
        self.next_id = 0

    def send(self, method, params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method,
                                 "params": params}))
        while True:
            m = json.loads(self.ws.recv())
            if m.get("id") != self.next_id:
                continue  # an event
            if m.get("type") == "error":
                raise RuntimeError(f"{method}: {m.get('error')}: "
                                   f"{m.get('message')}")
            return m["result"]


class Tasks:
    """The HTTP side the add-on polls: tasks out, results in."""

    def __init__(self):
        self.pending = queue.Queue()
        self.results = queue.Queue()
        tasks = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self, code, body=b""):
                self.send_response(code)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path != "/next":
                    return self._answer(404)
                try:
                    task = tasks.pending.get(timeout=20)
                except queue.Empty:
                    return self._answer(204)
                self._answer(200, json.dumps(task).encode())

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                tasks.results.put(json.loads(self.rfile.read(n)))
                self._answer(200, b"{}")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                      Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever,
                         daemon=True).start()


def wait_for_port(profile, proc, timeout):
    """The BiDi port Firefox wrote to its profile."""
    path = os.path.join(profile, "WebDriverBiDiServer.json")
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"Firefox ended with {proc.returncode}")
        try:
            with open(path) as f:
                return int(json.load(f)["ws_port"])
        except (OSError, ValueError, KeyError):
            time.sleep(0.1)
    raise TimeoutError("Firefox wrote no WebDriverBiDiServer.json")


def main():
    firefox, profile, addon, log = sys.argv[1:5]
    out = sys.stdout
    tasks = Tasks()
    with open(os.path.join(addon, "config.js"), "w") as f:
        f.write(f"const TASKS = \"http://127.0.0.1:{tasks.port}\";\n")
    with open(os.path.join(profile, "user.js"), "w") as f:
        for name, value in PREFS.items():
            f.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")

    with open(log, "ab") as err:
        proc = subprocess.Popen(
            [firefox, "--headless", "--no-remote", "--profile", profile,
             "--remote-debugging-port=0", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=err, stderr=err,
            start_new_session=True)
    try:
        bidi = Bidi(wait_for_port(profile, proc, 90))
        bidi.send("session.new", {"capabilities": {}})
        installed = bidi.send("webExtension.install",
                              {"extensionData": {"type": "path",
                                                 "path": addon}})
        out.write(json.dumps({"ready": installed["extension"]}) + "\n")
        out.flush()
        for line in sys.stdin:
            tasks.pending.put(json.loads(line)["task"])
            out.write(json.dumps({"result": tasks.results.get()}) + "\n")
            out.flush()
        try:
            bidi.send("browser.close", {})
        except (OSError, RuntimeError, ConnectionError):
            pass
        proc.wait(30)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, 9)
            proc.wait()


if __name__ == "__main__":
    main()
