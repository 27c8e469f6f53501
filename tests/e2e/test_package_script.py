"""scripts/package's command line, and the packages it signs."""

import os
import subprocess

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
    """A throwaway certificate authority, and a code-signing certificate it
    issued with its key in a PKCS#12 file locked by PASSWORD: (the CA's
    certificate, the PKCS#12 file)."""
    d = tmp_path_factory.mktemp("signer")

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=d, capture_output=True,
                       check=True, timeout=120,
                       env={**os.environ, "PW": PASSWORD})

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=Throwaway CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key",
            "-out", "signer.csr", "-subj", "/CN=Korvane test signer")
    (d / "ext").write_text("basicConstraints=CA:FALSE\n"
                           "keyUsage=critical,digitalSignature\n"
                           "extendedKeyUsage=codeSigning\n")
    openssl("x509", "-req", "-in", "signer.csr", "-CA", "ca.pem",
            "-CAkey", "ca.key", "-set_serial", "1", "-days", "2",
            "-extfile", "ext", "-out", "signer.pem")
    openssl("pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem",
            "-certfile", "ca.pem", "-out", "signer.p12", "-passout", "env:PW")
    return str(d / "ca.pem"), str(d / "signer.p12")


def verify(ca, path):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", ca,
                           "-in", path], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)


def test_signed_installer_and_programs_verify(packages, signer,  # noqa: F811
                                              tmp_path):
    ca, p12 = signer
    # Unsigned is the default.
    assert verify(ca, packages.get("msi", "current").path).returncode != 0

    env = {**os.environ, "BRANTEL_SIGN_PASSWORD": PASSWORD}
    r = package("--no-build", "--no-lint", "--only", "msi",
                "--out", str(tmp_path / "out"), "--sign", p12, env=env)
    assert r.returncode == 0, r.stderr
    assert PASSWORD not in r.stdout + r.stderr
    [msi] = [str(p) for p in (tmp_path / "out").iterdir()]
    v = verify(ca, msi)
    assert v.returncode == 0, v.stdout + v.stderr

    # The programs inside are signed too.
    subprocess.run(["msiextract", "-C", str(tmp_path / "x"), msi],
                   capture_output=True, check=True)
    programs = {name: os.path.join(folder, name)
                for folder, _, names in os.walk(tmp_path / "x")
                for name in names if name.endswith(".exe")}
    assert "brantel.exe" in programs
    for name, path in programs.items():
        v = verify(ca, path)
        assert v.returncode == 0, (name, v.stdout + v.stderr)

    # A wrong password makes no package, and says why.
    env["BRANTEL_SIGN_PASSWORD"] = "wrong"
    r = package("--no-build", "--no-lint", "--only", "msi",
                "--out", str(tmp_path / "wrong"), "--sign", p12, env=env)
    assert r.returncode != 0
    assert "osslsigncode could not sign brantel.exe" in r.stderr
    assert os.listdir(tmp_path / "wrong") == []
