"""tools/extension-id: an extension's ID from the "key" in its manifest.

The ID expected for tests/browser/extension is the one Chromium gives that
extension when the browser suite loads it unpacked."""
import json
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "extension-id"
BROWSER_EXTENSION = ROOT / "tests" / "browser" / "extension" / "manifest.json"
BROWSER_EXTENSION_ID = "hkdgcbpbpjoijchokhcpmihgcgfhhbib"


def run(*args):
    return subprocess.run([str(TOOL), *args], capture_output=True, text=True,
                          timeout=30)


def test_id_from_manifest_and_from_key():
    key = json.loads(BROWSER_EXTENSION.read_text())["key"]
    # A key pasted with line breaks, as it often is, gives the same ID.
    wrapped = "\n".join(key[i:i + 64] for i in range(0, len(key), 64))
    for args in ([str(BROWSER_EXTENSION)], ["--key", key], ["--key", wrapped]):
        r = run(*args)
        assert (r.returncode, r.stdout, r.stderr) == (
            0, BROWSER_EXTENSION_ID + "\n", ""), args


@pytest.mark.parametrize("manifest, args, message", [
    ({"name": "x"}, [], 'no "key"'),
    ({"key": 7}, [], 'no "key"'),
    ("not json", [], "Expecting value"),
    (None, ["--key", "!!not base64!!"], "not base64"),
    (None, [], "give a manifest.json or --key"),
    (None, ["/nonexistent/manifest.json"], "No such file"),
])
def test_bad_input_is_refused(tmp_path, manifest, args, message):
    if manifest is not None:
        path = tmp_path / "manifest.json"
        path.write_text(manifest if isinstance(manifest, str)
                        else json.dumps(manifest))
        args = [str(path), *args]
    r = run(*args)
    assert r.returncode != 0 and r.stdout == ""
    assert message in r.stderr
