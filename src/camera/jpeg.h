// JPEG size reduction: makes a camera's snapshot small enough to send.
//
// An image larger than the limit is encoded again, as a baseline JPEG of
// the same width and height, at the highest quality from 1 to 95 whose
// encoding stays below the limit, found by predicting it from the input's
// quantisation tables and the sizes of the encodings already made
// (PredictQuality). Nothing of the input file's markers or metadata is
// carried over. An image at or below the limit is returned as it is,
// without being looked at.
//
// The decoded image is kept as planar YCbCr 4:2:0 (grey images as one
// plane), so that each step of the search does only the encoding itself:
// the colour conversion and the chroma downsampling happen once. Each
// encoding uses Huffman tables fitted to the image.
//
// CompressUnderWith can instead encode a grey or YCbCr 4:2:0 image from
// its own quantised DCT coefficients, read once, without going back
// through pixels (ReduceMethod::kCoefficients): each encoding quantises
// them again with the steps of the quality tried, none finer than the
// input's own (a finer step cannot bring back what the input lost), and
// entropy-codes them with Huffman tables fitted to them.
//
// Thread-safe: every call has its own decoder, encoder and buffers.
#ifndef BRANTEL_CAMERA_JPEG_H_
#define BRANTEL_CAMERA_JPEG_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "camera/budget.h"

namespace brantel::camera {

// The size every reduced image stays below: 200 KiB.
inline constexpr size_t kImageSizeLimit = 204800;

// What a reduction may use, and until when.
struct ReduceLimits {
  // Where the memory of decoding and encoding (the decoded image or the
  // coefficients, libjpeg's buffers, the encodings) is reserved, all at once,
  // before any of it is allocated, and given back on return. Null: no bound.
  Reservation* memory = nullptr;
  // Asked between encodings and while libjpeg works (every row or scan);
  // a failure (a time limit, the command's end) ends the reduction, its
  // text wrapped like a failure of that step.
  std::function<Status()> stop;
};

// The most scans a progressive image may have: ten times what libjpeg's
// standard progression writes. A file can repeat scans to make decoding
// slow.
inline constexpr int kMaxScans = 100;

// Returns `jpeg` unchanged when it is at most kImageSizeLimit bytes long;
// otherwise a new baseline JPEG shorter than kImageSizeLimit. On failure
// returns one of:
//   "decoding JPEG data: <decoder's text>" (not a JPEG, corrupt, truncated,
//     more than kMaxScans scans, or the stop's text)
//   "decoding JPEG data: " + MemoryBudget::Refusal (the memory it needs
//     cannot be reserved)
//   "encoding JPEG data during compression: <encoder's text>" (or the
//     stop's text)
//   "cannot compress image below 204800 bytes" (even quality 1 is too large,
//     or the image has too many 8x8 blocks for any quality to fit, which is
//     known from its header without decoding it)
Result<std::vector<uint8_t>> CompressUnder200KB(
    std::span<const uint8_t> jpeg, const ReduceLimits& limits = {});

// The same search against another limit (a shared budget of several
// cameras). The refusal names that limit: "cannot compress image below
// <limit> bytes".
Result<std::vector<uint8_t>> CompressUnder(std::span<const uint8_t> jpeg,
                                           size_t limit,
                                           const ReduceLimits& limits = {});

// The refusal's text for `limit`.
std::string CannotCompressText(size_t limit);

// The search's view of an image: encodings of it at a chosen quality.
class QualityEncoder {
 public:
  virtual ~QualityEncoder() = default;

  // Appends the encoding at `quality` (1 to 100) to `out`, which the caller
  // has emptied. May stop early, with `out` holding at least `limit` bytes,
  // once the encoding is known to reach `limit`.
  virtual Status Encode(int quality, size_t limit,
                        std::vector<uint8_t>& out) = 0;
};

// Bisects the qualities 1 to 95, starting at 48, for the highest one whose
// encoding is shorter than `limit`, with at most seven encodings, and
// returns that encoding. An encoder failure, or a failure of `stop`
// (asked before each encoding, when given), ends the search with
// "encoding JPEG data during compression: <text>"; when no quality tried
// fits, returns CannotCompressText(limit).
Result<std::vector<uint8_t>> SearchQuality(
    QualityEncoder& encoder, size_t limit,
    const std::function<Status()>& stop = {});

// Finds the same encoding as SearchQuality (the highest quality from 1 to
// 95 whose encoding is shorter than `limit`) with fewer encodings, when the
// size of an encoding grows with its quality: it tries `first_quality`,
// then the quality at which a line through the sizes seen so far (log size
// over log quantisation scale; a typical slope while only one is known)
// crosses the limit, until it has found a quality that fits and the next
// one up that does not (or 95 fits, or 1 does not). Two encodings when the
// first quality is right or one too high, a few more the farther it is.
// Sets `*chosen` (when given) to the quality returned. Failures as
// SearchQuality's.
Result<std::vector<uint8_t>> PredictQuality(
    QualityEncoder& encoder, size_t limit, int first_quality,
    const std::function<Status()>& stop = {}, int* chosen = nullptr);

// What a search of the quality is given.
struct SearchInput {
  // Encodings of the whole image.
  QualityEncoder& image;
  // Encodings of a sample of its rows, at a fraction of the cost; null when
  // the image is too small for a sample to pay.
  QualityEncoder* sample;
  // The sample's share of the image's rows.
  double sample_share;
  // A guess from the input file.
  int first_quality;
};

// The search CompressUnder uses: PredictQuality on the sample first, for
// the quality at which it reaches its share of `limit`, then PredictQuality
// on the image from there.
Result<std::vector<uint8_t>> FindQuality(const SearchInput& input, size_t limit,
                                         const std::function<Status()>& stop);

// A guess of the quality at which an image whose file has `input_bytes`
// bytes and whose luma quantisation table is `input_scale` percent of the
// standard table (0: unknown) encodes to `limit` bytes.
int FirstQuality(size_t input_bytes, double input_scale, size_t limit);

// A search for the quality: FindQuality, or another to compare with it.
using QualitySearch = std::function<Result<std::vector<uint8_t>>(
    const SearchInput&, size_t limit, const std::function<Status()>& stop)>;

// How a reduction makes its encodings.
enum class ReduceMethod {
  // From the decoded pixels: what CompressUnder does.
  kPixels,
  // From the input's quantised coefficients where the image is grey or
  // YCbCr 4:2:0, else from the decoded pixels. On the benchmarks' camera
  // images it took as much processor time as kPixels and some 40 % more
  // memory, with files 1-3 % smaller, a PSNR as high or higher and an SSIM
  // up to 0.004 lower at the same size (bench/README.md).
  kCoefficients,
};

// CompressUnder with another search or method (tests and benchmarks
// compare them with it).
Result<std::vector<uint8_t>> CompressUnderWith(
    std::span<const uint8_t> jpeg, size_t limit, const ReduceLimits& limits,
    const QualitySearch& search, ReduceMethod method = ReduceMethod::kPixels);

}  // namespace brantel::camera

#endif  // BRANTEL_CAMERA_JPEG_H_
