"""A TCP peer on 127.0.0.1 that never answers, for the time limits.

  /usr/bin/python3 stuck_peer.py silent|unready

prints "port N" once it listens, then runs until it is killed.

  silent   takes every connection and reads what comes, sending nothing
  unready  listens with a full backlog: connections to it are never made
           (the kernel drops their SYNs), as with a camera that is off
"""

import socket
import sys
import threading
import time


def drain(conn):
    with conn:
        while conn.recv(65536):
            pass


def main():
    mode = sys.argv[1]
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    if mode == "silent":
        server.listen(16)
    elif mode == "unready":
        # A backlog of 0 holds one connection; those made here, never
        # taken, fill it.
        server.listen(0)
        held = []
        for _ in range(3):
            c = socket.socket()
            c.setblocking(False)
            try:
                c.connect(server.getsockname())
            except BlockingIOError:
                pass
            held.append(c)
        time.sleep(0.2)
    else:
        sys.exit(f"unknown mode {mode}")
    print(f"port {server.getsockname()[1]}", flush=True)
    if mode == "unready":
        while True:
            time.sleep(3600)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=drain, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
