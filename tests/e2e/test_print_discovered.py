"""Printing to a printer that the IPP listing found, on a machine whose
resolver has no multicast DNS name service: ippeveprinter in namespace A,
announced by avahi-daemon there; the bridge in namespace B, where name
lookups go to the hosts file and a DNS server on B's own loopback that
is not there, so only the bridge's own multicast DNS query finds the
printer."""

import base64
import os
import subprocess
import time

import pytest

import netns
from avahi import Avahi
from bridge import assert_records, command_frame, frames, parsing, run_held
from procs import free_port

DOC = b"%PDF-1.4\n" + os.urandom(50000) + b"\n%%EOF\n"


@pytest.fixture
def linux_bridge(request):
    path = request.config.getoption("--brantel")
    if not path:
        pytest.skip("no --brantel given")
    return os.path.realpath(path)


class Site:
    """The printer in A, and how to run the bridge in B."""

    def __init__(self, pair):
        self.pair = pair
        self.avahi = Avahi(pair, pair.a, pair.va,
                           "brantel-dock-" + pair.a[-6:])
        # ippeveprinter listens on the addresses of its -n name: A's own.
        d = pair.tempdir()
        hosts = os.path.join(d, "hosts")
        with open(hosts, "w") as f:
            f.write(f"127.0.0.1 localhost\n{pair.addr_a4} {self.avahi.host}\n"
                    f"{pair.addr_a6} {self.avahi.host}\n")
        self.spool = os.path.join(d, "spool")
        os.mkdir(self.spool)
        self.port = free_port()
        pair.start(pair.a, [
            "sh", "-c", f"mount --bind {hosts} /etc/hosts && exec "
            f"ippeveprinter -p {self.port} -n {self.avahi.host} "
            f"-d {self.spool} -k -c /bin/true -f application/pdf -r off "
            "'Dock Printer'"], env=self.avahi.env)
        self.avahi.publish("Dock Printer", self.port, ["rp=ipp/print"])
        self._wait_listening()
        # B's resolver: the hosts file, then DNS on B's loopback, where
        # nothing answers; no multicast DNS module anywhere in the path.
        self.etc = pair.tempdir()
        with open(os.path.join(self.etc, "nsswitch.conf"), "w") as f:
            f.write("hosts: files dns\n")
        with open(os.path.join(self.etc, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")

    def _wait_listening(self):
        deadline = time.monotonic() + 15
        probe = ["python3", "-c",
                 "import socket,sys; socket.create_connection("
                 f"('{self.pair.addr_a4}', {self.port}), 1)"]
        while subprocess.run(self.pair.argv(self.pair.b, probe),
                             capture_output=True).returncode != 0:
            if time.monotonic() > deadline:
                raise RuntimeError("ippeveprinter did not start")
            time.sleep(0.1)

    def run(self, bridge, data, cwd):
        script = (f"mount --bind {self.etc}/nsswitch.conf /etc/nsswitch.conf"
                  f" && mount --bind {self.etc}/resolv.conf /etc/resolv.conf"
                  ' && exec "$0" origin')
        return run_held(self.pair.argv(self.pair.b,
                                       ["sh", "-c", script, bridge]),
                        data, 60, cwd=cwd)

    def jobs(self):
        return sorted(j for j in os.listdir(self.spool) if j.endswith(".pdf"))


@pytest.fixture
def site():
    why = netns.refusal()
    if why:
        pytest.skip(why)
    pair = netns.Pair()
    try:
        yield Site(pair)
    finally:
        pair.close()


def print_frame(config):
    return command_frame("PrintDocument", {
        "config": config, "content": base64.b64encode(DOC).decode(),
        "name": "Dock Ticket", "mimeType": "application/pdf"})


def test_prints_to_the_printer_the_listing_found(site, linux_bridge,
                                                 tmp_path):
    listing = site.run(linux_bridge, command_frame(
        "GetPrinters", {"type": "IPP", "timeout": 4}), tmp_path)
    found = [f["responseData"] for f in frames(listing.stdout)
             if f["responseData"]]
    assert [(p["uri"], p["port"]) for p in found] == [
        (site.avahi.host + ".local.", site.port)]
    # The system cannot resolve the name in B: this much is what the
    # bridge has to mend.
    r = subprocess.run(site.pair.argv(site.pair.b, [
        "sh", "-c", f"mount --bind {site.etc}/nsswitch.conf "
        "/etc/nsswitch.conf && mount --bind "
        f"{site.etc}/resolv.conf /etc/resolv.conf && exec getent hosts "
        f"{found[0]['uri']}"]), capture_output=True)
    assert r.returncode != 0, r.stdout

    for uri in (found[0]["uri"], found[0]["uri"].rstrip(".")):
        before = site.jobs()
        r = site.run(linux_bridge, print_frame(
            {"type": "IPP", "uri": uri, "port": found[0]["port"]}), tmp_path)
        assert r.returncode == 0
        assert frames(r.stdout) == [{"command": "PrintDocument",
                                     "responseData": {}}], uri
        jobs = [j for j in site.jobs() if j not in before]
        deadline = time.monotonic() + 10
        while not jobs and time.monotonic() < deadline:
            time.sleep(0.1)
            jobs = [j for j in site.jobs() if j not in before]
        assert len(jobs) == 1
        with open(os.path.join(site.spool, jobs[0]), "rb") as f:
            assert f.read() == DOC


@pytest.mark.parametrize("uri", ["nosuchprinter.local.", "dockprinter.lan"])
def test_unknown_names_fail_as_before(site, linux_bridge, tmp_path, uri):
    r = site.run(linux_bridge, print_frame(
        {"type": "IPP", "uri": uri, "port": site.port}), tmp_path)
    error = ("printer communication failed: Could not resolve host: " +
             uri)
    assert frames(r.stdout) == [{"command": "PrintDocument",
                                 "error": error, "responseData": None}]
    assert r.returncode == 0
    assert_records((tmp_path / "korvane-scale-log.txt").read_text(), [
        parsing("PrintDocument"),
        f'level=INFO msg="Final Printer Uri: http://{uri}:{site.port}'
        '/ipp/print"',
        f'level=ERROR msg="Printer communication failed. Error: {error[30:]}"',
        'level=ERROR msg="Unable to print document. Error: ' + error + '"'])
