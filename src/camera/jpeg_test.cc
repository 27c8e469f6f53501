/*
 * Tests the JPEG size reduction on two levels. The quality searches run first against an encoder
 * whose sizes come from a plain function, so the order and number of encodings can be checked
 * exactly. Whole reductions then run on JPEGs that libjpeg makes in memory from a described shape;
 * helpers pad, cut, patch or damage those files, and others read the result back as pixels, marker
 * codes or quantised coefficients. An input has to be longer than the limit to reach the decoder
 * at all, which is why many tests pad it or derive the limit from its size.
 */
#include "camera/jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

// clang-format off
#include <cstdio>  // jpeglib.h needs size_t and FILE declared first
#include <jpeglib.h>
// clang-format on

namespace brantel::camera {
namespace {

// ---------------------------------------------------------------------------
// The search, through an encoder whose sizes the test chooses.

class FakeEncoder : public QualityEncoder {
 public:
  // size_of(quality) is the length of the encoding at that quality; an
  // encoding holds its quality in every byte.
  explicit FakeEncoder(std::function<size_t(int)> size_of)
      : size_of_(std::move(size_of)) {}

  // Records the quality before anything can fail, so `tried` also lists the encoding that
  // `fail_at` ends. A size at or above `limit` comes out as exactly `limit` bytes: for a size of
  // 5000 and a limit of 4096 the search sees 4096 bytes and must take that as not fitting.
  Status Encode(int quality, size_t limit, std::vector<uint8_t>& out) override {
    tried.push_back(quality);
    // The encoder interface appends to `out`, so a search that reuses one buffer must clear it
    // between encodings, or bytes of an earlier quality would stay in front of the next one.
    if (!out.empty()) return Fail("scratch buffer not emptied");
    if (fail_at == tried.size()) return Fail("disk on fire");
    // Like the real encoder, stops once the encoding reaches `limit`.
    out.assign(std::min(size_of_(quality), limit),
               static_cast<uint8_t>(quality));
    return OkStatus();
  }

  std::vector<int> tried;
  // Compared with the length of `tried` after the current quality was added, hence counted from 1;
  // 0 can then never match.
  size_t fail_at = 0;  // the encode (1-based) that fails; 0: none

 private:
  std::function<size_t(int)> size_of_;
};

// Checks both the answer and the exact order of encodings, so a change of the starting quality or
// of the rounding of the midpoint fails here even when the quality found stays right.
TEST(SearchQuality, BisectsForTheHighestQualityBelowTheLimit) {
  constexpr size_t kLimit = kImageSizeLimit;
  struct Case {
    std::string name;
    std::function<size_t(int)> size_of;
    std::vector<int> want_tried;
    int want_quality;  // 0: the search fails
  };
  // Each expected order halves the range that is left, rounding down. For "up to quality 30": 48
  // is too large and leaves 1 to 47, 24 fits and leaves 25 to 47, 36 is too large, 30 fits, then
  // 33 and 31 are too large. Going up from 48 takes seven encodings and going down to 1 takes six.
  const Case cases[] = {
      {"every quality fits",
       [](int q) { return 1000 + size_t(q); },
       {48, 72, 84, 90, 93, 94, 95},
       95},
      {"no quality fits",
       [](int) { return kLimit + 1; },
       {48, 24, 12, 6, 3, 1},
       0},
      {"exactly the limit does not fit",
       [](int) { return kLimit; },
       {48, 24, 12, 6, 3, 1},
       0},
      {"one byte below the limit fits",
       [](int) { return kLimit - 1; },
       {48, 72, 84, 90, 93, 94, 95},
       95},
      {"up to quality 30",
       [](int q) { return q <= 30 ? kLimit - 1 : kLimit; },
       {48, 24, 36, 30, 33, 31},
       30},
      {"only quality 1",
       [](int q) { return q == 1 ? 10 : kLimit * 3; },
       {48, 24, 12, 6, 3, 1, 2},
       1},
      {"up to quality 94",
       [](int q) { return q <= 94 ? 5 : kLimit; },
       {48, 72, 84, 90, 93, 94, 95},
       94},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEncoder encoder(c.size_of);
    auto result = SearchQuality(encoder, kLimit);
    EXPECT_EQ(encoder.tried, c.want_tried);
    if (c.want_quality == 0) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(),
                "cannot compress image below 204800 bytes");
    } else {
      ASSERT_TRUE(result) << result.error().message();
      // The bytes tell which quality produced the result, not just that something fitted. In the
      // case "up to quality 30" the last encoding tried is 31, so the search has to have kept the
      // one made at 30.
      EXPECT_EQ(*result, std::vector<uint8_t>(c.size_of(c.want_quality),
                                              uint8_t(c.want_quality)));
    }
  }
}

// The encoding at 48 fits and the one at 72 fails. The error wins over the result already in hand:
// a search that broke off does not return its best encoding so far.
TEST(SearchQuality, EncoderFailureEndsTheSearch) {
  FakeEncoder encoder([](int) { return size_t{10}; });
  encoder.fail_at = 2;
  auto result = SearchQuality(encoder, kImageSizeLimit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "encoding JPEG data during compression: disk on fire");
  EXPECT_EQ(encoder.tried, (std::vector<int>{48, 72}));
}

TEST(SearchQuality, StopIsAskedBeforeEachEncoding) {
  FakeEncoder encoder([](int) { return size_t{10}; });
  int asked = 0;
  auto stop = [&]() -> Status {
    // The third question comes before the encoding at 84, so only 48 and 72 reach the encoder.
    // Asking after an encoding instead would leave three entries in `tried`.
    if (++asked == 3) return Fail("browser closed the connection");
    return OkStatus();
  };
  auto result = SearchQuality(encoder, kImageSizeLimit, stop);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "encoding JPEG data during compression: browser closed the "
            "connection");
  EXPECT_EQ(encoder.tried, (std::vector<int>{48, 72}));
}

TEST(SearchQuality, RefusalNamesTheLimit) {
  FakeEncoder encoder([](int) { return size_t{5000}; });
  auto result = SearchQuality(encoder, 4096);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "cannot compress image below 4096 bytes");
}

// ---------------------------------------------------------------------------
// The predicting search, against the bisection.

// jpeg_set_quality's scale of the standard tables at `quality`.
double ScaleAt(int quality) {
  return quality < 50 ? 5000.0 / quality : 200.0 - 2.0 * quality;
}

// Sizes that fall with the scale as a power law (the shape of real
// photographs, with slopes from flat to steep), crossing the limit near
// `crossing`.
std::function<size_t(int)> PowerLaw(double slope, int crossing) {
  // The factor 1.01 makes `crossing` itself fit. Without it the size there would be exactly the
  // limit, which does not fit; with slope 1 it is 204800 / 1.01, about 202772 bytes. One quality
  // higher the scale falls by more than 1 % for the crossings used here, for example from 100 to
  // 98 after 50, so the size is over the limit again. The parameters are captured by value because
  // the function outlives this call.
  return [=](int q) {
    return static_cast<size_t>(
        kImageSizeLimit *
        std::pow(ScaleAt(q) / ScaleAt(crossing) * 1.01, -slope));
  };
}

// Takes the bisection's answer as the truth for each curve, then starts the prediction from seven
// qualities spread over the range. The six hand-made curves include walls and cliffs that no power
// law describes, so they check that the search still ends on the right quality when its line
// through the sizes misleads it.
TEST(PredictQuality, FindsWhatTheBisectionFinds) {
  constexpr size_t kLimit = kImageSizeLimit;
  struct Curve {
    std::string name;
    std::function<size_t(int)> size_of;
  };
  std::vector<Curve> curves = {
      {"every quality fits", [](int q) { return 1000 + size_t(q); }},
      {"no quality fits", [](int) { return kLimit + 1; }},
      {"exactly the limit does not fit", [](int) { return kLimit; }},
      {"only quality 1", [](int q) { return q == 1 ? 10 : kLimit * 3; }},
      {"a wall at 30", [](int q) { return q <= 30 ? kLimit - 1 : kLimit; }},
      {"a cliff at 94", [](int q) { return q <= 94 ? 1000 : kLimit * 50; }},
  };
  // Four slopes and six crossings add 24 curves to the six above, which with seven first qualities
  // each makes 210 searches.
  for (double slope : {0.5, 0.9, 1.4, 2.5}) {
    for (int crossing : {2, 9, 21, 50, 65, 88}) {
      curves.push_back({"power law " + std::to_string(slope) + " crossing " +
                            std::to_string(crossing),
                        PowerLaw(slope, crossing)});
    }
  }
  int runs = 0, encodes = 0, worst = 0;
  for (const Curve& c : curves) {
    FakeEncoder bisection(c.size_of);
    auto want = SearchQuality(bisection, kLimit);
    // The fake encoder fills an encoding with its quality, so the first byte names the quality
    // found. 0 stands for a refusal and cannot be mistaken for a quality, as those start at 1.
    const int answer = want ? (*want)[0] : 0;
    for (int first : {1, 10, 21, 48, 64, 80, 95}) {
      SCOPED_TRACE(c.name + ", first " + std::to_string(first));
      FakeEncoder predicting(c.size_of);
      // An impossible quality, so that the check after a refusal can tell that the search left the
      // variable alone.
      int chosen = -1;
      auto got = PredictQuality(predicting, kLimit, first, {}, &chosen);
      ASSERT_EQ(bool(got), bool(want));
      if (want) {
        EXPECT_EQ(*got, *want);
        EXPECT_EQ(chosen, answer);
      } else {
        EXPECT_EQ(got.error().message(), want.error().message());
        EXPECT_EQ(chosen, -1);
      }
      const int n = int(predicting.tried.size());
      // On a smooth curve, starting right costs the answer and the quality
      // above it: one encoding at the ends of the range, two inside it.
      const bool smooth = c.name.starts_with("power law");
      // Of the power laws only those that cross at 21 have their answer among the first qualities.
      // They may take two encodings, 21 and the 22 that proves it is the highest. Where nothing
      // fits, a start at 1 must settle the refusal with a single encoding, since there is no lower
      // quality to try.
      if ((smooth && first == answer) || (!want && first == 1)) {
        EXPECT_LE(n, answer == 95 || !want ? 1 : 2)
            << ::testing::PrintToString(predicting.tried);
      }
      // However far off, never more than twice the bisection's seven.
      EXPECT_LE(n, 14) << ::testing::PrintToString(predicting.tried);
      ++runs;
      encodes += n;
      worst = std::max(worst, n);
    }
  }
  // Printed for whoever tunes the prediction; the average is not checked, only the bounds above
  // are.
  std::printf(
      "PredictQuality: %d searches, %.2f encodings on average, %d at "
      "most (the bisection: up to 7)\n",
      runs, double(encodes) / runs, worst);
}

TEST(PredictQuality, FailuresAndStopAsTheBisection) {
  FakeEncoder failing([](int) { return size_t{10}; });
  failing.fail_at = 1;
  auto result = PredictQuality(failing, kImageSizeLimit, 40);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "encoding JPEG data during compression: disk on fire");

  // At quality 80 the scale is 40 against about 167 at the crossing, so the first encoding is some
  // four times the limit and a second one is needed. The stop is asked again before that one and
  // refuses it, which leaves one entry in `tried`.
  FakeEncoder encoder(PowerLaw(1.0, 30));
  int asked = 0;
  auto stop = [&]() -> Status {
    if (++asked == 2) return Fail("browser closed the connection");
    return OkStatus();
  };
  result = PredictQuality(encoder, kImageSizeLimit, 80, stop);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "encoding JPEG data during compression: browser closed the "
            "connection");
  EXPECT_EQ(encoder.tried.size(), 1u);

  FakeEncoder refusing([](int) { return size_t{5000}; });
  result = PredictQuality(refusing, 4096, 50);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "cannot compress image below 4096 bytes");
}

// ---------------------------------------------------------------------------
// Test images, made and read with libjpeg itself.

// libjpeg's failures in the helpers end the test.
struct TestErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// libjpeg requires that its error exit does not return, and its default one ends the process. The
// text is formatted before the jump because the helpers read it after landing. The function that
// called setjmp must still be running, so each helper keeps its own TestErrors on its stack.
void TestErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<TestErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->text);
  std::longjmp(e->jump, 1);
}

// The first five are YCbCr and differ only in how the chroma is sampled. The others choose the
// colour space stored in the file, which decides whether a reduction can work from the
// coefficients.
enum class Layout { k420, k422, k444, k440, k411, kGrey, kRgb, kCmyk, kYcck };

// Tests name only the fields they change and get the rest from these defaults. Designated
// initialisers must follow the order of declaration, so moving a field breaks the tests that set
// it together with others.
struct ImageShape {
  int width = 320;
  int height = 240;
  Layout layout = Layout::k420;
  int quality = 95;
  bool progressive = false;
  int noise = 40;        // amplitude of the pseudo-random noise
  bool markers = false;  // an Exif APP1 and a comment
  int restart_rows = 0;  // rows of MCUs between restart markers; 0: none
};

// The colour of each quadrant: red, green, blue, yellow.
constexpr std::array<std::array<int, 3>, 4> kQuadrants = {
    {{200, 40, 40}, {40, 180, 60}, {50, 60, 200}, {220, 210, 50}}};

// Bit 0 is set in the right half and bit 1 in the lower half, which gives the order of kQuadrants.
// At an odd size the middle column or row counts as right or lower: with a width of 333, columns 0
// to 165 are left and 166 onwards right.
int Quadrant(int x, int y, int width, int height) {
  return (x >= width / 2 ? 1 : 0) + (y >= height / 2 ? 2 : 0);
}

// The noise comes from an xorshift generator with a fixed seed, so a shape gives the same pixels
// in every run and sizes can be relied on. The seed must not be 0, because xorshift never leaves
// that state.
std::vector<uint8_t> MakeRgb(const ImageShape& s) {
  std::vector<uint8_t> rgb(size_t(s.width) * s.height * 3);
  uint32_t state = 12345;
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      const auto& base = kQuadrants[Quadrant(x, y, s.width, s.height)];
      for (int c = 0; c < 3; ++c) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Gives a value from -noise to +noise: 40 takes the remainder of 81, 0 to 80, and
        // subtracts 40. The remainder is unsigned and needs the cast before the subtraction, or
        // negative noise would wrap around.
        const int n = s.noise ? int(state % (2 * s.noise + 1)) - s.noise : 0;
        // The clamp matters for bright and dark colours: 200 with a noise of +60 would be 260 and
        // wrap to 4 in a byte. It also shifts the average of a noisy quadrant slightly away from
        // its base colour.
        rgb[(size_t(y) * s.width + x) * 3 + c] =
            uint8_t(std::clamp(base[c] + n, 0, 255));
      }
    }
  }
  return rgb;
}

// Makes the pixels in the form libjpeg expects for the layout, then compresses them into a buffer
// that libjpeg allocates. On a libjpeg error it marks the test as failed and returns an empty
// vector.
std::vector<uint8_t> MakeJpeg(const ImageShape& s) {
  const std::vector<uint8_t> rgb = MakeRgb(s);
  const bool cmyk = s.layout == Layout::kCmyk || s.layout == Layout::kYcck;
  const bool grey = s.layout == Layout::kGrey;
  std::vector<uint8_t> pixels;  // what libjpeg is given, row by row
  const int components = cmyk ? 4 : grey ? 1 : 3;
  for (size_t i = 0; i < rgb.size(); i += 3) {
    // Weights red, green and blue 3 : 6 : 1. The four quadrants become about 88, 126, 71 and 197,
    // far enough apart for a grey image to show when quadrants are mixed up.
    if (grey) {
      pixels.push_back(
          uint8_t((rgb[i] * 3 + rgb[i + 1] * 6 + rgb[i + 2]) / 10));
    } else {
      pixels.insert(pixels.end(), rgb.begin() + i, rgb.begin() + i + 3);
      if (cmyk) pixels.push_back(255);  // Adobe's inverted CMYK, no black
    }
  }
  TestErrors errors;
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = TestErrorExit;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(errors.jump)) {
    ADD_FAILURE() << "making a test JPEG: " << errors.text;
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return {};
  }
  jpeg_create_compress(&cinfo);
  // With a null buffer libjpeg allocates the output with malloc and replaces it as it grows, so
  // the caller frees it with free. The pointer and the size are final only after
  // jpeg_finish_compress, which is why they are read after it.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = s.width;
  cinfo.image_height = s.height;
  cinfo.input_components = components;
  cinfo.in_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
  // The order of the next calls counts. The defaults depend on in_color_space and reset the other
  // parameters, jpeg_set_colorspace resets the sampling factors, and the progression script is
  // chosen by the colour space and component count. Each therefore has to come before the settings
  // that build on it.
  jpeg_set_defaults(&cinfo);
  if (s.layout == Layout::kRgb) jpeg_set_colorspace(&cinfo, JCS_RGB);
  if (s.layout == Layout::kYcck) jpeg_set_colorspace(&cinfo, JCS_YCCK);
  // Only the first component's factors are changed; the chroma components keep libjpeg's 1x1.
  // Factors are relative to the largest one, so luma at 2x1 means chroma at half the width, and
  // luma at 1x1 means chroma at full size.
  const std::array<int, 2> luma = [&]() -> std::array<int, 2> {
    switch (s.layout) {
      case Layout::k422:
        return {2, 1};
      case Layout::k440:
        return {1, 2};
      case Layout::k411:
        return {4, 1};
      case Layout::k420:
        return {2, 2};
      default:
        return {1, 1};
    }
  }();
  cinfo.comp_info[0].h_samp_factor = luma[0];
  cinfo.comp_info[0].v_samp_factor = luma[1];
  jpeg_set_quality(&cinfo, s.quality, TRUE);
  if (s.progressive) jpeg_simple_progression(&cinfo);
  cinfo.restart_in_rows = s.restart_rows;
  jpeg_start_compress(&cinfo, TRUE);
  // Extra markers can only be written between jpeg_start_compress, which has put out the start of
  // the file, and the first row of pixels.
  if (s.markers) {
    const char exif[] = "Exif\0\0MM\0*\0\0\0\x08\0\0";
    // The payload contains zero bytes, so its length comes from sizeof and not from a string
    // function. That length includes the literal's closing zero, which the comment marker below
    // leaves out.
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1,
                      reinterpret_cast<const JOCTET*>(exif), sizeof exif);
    const char comment[] = "taken by the dock camera";
    jpeg_write_marker(&cinfo, JPEG_COM,
                      reinterpret_cast<const JOCTET*>(comment),
                      sizeof comment - 1);
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row =
        pixels.data() + size_t(cinfo.next_scanline) * s.width * components;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// What a test needs to know of a JPEG file.
struct Decoded {
  // Set only by an error that makes libjpeg give up. Its warnings, such as data that ends early,
  // leave this empty.
  std::string error;
  int width = 0;
  int height = 0;
  int components = 0;
  std::vector<std::array<int, 2>> sampling;  // h, v of each component
  std::vector<uint8_t> rgb;                  // or grey
  std::array<std::array<double, 3>, 4> quadrant_means{};
};

// Decodes the whole file row by row and keeps only the averages, so that images can be compared by
// colour although their pixels differ after lossy coding. After an error the fields hold whatever
// had been read by then.
Decoded Decode(const std::vector<uint8_t>& jpeg) {
  Decoded d;
  TestErrors errors;
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = TestErrorExit;
  if (setjmp(errors.jump)) {
    d.error = errors.text;
    jpeg_destroy_decompress(&cinfo);
    return d;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  d.width = cinfo.image_width;
  d.height = cinfo.image_height;
  d.components = cinfo.num_components;
  for (int i = 0; i < cinfo.num_components; ++i) {
    d.sampling.push_back(
        {cinfo.comp_info[i].h_samp_factor, cinfo.comp_info[i].v_samp_factor});
  }
  // libjpeg turns YCCK into CMYK but not into RGB, so four-component files are averaged by hand
  // below.
  if (cinfo.num_components == 4) cinfo.out_color_space = JCS_CMYK;
  jpeg_start_decompress(&cinfo);
  const int n = cinfo.output_components;
  std::vector<uint8_t> row(size_t(d.width) * n);
  std::array<std::array<double, 3>, 4> sums{};
  std::array<double, 4> counts{};
  while (cinfo.output_scanline < cinfo.output_height) {
    const int y = cinfo.output_scanline;
    JSAMPROW p = row.data();
    jpeg_read_scanlines(&cinfo, &p, 1);
    for (int x = 0; x < d.width; ++x) {
      const int q = Quadrant(x, y, d.width, d.height);
      ++counts[q];
      for (int c = 0; c < 3; ++c) {
        // A grey image has one sample per pixel, which is counted for all three channels, so the
        // comparison of averages needs no case of its own.
        int v = row[size_t(x) * n + (n == 1 ? 0 : c)];
        if (n == 4) v = v * row[size_t(x) * n + 3] / 255;  // Adobe CMYK
        sums[q][c] += v;
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  for (int q = 0; q < 4; ++q) {
    // Each quadrant needs at least one pixel, or this divides zero by zero; an image of 2x2 or
    // more has that.
    for (int c = 0; c < 3; ++c) d.quadrant_means[q][c] = sums[q][c] / counts[q];
  }
  return d;
}

// The marker codes of a JPEG file up to its first scan.
std::set<int> Markers(const std::vector<uint8_t>& jpeg) {
  std::set<int> markers;
  size_t i = 2;  // after SOI
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const int code = jpeg[i + 1];
    markers.insert(code);
    if (code == 0xDA) break;
    i += 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]);
  }
  return markers;
}

// Copies `jpeg` with trailing zeros to `size` bytes; decoders stop at EOI.
std::vector<uint8_t> PadTo(std::vector<uint8_t> jpeg, size_t size) {
  EXPECT_LE(jpeg.size(), size);
  jpeg.resize(size, 0);
  return jpeg;
}

// An empty string stands for success, so comparing two results by this text checks at once that
// both succeeded or both failed with the same message.
std::string ErrorOf(const Result<std::vector<uint8_t>>& r) {
  return r ? "" : r.error().message();
}

// CompressUnder by `method`.
Result<std::vector<uint8_t>> Reduce(ReduceMethod method,
                                    std::span<const uint8_t> jpeg, size_t limit,
                                    const ReduceLimits& limits = {}) {
  // FindQuality is the search CompressUnder uses, so only the method differs between the two calls
  // a test compares.
  return CompressUnderWith(jpeg, limit, limits, FindQuality, method);
}

constexpr ReduceMethod kMethods[] = {ReduceMethod::kPixels,
                                     ReduceMethod::kCoefficients};

// ---------------------------------------------------------------------------
// The reduction on real images.

TEST(CompressUnder200KB, InputsUpToTheLimitComeBackUntouched) {
  // The bytes of 0xAB are the telling input: they are no JPEG, so they can only come back if an
  // input of exactly 204800 bytes is not parsed.
  const std::vector<uint8_t> jpeg = MakeJpeg({.width = 64, .height = 48});
  const std::vector<std::vector<uint8_t>> inputs = {
      {},
      std::vector<uint8_t>(kImageSizeLimit, 0xAB),  // not a JPEG at all
      PadTo(jpeg, kImageSizeLimit),
      jpeg,
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.size());
    auto result = CompressUnder200KB(input);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, input);
  }
}

TEST(CompressUnder200KB, OneByteOverTheLimitIsDecoded) {
  const std::vector<uint8_t> jpeg = MakeJpeg({.width = 64, .height = 48});
  // The zeros come after the end marker, where decoding stops, so they change nothing but the
  // length: 204801 bytes, one more than is passed through.
  const std::vector<uint8_t> padded = PadTo(jpeg, kImageSizeLimit + 1);
  auto result = CompressUnder200KB(padded);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_LT(result->size(), jpeg.size());  // the padding is gone
  Decoded d = Decode(*result);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.width, 64);
  EXPECT_EQ(d.height, 48);

  std::vector<uint8_t> garbage(kImageSizeLimit + 1, 0xAB);
  EXPECT_EQ(ErrorOf(CompressUnder200KB(garbage)),
            "decoding JPEG data: Not a JPEG file: starts with 0xab 0xab");
}

TEST(CompressUnder200KB, LargePhotoFitsAtTheSameSize) {
  const std::vector<uint8_t> jpeg = MakeJpeg({.width = 800,
                                              .height = 600,
                                              .quality = 98,
                                              .noise = 60,
                                              .markers = true});
  ASSERT_GT(jpeg.size(), kImageSizeLimit);
  auto result = CompressUnder200KB(jpeg);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_LT(result->size(), kImageSizeLimit);
  // The bisection lands close under the limit, not far below it.
  EXPECT_GT(result->size(), kImageSizeLimit * 3 / 4);
  Decoded d = Decode(*result);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.width, 800);
  EXPECT_EQ(d.height, 600);
}

// Counts the encodings a search makes.
class CountingEncoder : public QualityEncoder {
 public:
  // Keeps a reference, so the encoder it wraps must outlive it. It hands `limit` on unchanged,
  // which preserves the early end of an encoding that is too large.
  explicit CountingEncoder(QualityEncoder& inner) : inner_(inner) {}
  Status Encode(int quality, size_t limit, std::vector<uint8_t>& out) override {
    ++count;
    return inner_.Encode(quality, limit, out);
  }
  int count = 0;

 private:
  QualityEncoder& inner_;
};

// The reduction picks the same quality as the bisection of every quality
// would, on real encodings, with fewer of them.
TEST(CompressUnder, PredictionMatchesTheBisectionOnImages) {
  struct Image {
    std::string name;
    ImageShape shape;
  };
  const Image images[] = {
      {"noisy 800x600",
       {.width = 800, .height = 600, .quality = 98, .noise = 60}},
      {"quiet 1024x768 4:2:2",
       {.width = 1024,
        .height = 768,
        .layout = Layout::k422,
        .quality = 90,
        .noise = 12}},
      {"grey 1600x1200",
       {.width = 1600,
        .height = 1200,
        .layout = Layout::kGrey,
        .quality = 95,
        .noise = 30}},
      // Tall enough for the search to try a sample of its rows first.
      {"sampled 2048x1600",
       {.width = 2048, .height = 1600, .quality = 92, .noise = 25}},
  };
  int runs = 0, bisection_encodes = 0, encodes = 0, probes = 0;
  for (const Image& image : images) {
    const std::vector<uint8_t> jpeg = MakeJpeg(image.shape);
    for (size_t limit : {kImageSizeLimit, size_t{100000}, size_t{40000}}) {
      SCOPED_TRACE(image.name + " under " + std::to_string(limit));
      ASSERT_GT(jpeg.size(), limit);
      // Looks only at the whole image and ignores the sample and the first guess, so its answer
      // does not depend on the hints whose effect is being tested.
      auto bisect = [&](const SearchInput& in, size_t l,
                        const std::function<Status()>& stop) {
        CountingEncoder counting(in.image);
        auto r = SearchQuality(counting, l, stop);
        bisection_encodes += counting.count;
        return r;
      };
      bool sampled = false;
      auto predict = [&](const SearchInput& in, size_t l,
                         const std::function<Status()>& stop) {
        CountingEncoder image_counting(in.image);
        // The sample may be absent, and FindQuality must then still see a null pointer, so the
        // counting wrapper is made only when there is something to wrap.
        std::optional<CountingEncoder> sample;
        if (in.sample != nullptr) sample.emplace(*in.sample);
        sampled = in.sample != nullptr;
        auto r = FindQuality({image_counting, sample ? &*sample : nullptr,
                              in.sample_share, in.first_quality},
                             l, stop);
        encodes += image_counting.count;
        probes += sample ? sample->count : 0;
        return r;
      };
      auto want = CompressUnderWith(jpeg, limit, {}, bisect);
      auto got = CompressUnderWith(jpeg, limit, {}, predict);
      ASSERT_EQ(ErrorOf(got), ErrorOf(want));
      if (want) EXPECT_EQ(*got, *want);
      // Pins the height from which a sample is offered: the images of 600, 768 and 1200 rows must
      // go without and the one of 1600 rows must get one. Changing that threshold means changing
      // this line.
      EXPECT_EQ(sampled, image.shape.height >= 1536);
      ++runs;
    }
  }
  std::printf(
      "CompressUnder on %d images and limits: %.2f encodings each (and %.2f "
      "of a sample) against the bisection's %.2f\n",
      runs, double(encodes) / runs, double(probes) / runs,
      double(bisection_encodes) / runs);
}

// Every kind of input becomes a baseline 4:2:0 (or grey) JPEG of the same
// size and colours, without the input's markers.
TEST(CompressUnder, EveryInputLayoutKeepsSizeAndColours) {
  struct Case {
    std::string name;
    ImageShape shape;
    // True for 4:2:0 and grey, whatever the size, progression or restart markers; the other
    // layouts have to fall back to the pixels.
    bool from_coefficients;  // else from the decoded pixels
  };
  const Case cases[] = {
      {"4:2:0", {.layout = Layout::k420, .markers = true}, true},
      {"4:2:2 odd size",
       {.width = 333, .height = 251, .layout = Layout::k422},
       false},
      {"4:4:4", {.layout = Layout::k444, .markers = true}, false},
      {"4:4:0 odd size",
       {.width = 317, .height = 243, .layout = Layout::k440},
       false},
      {"4:1:1", {.width = 327, .height = 241, .layout = Layout::k411}, false},
      {"4:2:0 odd size",
       {.width = 333, .height = 251, .layout = Layout::k420},
       true},
      {"4:2:0 restart intervals",
       {.layout = Layout::k420, .restart_rows = 1},
       true},
      {"4:4:4 odd size",
       {.width = 331, .height = 249, .layout = Layout::k444},
       false},
      {"progressive", {.layout = Layout::k420, .progressive = true}, true},
      {"grey", {.layout = Layout::kGrey, .markers = true}, true},
      {"grey odd size",
       {.width = 301, .height = 199, .layout = Layout::kGrey},
       true},
      {"RGB", {.layout = Layout::kRgb}, false},
      {"RGB odd size",
       {.width = 303, .height = 201, .layout = Layout::kRgb},
       false},
      {"CMYK", {.layout = Layout::kCmyk}, false},
      {"YCCK odd size",
       {.width = 303, .height = 201, .layout = Layout::kYcck, .quality = 98},
       false},
  };
  constexpr size_t kLimit = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> jpeg = MakeJpeg(c.shape);
    ASSERT_GT(jpeg.size(), kLimit);
    const Decoded in = Decode(jpeg);
    ASSERT_EQ(in.error, "");

    auto pixels = Reduce(ReduceMethod::kPixels, jpeg, kLimit);
    auto coefficients = Reduce(ReduceMethod::kCoefficients, jpeg, kLimit);
    ASSERT_TRUE(pixels) << pixels.error().message();
    ASSERT_TRUE(coefficients) << coefficients.error().message();
    // The result does not say which way it was made, so the bytes are compared: equal output means
    // kCoefficients fell back to the pixels, different output means it used the coefficients.
    EXPECT_EQ(*coefficients != *pixels, c.from_coefficients);
    EXPECT_EQ(*pixels, *CompressUnder(jpeg, kLimit));
    for (const auto* reduced : {&pixels, &coefficients}) {
      const std::vector<uint8_t>& result = **reduced;
      EXPECT_LT(result.size(), kLimit);
      const Decoded out = Decode(result);
      ASSERT_EQ(out.error, "");
      EXPECT_EQ(out.width, c.shape.width);
      EXPECT_EQ(out.height, c.shape.height);
      if (c.shape.layout == Layout::kGrey) {
        EXPECT_EQ(out.sampling, (std::vector<std::array<int, 2>>{{1, 1}}));
      } else {
        EXPECT_EQ(out.sampling,
                  (std::vector<std::array<int, 2>>{{2, 2}, {1, 1}, {1, 1}}));
      }
      const std::set<int> markers = Markers(result);
      EXPECT_TRUE(markers.contains(0xC0)) << "not baseline";
      // SOF1 and SOF2 would be other kinds of frame. APP1 and the comment are what `markers` adds,
      // and APP14 is the Adobe marker libjpeg writes for RGB, CMYK and YCCK files; finding one
      // would mean it was copied from the input or the output has the wrong colour space.
      for (int code : {0xC1, 0xC2, 0xE1, 0xEE, 0xFE}) {
        EXPECT_FALSE(markers.contains(code)) << std::hex << code;
      }
      for (int q = 0; q < 4; ++q) {
        for (int ch = 0; ch < 3; ++ch) {
          // Compared with the decoded input and not with kQuadrants, because clamped noise and the
          // first encoding have already moved the averages. Six levels out of 255 are allowed for
          // the second loss.
          EXPECT_NEAR(out.quadrant_means[q][ch], in.quadrant_means[q][ch], 6)
              << "quadrant " << q << " channel " << ch;
        }
      }
    }
  }
}

// The quantised coefficients of a JPEG file, as a decoder reads them.
struct Blocks {
  std::string error;
  struct Component {
    int h = 0, v = 0;
    // Leaves out the blocks that only fill up the last macroblocks. 180 rows of luma have 23 rows
    // of blocks, while 12 rows of 4:2:0 macroblocks hold 24; the content of that extra row is up
    // to the encoder and must not be compared.
    JDIMENSION columns = 0, rows = 0;  // blocks inside the image
    std::array<int, DCTSIZE2> steps{};
    std::vector<std::array<JCOEF, DCTSIZE2>> blocks;  // row by row
  };
  std::vector<Component> components;
};

Blocks ReadBlocks(const std::vector<uint8_t>& jpeg) {
  Blocks b;
  TestErrors errors;
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = TestErrorExit;
  if (setjmp(errors.jump)) {
    b.error = errors.text;
    jpeg_destroy_decompress(&cinfo);
    return b;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  // Reads all scans up to the end of the file without turning them into pixels. The arrays belong
  // to `cinfo`, so the blocks are copied out before it is finished. It also comes before the loop
  // because a component's quant_table is set only once its scan has been started.
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
  for (int i = 0; i < cinfo.num_components; ++i) {
    const jpeg_component_info& c = cinfo.comp_info[i];
    Blocks::Component out;
    out.h = c.h_samp_factor;
    out.v = c.v_samp_factor;
    out.columns = c.width_in_blocks;
    out.rows = c.height_in_blocks;
    // libjpeg keeps both the table and the coefficients in natural order, not in the file's zigzag
    // order, so one index `k` serves both.
    for (int k = 0; k < DCTSIZE2; ++k)
      out.steps[k] = c.quant_table->quantval[k];
    for (JDIMENSION r = 0; r < c.height_in_blocks; ++r) {
      JBLOCKARRAY row = (*cinfo.mem->access_virt_barray)(
          reinterpret_cast<j_common_ptr>(&cinfo), arrays[i], r, 1, FALSE);
      for (JDIMENSION x = 0; x < c.width_in_blocks; ++x) {
        std::array<JCOEF, DCTSIZE2> block;
        std::copy(row[0][x], row[0][x] + DCTSIZE2, block.begin());
        out.blocks.push_back(block);
      }
    }
    b.components.push_back(std::move(out));
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return b;
}

// A reduction from coefficients keeps the input's blocks and sampling and
// quantises each coefficient again with the output's steps, none finer than
// the input's: decoding the output gives exactly the input's coefficients
// times the input's step over the output's, rounded to the nearest (half
// towards zero). An image whose input steps already fit comes back with
// the input's coefficients.
TEST(CompressUnder, CoefficientsAreRequantised) {
  struct Case {
    std::string name;
    ImageShape shape;
    size_t limit;  // 0: one byte under the input's size, padded
  };
  const Case cases[] = {
      {"4:2:0 odd size", {.width = 333, .height = 251, .noise = 30}, 20000},
      {"4:2:0 restart intervals",
       {.width = 250, .height = 180, .restart_rows = 1},
       15000},
      {"progressive", {.progressive = true}, 20000},
      {"grey odd size",
       {.width = 301, .height = 199, .layout = Layout::kGrey},
       12000},
      // Tall enough for the search to try a sample of its rows first.
      {"sampled 4:2:0", {.width = 200, .height = 1600, .noise = 25}, 60000},
      {"quality above the input's", {.quality = 50}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> jpeg = MakeJpeg(c.shape);
    size_t limit = c.limit;
    // Makes room for more than the input needs and pads the file one byte past that limit, so it
    // is still reduced. The search may then go far above the input's quality of 50, which is where
    // the lower bound on the steps has to hold.
    if (limit == 0) {
      limit = jpeg.size() + 1000;
      jpeg = PadTo(jpeg, limit + 1);
    }
    ASSERT_GT(jpeg.size(), limit);
    auto result = Reduce(ReduceMethod::kCoefficients, jpeg, limit);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_LT(result->size(), limit);
    const Blocks in = ReadBlocks(jpeg);
    const Blocks out = ReadBlocks(*result);
    ASSERT_EQ(in.error, "");
    ASSERT_EQ(out.error, "");
    ASSERT_EQ(out.components.size(), in.components.size());
    for (size_t i = 0; i < in.components.size(); ++i) {
      const Blocks::Component& a = in.components[i];
      const Blocks::Component& b = out.components[i];
      // Has to hold before the loop below, which uses the input's block count to index the
      // output's blocks.
      ASSERT_EQ(std::make_tuple(b.h, b.v, b.columns, b.rows),
                std::make_tuple(a.h, a.v, a.columns, a.rows));
      for (int k = 0; k < DCTSIZE2; ++k) {
        EXPECT_GE(b.steps[k], a.steps[k]) << "component " << i << " step " << k;
        // Baseline files store a quantisation step in one byte.
        EXPECT_LE(b.steps[k], 255);
      }
      // With equal steps the rounding below gives back the input's coefficient, so this case also
      // shows that nothing is lost when the limit leaves room.
      if (c.limit == 0) EXPECT_EQ(b.steps, a.steps);
      int wrong = 0;
      for (size_t n = 0; n < a.blocks.size(); ++n) {
        for (int k = 0; k < DCTSIZE2; ++k) {
          const int value = a.blocks[n][k] * a.steps[k];
          // The rounding works on the magnitude so that both signs behave alike. A coefficient of
          // 5 with step 10 is 50; with a new step of 20 that is 2.5, and (100 + 19) / 40 gives 2,
          // towards zero. A value of 51 gives (102 + 19) / 40 = 3.
          const int magnitude = std::abs(value);
          // Nearest, and half towards zero.
          int want = (2 * magnitude + b.steps[k] - 1) / (2 * b.steps[k]);
          want = std::min(want, 1023);
          if (value < 0) want = -want;
          // The counter grows only on a mismatch, since the second half is skipped otherwise. The
          // first three are described and the rest only counted, as one mistake in the rounding
          // would hit thousands of coefficients.
          if (b.blocks[n][k] != want && wrong++ < 3) {
            ADD_FAILURE() << "component " << i << " block " << n << " index "
                          << k << ": " << b.blocks[n][k] << ", want " << want
                          << " in " << a.blocks[n][k] << " steps " << a.steps[k]
                          << " " << b.steps[k];
          }
        }
      }
      EXPECT_EQ(wrong, 0) << "component " << i;
    }
    const std::set<int> markers = Markers(*result);
    EXPECT_TRUE(markers.contains(0xC0)) << "not baseline";
    // 0xDD defines a restart interval; the case with restart markers has one in its input.
    EXPECT_FALSE(markers.contains(0xDD)) << "restart interval carried over";
  }
}

// Whatever is wrong with an input, the reduction from coefficients fails
// with the same text as the one from pixels, or both succeed.
TEST(CompressUnder, BothMethodsFailAlikeOnDamagedInputs) {
  const std::vector<uint8_t> inputs[] = {
      MakeJpeg({.width = 200, .height = 150}),
      MakeJpeg({.width = 200, .height = 150, .progressive = true}),
      MakeJpeg({.width = 200, .height = 150, .layout = Layout::kGrey}),
  };
  uint32_t state = 99;
  // One generator runs through all three inputs, so adding a draw or an input in front changes
  // every damaged file after it. The seed is fixed, which makes a failing index reproducible.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (const std::vector<uint8_t>& jpeg : inputs) {
    std::vector<std::vector<uint8_t>> damaged;
    // Something other than the end marker after the scan.
    std::vector<uint8_t> tail = jpeg;
    tail.resize(tail.size() - 2);
    // Replaces the end marker with a frame header whose length of 2 covers only the length itself,
    // followed by two stray bytes. The pixels are complete by then, so only a reader that goes on
    // past the scan notices.
    tail.insert(tail.end(), {0xFF, 0xC0, 0x00, 0x02, 0xAB, 0xCD});
    damaged.push_back(tail);
    for (int i = 0; i < 60; ++i) {
      std::vector<uint8_t> copy = jpeg;
      for (int flips = 1 + int(next() % 3); flips > 0; --flips) {
        // The mask is 1 to 255 and never 0, so each flip changes its byte. Since C++17 the right
        // side is evaluated first, which fixes the order of the two draws.
        copy[next() % copy.size()] ^= uint8_t(1 + next() % 255);
      }
      // Every fourth copy, 15 of 60, is also cut at a random length, possibly to nothing.
      if (i % 4 == 0) copy.resize(next() % copy.size());
      damaged.push_back(std::move(copy));
    }
    for (size_t i = 0; i < damaged.size(); ++i) {
      SCOPED_TRACE(i);
      constexpr size_t kLimit = 300;
      // Inputs this short are returned without being decoded by either method, so they would
      // compare equal and show nothing.
      if (damaged[i].size() <= kLimit) continue;
      EXPECT_EQ(
          ErrorOf(Reduce(ReduceMethod::kCoefficients, damaged[i], kLimit)),
          ErrorOf(Reduce(ReduceMethod::kPixels, damaged[i], kLimit)));
    }
  }
}

// Truncates `jpeg` in its image data, so that decoding it fails.
std::vector<uint8_t> CutInScan(std::vector<uint8_t> jpeg) {
  // Relies on the headers taking less than half of the file, which holds for the images cut here;
  // a very small image would be cut in its tables instead.
  jpeg.resize(jpeg.size() / 2);
  return jpeg;
}

// Sets the frame size in the first SOF0 marker.
std::vector<uint8_t> WithSize(std::vector<uint8_t> jpeg, int width,
                              int height) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      // After the marker come two bytes of length and one of precision, then the height before the
      // width, both big-endian. Only the header changes: the scan still holds the old image.
      jpeg[i + 5] = uint8_t(height >> 8);
      jpeg[i + 6] = uint8_t(height);
      jpeg[i + 7] = uint8_t(width >> 8);
      jpeg[i + 8] = uint8_t(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no SOF0";
  return jpeg;
}

// An image whose 8x8 blocks alone (two bits each at least) reach the limit
// is refused from its header: these inputs are cut short, so decoding them
// would fail instead.
TEST(CompressUnder, TooManyBlocksRefusedWithoutDecoding) {
  const std::vector<uint8_t> colour =
      CutInScan(MakeJpeg({.width = 256, .height = 256, .noise = 80}));
  const std::vector<uint8_t> grey = CutInScan(MakeJpeg(
      {.width = 256, .height = 256, .layout = Layout::kGrey, .noise = 80}));
  const std::string kTruncated =
      "decoding JPEG data: Premature end of JPEG file";
  struct Case {
    std::string name;
    const std::vector<uint8_t>* jpeg;
    size_t limit;
    std::string want;
  };
  // 256x256: 256 macroblocks of six blocks in colour, 1024 blocks in grey.
  const Case cases[] = {
      {"colour, 1536 blocks, limit 384", &colour, 384,
       "cannot compress image below 384 bytes"},
      {"colour, 1536 blocks, limit 385", &colour, 385, kTruncated},
      {"grey, 1024 blocks, limit 256", &grey, 256,
       "cannot compress image below 256 bytes"},
      {"grey, 1024 blocks, limit 257", &grey, 257, kTruncated},
  };
  // 1536 blocks at two bits are 3072 bits or 384 bytes, and 1024 blocks are 256 bytes. An encoding
  // must be shorter than the limit, so a limit equal to that floor is refused at once. One byte
  // more lets the image through to the decoder, which then meets the cut.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(CompressUnder(*c.jpeg, c.limit)), c.want);
  }

  // A 48-megapixel header: 1,125,000 blocks, at least 281,250 bytes.
  const std::vector<uint8_t> huge =
      PadTo(WithSize(MakeJpeg({.width = 64, .height = 48}), 8000, 6000),
            kImageSizeLimit + 1);
  EXPECT_EQ(ErrorOf(CompressUnder200KB(huge)),
            "cannot compress image below 204800 bytes");
}

// Repeats the first scan of a progressive file `times` times more.
std::vector<uint8_t> RepeatFirstScan(std::vector<uint8_t> progressive,
                                     int times) {
  size_t sos = 0;
  for (size_t i = 2; i + 1 < progressive.size(); ++i) {
    if (progressive[i] == 0xFF && progressive[i + 1] == 0xDA) {
      sos = i;
      break;
    }
  }
  size_t next = sos + 2;
  // Finds the marker that ends the scan. Inside the scan 0xFF is followed by 0 when it is data, or
  // by 0xD0 to 0xD7 for a restart marker, and neither ends it.
  while (!(progressive[next] == 0xFF && progressive[next + 1] != 0 &&
           (progressive[next + 1] < 0xD0 || progressive[next + 1] > 0xD7))) {
    ++next;
  }
  // Copied out first, as inserting into the vector moves its contents. The scan's tables stand
  // before it in the file, so copies placed right behind it can use them too.
  const std::vector<uint8_t> scan(progressive.begin() + sos,
                                  progressive.begin() + next);
  for (int i = 0; i < times; ++i) {
    progressive.insert(progressive.begin() + next, scan.begin(), scan.end());
  }
  return progressive;
}

TEST(CompressUnder, BrokenInputsGiveDecodingErrors) {
  const std::vector<uint8_t> jpeg = MakeJpeg({.width = 200, .height = 150});
  // A progressive file whose first scan is repeated hundreds of times.
  const std::vector<uint8_t> progressive = RepeatFirstScan(
      MakeJpeg({.width = 200, .height = 150, .progressive = true}), 600);
  std::vector<uint8_t> no_eoi = jpeg;
  no_eoi.resize(no_eoi.size() - 2);
  std::vector<uint8_t> flipped = jpeg;
  // Damages one byte in 97 over the second half and spares the end marker, so the file is complete
  // but its data is wrong. libjpeg may recover from that or give up, which is why either outcome
  // is accepted.
  for (size_t i = flipped.size() / 2; i < flipped.size() - 2; i += 97) {
    flipped[i] ^= 0x5A;
  }
  struct Case {
    std::string name;
    std::vector<uint8_t> input;
    std::string want;  // "*": anything but a crash
  };
  const Case cases[] = {
      {"text", std::vector<uint8_t>(300, 'x'),
       "decoding JPEG data: Not a JPEG file: starts with 0x78 0x78"},
      {"cut in the header",
       {jpeg.begin(), jpeg.begin() + 300},
       "decoding JPEG data: Premature end of JPEG file"},
      {"cut in the scan", CutInScan(jpeg),
       "decoding JPEG data: Premature end of JPEG file"},
      {"no end marker", no_eoi,
       "decoding JPEG data: Premature end of JPEG file"},
      {"repeated scans", progressive,
       "decoding JPEG data: progressive JPEG image has more than 100 scans"},
      {"damaged data", flipped, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 200 is below the shortest input, 300 bytes, so each one is decoded. It is also
    // just above the floor for this size: 13 by 10 macroblocks of six blocks need 195 bytes, and a
    // limit at or below that would be refused from the header.
    auto result = CompressUnder(c.input, 200);
    if (c.want == "*") {
      if (result) EXPECT_LT(result->size(), 200u);
    } else {
      EXPECT_EQ(ErrorOf(result), c.want);
    }
  }
}

// libjpeg's standard progression writes 10 scans of a colour image: with
// 90 more the file is still read, with 91 it is refused.
TEST(CompressUnder, ScansUpToTheLimitAreRead) {
  const std::vector<uint8_t> base =
      MakeJpeg({.width = 200, .height = 150, .progressive = true});
  for (int extra : {90, 91}) {
    SCOPED_TRACE(extra);
    const std::vector<uint8_t> jpeg = RepeatFirstScan(base, extra);
    // A limit one byte under the input's length makes sure the file is decoded while leaving
    // almost all of its size to the result.
    auto result = CompressUnder(jpeg, jpeg.size() - 1);
    if (10 + extra <= kMaxScans) {
      EXPECT_EQ(ErrorOf(result), "");
    } else {
      EXPECT_EQ(ErrorOf(result),
                "decoding JPEG data: progressive JPEG image has more than " +
                    std::to_string(kMaxScans) + " scans");
    }
  }
}

// The reduction reserves all it needs before decoding, as one amount, and
// gives it back on return; a budget one byte short refuses it before any
// decoding, and leaves what the caller held.
TEST(CompressUnder, ReservesItsMemoryBeforeDecoding) {
  for (const ReduceMethod method : kMethods)
    for (bool progressive : {false, true}) {
      SCOPED_TRACE(progressive ? "progressive" : "baseline");
      SCOPED_TRACE(int(method));
      const std::vector<uint8_t> jpeg =
          MakeJpeg({.width = 640, .height = 480, .progressive = progressive});
      const size_t limit = jpeg.size() / 2;
      MemoryBudget budget(kCaptureMemoryBudget);
      Reservation memory(&budget);
      ASSERT_TRUE(memory.TryGrow(1000));  // the body, say
      size_t peak = 0;
      ReduceLimits limits;
      limits.memory = &memory;
      limits.stop = [&]() -> Status {
        // The stop is asked while decoding and encoding are under way, when the reservation is
        // held, so the highest use it sees is the caller's 1000 bytes plus the whole amount
        // reserved.
        peak = std::max(peak, budget.used());
        return OkStatus();
      };
      ASSERT_EQ(ErrorOf(Reduce(method, jpeg, limit, limits)), "");
      EXPECT_EQ(memory.held(), 1000u);
      EXPECT_EQ(budget.used(), 1000u);
      // At least the decoded planes and the encoder's coefficients.
      const size_t planes = 640 * 480 * 3 / 2;
      // A byte for each sample of the planes and two for each coefficient make three times 460800
      // bytes, on top of the 1000 already held.
      EXPECT_GT(peak, 1000 + 3 * planes);
      const size_t need = peak - 1000;

      // The exact peak must be enough and one byte less must not. The refusal names both the total
      // and the amount asked for, which shows that it is requested in one piece.
      for (size_t total : {peak, peak - 1}) {
        SCOPED_TRACE(total);
        MemoryBudget small(total);
        Reservation held(&small);
        ASSERT_TRUE(held.TryGrow(1000));
        limits.memory = &held;
        limits.stop = nullptr;
        auto result = Reduce(method, jpeg, limit, limits);
        if (total == peak) {
          EXPECT_EQ(ErrorOf(result), "");
        } else {
          EXPECT_EQ(ErrorOf(result),
                    "decoding JPEG data: the cameras' memory budget of " +
                        std::to_string(total) + " bytes cannot take " +
                        std::to_string(need) + " more bytes");
        }
        // Holds after success and refusal alike: the reduction gives back what it took and leaves
        // the caller's share.
        EXPECT_EQ(small.used(), 1000u);
      }
    }
}

// The stop is asked while libjpeg reads every scan and writes every
// encoding; its failure ends the step under way with its text.
TEST(CompressUnder, StopEndsTheReduction) {
  const std::vector<uint8_t> jpeg = RepeatFirstScan(
      MakeJpeg({.width = 320, .height = 240, .progressive = true}), 40);
  const size_t limit = jpeg.size() / 2;
  for (const ReduceMethod method : kMethods) {
    SCOPED_TRACE(int(method));
    int calls = 0;
    ReduceLimits limits;
    limits.stop = [&]() -> Status {
      ++calls;
      return OkStatus();
    };
    ASSERT_EQ(ErrorOf(Reduce(method, jpeg, limit, limits)), "");
    const int total = calls;
    // The standard progression's 10 scans and the 40 repeats make 50, and the encodings add more
    // calls.
    EXPECT_GT(total, 50);  // at least once per scan

    struct Case {
      int fail_at;
      std::string want;
    };
    const Case cases[] = {
        {1, "decoding JPEG data: Operation timed out after 5000 milliseconds"},
        {total,
         "encoding JPEG data during compression: Operation timed out after "
         "5000 milliseconds"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.fail_at);
      calls = 0;
      limits.stop = [&]() -> Status {
        // The first run counted every call, and the same input gives the same number again.
        // Failing at call 1 therefore falls into decoding and failing at the last call into
        // encoding.
        if (++calls >= c.fail_at) {
          return Fail("Operation timed out after 5000 milliseconds");
        }
        return OkStatus();
      };
      EXPECT_EQ(ErrorOf(Reduce(method, jpeg, limit, limits)), c.want);
      // No further question may follow the failure, so the work really ended there and did not run
      // on with the error kept for later.
      EXPECT_EQ(calls, c.fail_at);
    }
  }
}

}  // namespace
}  // namespace brantel::camera
