"""Packages for an integrator's own extensions: scripts/package --allow
(and --allow-firefox) builds them from the same builds, and only their
manifests differ."""

import json
import os
import subprocess

import pytest

from packages import ALLOWED, REPO, packages  # noqa: F401 (fixture)

MANIFEST = "com.korvane.brantel.json"


def deb_manifest(path):
    out = subprocess.run(
        f"dpkg-deb --fsys-tarfile '{path}' | tar -xO ./opt/brantel/{MANIFEST}",
        shell=True, capture_output=True, check=True).stdout
    return json.loads(out)


def msi_manifest(path, scratch):
    subprocess.run(["msiextract", "-C", str(scratch), path],
                   capture_output=True, check=True)
    [found] = [os.path.join(d, MANIFEST) for d, _, files in os.walk(scratch)
               if MANIFEST in files]
    with open(found) as f:
        return json.load(f)


@pytest.mark.parametrize("kind", ["deb", "msi"])
def test_packages_let_in_the_origins_named(packages, kind,  # noqa: F811
                                           tmp_path):
    current = packages.get(kind, "current")
    allowed = packages.get(kind, "allowed")

    def manifest(pkg, scratch):
        if kind == "deb":
            return deb_manifest(pkg.path)
        scratch.mkdir()
        return msi_manifest(pkg.path, scratch)

    before = manifest(current, tmp_path / "current")
    after = manifest(allowed, tmp_path / "allowed")
    assert after["allowed_origins"] == ALLOWED
    assert before["allowed_origins"] != ALLOWED
    # Nothing else of the manifest changes.
    del before["allowed_origins"], after["allowed_origins"]
    assert before == after


@pytest.mark.parametrize("option,value,text", [
    ("--allow", "chrome-extension://nope/", "not an extension origin"),
    ("--allow-firefox", "a+b@example.com", "not a Firefox add-on ID"),
])
def test_a_bad_origin_makes_no_package(packages, tmp_path,  # noqa: F811
                                       option, value, text):
    r = subprocess.run(
        ["bash", os.path.join(REPO, "scripts", "package"), "--no-build",
         "--no-lint", "--out", str(tmp_path / "out"),
         option, ALLOWED[0] if option == "--allow" else "x@example.com",
         option, value],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert r.returncode != 0
    assert text in r.stderr
    assert f'"{value}"' in r.stderr
    assert not (tmp_path / "out").exists() or \
        not os.listdir(tmp_path / "out")
