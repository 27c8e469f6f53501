#include "camera/jpeg.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <utility>

// clang-format off
#include <cstdio>  // jpeglib.h needs size_t and FILE declared first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "platform/allocator.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Part of libjpeg (jchuff.c) though not of its public header: the Huffman
// table that codes symbols of the given frequencies in the fewest bits, as
// the encoder's own optimisation pass makes it. `freq` has 257 entries and
// is overwritten.
extern "C" void jpeg_gen_optimal_table(j_compress_ptr cinfo, JHUFF_TBL* htbl,
                                       long freq[]);

namespace brantel::camera {
namespace {

constexpr int kLowestQuality = 1;
constexpr int kHighestQuality = 95;

// The luma quantisation table that jpeg_set_quality scales (the one of the
// JPEG standard's example).
constexpr int kStandardLumaTable[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// The chroma quantisation table that jpeg_set_quality scales.
constexpr int kStandardChromaTable[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The position in a block (row by row) of each coefficient in zig-zag
// order, the order the entropy coder writes them in.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18,
                             11, 4,  5,  12, 19, 26, 33, 40, 48, 41, 34, 27, 20,
                             13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43,
                             36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45,
                             38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The encoder's output buffer starts at the limit, or at this size when the
// limit is larger, and grows in steps of this size.
constexpr size_t kOutputStep = 256 * 1024;

// ---------------------------------------------------------------------------
// libjpeg's failures. Its error callback must not return: it jumps back to
// the guarded call, which reports the text. The guarded code holds nothing
// that needs a destructor, so the jump skips no cleanup.

struct ErrorState {
  jpeg_error_mgr mgr;  // first: libjpeg's pointer to it is a pointer to us
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
  bool output_full;     // the encoder stopped at its limit, not an error
  bool cut_after_scan;  // a decoder ends its input after the first scan
};

ErrorState* StateOf(j_common_ptr cinfo) {
  return reinterpret_cast<ErrorState*>(cinfo->err);
}

[[noreturn]] void JumpBack(j_common_ptr cinfo) {
  std::longjmp(StateOf(cinfo)->jump, 1);
}

[[noreturn]] void FailWithText(j_common_ptr cinfo, const char* text) {
  ErrorState* state = StateOf(cinfo);
  std::snprintf(state->text, sizeof state->text, "%s", text);
  JumpBack(cinfo);
}

void OnErrorExit(j_common_ptr cinfo) {
  (*cinfo->err->format_message)(cinfo, StateOf(cinfo)->text);
  JumpBack(cinfo);
}

// Warnings about damaged data let decoding go on, as libjpeg's own tools
// do, except a file that ends before its image does: the rest of the
// picture would be made up.
void OnEmitMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) OnErrorExit(cinfo);
}

void OnOutputMessage(j_common_ptr) {}

void InitErrors(ErrorState& state) {
  jpeg_std_error(&state.mgr);
  state.mgr.error_exit = OnErrorExit;
  state.mgr.emit_message = OnEmitMessage;
  state.mgr.output_message = OnOutputMessage;
  state.text[0] = '\0';
  state.output_full = false;
  state.cut_after_scan = false;
}

// Runs `body`, which calls libjpeg; returns false when libjpeg failed, with
// the text in `state`.
template <typename F>
bool Guarded(ErrorState& state, F&& body) {
  if (setjmp(state.jump) != 0) return false;
  body();
  return true;
}

// ---------------------------------------------------------------------------
// The decoded image: planar YCbCr 4:2:0, or one grey plane, each padded to
// whole 16x16 macroblocks with copies of the edge pixels (what the encoder
// reads past the image's edge).

size_t RoundUp16(size_t n) { return (n + 15) / 16 * 16; }

struct Planes {
  size_t width = 0;
  size_t height = 0;
  bool grey = false;
  size_t y_stride = 0;  // row length and row count, padded
  size_t y_rows = 0;
  size_t c_stride = 0;
  size_t c_rows = 0;
  // Y, then Cb, then Cr; left uninitialised, as decoding and
  // ReplicateEdges write every byte.
  std::unique_ptr<uint8_t[]> data;

  uint8_t* y() { return data.get(); }
  uint8_t* cb() { return data.get() + y_stride * y_rows; }
  uint8_t* cr() { return cb() + c_stride * c_rows; }
  const uint8_t* y() const { return data.get(); }
  const uint8_t* cb() const { return data.get() + y_stride * y_rows; }
  const uint8_t* cr() const { return cb() + c_stride * c_rows; }

  size_t chroma_width() const { return (width + 1) / 2; }
  size_t chroma_height() const { return (height + 1) / 2; }

  // Sets the size and layout of a w x h image, allocating nothing.
  void SetSize(size_t w, size_t h, bool is_grey) {
    width = w;
    height = h;
    grey = is_grey;
    y_stride = RoundUp16(w);
    y_rows = RoundUp16(h);
    c_stride = grey ? 0 : y_stride / 2;
    c_rows = grey ? 0 : y_rows / 2;
  }

  // The bytes of the planes.
  size_t bytes() const { return y_stride * y_rows + 2 * c_stride * c_rows; }

  bool Allocate(size_t w, size_t h, bool is_grey) {
    SetSize(w, h, is_grey);
    try {
      data = std::make_unique_for_overwrite<uint8_t[]>(bytes());
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // Fills the padding of every plane from the last real column and row.
  void ReplicateEdges() {
    Replicate(y(), y_stride, y_rows, width, height);
    if (grey) return;
    Replicate(cb(), c_stride, c_rows, chroma_width(), chroma_height());
    Replicate(cr(), c_stride, c_rows, chroma_width(), chroma_height());
  }

 private:
  static void Replicate(uint8_t* plane, size_t stride, size_t rows, size_t w,
                        size_t h) {
    for (size_t r = 0; r < h; ++r) {
      uint8_t* row = plane + r * stride;
      std::memset(row + w, row[w - 1], stride - w);
    }
    for (size_t r = h; r < rows; ++r) {
      std::memcpy(plane + r * stride, plane + (h - 1) * stride, stride);
    }
  }
};

// Converts two RGB rows (the second may be the first again) into two Y
// rows and one row of each chroma plane, with JFIF's coefficients in 16-bit
// fixed point; the chroma of each 2x2 square is that of its mean colour.
void RgbRowsToPlanes(const uint8_t* rgb0, const uint8_t* rgb1, size_t width,
                     uint8_t* y0, uint8_t* y1, uint8_t* cb, uint8_t* cr) {
  auto luma = [](const uint8_t* p) {
    return static_cast<uint8_t>(
        (19595 * p[0] + 38470 * p[1] + 7471 * p[2] + 32768) >> 16);
  };
  for (size_t x = 0; x < width; ++x) {
    y0[x] = luma(rgb0 + 3 * x);
    y1[x] = luma(rgb1 + 3 * x);
  }
  for (size_t x = 0; x < width; x += 2) {
    const size_t x1 = x + 1 < width ? x + 1 : x;
    int32_t r = 0, g = 0, b = 0;  // sums of four pixels
    for (const uint8_t* p :
         {rgb0 + 3 * x, rgb0 + 3 * x1, rgb1 + 3 * x, rgb1 + 3 * x1}) {
      r += p[0];
      g += p[1];
      b += p[2];
    }
    constexpr int32_t kOffset = (128 << 18) + (1 << 17);
    cb[x / 2] = static_cast<uint8_t>(
        (-11059 * r - 21709 * g + 32768 * b + kOffset) >> 18);
    cr[x / 2] = static_cast<uint8_t>(
        (32768 * r - 27439 * g - 5329 * b + kOffset) >> 18);
  }
}

// ---------------------------------------------------------------------------
// What libjpeg may allocate: its own row buffers, generously (libjpeg keeps
// a few groups of up to 16 rows per component), and, when it holds the
// whole image, the coefficients of every block. The limit is set as
// libjpeg's max_memory_to_use, so that a whole-image buffer larger than
// what was reserved fails instead of being allocated.

size_t RowBufferBytes(size_t width, int components) {
  return static_cast<size_t>(components) * RoundUp16(width) * 128 +
         (size_t{1} << 20);
}

void SetMemoryLimit(j_common_ptr cinfo, size_t bytes) {
  cinfo->mem->max_memory_to_use = bytes > static_cast<size_t>(LONG_MAX)
                                      ? LONG_MAX
                                      : static_cast<long>(bytes);
}

// The progress monitor of decoding and encoding: refuses a file with too
// many scans, and ends the work when the caller's stop says so.
struct Progress {
  jpeg_progress_mgr mgr;  // first: libjpeg's pointer to it is ours
  const std::function<Status()>* stop;
};

// Copies the failure of `stop`, if any, into `text`; true when the work
// must end. Nothing with a destructor outlives the call, so the caller may
// jump back.
bool Stopped(const std::function<Status()>* stop, char* text, size_t size) {
  if (stop == nullptr || !*stop) return false;
  Status s = (*stop)();
  if (s) return false;
  std::snprintf(text, size, "%s", s.error().message().c_str());
  return true;
}

void OnProgress(j_common_ptr cinfo) {
  if (cinfo->is_decompressor) {
    auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (dinfo->input_scan_number > kMaxScans) {
      char text[64];
      std::snprintf(text, sizeof text,
                    "progressive JPEG image has more than %d scans", kMaxScans);
      FailWithText(cinfo, text);
    }
  }
  ErrorState* state = StateOf(cinfo);
  if (state->cut_after_scan) {
    // The single scan is complete: end the input there, where decoding to
    // pixels stops reading, whatever the file holds after it.
    auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (dinfo->input_iMCU_row >= dinfo->total_iMCU_rows &&
        dinfo->input_scan_number >= 1) {
      // The scan's decoder may have met the next marker already.
      dinfo->unread_marker = JPEG_EOI;
      dinfo->src->bytes_in_buffer = 0;
      state->cut_after_scan = false;
    }
  }
  if (Stopped(reinterpret_cast<Progress*>(cinfo->progress)->stop, state->text,
              sizeof state->text)) {
    JumpBack(cinfo);
  }
}

// ---------------------------------------------------------------------------
// Decoding.

class Decoder {
 public:
  Decoder(std::span<const uint8_t> jpeg, const std::function<Status()>* stop)
      : input_(jpeg) {
    InitErrors(errors_);
    cinfo_.err = &errors_.mgr;
    progress_.mgr.progress_monitor = OnProgress;
    progress_.stop = stop;
  }
  ~Decoder() { jpeg_destroy_decompress(&cinfo_); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads the markers up to the first scan.
  Status ReadHeader() {
    if (input_.size() > ULONG_MAX) return Fail("image too large");
    const bool ok = Guarded(errors_, [&] {
      jpeg_create_decompress(&cinfo_);
      cinfo_.progress = &progress_.mgr;
      jpeg_mem_src(&cinfo_, input_.data(),
                   static_cast<unsigned long>(input_.size()));
      jpeg_read_header(&cinfo_, TRUE);
      multiple_scans_ = jpeg_has_multiple_scans(&cinfo_);
    });
    if (!ok) return Fail(errors_.text);
    return OkStatus();
  }

  size_t width() const { return cinfo_.image_width; }
  size_t height() const { return cinfo_.image_height; }

  // The scale (in percent, as jpeg_set_quality uses it) of the luma
  // quantisation table against the standard one, or 0 when the image
  // brings no table before its first scan. ReadHeader came first.
  double LumaScale() const {
    const int table = cinfo_.comp_info[0].quant_tbl_no;
    const JQUANT_TBL* q = table >= 0 && table < NUM_QUANT_TBLS
                              ? cinfo_.quant_tbl_ptrs[table]
                              : nullptr;
    if (q == nullptr) return 0;
    // The order of the entries does not matter for the sums.
    double ours = 0, standard = 0;
    for (int i = 0; i < DCTSIZE2; ++i) {
      ours += q->quantval[i];
      standard += kStandardLumaTable[i];
    }
    return 100 * ours / standard;
  }
  // Grey images stay grey: they are decoded and encoded as one plane.
  bool grey() const { return cinfo_.jpeg_color_space == JCS_GRAYSCALE; }

  // What decoding allocates besides the planes: libjpeg's buffers (the
  // coefficients of the whole image when it has several scans) and the
  // rows of the colour conversion. ReadHeader came first.
  size_t LibjpegBytes() const {
    const size_t bytes = RowBufferBytes(width(), cinfo_.num_components);
    return multiple_scans_ ? bytes + CoefficientBytes() : bytes;
  }

  // Whether the image can be made smaller from its coefficients (see
  // CoefficientEncoder): grey, or YCbCr 4:2:0, the reduction's own output
  // layout. Anything else (CMYK, RGB, YCbCr with more chroma, which costs
  // more bytes than it gives back at the sizes the limit allows) is decoded
  // to pixels. ReadHeader came first.
  bool Requantizable() const {
    if (grey()) return cinfo_.num_components == 1;
    if (cinfo_.jpeg_color_space != JCS_YCbCr || cinfo_.num_components != 3) {
      return false;
    }
    const jpeg_component_info* c = cinfo_.comp_info;
    return c[0].h_samp_factor == 2 && c[0].v_samp_factor == 2 &&
           c[1].h_samp_factor == 1 && c[1].v_samp_factor == 1 &&
           c[2].h_samp_factor == 1 && c[2].v_samp_factor == 1;
  }

  // The bytes of the coefficient arrays of the whole image, as
  // jpeg_read_coefficients allocates them. ReadHeader came first.
  size_t CoefficientBytes() const {
    size_t bytes = 0;
    for (int i = 0; i < cinfo_.num_components; ++i) {
      const jpeg_component_info& c = cinfo_.comp_info[i];
      const size_t columns = (c.width_in_blocks + c.h_samp_factor - 1) /
                             c.h_samp_factor * c.h_samp_factor;
      const size_t rows = (c.height_in_blocks + c.v_samp_factor - 1) /
                          c.v_samp_factor * c.v_samp_factor;
      bytes += columns * rows * sizeof(JBLOCK);
    }
    return bytes;
  }

  // Reads the quantised coefficients of the whole image, allowing libjpeg
  // `extra` bytes beyond them, which the caller takes with
  // RequestCoefficientArrays. As the pixel decoder does, a single-scan image
  // ends with its last row of blocks: what follows (EOI, or nothing) is not
  // read. ReadHeader came first.
  Result<jvirt_barray_ptr*> ReadCoefficients(size_t extra) {
    SetMemoryLimit(reinterpret_cast<j_common_ptr>(&cinfo_),
                   CoefficientBytes() + extra +
                       RowBufferBytes(width(), cinfo_.num_components));
    errors_.cut_after_scan = !multiple_scans_;
    jvirt_barray_ptr* arrays = nullptr;
    const bool ok = Guarded(errors_, [&] {
      arrays = jpeg_read_coefficients(&cinfo_);
      if (arrays == nullptr) Stuck();
    });
    if (!ok) return Fail(errors_.text);
    return arrays;
  }

  // Arrays of blocks of the shape of each component's, `rows_per_imcu`
  // iMCU rows of them (the whole image: its own count), allocated from the
  // decoder's memory, after ReadCoefficients. Out of memory: false.
  bool RequestCoefficientArrays(size_t imcu_rows,
                                std::vector<jvirt_barray_ptr>& out) {
    out.assign(static_cast<size_t>(cinfo_.num_components), nullptr);
    return Guarded(errors_, [&] {
      for (int i = 0; i < cinfo_.num_components; ++i) {
        const jpeg_component_info& c = cinfo_.comp_info[i];
        const JDIMENSION columns = (c.width_in_blocks + c.h_samp_factor - 1) /
                                   c.h_samp_factor * c.h_samp_factor;
        out[i] = (*cinfo_.mem->request_virt_barray)(
            reinterpret_cast<j_common_ptr>(&cinfo_), JPOOL_IMAGE, FALSE,
            columns, static_cast<JDIMENSION>(imcu_rows * c.v_samp_factor),
            static_cast<JDIMENSION>(c.v_samp_factor));
      }
      (*cinfo_.mem->realize_virt_arrays)(
          reinterpret_cast<j_common_ptr>(&cinfo_));
    });
  }

  j_decompress_ptr info() { return &cinfo_; }
  const char* error_text() const { return errors_.text; }

  // Decodes the whole image into `planes`. ReadHeader came first.
  Status Decode(Planes& planes) {
    if (!planes.Allocate(width(), height(), grey())) {
      return Fail("out of memory");
    }
    const Mode mode = ChooseMode();
    // Rows of the colour-converting paths, or the chroma rows of one call
    // of the raw path; made before the guarded code, which may jump.
    std::vector<uint8_t> rows;
    try {
      switch (mode) {
        case Mode::kGrey:
          break;
        case Mode::kRaw:
          rows.resize(2 * DCTSIZE * RawChromaWidth());
          break;
        case Mode::kRgb:
          rows.resize(2 * 3 * width());
          break;
        case Mode::kCmyk:
          rows.resize(2 * 3 * width() + 4 * width());
          break;
      }
    } catch (const std::bad_alloc&) {
      return Fail("out of memory");
    }
    SetMemoryLimit(reinterpret_cast<j_common_ptr>(&cinfo_), LibjpegBytes());
    const bool ok = Guarded(errors_, [&] {
      switch (mode) {
        case Mode::kGrey:
          DecodeGrey(planes);
          break;
        case Mode::kRaw:
          DecodeRaw(planes, rows.data());
          break;
        case Mode::kRgb:
        case Mode::kCmyk:
          DecodeConverted(planes, rows.data(), mode == Mode::kCmyk);
          break;
      }
    });
    if (!ok) return Fail(errors_.text);
    planes.ReplicateEdges();
    return OkStatus();
  }

 private:
  enum class Mode {
    kGrey,  // one plane, read as it is
    kRaw,   // YCbCr read without colour conversion, chroma resampled here
    kRgb,   // anything else libjpeg turns into RGB, converted here
    kCmyk,  // CMYK and YCCK, as CMYK from libjpeg, converted here
  };

  Mode ChooseMode() const {
    if (grey()) return Mode::kGrey;
    if (cinfo_.jpeg_color_space == JCS_CMYK ||
        cinfo_.jpeg_color_space == JCS_YCCK) {
      return Mode::kCmyk;
    }
    if (cinfo_.jpeg_color_space == JCS_YCbCr && cinfo_.num_components == 3) {
      const jpeg_component_info* c = cinfo_.comp_info;
      const bool luma_ok = c[0].h_samp_factor <= 2 && c[0].v_samp_factor <= 2;
      const bool chroma_ok = c[1].h_samp_factor == 1 &&
                             c[1].v_samp_factor == 1 &&
                             c[2].h_samp_factor == 1 && c[2].v_samp_factor == 1;
      if (luma_ok && chroma_ok) return Mode::kRaw;
    }
    return Mode::kRgb;
  }

  // The width of a chroma row as the raw path delivers it: whole blocks.
  size_t RawChromaWidth() const {
    const size_t luma_per_chroma = cinfo_.comp_info[0].h_samp_factor;
    const size_t span = luma_per_chroma * DCTSIZE;
    return (width() + span - 1) / span * DCTSIZE;
  }

  void DecodeGrey(Planes& planes) {
    cinfo_.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&cinfo_);
    while (cinfo_.output_scanline < cinfo_.output_height) {
      JSAMPROW row = planes.y() + cinfo_.output_scanline * planes.y_stride;
      if (jpeg_read_scanlines(&cinfo_, &row, 1) != 1) Stuck();
    }
  }

  // Reads the planes as stored, one row of blocks at a time: Y straight
  // into its plane, the chroma rows into `chroma`, from where they are
  // averaged down to 4:2:0.
  void DecodeRaw(Planes& planes, uint8_t* chroma) {
    cinfo_.raw_data_out = TRUE;
    jpeg_start_decompress(&cinfo_);
    const size_t h_factor = 2 / cinfo_.comp_info[0].h_samp_factor;
    const size_t v_factor = 2 / cinfo_.comp_info[0].v_samp_factor;
    const size_t rows_per_call = cinfo_.max_v_samp_factor * DCTSIZE;
    const size_t chroma_width = RawChromaWidth();
    uint8_t* source[2] = {chroma, chroma + DCTSIZE * chroma_width};
    uint8_t* target[2] = {planes.cb(), planes.cr()};
    JSAMPROW y_rows[2 * DCTSIZE];
    JSAMPROW c_rows[2][DCTSIZE];
    JSAMPARRAY image[3] = {y_rows, c_rows[0], c_rows[1]};
    for (size_t i = 0; i < DCTSIZE; ++i) {
      c_rows[0][i] = source[0] + i * chroma_width;
      c_rows[1][i] = source[1] + i * chroma_width;
    }
    while (cinfo_.output_scanline < cinfo_.output_height) {
      const size_t top = cinfo_.output_scanline;
      for (size_t i = 0; i < rows_per_call; ++i) {
        y_rows[i] = planes.y() + (top + i) * planes.y_stride;
      }
      if (jpeg_read_raw_data(&cinfo_, image, rows_per_call) == 0) Stuck();
      const size_t first = top / 2;
      const size_t count = rows_per_call / 2;
      for (size_t r = 0; r < count && first + r < planes.chroma_height(); ++r) {
        for (int c = 0; c < 2; ++c) {
          const uint8_t* s0 = source[c] + r * v_factor * chroma_width;
          const uint8_t* s1 = s0 + (v_factor - 1) * chroma_width;
          uint8_t* t = target[c] + (first + r) * planes.c_stride;
          const size_t w = planes.chroma_width();
          if (h_factor == 1) {
            for (size_t x = 0; x < w; ++x) t[x] = (s0[x] + s1[x] + 1) / 2;
          } else {
            for (size_t x = 0; x < w; ++x) {
              t[x] =
                  (s0[2 * x] + s0[2 * x + 1] + s1[2 * x] + s1[2 * x + 1] + 2) /
                  4;
            }
          }
        }
      }
    }
  }

  // Has libjpeg convert to RGB (or CMYK, turned into RGB here), two rows
  // at a time, and makes the planes from them.
  void DecodeConverted(Planes& planes, uint8_t* rows, bool cmyk) {
    cinfo_.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&cinfo_);
    const size_t w = width();
    uint8_t* rgb[2] = {rows, rows + 3 * w};
    uint8_t* cmyk_row = rows + 6 * w;
    // Adobe's files store CMYK inverted, 255 meaning no ink.
    const bool inverted = cinfo_.saw_Adobe_marker;
    while (cinfo_.output_scanline < cinfo_.output_height) {
      const size_t top = cinfo_.output_scanline;
      const size_t count = top + 1 < height() ? 2 : 1;
      for (size_t i = 0; i < count; ++i) {
        JSAMPROW row = cmyk ? cmyk_row : rgb[i];
        if (jpeg_read_scanlines(&cinfo_, &row, 1) != 1) Stuck();
        if (cmyk) CmykToRgb(cmyk_row, w, inverted, rgb[i]);
      }
      RgbRowsToPlanes(rgb[0], rgb[count - 1], w,
                      planes.y() + top * planes.y_stride,
                      planes.y() + (top + 1) * planes.y_stride,
                      planes.cb() + top / 2 * planes.c_stride,
                      planes.cr() + top / 2 * planes.c_stride);
    }
  }

  static void CmykToRgb(const uint8_t* cmyk, size_t width, bool inverted,
                        uint8_t* rgb) {
    for (size_t x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
      const int k = inverted ? cmyk[3] : 255 - cmyk[3];
      for (int i = 0; i < 3; ++i) {
        const int c = inverted ? cmyk[i] : 255 - cmyk[i];
        rgb[i] = static_cast<uint8_t>((c * k + 127) / 255);
      }
    }
  }

  // A memory source never suspends, so no rows means a broken decoder.
  [[noreturn]] void Stuck() {
    FailWithText(reinterpret_cast<j_common_ptr>(&cinfo_),
                 "decoder returned no rows");
  }

  std::span<const uint8_t> input_;
  ErrorState errors_;
  Progress progress_{};
  jpeg_decompress_struct cinfo_{};
  bool multiple_scans_ = false;
};

// ---------------------------------------------------------------------------
// Encoding.

// Writes the encoder's output into a vector that grows in steps, and stops
// the encoder once the output has reached its limit.
struct Destination {
  jpeg_destination_mgr mgr;  // first: libjpeg's pointer to it is ours
  std::vector<uint8_t>* out;
  size_t limit;
};

Destination* DestinationOf(j_compress_ptr cinfo) {
  return reinterpret_cast<Destination*>(cinfo->dest);
}

// Makes room after the `written` bytes: up to the limit first, so that an
// encoding that reaches the limit is stopped as soon as it does.
void GrowOutput(j_compress_ptr cinfo, size_t written) {
  Destination* d = DestinationOf(cinfo);
  const size_t step = written < d->limit && d->limit - written < kOutputStep
                          ? d->limit - written
                          : kOutputStep;
  bool grown = true;
  try {
    d->out->resize(written + step);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  if (!grown)
    FailWithText(reinterpret_cast<j_common_ptr>(cinfo), "out of memory");
  d->mgr.next_output_byte = d->out->data() + written;
  d->mgr.free_in_buffer = step;
}

void OnInitDestination(j_compress_ptr cinfo) {
  GrowOutput(cinfo, DestinationOf(cinfo)->out->size());
}

boolean OnEmptyOutputBuffer(j_compress_ptr cinfo) {
  Destination* d = DestinationOf(cinfo);
  const size_t written = d->out->size();  // the whole buffer is full
  if (written >= d->limit) {
    StateOf(reinterpret_cast<j_common_ptr>(cinfo))->output_full = true;
    JumpBack(reinterpret_cast<j_common_ptr>(cinfo));
  }
  GrowOutput(cinfo, written);
  return TRUE;
}

void OnTermDestination(j_compress_ptr cinfo) {
  Destination* d = DestinationOf(cinfo);
  d->out->resize(d->out->size() - d->mgr.free_in_buffer);
}

// A destination that appends to `out` and fails the encoding past `limit`
// bytes.
Destination DestinationInto(std::vector<uint8_t>& out, size_t limit) {
  Destination dest{};
  dest.mgr.init_destination = OnInitDestination;
  dest.mgr.empty_output_buffer = OnEmptyOutputBuffer;
  dest.mgr.term_destination = OnTermDestination;
  dest.out = &out;
  dest.limit = limit;
  return dest;
}

// A progress monitor that ends the work once `stop` fails.
Progress ProgressStoppedBy(const std::function<Status()>* stop) {
  Progress progress{};
  progress.mgr.progress_monitor = OnProgress;
  progress.stop = stop;
  return progress;
}

// Encodes the decoded planes: baseline, 4:2:0 (or grey), Huffman tables
// fitted to each encoding, no markers but the encoder's own.
//
// With a `stripe_step` above 1 it encodes a sample of the image instead:
// every stripe_step-th stripe of 16 rows, stacked into a shorter image of
// the full width, whose encodings cost about 1/stripe_step of the whole
// image's and follow its sizes across the qualities.
class PlaneEncoder : public QualityEncoder {
 public:
  PlaneEncoder(const Planes& planes, const std::function<Status()>* stop,
               size_t stripe_step = 1)
      : planes_(planes), stop_(stop), stripe_step_(stripe_step) {}

  // The rows encoded: the image's, or the sample's.
  size_t height() const { return height_; }

  // What encoding allocates besides the planes: libjpeg's buffers, with the
  // coefficients of the whole image (the Huffman tables are fitted to the
  // image in a second pass), the row tables, and the scratch and best
  // encodings of the search under `limit`.
  static size_t Bytes(const Planes& planes, size_t limit) {
    return LibjpegBytes(planes) +
           (planes.y_rows + 2 * planes.c_rows) * sizeof(JSAMPROW) +
           4 * (limit + kOutputStep);
  }

  // Makes the row tables; false when memory runs out.
  bool Prepare() {
    if (stripe_step_ > 1) return PrepareSample();
    height_ = planes_.height;
    try {
      y_rows_.resize(planes_.y_rows);
      c_rows_[0].resize(planes_.c_rows);
      c_rows_[1].resize(planes_.c_rows);
    } catch (const std::bad_alloc&) {
      return false;
    }
    // libjpeg only reads the rows, but takes them as writable.
    auto* data = const_cast<uint8_t*>(planes_.y());
    for (size_t r = 0; r < planes_.y_rows; ++r) {
      y_rows_[r] = data + r * planes_.y_stride;
    }
    for (int c = 0; c < 2; ++c) {
      auto* plane = const_cast<uint8_t*>(c == 0 ? planes_.cb() : planes_.cr());
      for (size_t r = 0; r < planes_.c_rows; ++r) {
        c_rows_[c][r] = plane + r * planes_.c_stride;
      }
    }
    return true;
  }

  Status Encode(int quality, size_t limit, std::vector<uint8_t>& out) override {
    ErrorState errors;
    InitErrors(errors);
    jpeg_compress_struct cinfo{};
    cinfo.err = &errors.mgr;
    Destination dest = DestinationInto(out, limit);
    Progress progress = ProgressStoppedBy(stop_);
    const bool ok = Guarded(errors, [&] {
      jpeg_create_compress(&cinfo);
      SetMemoryLimit(reinterpret_cast<j_common_ptr>(&cinfo),
                     LibjpegBytes(planes_));
      cinfo.progress = &progress.mgr;
      cinfo.dest = &dest.mgr;
      cinfo.image_width = static_cast<JDIMENSION>(planes_.width);
      cinfo.image_height = static_cast<JDIMENSION>(height_);
      cinfo.input_components = planes_.grey ? 1 : 3;
      cinfo.in_color_space = planes_.grey ? JCS_GRAYSCALE : JCS_YCbCr;
      jpeg_set_defaults(&cinfo);  // YCbCr: luma 2x2, chroma 1x1
      jpeg_set_quality(&cinfo, quality, TRUE);
      cinfo.optimize_coding = TRUE;
      cinfo.raw_data_in = TRUE;
      jpeg_start_compress(&cinfo, TRUE);
      const JDIMENSION rows = cinfo.max_v_samp_factor * DCTSIZE;
      JSAMPARRAY image[3];
      while (cinfo.next_scanline < cinfo.image_height) {
        const size_t top = cinfo.next_scanline;
        image[0] = y_rows_.data() + top;
        if (!planes_.grey) {
          image[1] = c_rows_[0].data() + top / 2;
          image[2] = c_rows_[1].data() + top / 2;
        }
        if (jpeg_write_raw_data(&cinfo, image, rows) == 0) {
          FailWithText(reinterpret_cast<j_common_ptr>(&cinfo),
                       "encoder took no rows");
        }
      }
      jpeg_finish_compress(&cinfo);
    });
    jpeg_destroy_compress(&cinfo);
    if (!ok && !errors.output_full) return Fail(errors.text);
    return OkStatus();
  }

 private:
  // Every 64 samples of the padded planes become one block of 128 bytes.
  static size_t LibjpegBytes(const Planes& planes) {
    return planes.bytes() / DCTSIZE2 * sizeof(JBLOCK) +
           RowBufferBytes(planes.width, planes.grey ? 1 : 3);
  }

  // The row tables of the sample: whole stripes of 16 rows (8 chroma
  // rows), the first one half a step down from the top.
  bool PrepareSample() {
    const size_t stripes = planes_.height / 16;
    const size_t count =
        stripes > stripe_step_ / 2
            ? (stripes - stripe_step_ / 2 + stripe_step_ - 1) / stripe_step_
            : 0;
    if (count == 0) return false;
    height_ = count * 16;
    try {
      y_rows_.resize(height_);
      c_rows_[0].resize(planes_.grey ? 0 : height_ / 2);
      c_rows_[1].resize(planes_.grey ? 0 : height_ / 2);
    } catch (const std::bad_alloc&) {
      return false;
    }
    auto* y = const_cast<uint8_t*>(planes_.y());
    uint8_t* chroma[2] = {const_cast<uint8_t*>(planes_.cb()),
                          const_cast<uint8_t*>(planes_.cr())};
    for (size_t i = 0; i < count; ++i) {
      const size_t stripe = stripe_step_ / 2 + i * stripe_step_;
      for (size_t r = 0; r < 16; ++r) {
        y_rows_[i * 16 + r] = y + (stripe * 16 + r) * planes_.y_stride;
      }
      if (planes_.grey) continue;
      int c = 0;
      for (uint8_t* plane : chroma) {
        for (size_t r = 0; r < 8; ++r) {
          c_rows_[c][i * 8 + r] = plane + (stripe * 8 + r) * planes_.c_stride;
        }
        ++c;
      }
    }
    return true;
  }

  const Planes& planes_;
  const std::function<Status()>* stop_;
  const size_t stripe_step_;
  size_t height_ = 0;
  std::vector<JSAMPROW> y_rows_;
  std::vector<JSAMPROW> c_rows_[2];
};

// Encodes the image from its quantised DCT coefficients, as read from the
// input file, without going back through pixels: each coefficient is
// quantised again with the steps of the quality tried (the standard tables
// scaled as jpeg_set_quality scales them), rounded to the nearest, and the
// blocks are entropy-coded as a baseline JPEG of the input's width, height
// and sampling, with Huffman tables fitted to each encoding.
//
// A step finer than the input's cannot bring back what the input's
// quantisation lost, and would only spend bytes on rounding noise: where
// the quality's step is finer, the input's is kept (each coefficient as it
// is). Qualities above the input's own thus give the input's coefficients
// again, and the search finds them as it finds any quality that fits.
//
// With a `stripe_step` above 1 it encodes a sample of every stripe_step-th
// row of iMCUs instead, as PlaneEncoder's sample does.
class CoefficientEncoder : public QualityEncoder {
 public:
  CoefficientEncoder(j_decompress_ptr source, jvirt_barray_ptr* coefficients,
                     const std::function<Status()>* stop,
                     size_t stripe_step = 1)
      : source_(source), coefficients_(coefficients), stop_(stop) {
    const size_t imcu_rows = source_->total_iMCU_rows;
    if (stripe_step <= 1) {
      for (size_t r = 0; r < imcu_rows; ++r) rows_.push_back(r);
      height_ = source_->image_height;
      return;
    }
    // Whole iMCU rows only: the last one may be cut by the image's edge.
    const size_t imcu_height = source_->max_v_samp_factor * DCTSIZE;
    const size_t whole = source_->image_height / imcu_height;
    for (size_t r = stripe_step / 2; r < whole; r += stripe_step) {
      rows_.push_back(r);
    }
    height_ = rows_.size() * imcu_height;
  }

  // The iMCU rows encoded: the image's, or the sample's.
  size_t imcu_rows() const { return rows_.size(); }
  // The pixel rows encoded.
  size_t height() const { return height_; }

  // The bytes of the arrays the requantised blocks go into, for
  // `imcu_rows` rows of iMCUs of `source`.
  static size_t ArrayBytes(j_decompress_ptr source, size_t imcu_rows) {
    size_t bytes = 0;
    for (int i = 0; i < source->num_components; ++i) {
      const jpeg_component_info& c = source->comp_info[i];
      const size_t columns = (c.width_in_blocks + c.h_samp_factor - 1) /
                             c.h_samp_factor * c.h_samp_factor;
      bytes += columns * imcu_rows * c.v_samp_factor * sizeof(JBLOCK);
    }
    return bytes;
  }

  // Takes the arrays the requantised blocks go into (see
  // Decoder::RequestCoefficientArrays) and makes its own buffers; false
  // when memory runs out.
  bool SetTarget(std::vector<jvirt_barray_ptr> target) {
    target_ = std::move(target);
    try {
      for (int i = 0; i < source_->num_components; ++i) {
        const Edge edge = EdgeOf(i);
        dc_[i].resize(size_t{edge.rows} * edge.columns);
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // The bytes SetTarget allocates for `imcu_rows` rows of iMCUs.
  static size_t BufferBytes(j_decompress_ptr source, size_t imcu_rows) {
    return ArrayBytes(source, imcu_rows) / sizeof(JBLOCK) * sizeof(JCOEF);
  }

  // Whether every component has the table it was quantised with.
  bool HasTables() const {
    for (int i = 0; i < source_->num_components; ++i) {
      if (source_->comp_info[i].quant_table == nullptr) return false;
    }
    return true;
  }

  Status Encode(int quality, size_t limit, std::vector<uint8_t>& out) override {
    ErrorState errors;
    InitErrors(errors);
    jpeg_compress_struct cinfo{};
    cinfo.err = &errors.mgr;
    Destination dest = DestinationInto(out, limit);
    Progress progress = ProgressStoppedBy(stop_);
    // A failure while the source's arrays are read comes back here too.
    struct SwapErrors {
      j_decompress_ptr source;
      jpeg_error_mgr* saved;
      ~SwapErrors() { source->err = saved; }
    } swap{source_, source_->err};
    source_->err = &errors.mgr;
    const int components = source_->num_components;
    const bool ok = Guarded(errors, [&] {
      jpeg_create_compress(&cinfo);
      SetMemoryLimit(reinterpret_cast<j_common_ptr>(&cinfo),
                     RowBufferBytes(source_->image_width, components));
      cinfo.progress = &progress.mgr;
      cinfo.dest = &dest.mgr;
      cinfo.image_width = source_->image_width;
      cinfo.image_height = static_cast<JDIMENSION>(height_);
      cinfo.input_components = components;
      cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
      jpeg_set_defaults(&cinfo);
      // The Huffman tables are fitted to the blocks here, counting their
      // symbols while they are requantised, rather than in a pass of
      // libjpeg's own over the blocks.
      cinfo.optimize_coding = FALSE;
      // One table per component, shared where two come out the same.
      UINT16 tables[MAX_COMPONENTS][DCTSIZE2];
      int count = 0;
      for (int i = 0; i < components; ++i) {
        jpeg_component_info& c = cinfo.comp_info[i];
        c.h_samp_factor = source_->comp_info[i].h_samp_factor;
        c.v_samp_factor = source_->comp_info[i].v_samp_factor;
        Steps(quality, i, tables[count]);
        c.quant_tbl_no = count;
        for (int t = 0; t < count; ++t) {
          if (std::memcmp(tables[t], tables[count], sizeof tables[t]) == 0) {
            c.quant_tbl_no = t;
            break;
          }
        }
        if (c.quant_tbl_no == count) {
          JQUANT_TBL*& table = cinfo.quant_tbl_ptrs[count];
          if (table == nullptr) {
            table =
                jpeg_alloc_quant_table(reinterpret_cast<j_common_ptr>(&cinfo));
          }
          std::memcpy(table->quantval, tables[count], sizeof tables[count]);
          table->sent_table = FALSE;
          ++count;
        }
      }
      Requantize(cinfo, tables);
      FitHuffmanTables(cinfo);
      jpeg_write_coefficients(&cinfo, target_.data());
      jpeg_finish_compress(&cinfo);
    });
    jpeg_destroy_compress(&cinfo);
    if (!ok && !errors.output_full) return Fail(errors.text);
    return OkStatus();
  }

 private:
  // The steps of component `index` at `quality`: the standard table scaled
  // as jpeg_set_quality scales it for a baseline file, or the input's step
  // where that is coarser (at most 255, as a baseline table holds).
  void Steps(int quality, int index, UINT16* steps) const {
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    const int* standard =
        index == 0 ? kStandardLumaTable : kStandardChromaTable;
    const UINT16* input = source_->comp_info[index].quant_table->quantval;
    for (int k = 0; k < DCTSIZE2; ++k) {
      const int scaled = std::clamp((standard[k] * scale + 50) / 100, 1, 255);
      steps[k] =
          static_cast<UINT16>(std::min(std::max<int>(scaled, input[k]), 255));
    }
  }

  // Fills the target arrays with the blocks of the rows encoded, each
  // coefficient times its input step over its new one, rounded to the
  // nearest and kept within what a baseline file can code, and counts the
  // symbols of their AC coefficients for the Huffman tables. Only the
  // blocks inside each component's edge are made: the encoder makes the
  // others of the edge's MCUs itself.
  void Requantize(jpeg_compress_struct& cinfo,
                  const UINT16 (*tables)[DCTSIZE2]) {
    auto common = reinterpret_cast<j_common_ptr>(source_);
    for (auto& f : ac_counts_) std::fill(std::begin(f), std::end(f), 0);
    for (int i = 0; i < source_->num_components; ++i) {
      const jpeg_component_info& c = source_->comp_info[i];
      const UINT16* input = c.quant_table->quantval;
      const UINT16* steps = tables[cinfo.comp_info[i].quant_tbl_no];
      long* counts = ac_counts_[cinfo.comp_info[i].ac_tbl_no];
      Ratio ratio;
      for (int k = 0; k < DCTSIZE2; ++k) {
        ratio.ratio[k] = static_cast<float>(input[k]) / steps[k];
      }
      const Edge edge = EdgeOf(i);
      const JDIMENSION rows = static_cast<JDIMENSION>(c.v_samp_factor);
      std::vector<JCOEF>& dc = dc_[i];
      for (size_t n = 0; n < rows_.size(); ++n) {
        if (n % 16 == 0) {
          ErrorState* state = StateOf(reinterpret_cast<j_common_ptr>(&cinfo));
          if (Stopped(stop_, state->text, sizeof state->text)) {
            JumpBack(reinterpret_cast<j_common_ptr>(&cinfo));
          }
        }
        JBLOCKARRAY from = (*source_->mem->access_virt_barray)(
            common, coefficients_[i], static_cast<JDIMENSION>(rows_[n]) * rows,
            rows, FALSE);
        JBLOCKARRAY to = (*source_->mem->access_virt_barray)(
            common, target_[i], static_cast<JDIMENSION>(n) * rows, rows, TRUE);
        for (JDIMENSION r = 0; r < rows && n * rows + r < edge.rows; ++r) {
          JCOEF* dc_row = dc.data() + (n * rows + r) * edge.columns;
          for (JDIMENSION b = 0; b < edge.columns; ++b) {
            RequantizeBlock(from[r][b], ratio, to[r][b]);
            CountAc(to[r][b], counts);
            dc_row[b] = to[r][b][0];
          }
        }
      }
    }
  }

  // The blocks of component `index` inside the image encoded.
  struct Edge {
    JDIMENSION columns;
    JDIMENSION rows;
  };
  Edge EdgeOf(int index) const {
    const jpeg_component_info& c = source_->comp_info[index];
    const size_t h = static_cast<size_t>(source_->max_h_samp_factor) * DCTSIZE;
    const size_t v = static_cast<size_t>(source_->max_v_samp_factor) * DCTSIZE;
    return {static_cast<JDIMENSION>(
                (source_->image_width * size_t(c.h_samp_factor) + h - 1) / h),
            static_cast<JDIMENSION>(
                (height_ * size_t(c.v_samp_factor) + v - 1) / v)};
  }

  // Counts the AC symbols of a block as the encoder will write them: runs
  // of zeros in zig-zag order, sixteen at a time (ZRL), each ended by a
  // coefficient's bit count, and an end of block unless the last is set.
  static void CountAc(const JBLOCK& block, long* counts) {
    uint64_t set = ZigzagBits(NonZeroBits(block)) & ~uint64_t{1};
    int last = 0;
    while (set != 0) {
      const int i = std::countr_zero(set);
      set &= set - 1;
      int run = i - last - 1;
      for (; run > 15; run -= 16) ++counts[0xF0];
      const int v = block[kZigzag[i]];
      const int bits = std::bit_width(static_cast<unsigned>(v < 0 ? -v : v));
      ++counts[(run << 4) + bits];
      last = i;
    }
    if (last != DCTSIZE2 - 1) ++counts[0];
  }

  // Bit k set when the coefficient at position k (row by row) is not zero.
  static uint64_t NonZeroBits(const JBLOCK& block) {
#if defined(__SSE2__)
    uint64_t bits = 0;
    const __m128i zero = _mm_setzero_si128();
    for (int k = 0; k < DCTSIZE2; k += 16) {
      const __m128i a =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + k));
      const __m128i b =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + k + 8));
      const __m128i zeros =
          _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
      bits |= uint64_t{static_cast<uint16_t>(~_mm_movemask_epi8(zeros))} << k;
    }
    return bits;
#else
    uint64_t bits = 0;
    for (int k = 0; k < DCTSIZE2; ++k) bits |= uint64_t{block[k] != 0} << k;
    return bits;
#endif
  }

  // The same bits in zig-zag order: bit i for the i-th coefficient written.
  static uint64_t ZigzagBits(uint64_t natural) {
    static const auto kTables = [] {
      std::array<std::array<uint64_t, 256>, 8> tables{};
      int zigzag_of[DCTSIZE2];
      for (int i = 0; i < DCTSIZE2; ++i) zigzag_of[kZigzag[i]] = i;
      for (int byte = 0; byte < 8; ++byte) {
        for (int value = 0; value < 256; ++value) {
          for (int bit = 0; bit < 8; ++bit) {
            if (value & (1 << bit)) {
              tables[byte][value] |= uint64_t{1} << zigzag_of[byte * 8 + bit];
            }
          }
        }
      }
      return tables;
    }();
    uint64_t out = 0;
    for (int byte = 0; byte < 8; ++byte) {
      out |= kTables[byte][(natural >> (8 * byte)) & 0xFF];
    }
    return out;
  }

  // Counts the DC differences in the order the encoder writes the blocks,
  // with the blocks it adds at the right and bottom edges (a difference of
  // zero and an end of block each), and fits the Huffman tables to the
  // counts.
  void FitHuffmanTables(jpeg_compress_struct& cinfo) {
    long dc[NUM_HUFF_TBLS][257] = {};
    const int components = source_->num_components;
    auto count_dc = [&](long* counts, int diff) {
      ++counts[std::bit_width(static_cast<unsigned>(diff < 0 ? -diff : diff))];
    };
    if (components == 1) {
      // One component is one scan of single blocks, row by row.
      long* counts = dc[cinfo.comp_info[0].dc_tbl_no];
      int previous = 0;
      for (const JCOEF value : dc_[0]) {
        count_dc(counts, value - previous);
        previous = value;
      }
    } else {
      // Interleaved MCUs of h x v blocks of each component.
      JDIMENSION mcus_per_row = 0;
      Edge edges[MAX_COMPONENTS];
      for (int i = 0; i < components; ++i) {
        edges[i] = EdgeOf(i);
        const JDIMENSION h =
            static_cast<JDIMENSION>(source_->comp_info[i].h_samp_factor);
        mcus_per_row = std::max(mcus_per_row, (edges[i].columns + h - 1) / h);
      }
      int previous[MAX_COMPONENTS] = {};
      for (size_t n = 0; n < rows_.size(); ++n) {
        for (JDIMENSION m = 0; m < mcus_per_row; ++m) {
          for (int i = 0; i < components; ++i) {
            const jpeg_component_info& c = source_->comp_info[i];
            long* dc_counts = dc[cinfo.comp_info[i].dc_tbl_no];
            long* ac_counts = ac_counts_[cinfo.comp_info[i].ac_tbl_no];
            for (int y = 0; y < c.v_samp_factor; ++y) {
              const size_t row = n * c.v_samp_factor + y;
              for (int x = 0; x < c.h_samp_factor; ++x) {
                const JDIMENSION column = m * c.h_samp_factor + x;
                if (row < edges[i].rows && column < edges[i].columns) {
                  const int value = dc_[i][row * edges[i].columns + column];
                  count_dc(dc_counts, value - previous[i]);
                  previous[i] = value;
                } else {
                  ++dc_counts[0];  // a copy of the block before it
                  ++ac_counts[0];  // and no AC coefficients
                }
              }
            }
          }
        }
      }
    }
    for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
      bool used = false;
      for (int i = 0; i < components; ++i) {
        used |= cinfo.comp_info[i].dc_tbl_no == t;
      }
      if (!used) continue;
      JHUFF_TBL*& dc_table = cinfo.dc_huff_tbl_ptrs[t];
      JHUFF_TBL*& ac_table = cinfo.ac_huff_tbl_ptrs[t];
      if (dc_table == nullptr)
        dc_table =
            jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(&cinfo));
      if (ac_table == nullptr)
        ac_table =
            jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(&cinfo));
      jpeg_gen_optimal_table(&cinfo, dc_table, dc[t]);
      jpeg_gen_optimal_table(&cinfo, ac_table, ac_counts_[t]);
    }
  }

  // Each input step over its new one.
  struct Ratio {
    float ratio[DCTSIZE2];
  };

  // Rounds to the nearest step, and a value halfway between two steps
  // (a coefficient of 1 whose step doubles) towards zero: both are as far
  // from the input's value, and zero costs fewer bits. In single precision
  // the product is within 2.5e-4 of the exact value below 1024, where the
  // result is not clamped, and a value that is not halfway is at least
  // 1/510 from it (steps are at most 255): taking 0.001 off the half keeps
  // every result exact. Written without branches, so that the compiler
  // makes vector code of it.
  static void RequantizeBlock(const JBLOCK& from, const Ratio& ratio,
                              JBLOCK& to) {
    for (int k = 0; k < DCTSIZE2; ++k) {
      const int32_t c = from[k];
      const float v = static_cast<float>(c < 0 ? -c : c) * ratio.ratio[k];
      const int32_t rounded =
          static_cast<int32_t>(std::min(v + (0.5f - 0.001f), 1023.0f));
      to[k] = static_cast<JCOEF>(c < 0 ? -rounded : rounded);
    }
  }

  j_decompress_ptr source_;
  jvirt_barray_ptr* coefficients_;
  const std::function<Status()>* stop_;
  std::vector<size_t> rows_;  // the iMCU rows of the input encoded
  size_t height_ = 0;
  long ac_counts_[NUM_HUFF_TBLS][257];     // of the encoding being made
  std::vector<JCOEF> dc_[MAX_COMPONENTS];  // its DC values, row by row
  std::vector<jvirt_barray_ptr> target_;
};

// The fewest bytes that any encoding of a width x height image can take:
// every 8x8 block costs at least two bits, one for its DC difference and
// one for its end of block, even at quality 1. A colour image is encoded as
// 16x16 macroblocks of six blocks.
uint64_t MinimumEncodedBytes(uint64_t width, uint64_t height, bool grey) {
  const uint64_t blocks = grey ? ((width + 7) / 8) * ((height + 7) / 8)
                               : ((width + 15) / 16) * ((height + 15) / 16) * 6;
  return blocks * 2 / 8;
}

}  // namespace

std::string CannotCompressText(size_t limit) {
  return "cannot compress image below " + std::to_string(limit) + " bytes";
}

Result<std::vector<uint8_t>> SearchQuality(
    QualityEncoder& encoder, size_t limit,
    const std::function<Status()>& stop) {
  std::vector<uint8_t> scratch;
  std::vector<uint8_t> best;
  bool found = false;
  int low = kLowestQuality;
  int high = kHighestQuality;
  while (low <= high) {
    const int quality = (low + high) / 2;
    scratch.clear();
    if (stop) {
      if (Status s = stop(); !s) {
        return Fail(s.error().Wrap("encoding JPEG data during compression"));
      }
    }
    if (Status s = encoder.Encode(quality, limit, scratch); !s) {
      return Fail(s.error().Wrap("encoding JPEG data during compression"));
    }
    if (scratch.size() < limit) {
      best.swap(scratch);  // the old best becomes the next scratch buffer
      found = true;
      low = quality + 1;
    } else {
      high = quality - 1;
    }
  }
  if (!found) return Fail(CannotCompressText(limit));
  return best;
}

namespace {

// jpeg_set_quality's scale of the standard tables, in percent, at
// `quality`: the quantisation steps grow with it.
double ScaleOf(int quality) {
  return quality < 50 ? 5000.0 / quality : 200.0 - 2.0 * quality;
}

// The highest quality from 1 to 95 whose scale is at least `scale`.
int QualityForScale(double scale) {
  double q = scale <= 100 ? (200 - scale) / 2 : 5000 / scale;
  if (!(q >= kLowestQuality)) return kLowestQuality;  // NaN too
  if (q >= kHighestQuality) return kHighestQuality;
  return static_cast<int>(q + 1e-9);
}

// How the size of an encoding follows the scale, when nothing better is
// known: size ~ scale ^ kTypicalSlope over the usual range of photographs.
constexpr double kTypicalSlope = -0.9;

// The first quality tried when the input brings no quantisation table.
constexpr int kDefaultFirstQuality = 75;

// An encoding measured by the search. An encoding stopped at the search's
// cap is only known to be at least that long.
struct Measured {
  int quality;
  size_t size;
  bool exact;
};

// The scale at which the encoding's size would be `target`: the line in
// log size over log scale through the closest exact measurements on either
// side of `limit` (regula falsi), or else through the last two exact ones,
// or the typical slope through the one closest to the target. NaN when the
// line through two measurements is flat or rising.
double PredictScale(const std::vector<Measured>& seen, size_t limit,
                    double target) {
  const Measured* anchor = nullptr;
  auto distance = [&](const Measured& m) {
    return std::abs(std::log(static_cast<double>(m.size) / target));
  };
  for (const Measured& m : seen) {
    if (anchor == nullptr || (m.exact && !anchor->exact) ||
        (m.exact == anchor->exact && distance(m) < distance(*anchor))) {
      anchor = &m;
    }
  }
  double slope = kTypicalSlope;
  // The line through the closest measurements on either side of the limit
  // once there are both, as regula falsi does; else through the last two.
  const Measured* below = nullptr;
  const Measured* above = nullptr;
  for (const Measured& m : seen) {
    if (m.size < limit) {
      if (below == nullptr || m.quality > below->quality) below = &m;
    } else if (above == nullptr || m.quality < above->quality) {
      above = &m;
    }
  }
  const Measured* last[2] = {nullptr, nullptr};
  if (below != nullptr && above != nullptr && above->exact) {
    last[0] = above;
    last[1] = below;
  }
  for (auto it = seen.rbegin(); it != seen.rend() && !last[1]; ++it) {
    if (!it->exact) continue;
    (last[0] ? last[1] : last[0]) = &*it;
  }
  if (last[1] != nullptr && last[0]->quality != last[1]->quality) {
    const double fitted =
        std::log(static_cast<double>(last[0]->size) / last[1]->size) /
        std::log(ScaleOf(last[0]->quality) / ScaleOf(last[1]->quality));
    // A rising or flat line says nothing about where the target lies.
    if (!(fitted < -0.05)) return NAN;
    slope = std::max(fitted, -4.0);
  }
  return ScaleOf(anchor->quality) *
         std::pow(target / static_cast<double>(anchor->size), 1 / slope);
}

}  // namespace

int FirstQuality(size_t input_bytes, double input_scale, size_t limit) {
  if (!(input_scale > 0) || input_bytes == 0) return kDefaultFirstQuality;
  return QualityForScale(
      input_scale *
      std::pow(static_cast<double>(limit) / input_bytes, 1 / kTypicalSlope));
}

Result<std::vector<uint8_t>> PredictQuality(QualityEncoder& encoder,
                                            size_t limit, int first_quality,
                                            const std::function<Status()>& stop,
                                            int* chosen) {
  // Encodings up to twice the limit run to their end, so that their size
  // tells where the limit lies; longer ones stop there.
  const size_t cap = limit > SIZE_MAX / 2 ? SIZE_MAX : 2 * limit;
  std::vector<uint8_t> scratch;
  std::vector<uint8_t> best;
  std::vector<Measured> seen;
  std::vector<int> widths;       // of the range still open, after each encoding
  int low = kLowestQuality - 1;  // the highest quality known to fit
  int high = kHighestQuality + 1;  // the lowest known not to fit
  int quality = std::clamp(first_quality, kLowestQuality, kHighestQuality);
  while (true) {
    scratch.clear();
    if (stop) {
      if (Status s = stop(); !s) {
        return Fail(s.error().Wrap("encoding JPEG data during compression"));
      }
    }
    if (Status s = encoder.Encode(quality, cap, scratch); !s) {
      return Fail(s.error().Wrap("encoding JPEG data during compression"));
    }
    seen.push_back({quality, scratch.size(), scratch.size() < cap});
    if (scratch.size() < limit) {
      best.swap(scratch);  // the old best becomes the next scratch buffer
      low = quality;
    } else {
      high = quality;
    }
    if (low + 1 >= high) break;
    widths.push_back(high - low);
    // Aim just below the limit, where the answer lies.
    const double scale = PredictScale(seen, limit, limit * 0.995);
    quality = std::isnan(scale) ? (low + high) / 2 : QualityForScale(scale);
    // An encoding stopped at the cap only says that the answer lies well
    // below; and when two steps have not halved the range, the line does
    // not follow the sizes: halve the range then, as the bisection would,
    // so that the search never takes much more than twice its steps.
    const size_t n = widths.size();
    if (!seen.back().exact || (n >= 3 && widths[n - 1] * 2 > widths[n - 3])) {
      quality = (low + high) / 2;
    }
    quality = std::clamp(quality, low + 1, high - 1);
  }
  if (low < kLowestQuality) return Fail(CannotCompressText(limit));
  if (chosen != nullptr) *chosen = low;
  return best;
}

Result<std::vector<uint8_t>> FindQuality(const SearchInput& input, size_t limit,
                                         const std::function<Status()>& stop) {
  int first = input.first_quality;
  if (input.sample != nullptr) {
    // The markers do not shrink with the sample.
    constexpr size_t kMarkerBytes = 600;
    const double share = std::clamp(input.sample_share, 0.0, 1.0);
    const size_t sample_limit =
        limit <= kMarkerBytes
            ? limit
            : kMarkerBytes +
                  static_cast<size_t>(
                      static_cast<double>(limit - kMarkerBytes) * share);
    const size_t cap =
        sample_limit > SIZE_MAX / 2 ? SIZE_MAX : 2 * sample_limit;
    // Three encodings of the sample at most: its answer is only a guess.
    std::vector<Measured> seen;
    std::vector<uint8_t> out;
    int low = kLowestQuality - 1;
    int high = kHighestQuality + 1;
    int quality = std::clamp(first, kLowestQuality, kHighestQuality);
    for (int i = 0; i < 3 && low + 1 < high; ++i) {
      out.clear();
      if (stop) {
        if (Status s = stop(); !s) {
          return Fail(s.error().Wrap("encoding JPEG data during compression"));
        }
      }
      if (Status s = input.sample->Encode(quality, cap, out); !s) {
        return Fail(s.error().Wrap("encoding JPEG data during compression"));
      }
      seen.push_back({quality, out.size(), out.size() < cap});
      (out.size() < sample_limit ? low : high) = quality;
      if (low + 1 >= high) break;
      const double scale =
          PredictScale(seen, sample_limit, sample_limit * 0.995);
      quality = std::clamp(
          std::isnan(scale) ? (low + high) / 2 : QualityForScale(scale),
          low + 1, high - 1);
    }
    first = low + 1 >= high ? std::max(low, kLowestQuality) : quality;
  }
  return PredictQuality(input.image, limit, first, stop);
}

Result<std::vector<uint8_t>> CompressUnder(std::span<const uint8_t> jpeg,
                                           size_t limit,
                                           const ReduceLimits& limits) {
  return CompressUnderWith(jpeg, limit, limits, FindQuality);
}

namespace {

// The reduction from the input's coefficients (CoefficientEncoder), for an
// image whose header has been read without error; nothing when the image
// needs the reduction through pixels.
std::optional<Result<std::vector<uint8_t>>> ReduceCoefficients(
    std::span<const uint8_t> jpeg, size_t limit, const ReduceLimits& limits,
    Reservation& memory, const QualitySearch& search, int first_quality) {
  const std::function<Status()>* stop = limits.stop ? &limits.stop : nullptr;
  Decoder decoder(jpeg, stop);
  if (Status s = decoder.ReadHeader(); !s) {
    return Fail(s.error().Wrap("decoding JPEG data"));
  }
  if (!decoder.Requantizable()) return std::nullopt;
  j_decompress_ptr info = decoder.info();
  const size_t imcu_rows = info->total_iMCU_rows;
  // A sample pays when it keeps some 24 stripes of 16 rows and costs at
  // most a quarter of an encoding, as for the pixels; it takes one row of
  // iMCUs (16 rows, or 8 of a grey image) every step-th.
  const size_t imcu_height = size_t(info->max_v_samp_factor) * DCTSIZE;
  const size_t stripe_step = decoder.height() / 16 / 24;
  const bool sampled = stripe_step >= 4;
  const size_t step = stripe_step * 16 / imcu_height;
  CoefficientEncoder sample(info, nullptr, stop, step);
  const size_t target_bytes =
      CoefficientEncoder::ArrayBytes(info, imcu_rows) +
      (sampled ? CoefficientEncoder::ArrayBytes(info, sample.imcu_rows()) : 0);
  // The input's coefficients, the requantised ones, libjpeg's other
  // buffers while decoding and while encoding, and the search's encodings.
  const size_t libjpeg_bytes =
      RowBufferBytes(decoder.width(), info->num_components);
  const size_t need =
      decoder.CoefficientBytes() + target_bytes +
      CoefficientEncoder::BufferBytes(info, imcu_rows) +
      (sampled ? CoefficientEncoder::BufferBytes(info, sample.imcu_rows())
               : 0) +
      2 * libjpeg_bytes + 4 * (limit + kOutputStep);
  if (Status s = memory.Grow(need, limits.stop); !s) {
    return Fail(s.error().Wrap("decoding JPEG data"));
  }
  auto coefficients = decoder.ReadCoefficients(target_bytes);
  if (!coefficients) {
    return Fail(coefficients.error().Wrap("decoding JPEG data"));
  }
  CoefficientEncoder image(info, *coefficients, stop);
  // A component that no scan brought has no table: decode it as pixels.
  if (!image.HasTables()) return std::nullopt;
  std::vector<jvirt_barray_ptr> arrays;
  if (!decoder.RequestCoefficientArrays(imcu_rows, arrays)) {
    return Fail(Error(decoder.error_text()).Wrap("decoding JPEG data"));
  }
  if (!image.SetTarget(std::move(arrays))) {
    return Fail("encoding JPEG data during compression: out of memory");
  }
  SearchInput input{image, nullptr, 0, first_quality};
  sample = CoefficientEncoder(info, *coefficients, stop, step);
  if (sampled && sample.imcu_rows() > 0 &&
      decoder.RequestCoefficientArrays(sample.imcu_rows(), arrays) &&
      sample.SetTarget(std::move(arrays))) {
    input.sample = &sample;
    input.sample_share = static_cast<double>(sample.height()) /
                         static_cast<double>(decoder.height());
  }
  return search(input, limit, limits.stop);
}

}  // namespace

Result<std::vector<uint8_t>> CompressUnderWith(std::span<const uint8_t> jpeg,
                                               size_t limit,
                                               const ReduceLimits& limits,
                                               const QualitySearch& search,
                                               ReduceMethod method) {
  if (jpeg.size() <= limit) {
    return std::vector<uint8_t>(jpeg.begin(), jpeg.end());
  }
  const std::function<Status()>* stop = limits.stop ? &limits.stop : nullptr;
  Reservation unbounded(nullptr);
  Reservation& memory = limits.memory ? *limits.memory : unbounded;
  const size_t held_before = memory.held();
  // Gives back what the reduction reserved; the planes are freed by then.
  struct GiveBack {
    Reservation& memory;
    size_t held_before;
    ~GiveBack() { memory.Shrink(memory.held() - held_before); }
  } give_back{memory, held_before};
  Planes planes;
  int first_quality = kDefaultFirstQuality;
  {
    Decoder decoder(jpeg, stop);
    if (Status s = decoder.ReadHeader(); !s) {
      return Fail(s.error().Wrap("decoding JPEG data"));
    }
    if (MinimumEncodedBytes(decoder.width(), decoder.height(),
                            decoder.grey()) >= limit) {
      return Fail(CannotCompressText(limit));
    }
    first_quality = FirstQuality(jpeg.size(), decoder.LumaScale(), limit);
    if (method == ReduceMethod::kCoefficients && decoder.Requantizable()) {
      auto reduced = ReduceCoefficients(jpeg, limit, limits, memory, search,
                                        first_quality);
      // Damaged data can leave coefficients far beyond what any pixels
      // make, which no quality brings below the limit: the pixels may.
      if (reduced && !(!*reduced && reduced->error().message() ==
                                        CannotCompressText(limit))) {
        return std::move(*reduced);
      }
      memory.Shrink(memory.held() - held_before);
    }
    // The planes live throughout; decoding's other buffers are gone before
    // the encoder makes its own.
    Planes shape;
    shape.SetSize(decoder.width(), decoder.height(), decoder.grey());
    const size_t need =
        shape.bytes() +
        std::max(decoder.LibjpegBytes(), PlaneEncoder::Bytes(shape, limit));
    if (Status s = memory.Grow(need, limits.stop); !s) {
      return Fail(s.error().Wrap("decoding JPEG data"));
    }
    // The encoder allocates and frees a whole-image buffer per quality.
    platform::KeepLargeFreedBlocks();
    if (Status s = decoder.Decode(planes); !s) {
      return Fail(s.error().Wrap("decoding JPEG data"));
    }
  }
  PlaneEncoder encoder(planes, stop);
  if (!encoder.Prepare()) {
    return Fail("encoding JPEG data during compression: out of memory");
  }
  SearchInput input{encoder, nullptr, 0, first_quality};
  // A sample of every step-th stripe pays when it keeps some 24 stripes
  // and costs at most a quarter of an encoding.
  const size_t step = planes.height / 16 / 24;
  PlaneEncoder sample(planes, stop, step);
  if (step >= 4 && sample.Prepare()) {
    input.sample = &sample;
    input.sample_share = static_cast<double>(sample.height()) /
                         static_cast<double>(planes.height);
  }
  return search(input, limit, limits.stop);
}

Result<std::vector<uint8_t>> CompressUnder200KB(std::span<const uint8_t> jpeg,
                                                const ReduceLimits& limits) {
  return CompressUnder(jpeg, kImageSizeLimit, limits);
}

}  // namespace brantel::camera
