"""scripts/package's command line, and the packages it signs."""

import http.server
import os
import subprocess
import threading

import pytest

from packages import REPO, packages  # noqa: F401 (fixture)

PACKAGE = os.path.join(REPO, "scripts", "package")
VALUED = ["--out", "--kivrel", "--only", "--label", "--allow",
          "--allow-firefox", "--sign", "--timestamp"]


def package(*args, env=None, cwd=None):
    return subprocess.run(["bash", PACKAGE, *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=300,
                          env=env, cwd=cwd)


@pytest.mark.parametrize("option", VALUED)
def test_an_option_without_its_value_gets_the_usage_line(option):
    r = package("--no-build", option)
    assert r.returncode == 2
    first, usage = r.stderr.splitlines()
    assert first == f"package: {option}: a value is missing"
    assert usage.startswith("usage: scripts/package ")
    # The usage line names every option.
    for name in VALUED + ["--no-build", "--no-lint"]:
        assert name in usage


PASSWORD = "throwaway pass phrase"


@pytest.fixture(scope="module")
def signer(tmp_path_factory):
    """A throwaway certificate authority; a code-signing certificate it
    issued, with its key in a PKCS#12 file locked by PASSWORD; and an
    RFC 3161 time-stamping server on loopback with a certificate of the
    same authority: (the CA's certificate, the PKCS#12 file, the server's
    URL)."""
    d = tmp_path_factory.mktemp("signer")

    def openssl(*args, **kw):
        return subprocess.run(["openssl", *args], cwd=d, capture_output=True,
                              check=True, timeout=120,
                              env={**os.environ, "PW": PASSWORD}, **kw)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=Throwaway CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, usage in (("signer", "codeSigning"),
                        ("tsa", "critical,timeStamping")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout",
                f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
        (d / f"{name}.ext").write_text(
            "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            f"extendedKeyUsage={usage}\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem",
                "-CAkey", "ca.key", "-days", "2",
                "-set_serial", "2" if name == "tsa" else "1", "-extfile", f"{name}.ext", "-out", f"{name}.pem")
    openssl("pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem",
            "-certfile", "ca.pem", "-out", "signer.p12", "-passout", "env:PW")

    (d / "serial").write_text("01\n")
    (d / "tsa.cnf").write_text(f"""[ tsa ]
default_tsa = here
[ here ]
serial = {d}/serial
crypto_device = builtin
signer_cert = {d}/tsa.pem
certs = {d}/ca.pem
signer_key = {d}/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
""")
    lock = threading.Lock()

    class TimeStamps(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers["Content-Length"]))
            with lock:
                (d / "query.tsq").write_bytes(query)
                reply = openssl("ts", "-reply", "-config", "tsa.cnf",
                                "-queryfile", "query.tsq").stdout
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), TimeStamps)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield (str(d / "ca.pem"), str(d / "signer.p12"),
               f"http://127.0.0.1:{server.server_port}/")
    finally:
        server.shutdown()
        server.server_close()


def verify(ca, path):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", ca,
                           "-TSA-CAfile", ca, "-in", path],
                          stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=120)


def test_signed_installer_and_programs_verify(packages, signer,  # noqa: F811
                                              tmp_path):
    ca, p12, time_stamps = signer
    # Unsigned is the default.
    assert verify(ca, packages.get("msi", "current").path).returncode != 0

    env = {**os.environ, "BRANTEL_SIGN_PASSWORD": PASSWORD}
    r = package("--no-build", "--no-lint", "--only", "msi",
                "--out", str(tmp_path / "out"), "--sign", p12,
                "--timestamp", time_stamps, env=env)
    assert r.returncode == 0, r.stderr
    assert PASSWORD not in r.stdout + r.stderr
    [msi] = [str(p) for p in (tmp_path / "out").iterdir()]
    # Each signature verifies against the authority, with its time stamp.
    v = verify(ca, msi)
    assert v.returncode == 0, v.stdout + v.stderr
    assert "Timestamp Server Signature verification: ok" in v.stdout

    # The programs inside are signed too.
    subprocess.run(["msiextract", "-C", str(tmp_path / "x"), msi],
                   capture_output=True, check=True)
    programs = {name: os.path.join(folder, name)
                for folder, _, names in os.walk(tmp_path / "x")
                for name in names if name.endswith(".exe")}
    assert sorted(programs) == ["brantel.exe", "kivrel.exe"]
    for name, path in programs.items():
        v = verify(ca, path)
        assert v.returncode == 0, (name, v.stdout + v.stderr)
        assert "Timestamp Server Signature verification: ok" in v.stdout

    # A wrong password makes no package, and says why.
    env["BRANTEL_SIGN_PASSWORD"] = "wrong"
    r = package("--no-build", "--no-lint", "--only", "msi",
                "--out", str(tmp_path / "wrong"), "--sign", p12, env=env)
    assert r.returncode != 0
    assert "osslsigncode could not sign brantel.exe" in r.stderr
    assert os.listdir(tmp_path / "wrong") == []
