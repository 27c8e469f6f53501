"""The installers that scripts/package built, and variants of them.

Upgrade tests need a package of another version holding the same program:
`Packages.build` runs scripts/package again on the same build folders with
--label, which only renames and re-versions the package.
"""

import dataclasses
import os
import re
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
HOST = "com.korvane.brantel"
# The extensions of an integrator's packages.
ALLOWED = ["chrome-extension://abcdefghijklmnopabcdefghijklmnop/",
           "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"]
# The printing program's licence, which the packages carry when it is there.
KIVREL_LICENSE = os.path.isfile(
    os.path.join(REPO, "packaging", "kivrel-COPYING"))
# Their Firefox add-ons.
ADDONS = ["scales@example.com", "{12345678-9ABC-def0-1234-56789abcdef0}"]


@dataclasses.dataclass
class Package:
    path: str
    version: str        # what the package says; the program keeps its own
    product_code: str = ""  # an MSI's


def msi_property(path, name):
    out = subprocess.run(["msiinfo", "export", path, "Property"],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        key, _, value = line.partition("\t")
        if key == name:
            return value
    raise AssertionError(f"{path}: no property {name}")


def higher(version):
    """The version with its last number raised by one."""
    major, minor, patch = version.split(".")
    return f"{major}.{minor}.{int(patch) + 1}"


class Packages:
    """The packages in DIR (from --packages) and the variants made on demand."""

    # What the "kivrel" variant installs as kivrel.exe.
    kivrel_stand_in = b"MZ stand-in for the printing program"

    def __init__(self, folder, scratch):
        self.folder = folder
        self.scratch = scratch
        self.version = None
        self._made = {}
        for name in os.listdir(folder):
            m = re.fullmatch(r"brantel-(\d+\.\d+\.\d+)-x64\.msi|"
                             r"brantel_(\d+\.\d+\.\d+)_amd64\.deb", name)
            if m:
                self.version = m.group(1) or m.group(2)
        assert self.version, f"no package in {folder}"

    def _package(self, kind, path, version):
        assert os.path.isfile(path), f"missing {path}"
        pkg = Package(path, version)
        if kind == "msi":
            pkg.product_code = msi_property(path, "ProductCode")
        return pkg

    def get(self, kind, build):
        """`build`: "current" (the given package), "rebuilt" (the same
        version built again), "higher" (the next version), "kivrel" (the
        same version with a stand-in for the printing program), "allowed"
        (the same version letting in ALLOWED) or "firefox" (the same
        version registering with Firefox for ADDONS)."""
        key = (kind, build)
        if key in self._made:
            return self._made[key]
        version = higher(self.version) if build == "higher" else self.version
        name = (f"brantel-{version}-x64.msi" if kind == "msi"
                else f"brantel_{version}_amd64.deb")
        if build == "current":
            folder = self.folder
        else:
            folder = os.path.join(self.scratch, build)
            extra = []
            if build == "kivrel":
                stand_in = os.path.join(self.scratch, "kivrel.exe")
                with open(stand_in, "wb") as f:
                    f.write(self.kivrel_stand_in)
                extra = ["--kivrel", stand_in]
            if build == "allowed":
                extra = [a for origin in ALLOWED for a in ("--allow", origin)]
            if build == "firefox":
                extra = [a for addon in ADDONS
                         for a in ("--allow-firefox", addon)]
            subprocess.run(
                ["bash", os.path.join(REPO, "scripts", "package"),
                 "--no-build", "--no-lint", "--only", kind,
                 "--label", version, "--out", folder, *extra],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                check=True, timeout=300)
        pkg = self._package(kind, os.path.join(folder, name), version)
        self._made[key] = pkg
        return pkg


@pytest.fixture(scope="session")
def packages(request, tmp_path_factory):
    folder = request.config.getoption("--packages")
    if not folder:
        pytest.skip("no --packages given")
    return Packages(os.path.abspath(folder),
                    str(tmp_path_factory.mktemp("package-variants")))
