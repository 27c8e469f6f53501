"""Small PDFs written from scratch for the printing tests: pages of text in
a base-14 font the file does not embed, and pages filled by a photo-like
picture."""

import zlib


def _document(objects, title):
    """A PDF whose objects 1.. are OBJECTS (bytes), with an information
    dictionary holding TITLE; object 1 must be the catalog."""
    objects = list(objects)
    objects.append(b"<< /Title (" + title.encode() + b") >>")
    info = len(objects)
    out = bytearray(b"%PDF-1.6\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, o in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + o + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += (b"trailer\n<< /Size %d /Root 1 0 R /Info %d 0 R >>\nstartxref\n"
            b"%d\n%%%%EOF\n" % (len(objects) + 1, info, xref))
    return bytes(out)


def _stream(data, extra=b""):
    return (b"<< /Length %d " % len(data) + extra + b">>\nstream\n" + data +
            b"\nendstream")


def text_pdf(pages, title="Test document", landscape=False):
    """One A4 page (portrait or landscape) per text of PAGES, each a few
    lines of Helvetica."""
    width, height = (842, 595) if landscape else (595, 842)
    n = len(pages)
    # 1 catalog, 2 pages, 3 font, then a page and its contents per page.
    kids = b" ".join(b"%d 0 R" % (4 + 2 * i) for i in range(n))
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [" + kids + b"] /Count %d >>" % n,
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
               b"/Encoding /WinAnsiEncoding >>"]
    for i, text in enumerate(pages):
        lines = text.split("\n")
        content = b"BT /F1 24 Tf 72 %d Td 30 TL " % (height - 100)
        for line in lines:
            content += b"(" + line.encode("latin-1") + b") Tj T* "
        content += b"ET"
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] "
                       b"/Resources << /Font << /F1 3 0 R >> >> "
                       b"/Contents %d 0 R >>" % (width, height, 5 + 2 * i))
        objects.append(_stream(content))
    return _document(objects, title)


def photo_pdf(count, size=(1200, 1700), title="Photos"):
    """COUNT A4 pages, each covered by a different RGB picture of SIZE
    pixels (smooth gradients and noise, as a photo compresses)."""
    import random
    rng = random.Random(7)
    w, h = size
    kids = b" ".join(b"%d 0 R" % (3 + 3 * i) for i in range(count))
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [" + kids + b"] /Count %d >>" % count]
    for i in range(count):
        row = bytearray()
        rows = []
        for y in range(h):
            row = bytearray(w * 3)
            for x in range(0, w * 3, 3):
                row[x] = (x // 3 * 255 // w + i * 40) & 255
                row[x + 1] = (y * 255 // h) & 255
                row[x + 2] = rng.getrandbits(8)
            rows.append(bytes(row))
        pixels = zlib.compress(b"".join(rows), 6)
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
                       b"/Resources << /XObject << /Im0 %d 0 R >> >> "
                       b"/Contents %d 0 R >>" % (4 + 3 * i, 5 + 3 * i))
        objects.append(_stream(pixels, b"/Type /XObject /Subtype /Image "
                               b"/Width %d /Height %d /ColorSpace /DeviceRGB "
                               b"/BitsPerComponent 8 /Filter /FlateDecode "
                               % (w, h)))
        objects.append(_stream(b"q 595 0 0 842 0 0 cm /Im0 Do Q"))
    return _document(objects, title)
