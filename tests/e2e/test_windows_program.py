"""What brantel.exe tells Windows about itself, and how it writes to a
console: its version resource and application manifest (read back by a
small Windows program, exe_info_test.c), and non-ASCII text on a console
whose code page is not UTF-8 (Wine's console on a pseudo-terminal, code
page 437)."""

import os
import re
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

from bridge import frame, read_log, windows_path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent


def project_version():
    """The one version, from the top CMakeLists.txt."""
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(brantel VERSION (\d+\.\d+\.\d+)", text)[1]


@pytest.fixture
def windows(bridge):
    if bridge.kind != "windows":
        pytest.skip("the Windows program")
    return bridge


def test_version_resource_and_manifest(windows, tmp_path):
    info = tmp_path / "exe_info.exe"
    subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-static", "-o",
                    str(info), str(HERE / "exe_info_test.c"), "-lversion"],
                   check=True, timeout=120)
    r = subprocess.run(["wine", str(info), windows.host_path], cwd=tmp_path,
                       capture_output=True, env=windows.env(), timeout=60)
    assert r.returncode == 0, r
    text = r.stdout.decode().replace("\r\n", "\n")
    head, manifest = text.split("Manifest:\n", 1)
    version = project_version()
    assert head.splitlines() == [
        f"FixedFileVersion: {version}.0",
        "CompanyName: Korvane",
        "FileDescription: Korvane Brantel device bridge",
        f"FileVersion: {version}",
        "OriginalFilename: brantel.exe",
        "ProductName: Korvane Brantel",
        f"ProductVersion: {version}"]
    assert f'version="{version}.0"' in manifest
    assert re.search(r"<activeCodePage[^>]*>UTF-8</activeCodePage>",
                     manifest)
    assert re.search(r"<longPathAware[^>]*>true</longPathAware>", manifest)
    assert 'level="asInvoker"' in manifest


def test_console_shows_a_non_ascii_path_and_keeps_its_code_page(windows,
                                                                tmp_path):
    # "-d" names the program's own path. The console is Wine's, on a
    # pseudo-terminal made by script(1); "chcp" afterwards shows the code
    # page the console is left with.
    folder = tmp_path / "Zürich-Küche"
    folder.mkdir()
    shutil.copy(windows.path, folder / "brantel.exe")
    exe = windows_path(str(folder / "brantel.exe"))
    command = shlex.join(["wine", "cmd", "/c", exe, "-d", "&", "chcp"])
    r = subprocess.run(["script", "-qec", command, "/dev/null"], cwd=folder,
                       stdin=subprocess.DEVNULL, capture_output=True,
                       env=windows.env({"LANG": "C.UTF-8"}), timeout=120)
    # The terminal's control sequences and line ends aside.
    out = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "",
                 r.stdout.decode(errors="replace")).replace("\r", "")
    assert "Zürich-Küche" in out, out
    assert "Z├╝rich" not in out, out
    assert out.rstrip().endswith("Active code page: 437"), out


def test_a_failed_reply_names_standard_output_in_windows_words(windows,
                                                               tmp_path):
    # The reader of the output is gone before the reply.
    read_end, write_end = os.pipe()
    os.close(read_end)
    proc = subprocess.Popen(windows.argv([windows.origin]), cwd=tmp_path,
                            stdin=subprocess.PIPE, stdout=write_end,
                            stderr=subprocess.PIPE, env=windows.env())
    os.close(write_end)
    try:
        proc.stdin.write(frame(b'{"command":"ping"}'))
        proc.stdin.flush()
        proc.wait(windows.timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()
    log = read_log(tmp_path)
    assert "Messaging.PostMessage error: write standard output: " in log, log
    assert "/dev/" not in log, log
