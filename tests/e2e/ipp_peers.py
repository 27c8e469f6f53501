"""IPP printers for the tests: Debian's ippeveprinter on loopback, and a
small IPP server of ours that answers as a test tells it.

ippeveprinter will not start without an avahi-daemon on the D-Bus system
bus, even when it registers nothing: it gets a private bus and an
avahi-daemon inside a network namespace of its own that has only "lo", so
nothing is announced anywhere.
"""

import http.server
import os
import secrets
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest

from procs import DBUS_CONF, free_port, stop, wait_port

AVAHI_CONF = """[server]
host-name={name}
use-ipv4=yes
use-ipv6=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""

PAM_SERVICE = "brantel-ipp-test"


class AvahiBus:
    """A private system bus with an avahi-daemon on it."""

    def __init__(self, top):
        top = Path(top)
        self.sock = top / "bus.sock"
        (top / "bus.conf").write_text(DBUS_CONF.format(sock=self.sock))
        (top / "avahi.conf").write_text(
            AVAHI_CONF.format(name="brantel-" + secrets.token_hex(4)))
        self.address = f"unix:path={self.sock}"
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--config-file", str(top / "bus.conf"),
             "--nofork"], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not self.sock.exists():
            if time.monotonic() > deadline or self.bus.poll() is not None:
                raise RuntimeError("dbus-daemon did not start")
            time.sleep(0.02)
        script = ("ip link set lo up && "
                  "mount -t tmpfs tmpfs /run/avahi-daemon && "
                  f"exec avahi-daemon -f {top / 'avahi.conf'} --no-drop-root "
                  "--no-chroot --no-rlimits")
        os.makedirs("/run/avahi-daemon", exist_ok=True)
        self.avahi = subprocess.Popen(
            ["unshare", "-n", "-m", "--propagation", "private", "sh", "-c",
             script], env=self.env(), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while not self._avahi_ready():
            if time.monotonic() > deadline or self.avahi.poll() is not None:
                raise RuntimeError("avahi-daemon did not start")
            time.sleep(0.1)

    def env(self):
        return dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)

    def _avahi_ready(self):
        r = subprocess.run(
            ["dbus-send", "--system", "--print-reply",
             "--dest=org.freedesktop.Avahi", "/",
             "org.freedesktop.Avahi.Server.GetState"], env=self.env(),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return r.returncode == 0

    def stop(self):
        stop(self.avahi)
        stop(self.bus)


class IppEvePrinter:
    """ippeveprinter on localhost; jobs land in `spool`. With `users`
    (name -> password) it asks for Basic authentication, checked by a
    private PAM stack."""

    def __init__(self, bus, top, users=None):
        top = Path(top)
        self.spool = top / "spool"
        self.spool.mkdir()
        self.port = free_port()
        argv = ["ippeveprinter", "-p", str(self.port), "-n", "localhost",
                "-d", str(self.spool), "-k", "-c", "/bin/true",
                "-f", "application/pdf,image/jpeg", "-r", "off"]
        if users:
            pam = top / "pam.d"
            pam.mkdir()
            check = top / "check-password"
            check.write_text(
                "#!/usr/bin/python3\nimport os, sys\n"
                f"users = {users!r}\n"
                "pw = sys.stdin.buffer.read().split(b'\\0')[0].decode()\n"
                "sys.exit(0 if users.get(os.environ.get('PAM_USER')) == pw "
                "else 1)\n")
            check.chmod(0o755)
            (pam / PAM_SERVICE).write_text(
                f"auth required pam_exec.so expose_authtok quiet {check}\n"
                "account required pam_permit.so\n")
            inner = " ".join(argv + ["-A", "--pam-service", PAM_SERVICE,
                                     "'Test Printer'"])
            argv = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                    f"mount --bind {pam} /etc/pam.d && exec {inner}"]
        else:
            argv.append("Test Printer")
        self.proc = subprocess.Popen(argv, env=bus.env(),
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)

    def jobs(self):
        return sorted(self.spool.glob("*.pdf"))

    def stop(self):
        stop(self.proc)


def ipp_response(status, request_id=1, extra=b""):
    """An IPP response with the status code and the usual two attributes."""
    def attr(tag, name, value):
        return (bytes([tag]) + struct.pack(">H", len(name)) + name +
                struct.pack(">H", len(value)) + value)
    return (b"\x02\x00" + struct.pack(">HI", status, request_id) + b"\x01" +
            attr(0x47, b"attributes-charset", b"utf-8") +
            attr(0x48, b"attributes-natural-language", b"en-US") + extra +
            b"\x03")


# The size of the /empty-groups answer: as much as the bridge reads.
EMPTY_GROUPS_SIZE = 16 << 20


class OwnIppServer:
    """An HTTP server on 127.0.0.1 that answers IPP requests by path:
    /status/XXXX (an IPP response with that status code), /html (a web
    page with status 200), /truncated (an IPP response cut short),
    /empty-groups (successful-ok followed by empty attribute groups up to
    16 MiB in all), and a path of `answers` (path -> list of IPP bodies:
    the first for the first request, and so on, the last one again once
    the list has run out). It keeps each request's headers and body in
    `requests`."""

    def __init__(self):
        self.requests = []
        self.answers = {}
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def read_body(self):
                if self.headers.get("Transfer-Encoding", "") == "chunked":
                    body = bytearray()
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b""):
                                pass
                            return bytes(body)
                        body += self.rfile.read(size)
                        self.rfile.readline()
                return self.rfile.read(int(self.headers.get(
                    "Content-Length", "0")))

            def do_POST(self):
                body = self.read_body()
                server.requests.append((self.path, dict(self.headers), body))
                script = server.answers.get(self.path)
                if script:
                    self.answer(200, "application/ipp",
                                script.pop(0) if len(script) > 1 else script[0])
                elif self.path.startswith("/status/"):
                    self.answer(200, "application/ipp",
                                ipp_response(int(self.path[8:], 16)))
                elif self.path == "/html":
                    self.answer(200, "text/html",
                                b"<html><body>Printer</body></html>")
                elif self.path == "/truncated":
                    self.answer(200, "application/ipp",
                                ipp_response(0)[:30])
                elif self.path == "/empty-groups":
                    head = b"\x02\x00" + struct.pack(">HI", 0, 1)
                    self.answer(200, "application/ipp", head + b"\x01" * (
                        EMPTY_GROUPS_SIZE - len(head) - 1) + b"\x03")
                else:
                    self.answer(404, "text/plain", b"no such path")

            def answer(self, code, ctype, body):
                self.send_response(code)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                     Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever,
                                       daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class StalledPrinter:
    """A TCP server on 127.0.0.1 that reads a request's header and then
    stalls: silent, it reads on and says nothing; with `continue_first` it
    first answers "100 Continue" and then neither reads nor writes."""

    def __init__(self, continue_first=False):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.continue_first = continue_first
        self.conns = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self._stall, args=(c,),
                             daemon=True).start()

    def _stall(self, c):
        head = b""
        try:
            while b"\r\n\r\n" not in head:
                got = c.recv(1)
                if not got:
                    return
                head += got
            if self.continue_first:
                c.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                return  # the connection stays open, untouched
            while c.recv(65536):
                pass
        except OSError:
            pass

    def stop(self):
        self.sock.close()
        for c in self.conns:
            c.close()


# Fixtures for the modules that print to ippeveprinter: each module that
# imports them gets its own bus and printer.
@pytest.fixture(scope="module")
def avahi(tmp_path_factory):
    bus = AvahiBus(tmp_path_factory.mktemp("bus"))
    yield bus
    bus.stop()


@pytest.fixture(scope="module")
def printer(avahi, tmp_path_factory):
    p = IppEvePrinter(avahi, tmp_path_factory.mktemp("printer"))
    yield p
    p.stop()
