"""The sibling printing program kivrel (kivrel.exe under Wine), built beside
brantel, printing into a queue of a private CUPS scheduler: what arrives
there is checked. Under Wine the queue is reached through Wine's spooler,
which speaks to the same scheduler (CUPS_SERVER)."""

import base64
import json
import os
import re
import shutil
import subprocess
import time

import pytest

from bridge import command_frame, frame, one_frame
from cupsd import Cupsd, refusal
from pdfs import text_pdf

PAGES = ["Invoice 4711\nfirst page", "Second page\nscale 12.5 kg",
         "Third page\nthank you"]
ZPL = b"^XA^FO50,50^A0N,50,50^FDLabel 42^FS^XZ\r\n" + bytes(range(256))


@pytest.fixture
def cups():
    why = refusal()
    if why:
        pytest.skip(why)
    c = Cupsd(["Labels", "Office"], keep_jobs=True)
    yield c
    c.close()


def kivrel_path(bridge):
    name = "kivrel.exe" if bridge.kind == "windows" else "kivrel"
    path = os.path.join(os.path.dirname(bridge.path), name)
    if not os.path.exists(path):
        pytest.skip(f"no {name} beside {bridge.path}")
    return path


def run_kivrel(bridge, cups, args, data, tmp_path):
    path = kivrel_path(bridge)
    argv = (["wine", path] if bridge.kind == "windows" else [path]) + args
    env = bridge.env({"CUPS_SERVER": cups.socket})
    return subprocess.run(argv, input=data, capture_output=True, env=env,
                          cwd=tmp_path, timeout=bridge.timeout)


def wait_documents(cups, count):
    """The spooled documents once COUNT are there."""
    deadline = time.monotonic() + 20
    while True:
        docs = cups.documents()
        if len(docs) >= count or time.monotonic() > deadline:
            return docs
        time.sleep(0.1)


def page_texts(document, tmp_path):
    """The text of each page of what arrived: a PDF (CUPS gets the document
    itself) by Ghostscript's text extraction; PostScript from Wine's driver,
    whose pages are the pictures kivrel drew, rendered by Ghostscript and
    read back by Tesseract."""
    src = tmp_path / "job"
    src.write_bytes(document)
    if document.startswith(b"%PDF"):
        device, name, res = "txtwrite", "page-%d.txt", []
    else:
        device, name, res = "pnggray", "page-%d.png", ["-r200"]
    subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER",
                    "-sDEVICE=" + device, *res,
                    "-sOutputFile=" + str(tmp_path / name), str(src)],
                   check=True, capture_output=True, timeout=120)
    texts = []
    while True:
        page = tmp_path / name.replace("%d", str(len(texts) + 1))
        if not page.exists():
            return texts
        if device == "txtwrite":
            texts.append(page.read_text())
        else:
            texts.append(subprocess.run(
                ["tesseract", str(page), "-", "--psm", "6"], check=True,
                capture_output=True, text=True, timeout=120).stdout)


def words(text):
    return " ".join(re.sub(r"[^a-z0-9. ]", " ", text.lower()).split())


def test_pdf_arrives_page_by_page_with_its_text(bridge, cups, tmp_path):
    r = run_kivrel(bridge, cups, ["/pipe", "Office"], text_pdf(PAGES),
                   tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    [job] = wait_documents(cups, 1)
    texts = page_texts(job, tmp_path)
    assert [words(t) for t in texts] == [words(p) for p in PAGES]


def test_raw_data_arrives_byte_for_byte(bridge, cups, tmp_path):
    r = run_kivrel(bridge, cups, ["/pipe", "Labels"], ZPL, tmp_path)
    assert (r.returncode, r.stderr) == (0, b"")
    assert wait_documents(cups, 1) == [ZPL]


@pytest.mark.parametrize("args, data, code, line", [
    (["/pipe", "Nowhere"], ZPL, 1, "printer not found: Nowhere"),
    (["/pipe", "Nowhere"], text_pdf(["x"]), 1, "printer not found: Nowhere"),
    (["/pipe", "Office"], b"%PDF-1.7\nnot a document\n", 1,
     "broken PDF: no objects found"),
    (["/pipe"], ZPL, 2, "usage: kivrel /pipe PRINTER < document"),
    (["/print", "Labels"], ZPL, 2, "usage: kivrel /pipe PRINTER < document"),
])
def test_failures_exit_with_one_line(bridge, cups, tmp_path, args, data,
                                     code, line):
    r = run_kivrel(bridge, cups, args, data, tmp_path)
    assert r.returncode == code
    assert r.stderr.decode().replace("\r\n", "\n") == line + "\n"
    assert cups.documents() == []


def print_frame(printer, content):
    return command_frame("PrintDocument", {
        "config": {"type": "DIRECT", "uri": printer},
        "content": base64.b64encode(content).decode(),
        "name": "Scale Ticket", "mimeType": "application/pdf"})


@pytest.mark.parametrize("printer, content", [
    ("Office", text_pdf(PAGES)), ("Labels", ZPL)])
def test_print_document_direct_reaches_the_queue(bridge, cups, tmp_path,
                                                 printer, content):
    src = kivrel_path(bridge)
    shutil.copy(src, tmp_path / os.path.basename(src))
    r = bridge.run([bridge.origin], print_frame(printer, content),
                   cwd=tmp_path, env={"CUPS_SERVER": cups.socket})
    assert r.rc == 0
    assert r.out == frame(b'{"command":"PrintDocument","responseData":{}}')
    [job] = wait_documents(cups, 1)
    if content == ZPL:
        assert job == ZPL
    else:
        assert ([words(t) for t in page_texts(job, tmp_path)] ==
                [words(p) for p in PAGES])


def test_print_document_direct_carries_the_sibling_line(bridge, cups,
                                                         tmp_path):
    src = kivrel_path(bridge)
    shutil.copy(src, tmp_path / os.path.basename(src))
    r = bridge.run([bridge.origin], print_frame("Gone", ZPL), cwd=tmp_path,
                   env={"CUPS_SERVER": cups.socket})
    reply = json.loads(one_frame(r.out))
    assert reply["error"] == \
        "print command: exit status 1: printer not found: Gone"
