/*
 * Opens a PDF with MuPDF and turns its pages into bands of BGR pixels. Open builds a MuDocument
 * through Init, and the other methods rely on the context and document that Init leaves behind.
 * PageSize and RenderPage each load the page afresh and drop it again; RenderPage replays it from
 * a display list, band by band, into the caller's sink. MuPDF's errors are caught inside each
 * method and come out as a failure or, for the title, as an empty string.
 */
#include "kivrel/pdf.h"

#include <algorithm>
#include <vector>

extern "C" {
#include "mupdf/fitz.h"
#include "mupdf/pdf.h"
}

namespace brantel::kivrel {
namespace {

void Quiet(void*, const char*) {}

// MuPDF reports failures by longjmp out of fz_try: every call into it sits
// inside fz_try in these functions, which hold no C++ object with a
// destructor across the calls.

class MuDocument : public PdfDocument {
 public:
  // Also cleans up after an Init that stopped half way, since MuPDF's drop functions accept null.
  // The context goes last because the other drops need it.
  ~MuDocument() override {
    if (ctx_ == nullptr) return;
    fz_drop_document(ctx_, doc_);
    fz_drop_stream(ctx_, stream_);
    fz_drop_context(ctx_);
  }

  Status Init(std::span<const uint8_t> data) {
    ctx_ = fz_new_context(nullptr, nullptr, kRendererStore);
    if (ctx_ == nullptr) return Fail("broken PDF: out of memory");
    // Warnings and errors are ours to report, in one line.
    fz_set_warning_callback(ctx_, Quiet, nullptr);
    fz_set_error_callback(ctx_, Quiet, nullptr);
    const char* failure = nullptr;
    int pages = 0;
    fz_try(ctx_) {
      stream_ = fz_open_memory(ctx_, data.data(), data.size());
      doc_ = &pdf_open_document_with_stream(ctx_, stream_)->super;
      pages = fz_count_pages(ctx_, doc_);
    }
    fz_catch(ctx_) { failure = fz_caught_message(ctx_); }
    if (failure != nullptr) return Fail("broken PDF: " + std::string(failure));
    if (pages <= 0) return Fail("broken PDF: no pages");
    pages_ = pages;
    return OkStatus();
  }

  int PageCount() override { return pages_; }

  std::string Title() override {
    char title[512] = {};
    int n = -1;
    fz_try(ctx_) {
      n = fz_lookup_metadata(ctx_, doc_, FZ_META_INFO_TITLE, title,
                             sizeof title);
    }
    fz_catch(ctx_) { n = -1; }
    if (n <= 0) return "";
    return std::string(title);
  }

  Result<std::pair<double, double>> PageSize(int index) override {
    fz_rect r = fz_empty_rect;
    const char* failure = nullptr;
    fz_page* page = nullptr;
    // Without fz_var, `page` could hold a stale value after the longjmp, and the drop below would
    // miss the loaded page.
    fz_var(page);
    fz_try(ctx_) {
      page = fz_load_page(ctx_, doc_, index);
      r = fz_bound_page(ctx_, page);
    }
    fz_always(ctx_) { fz_drop_page(ctx_, page); }
    fz_catch(ctx_) { failure = fz_caught_message(ctx_); }
    if (failure != nullptr) return Fail(PageText(index, failure));
    return std::pair<double, double>(r.x1 - r.x0, r.y1 - r.y0);
  }

  Status RenderPage(int index, const PagePlacement& placement,
                    size_t band_bytes,
                    const std::function<Status(const Band&)>& sink) override {
    // FitPage's empty placement ends here, before it could cause a division by zero below.
    if (placement.width <= 0 || placement.height <= 0) {
      return Fail(PageText(index, "empty page"));
    }
    // The page's display list, run once per band.
    fz_display_list* list = nullptr;
    fz_rect bounds = fz_empty_rect;
    const char* failure = nullptr;
    fz_page* page = nullptr;
    fz_var(page);
    fz_try(ctx_) {
      page = fz_load_page(ctx_, doc_, index);
      bounds = fz_bound_page(ctx_, page);
      list = fz_new_display_list_from_page(ctx_, page);
    }
    fz_always(ctx_) { fz_drop_page(ctx_, page); }
    fz_catch(ctx_) { failure = fz_caught_message(ctx_); }
    if (failure != nullptr) return Fail(PageText(index, failure));

    // Page space to the placed page: its top left corner at (0, 0).
    double w = bounds.x1 - bounds.x0;
    double h = bounds.y1 - bounds.y0;
    fz_matrix m = fz_translate(-bounds.x0, -bounds.y0);
    if (placement.rotate) {
      // The placement is measured after the turn, so the page's width scales to its height: 400 x
      // 200 points placed as 150 x 300 gives 300 / 400 = 0.75 and 150 / 200 = 0.75.
      m = fz_concat(m, fz_scale(placement.height / w, placement.width / h));
      m = fz_concat(m, fz_rotate(90));
    } else {
      m = fz_concat(m, fz_scale(placement.width / w, placement.height / h));
    }
    // The turn maps (x, y) to (-y, x), so that page lands at x -150 to 0; the shift brings its
    // corner back to 0.
    fz_rect placed = fz_transform_rect(bounds, m);
    m = fz_concat(m, fz_translate(-placed.x0, -placed.y0));

    size_t row_bytes = static_cast<size_t>(placement.width) * 3;
    // 24000 bytes at 450 a row make 53 rows; a limit below one row still gives 1.
    int rows = static_cast<int>(
        std::clamp<size_t>(band_bytes / row_bytes, 1, placement.height));
    Status result = OkStatus();
    for (int top = 0; top < placement.height && result; top += rows) {
      int height = std::min(rows, placement.height - top);
      // The box stays in the placed page's coordinates, so one matrix serves all bands.
      fz_irect box = {0, top, placement.width, top + height};
      fz_pixmap* pix = nullptr;
      fz_device* dev = nullptr;
      fz_var(pix);
      fz_var(dev);
      fz_try(ctx_) {
        pix =
            fz_new_pixmap_with_bbox(ctx_, fz_device_bgr(ctx_), box, nullptr, 0);
        // White has to be laid down first, since a page may leave parts of itself unpainted.
        fz_clear_pixmap_with_value(ctx_, pix, 255);
        dev = fz_new_draw_device(ctx_, fz_identity, pix);
        fz_run_display_list(ctx_, list, dev, m, fz_rect_from_irect(box),
                            nullptr);
        fz_close_device(ctx_, dev);
      }
      // The pixmap is not dropped here because the sink still has to read it.
      fz_always(ctx_) { fz_drop_device(ctx_, dev); }
      fz_catch(ctx_) { failure = fz_caught_message(ctx_); }
      if (failure != nullptr) {
        fz_drop_pixmap(ctx_, pix);
        result = Fail(PageText(index, failure));
        break;
      }
      Band band;
      band.top = top;
      band.width = placement.width;
      band.height = height;
      band.stride = static_cast<size_t>(fz_pixmap_stride(ctx_, pix));
      band.pixels = fz_pixmap_samples(ctx_, pix);
      // The pixels are valid only during this call: the pixmap is dropped right after it.
      result = sink(band);
      fz_drop_pixmap(ctx_, pix);
    }
    // Reached after a failed band too, which is why the loop breaks instead of returning.
    fz_drop_display_list(ctx_, list);
    return result;
  }

 private:
  static std::string PageText(int index, const char* what) {
    return "page " + std::to_string(index + 1) + ": " + what;
  }

  fz_context* ctx_ = nullptr;
  fz_stream* stream_ = nullptr;
  fz_document* doc_ = nullptr;
  int pages_ = 0;
};

}  // namespace

Result<std::unique_ptr<PdfDocument>> PdfDocument::Open(
    std::span<const uint8_t> data) {
  auto doc = std::make_unique<MuDocument>();
  if (Status s = doc->Init(data); !s) return Fail(s.error());
  return std::unique_ptr<PdfDocument>(std::move(doc));
}

Result<std::string> CheckPdf(std::span<const uint8_t> pdf) {
  Result<std::unique_ptr<PdfDocument>> doc = PdfDocument::Open(pdf);
  if (!doc) return Fail(doc.error());
  // Loads each page but draws none, so RenderPage can still fail later. A page 3 that does not
  // load is found here, before pages 1 and 2 are printed.
  for (int i = 0; i < (*doc)->PageCount(); ++i) {
    if (auto size = (*doc)->PageSize(i); !size) return Fail(size.error());
  }
  return (*doc)->Title();
}

}  // namespace brantel::kivrel
