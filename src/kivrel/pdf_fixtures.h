// PDFs written from scratch for the tests of the renderer and the spooler.
#ifndef BRANTEL_KIVREL_PDF_FIXTURES_H_
#define BRANTEL_KIVREL_PDF_FIXTURES_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brantel::kivrel::testing {

struct TestPage {
  int width;  // points
  int height;
  std::string content;  // the page's content stream
};

// A PDF of `pages` with a Helvetica font (not embedded) as /F1 and, when
// `title` is not empty, that title.
inline std::string MakePdf(const std::vector<TestPage>& pages,
                           const std::string& title = "") {
  // The object at index i is written as object i + 1, so the references in these strings can be
  // fixed: 1 is the catalog, 2 the page tree, 3 the font. The page tree stays empty until the loop
  // below has gathered its kids.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (const TestPage& p : pages) {
    // The number of the page pushed next; its content stream must follow directly as page + 1. The
    // first page is 4 with content 5, the second 6 with content 7.
    int page = static_cast<int>(objects.size()) + 1;
    kids += std::to_string(page) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " +
                      std::to_string(p.width) + " " + std::to_string(p.height) +
                      "] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                      std::to_string(page + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(p.content.size()) +
                      " >>\nstream\n" + p.content + "\nendstream");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " +
               std::to_string(pages.size()) + " >>";
  std::string info;
  if (!title.empty()) {
    // The title goes into a literal string unescaped, so its parentheses must balance and a
    // backslash would start an escape.
    objects.push_back("<< /Title (" + title + ") >>");
    info = " /Info " + std::to_string(objects.size()) + " 0 R";
  }
  std::string out = "%PDF-1.6\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) +
         "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    std::string n = std::to_string(off);
    // A cross-reference entry is exactly 20 bytes, space and line break included: the first
    // object, at offset 9, gives 0000000009.
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  // /Size counts the free entry 0 as well, hence the + 1.
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R" + info + " >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return out;
}

// The span borrows from `s`, which must outlive it.
inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace brantel::kivrel::testing

#endif  // BRANTEL_KIVREL_PDF_FIXTURES_H_
