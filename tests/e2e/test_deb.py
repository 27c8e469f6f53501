"""The Debian package, installed in a throwaway Debian tree.

A minimal Debian 12 tree is made once with debootstrap and kept outside the
repository (BRANTEL_DEBIAN_ROOT, by default
/var/cache/brantel-test/bookworm-minbase). Each case runs dpkg in a chroot on
an overlay of that tree, mounted in a mount namespace of its own (unshare
-m), so neither the tree nor the test machine's own /etc is ever touched.
A case installs one or more packages in turn, checks the files, the
manifest, the link and the program, then removes and purges the package:
the tree must be as it was before, but for dpkg's own records.
"""

import fcntl
import json
import os
import shutil
import subprocess
import tempfile

import pytest

from bridge import frame
from cupsd import Cupsd, refusal
from packages import ADDONS, HOST, packages  # noqa: F401 (fixture)
from pdfs import text_pdf
from test_kivrel import (PAGES, ZPL, page_texts, print_frame, wait_documents,
                         words)

ROOT = os.environ.get("BRANTEL_DEBIAN_ROOT",
                      "/var/cache/brantel-test/bookworm-minbase")
MIRROR = os.environ.get("BRANTEL_DEBIAN_MIRROR", "http://deb.debian.org/debian")
PING = frame(b'{"command":"ping"}')
PONG = b'{"command":"ping","responseData":"pong"}'
MANIFEST = "/opt/brantel/com.korvane.brantel.json"
# Chrome's, Chromium's and Edge's machine-wide places.
FOLDERS = ["/etc/opt/chrome", "/etc/chromium", "/etc/opt/edge"]
LINKS = [f + "/native-messaging-hosts/com.korvane.brantel.json"
         for f in FOLDERS]
# What the package adds to the tree.
INSTALLED = {
    **{f: "drwxr-xr-x" for f in FOLDERS},
    **{f + "/native-messaging-hosts": "drwxr-xr-x" for f in FOLDERS},
    **{link: "lrwxrwxrwx" for link in LINKS},
    "/opt/brantel": "drwxr-xr-x",
    "/opt/brantel/brantel": "-rwxr-xr-x",
    "/opt/brantel/kivrel": "-rwxr-xr-x",
    MANIFEST: "-rw-r--r--",
    "/usr/share/doc/brantel": "drwxr-xr-x",
    "/usr/share/doc/brantel/changelog.gz": "-rw-r--r--",
    "/usr/share/doc/brantel/copyright": "-rw-r--r--",
    "/usr/share/lintian/overrides/brantel": "-rw-r--r--",
}
# What a package registering with Firefox adds besides.
FIREFOX_MANIFEST = "/opt/brantel/com.korvane.brantel.firefox.json"
FIREFOX_LINK = ("/usr/lib/mozilla/native-messaging-hosts/"
                "com.korvane.brantel.json")
FIREFOX_INSTALLED = {
    "/usr/lib/mozilla": "drwxr-xr-x",
    "/usr/lib/mozilla/native-messaging-hosts": "drwxr-xr-x",
    FIREFOX_LINK: "lrwxrwxrwx",
    FIREFOX_MANIFEST: "-rw-r--r--",
}
# dpkg's own records change with every step; /tmp holds the test's own
# files (a user's home).
UNLISTED = ["/var/lib/dpkg", "/var/log", "/tmp", "/mnt"]
LOG = "korvane-scale-log.txt"


@pytest.fixture(scope="session")
def debian_root(request):
    """The minimal Debian tree, made on first use."""
    if not request.config.getoption("--packages"):
        pytest.skip("no --packages given")
    if os.geteuid() != 0:
        pytest.skip("needs root: debootstrap, mount namespaces, chroot")
    os.makedirs(os.path.dirname(ROOT), exist_ok=True)
    with open(ROOT + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isfile(os.path.join(ROOT, "usr/bin/dpkg")):
            partial = ROOT + ".partial"
            shutil.rmtree(partial, ignore_errors=True)
            subprocess.run(["debootstrap", "--variant=minbase", "bookworm",
                            partial, MIRROR],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           check=True, timeout=1800)
            shutil.rmtree(ROOT, ignore_errors=True)
            os.rename(partial, ROOT)
    return ROOT


# Mounts the overlay, the package folder and /proc (where the program finds
# its own path), then runs the command in a
# chroot: sh -c SCRIPT sh LOWER UPPER WORK MERGED PACKAGES [chroot args...]
IN_CHROOT = r"""
set -e
mount -t overlay overlay -o "lowerdir=$1,upperdir=$2,workdir=$3" "$4"
mount --bind -o ro "$5" "$4/mnt"
mount -t proc proc "$4/proc"
shift 5
exec chroot "$@"
"""


class Tree:
    """An overlay on the Debian tree; every command mounts it anew in a
    private mount namespace and runs in a chroot on it."""

    def __init__(self, lower, top):
        self.lower = lower
        self.top = top
        self.debs = os.path.join(top, "debs")
        self.upper = os.path.join(top, "upper")
        for d in ("debs", "upper", "work", "merged"):
            os.makedirs(os.path.join(top, d))

    def command(self, argv, user=None, cwd="/", env=None):
        as_user = [f"--userspec={user}"] if user else []
        variables = ["PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"]
        variables += [f"{k}={v}" for k, v in (env or {}).items()]
        return ["unshare", "-m", "--propagation", "private",
                "sh", "-c", IN_CHROOT, "sh", self.lower, self.upper,
                os.path.join(self.top, "work"),
                os.path.join(self.top, "merged"), self.debs, *as_user,
                os.path.join(self.top, "merged"),
                "/usr/bin/env", "-i", "-C", cwd, *variables, *argv]

    def run(self, argv, user=None, cwd="/", stdin=b"", env=None):
        return subprocess.run(self.command(argv, user, cwd, env), input=stdin,
                              capture_output=True, timeout=300)

    def ask(self, argv, request, user=None, cwd="/", env=None):
        """Runs ARGV as Chrome does: sends the frame REQUEST and holds
        standard input open until the reply's frame is in. Returns the
        reply's body and standard error."""
        proc = subprocess.Popen(self.command(argv, user, cwd, env),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            proc.stdin.write(request)
            proc.stdin.flush()
            head = proc.stdout.read(4)
            body = proc.stdout.read(int.from_bytes(head, "little")) \
                if len(head) == 4 else b""
            proc.stdin.close()
            proc.wait(timeout=60)
            err = proc.stderr.read()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return body, err

    def check(self, argv, **kw):
        r = self.run(argv, **kw)
        assert r.returncode == 0, (argv, r.stdout, r.stderr)
        return r.stdout

    def add(self, deb):
        """The package at DEB, as /mnt/NAME in the tree."""
        shutil.copy(deb, self.debs)
        return "/mnt/" + os.path.basename(deb)

    def listing(self):
        """{path: "mode owner size link"} of the whole tree but UNLISTED."""
        prune = []
        for path in UNLISTED:
            prune += ["-path", path, "-o"]
        out = self.check(["find", "/", "-xdev", "(", *prune[:-1], ")",
                          "-prune", "-o",
                          "-printf", r"%p\t%M %u:%g %s %l\n"])
        tree = {}
        for line in out.decode("utf-8", "surrogateescape").splitlines():
            path, _, what = line.partition("\t")
            tree[path] = what
        return tree

    def status(self):
        """dpkg's state and version of the package, or None."""
        r = self.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}${Version}",
                      "brantel"])
        return r.stdout.decode().replace(" ", "") if r.returncode == 0 \
            else None

    def read(self, path):
        return self.check(["cat", path])


@pytest.fixture
def tree(debian_root):
    top = tempfile.mkdtemp(prefix="brantel-deb-")
    try:
        yield Tree(debian_root, top)
    finally:
        shutil.rmtree(top, ignore_errors=True)


def added(before, after):
    return {p: after[p].split()[0] for p in after.keys() - before.keys()}


def changed(before, after):
    return sorted(p for p in before.keys() & after.keys()
                  if before[p] != after[p]) + \
        sorted(before.keys() - after.keys())


CASES = [
    # id, builds installed with dpkg -i in this order, the one left
    ("install", ["current"], "current"),
    ("upgrade to a higher version", ["current", "higher"], "higher"),
    ("reinstall the same version", ["current", "current"], "current"),
    ("install with Firefox add-ons", ["firefox"], "firefox"),
]


@pytest.mark.parametrize("builds,left", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_deb(builds, left, packages, tree, request):  # noqa: F811
    origin = request.config.getoption("--brantel-origin")
    before = tree.listing()
    for build in builds:
        tree.check(["dpkg", "-i", tree.add(packages.get("deb", build).path)])
    version = packages.get("deb", left).version
    assert tree.status() == "ii" + version

    firefox = left == "firefox"
    # The files, with their modes; nothing else changed.
    after = tree.listing()
    assert added(before, after) == {
        **INSTALLED, **(FIREFOX_INSTALLED if firefox else {})}
    assert changed(before, after) == []

    # The manifest names the program by its absolute path, and the links of
    # "brantel -i all" point to it.
    shipped = tree.read(MANIFEST)
    assert json.loads(shipped) == {
        "name": HOST, "description": HOST, "path": "/opt/brantel/brantel",
        "type": "stdio", "allowed_origins": [origin]}
    for link in LINKS:
        assert tree.check(["readlink", link]) == (MANIFEST + "\n").encode()
    if firefox:
        shipped_firefox = tree.read(FIREFOX_MANIFEST)
        assert json.loads(shipped_firefox) == {
            "name": HOST, "description": HOST, "path": "/opt/brantel/brantel",
            "type": "stdio", "allowed_extensions": ADDONS}
        assert tree.check(["readlink", FIREFOX_LINK]) == \
            (FIREFOX_MANIFEST + "\n").encode()

    # The program's own version is the package's (a relabelled test
    # package keeps the program of the one it was made from).
    r = tree.run(["/opt/brantel/brantel", "-v"], cwd="/opt/brantel")
    assert (r.returncode, r.stdout) == (
        1, f"{HOST} version {packages.version}\n".encode())
    assert packages.get("deb", "current").version == packages.version

    # A user's Chrome starts the program in its folder, where the user may
    # not write: the reply still comes.
    tree.check(["mkdir", "-p", "/tmp/home"])
    tree.check(["chown", "nobody:nogroup", "/tmp/home"])
    r = tree.run(["/opt/brantel/brantel", origin], user="nobody:nogroup",
                 cwd="/opt/brantel", stdin=PING, env={"HOME": "/tmp/home"})
    assert (r.returncode, r.stdout) == (0, frame(PONG)), r.stderr
    # Its log could not go to /opt/brantel: it went to the user's own
    # state folder, and only the note saying so to standard error.
    log = tree.read("/tmp/home/.local/state/brantel/" + LOG).decode()
    assert 'msg="Parsing Command" command=ping' in log, log
    assert "/tmp/home/.local/state/brantel/" + LOG in r.stderr.decode()

    # Registering by hand writes what the package holds, byte for byte.
    addons = [a for addon in ADDONS for a in ("--allow-firefox", addon)] \
        if firefox else []
    tree.check(["/opt/brantel/brantel", "-i", "all", *addons],
               cwd="/opt/brantel")
    assert tree.read(MANIFEST) == shipped
    for link in LINKS:
        assert tree.check(["readlink", link]) == (MANIFEST + "\n").encode()
    if firefox:
        assert tree.read(FIREFOX_MANIFEST) == shipped_firefox
        assert tree.check(["readlink", FIREFOX_LINK]) == \
            (FIREFOX_MANIFEST + "\n").encode()

    # Root ran it in its folder, so its log lies there now.
    assert tree.check(["ls", "/opt/brantel"]).split() == sorted(
        [b"brantel", b"com.korvane.brantel.json", b"kivrel", LOG.encode()] +
        ([b"com.korvane.brantel.firefox.json"] if firefox else []))

    # Removal takes everything but dpkg's note of the package; purge that.
    tree.check(["dpkg", "-r", "brantel"])
    assert tree.status() == "rc" + version
    after = tree.listing()
    assert (added(before, after), changed(before, after)) == ({}, [])
    tree.check(["dpkg", "--purge", "brantel"])
    assert tree.status() is None
    assert tree.listing() == before


def test_deb_prints_direct_right_after_install(packages, tree,  # noqa: F811
                                               request, tmp_path):
    """The package's printing program beside brantel: a user's Chrome
    prints DIRECT to a CUPS queue with nothing else set up. The scheduler
    is a private one, reached over loopback (CUPS_SERVER), which the
    chroot shares."""
    why = refusal()
    if why:
        pytest.skip(why)
    origin = request.config.getoption("--brantel-origin")
    tree.check(["dpkg", "-i", tree.add(packages.get("deb", "current").path)])
    tree.check(["mkdir", "-p", "/tmp/home"])
    tree.check(["chown", "nobody:nogroup", "/tmp/home"])
    cups = Cupsd(["Labels", "Office"], keep_jobs=True)
    try:
        for printer, content in (("Labels", ZPL), ("Office", text_pdf(PAGES))):
            reply, err = tree.ask(["/opt/brantel/brantel", origin],
                                  print_frame(printer, content),
                                  user="nobody:nogroup", cwd="/opt/brantel",
                                  env={"HOME": "/tmp/home",
                                       "CUPS_SERVER": cups.address})
            assert reply == \
                b'{"command":"PrintDocument","responseData":{}}', err
        label, pdf = wait_documents(cups, 2)
        assert label == ZPL
        assert [words(t) for t in page_texts(pdf, tmp_path)] == \
            [words(p) for p in PAGES]
    finally:
        cups.close()
