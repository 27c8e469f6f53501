// A PDF opened with the renderer (MuPDF), page by page, and rendered in
// horizontal bands so that memory stays bounded whatever the page size
// or count. Not thread-safe: one document on one thread.
#ifndef BRANTEL_KIVREL_PDF_H_
#define BRANTEL_KIVREL_PDF_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "kivrel/fit.h"

namespace brantel::kivrel {

// The renderer keeps decoded images and fonts up to this many bytes for
// reuse between bands and pages.
inline constexpr size_t kRendererStore = size_t{48} << 20;

// A band of a rendered page: `height` rows of `width` pixels, 3 bytes
// (blue, green, red) each, rows `stride` bytes apart, top row first.
struct Band {
  int top = 0;  // its first row within the placed page
  int width = 0;
  int height = 0;
  size_t stride = 0;
  const uint8_t* pixels = nullptr;
};

class PdfDocument {
 public:
  // Opens a PDF held in `data`, which must outlive the document. Fails
  // with "broken PDF: <the renderer's words>".
  static Result<std::unique_ptr<PdfDocument>> Open(
      std::span<const uint8_t> data);
  virtual ~PdfDocument() = default;

  virtual int PageCount() = 0;
  // The document's title, or "" when it has none.
  virtual std::string Title() = 0;
  // The size of page `index` (from 0) in points, its rotation applied.
  virtual Result<std::pair<double, double>> PageSize(int index) = 0;
  // Renders page `index` at `placement`'s size and turn onto white, in
  // bands of at most `band_bytes` bytes each (at least one row), handing
  // each band to `sink` from the top down. A failure of `sink` ends the
  // page with that failure.
  virtual Status RenderPage(int index, const PagePlacement& placement,
                            size_t band_bytes,
                            const std::function<Status(const Band&)>& sink) = 0;
};

// Whether `pdf` can be printed: it opens and has pages, each of which
// loads. Returns its title ("" for none); fails with "broken PDF: ...",
// or "page N: ..." naming the first page (from 1) that does not load.
Result<std::string> CheckPdf(std::span<const uint8_t> pdf);

}  // namespace brantel::kivrel

#endif  // BRANTEL_KIVREL_PDF_H_
