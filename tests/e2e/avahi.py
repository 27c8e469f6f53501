"""avahi-daemon in a test's network namespace, on a private D-Bus."""

import os
import subprocess
import time

from procs import DBUS_CONF

_AVAHI_CONF = """[server]
host-name={host}
domain-name=local
use-ipv4=yes
use-ipv6=yes
allow-interfaces={dev}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


def _wait_for(path, proc, what, limit=10):
    deadline = time.monotonic() + limit
    while not os.path.exists(path):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not start")
        time.sleep(0.05)


class Avahi:
    """An avahi-daemon for namespace NS, answering on DEV as HOST.local."""

    def __init__(self, pair, ns, dev, host):
        self.pair = pair
        self.ns = ns
        self.host = host
        d = pair.tempdir()
        sock = os.path.join(d, "bus")
        with open(os.path.join(d, "dbus.conf"), "w") as f:
            f.write(DBUS_CONF.format(sock=sock))
        with open(os.path.join(d, "avahi.conf"), "w") as f:
            f.write(_AVAHI_CONF.format(host=host, dev=dev))
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={sock}")
        bus = pair.start(ns, ["dbus-daemon", "--config-file",
                              os.path.join(d, "dbus.conf"), "--nofork"])
        _wait_for(sock, bus, "dbus-daemon")
        # avahi-daemon keeps its pid file and socket in /run/avahi-daemon:
        # a private tmpfs there (ip netns exec gives a mount namespace of
        # its own) keeps it apart from any system daemon.
        self.daemon = pair.start(ns, [
            "sh", "-c", "mkdir -p /run/avahi-daemon && "
            "mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon -f " + os.path.join(d, "avahi.conf") +
            " --no-drop-root --no-chroot --no-rlimits"], env=self.env,
            stderr=open(os.path.join(d, "avahi.log"), "wb"))
        self.log = os.path.join(d, "avahi.log")

    def publish(self, name, port, texts=()):
        """Publishes an _ipp._tcp service; returns once avahi has it up."""
        deadline = time.monotonic() + 15
        while True:
            proc = self.pair.start(
                self.ns, ["avahi-publish", "-s", name, "_ipp._tcp", str(port),
                          *texts],
                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            line = proc.stdout.readline().decode("utf-8", "replace")
            if line.startswith("Established"):
                return proc
            proc.kill()
            proc.wait()
            # The daemon may still be starting up.
            if time.monotonic() > deadline:
                raise RuntimeError(f"avahi-publish: {line.strip()}")
            time.sleep(0.2)
