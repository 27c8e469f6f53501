"""tools/raw-printer-sim itself: the status answers that tests of status
parsing rely on, in the printers' published formats."""

import socket

import pytest

from simulators import RawPrinterSim


def ask(sim, query):
    with socket.create_connection(("127.0.0.1", sim.port), timeout=5) as s:
        s.sendall(query)
        s.shutdown(socket.SHUT_WR)
        out = b""
        while chunk := s.recv(4096):
            out += chunk
    return out


@pytest.mark.parametrize("state,paper,paused,head,escpos", [
    # DLE EOT 1, 2, 3, 4: bits 1 and 4 always set.
    ("ok", "0", "0", "0", b"\x12\x12\x12\x12"),
    ("paper-out", "1", "0", "0", b"\x1a\x32\x12\x7e"),
    ("head-open", "0", "0", "1", b"\x1a\x16\x12\x12"),
    ("paused", "0", "1", "0", b"\x1a\x12\x12\x12"),
])
def test_answers_from_the_chosen_state(tmp_path, state, paper, paused, head,
                                       escpos):
    sim = RawPrinterSim(["--state", state], tmp_path)
    try:
        hs = ask(sim, b"~HS")
        lines = hs.split(b"\r\n")
        assert lines[3:] == [b""]
        assert all(x.startswith(b"\x02") and x.endswith(b"\x03")
                   for x in lines[:3])
        one = lines[0][1:-1].decode().split(",")
        two = lines[1][1:-1].decode().split(",")
        assert (len(one), len(two)) == (12, 11)
        assert (one[1], one[2], two[2]) == (paper, paused, head)
        got = ask(sim, b"\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04")
        assert got == escpos
        # Every byte of both jobs recorded as it came.
        assert sim.job(1) == b"~HS" and len(sim.job(2)) == 12
    finally:
        sim.stop()
