#include "kivrel/native_spooler.h"

#include <algorithm>
#include <utility>

#include "kivrel/fit.h"
#include "kivrel/pdf.h"

namespace brantel::kivrel {
namespace {

std::string PageStep(int index) { return "page " + std::to_string(index + 1); }

// The first and last byte of a row that is not white, or false.
bool InkedBytes(const uint8_t* row, size_t bytes, size_t* first, size_t* last) {
  size_t i = 0;
  while (i < bytes && row[i] == 255) ++i;
  if (i == bytes) return false;
  size_t j = bytes - 1;
  while (row[j] == 255) --j;
  *first = i;
  *last = j;
  return true;
}

// Draws the parts of `band` that are not white (the paper is): each run
// of rows with ink, cut to the columns its ink spans. A page of text is
// mostly white, and the spooler's data shrinks with what is left out.
Status DrawInked(platform::PrintDocument& out, int x, int y, const Band& band) {
  size_t row_bytes = static_cast<size_t>(band.width) * 3;
  int r = 0;
  while (r < band.height) {
    size_t first = 0;
    size_t last = 0;
    const uint8_t* row = band.pixels + band.stride * r;
    if (!InkedBytes(row, row_bytes, &first, &last)) {
      ++r;
      continue;
    }
    int start = r;
    size_t lo = first;
    size_t hi = last;
    for (++r; r < band.height; ++r) {
      row = band.pixels + band.stride * r;
      if (!InkedBytes(row, row_bytes, &first, &last)) break;
      lo = std::min(lo, first);
      hi = std::max(hi, last);
    }
    int left = static_cast<int>(lo / 3);
    int right = static_cast<int>(hi / 3);
    if (Status s = out.Draw(x + left, y + band.top + start, right - left + 1,
                            r - start, band.stride,
                            band.pixels + band.stride * start + left * 3);
        !s) {
      return s;
    }
  }
  return OkStatus();
}

}  // namespace

NativeSpooler::NativeSpooler(NativeCalls calls, size_t band_bytes)
    : calls_(std::move(calls)), band_bytes_(band_bytes) {}

Status NativeSpooler::PrintRaw(const std::string& printer,
                               const std::string& job,
                               std::span<const uint8_t> data) {
  if (Status s = calls_.check_printer(printer); !s) return s;
  if (Status s = calls_.spool_raw(printer, job, data); !s) {
    return Fail(s.error().Wrap("not a PDF and the printer refused raw data"));
  }
  return OkStatus();
}

Status NativeSpooler::PrintPdf(const std::string& printer,
                               const std::string& job,
                               std::span<const uint8_t> pdf) {
  if (Status s = calls_.check_printer(printer); !s) return s;
  Result<std::unique_ptr<PdfDocument>> doc = PdfDocument::Open(pdf);
  if (!doc) return Fail(doc.error());
  auto out = calls_.start_document(printer, job);
  if (!out) return Fail(out.error());
  platform::DeviceArea device = (*out)->Area();
  PrintableArea area{device.width, device.height, device.dpi_x, device.dpi_y};
  for (int i = 0; i < (*doc)->PageCount(); ++i) {
    auto size = (*doc)->PageSize(i);
    if (!size) return Fail(size.error());
    PagePlacement place = FitPage(size->first, size->second, area);
    if (Status s = (*out)->StartPage(); !s) {
      return Fail(s.error().Wrap(PageStep(i)));
    }
    Status drawn = (*doc)->RenderPage(
        i, place, band_bytes_, [&](const Band& band) -> Status {
          Status s = DrawInked(**out, place.x, place.y, band);
          if (!s) return Fail(s.error().Wrap(PageStep(i)));
          return OkStatus();
        });
    if (!drawn) return drawn;
    if (Status s = (*out)->EndPage(); !s) {
      return Fail(s.error().Wrap(PageStep(i)));
    }
  }
  return (*out)->EndDocument();
}

}  // namespace brantel::kivrel
