/*
 * Sends a document to the system's spooler, either as one block of raw bytes or as pages drawn
 * band by band. For a PDF the order matters: the printer is checked and the PDF opened before a
 * job starts, each page is framed by StartPage and EndPage, and EndDocument comes last.
 */
#include "kivrel/native_spooler.h"

#include <utility>

#include "kivrel/fit.h"
#include "kivrel/pdf.h"

namespace brantel::kivrel {
namespace {

std::string PageStep(int index) { return "page " + std::to_string(index + 1); }

}  // namespace

NativeSpooler::NativeSpooler(NativeCalls calls, size_t band_bytes)
    : calls_(std::move(calls)), band_bytes_(band_bytes) {}

Status NativeSpooler::PrintRaw(const std::string& printer,
                               const std::string& job,
                               std::span<const uint8_t> data) {
  // Asked first so that a missing printer is not reported as refused raw data.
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
  // An early return below destroys `out` without EndDocument, which abandons the job.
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
          // Band rows count from the page's top: with the page at y 50, the band at 80 is drawn at
          // 130.
          Status s = (*out)->Draw(place.x, place.y + band.top, band.width,
                                  band.height, band.stride, band.pixels);
          // RenderPage passes this failure on as it is, so the page is named here.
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
