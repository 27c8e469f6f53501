"""A CUPS scheduler that only lists printers, on loopback.

  /usr/bin/python3 fake_cups.py NAME...

prints "127.0.0.1:PORT" once it listens, then serves until it is ended.

Answers every IPP request (CUPS-Get-Printers in practice) with a fixed list
of printers, each in a printer attribute group with its "printer-name" and
"printer-uri-supported". The bridge outside Windows lists "DIRECT" printers
by asking the scheduler that CUPS_SERVER names.
"""

import http.server
import struct
import threading


def _attr(tag, name, value):
    name, value = name.encode(), value.encode()
    return (struct.pack(">BH", tag, len(name)) + name +
            struct.pack(">H", len(value)) + value)


def printers_response(request_id, names):
    out = struct.pack(">BBHI", 2, 0, 0, request_id)
    out += b"\x01"  # operation attributes
    out += _attr(0x47, "attributes-charset", "utf-8")
    out += _attr(0x48, "attributes-natural-language", "en")
    for name in names:
        out += b"\x04"  # printer attributes
        out += _attr(0x42, "printer-name", name)
        out += _attr(0x45, "printer-uri-supported",
                     f"ipp://localhost/printers/{name}")
        out += _attr(0x44, "printer-state-reasons", "none")
    return out + b"\x03"


class FakeCups:
    """Serves on 127.0.0.1; `address` is "127.0.0.1:port"."""

    def __init__(self, names):
        names = list(names)

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                if not length and "chunked" in self.headers.get(
                        "Transfer-Encoding", ""):
                    body = self._chunked()
                request_id = (struct.unpack(">I", body[4:8])[0]
                              if len(body) >= 8 else 1)
                reply = printers_response(request_id, names)
                self.send_response(200)
                self.send_header("Content-Type", "application/ipp")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def _chunked(self):
                body = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0], 16)
                    if size == 0:
                        self.rfile.readline()
                        return body
                    body += self.rfile.read(size)
                    self.rfile.readline()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                      Handler)
        self.address = f"127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


if __name__ == "__main__":
    import sys
    import time
    cups = FakeCups(sys.argv[1:])
    print(cups.address, flush=True)
    while True:
        time.sleep(3600)
