"""A private CUPS scheduler for the DIRECT printer listing and printing:
its own configuration, state and socket in a temporary folder, queues that
print to /dev/null. With keep_jobs, every job's documents stay in the
spool folder as the scheduler received them (`documents`)."""

import os
import shutil
import subprocess
import tempfile
import time

from procs import free_port

_CUPSD_CONF = """Listen {dir}/cups.sock
Listen 127.0.0.1:{port}
Printcap {dir}/printcap
LogLevel warn
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
"""

_FILES_CONF = """ServerRoot {dir}
CacheDir {dir}/cache
StateDir {dir}/state
RequestRoot {dir}/spool
TempDir {dir}/tmp
ErrorLog {dir}/error_log
AccessLog {dir}/access_log
PageLog {dir}/page_log
SystemGroup root
FileDevice Yes
"""


def refusal():
    """Why no scheduler can run here, or None."""
    if shutil.which("cupsd") is None and not os.path.exists("/usr/sbin/cupsd"):
        return "no cupsd (Debian's cups-daemon)"
    if shutil.which("lpadmin") is None:
        return "no lpadmin (Debian's cups-client)"
    if os.geteuid() != 0:
        return "cupsd needs root"
    return None


class Cupsd:
    """cupsd with QUEUES; `socket` and `address` are where it listens."""

    def __init__(self, queues=(), keep_jobs=False):
        self.dir = tempfile.mkdtemp(prefix="brantel-cupsd-")
        self.port = free_port()
        self.socket = os.path.join(self.dir, "cups.sock")
        self.address = f"127.0.0.1:{self.port}"
        for sub in ("cache", "state", "spool", "tmp"):
            os.mkdir(os.path.join(self.dir, sub))
        conf = os.path.join(self.dir, "cupsd.conf")
        files = os.path.join(self.dir, "cups-files.conf")
        with open(conf, "w") as f:
            f.write(_CUPSD_CONF.format(dir=self.dir, port=self.port))
            if keep_jobs:
                f.write("PreserveJobFiles Yes\n")
        with open(files, "w") as f:
            f.write(_FILES_CONF.format(dir=self.dir))
        self.proc = subprocess.Popen(
            ["/usr/sbin/cupsd", "-f", "-c", conf, "-s", files],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 15
            while not os.path.exists(self.socket):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("cupsd did not start: " + self.errors())
                time.sleep(0.05)
            for q in queues:
                subprocess.run(["lpadmin", "-h", self.socket, "-p", q, "-E",
                                "-v", "file:///dev/null"], check=True,
                               capture_output=True, timeout=30)
        except Exception:
            self.close()
            raise

    def documents(self):
        """The documents of the jobs so far, oldest first, as bytes."""
        spool = os.path.join(self.dir, "spool")
        names = sorted(n for n in os.listdir(spool) if n.startswith("d"))
        out = []
        for n in names:
            with open(os.path.join(spool, n), "rb") as f:
                out.append(f.read())
        return out

    def errors(self):
        try:
            with open(os.path.join(self.dir, "error_log")) as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
