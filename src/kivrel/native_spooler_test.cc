#include "kivrel/native_spooler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivrel/pdf.h"
#include "kivrel/pdf_fixtures.h"

namespace brantel::kivrel {
namespace {

using testing::Bytes;
using testing::MakePdf;

// A printer's page as a grid of pixels, and every call in order.
struct Paper {
  platform::DeviceArea area;
  std::vector<std::string> calls;
  std::vector<std::vector<uint8_t>> pages;  // 3 bytes a pixel
  size_t largest_band = 0;
  int fail_draw_on_page = 0;  // from 1; 0: never
};

class FakeDocument : public platform::PrintDocument {
 public:
  explicit FakeDocument(Paper& paper) : paper_(paper) {}
  ~FakeDocument() override { paper_.calls.push_back("destroyed"); }
  platform::DeviceArea Area() const override { return paper_.area; }
  Status StartPage() override {
    paper_.calls.push_back("start page");
    paper_.pages.emplace_back(
        static_cast<size_t>(paper_.area.width) * paper_.area.height * 3, 0);
    return OkStatus();
  }
  Status Draw(int x, int y, int width, int height, size_t stride,
              const uint8_t* pixels) override {
    paper_.calls.push_back("draw " + std::to_string(x) + "," +
                           std::to_string(y) + " " + std::to_string(width) +
                           "x" + std::to_string(height));
    paper_.largest_band =
        std::max(paper_.largest_band, stride * static_cast<size_t>(height));
    if (static_cast<int>(paper_.pages.size()) == paper_.fail_draw_on_page) {
      return Fail("StretchDIBits: out of paper");
    }
    std::vector<uint8_t>& page = paper_.pages.back();
    for (int r = 0; r < height; ++r) {
      for (int c = 0; c < width * 3; ++c) {
        page[((y + r) * paper_.area.width + x) * 3 + c] =
            pixels[r * stride + c];
      }
    }
    return OkStatus();
  }
  Status EndPage() override {
    paper_.calls.push_back("end page");
    return OkStatus();
  }
  Status EndDocument() override {
    paper_.calls.push_back("end document");
    return OkStatus();
  }

 private:
  Paper& paper_;
};

NativeCalls FakeCalls(Paper& paper, std::string* raw = nullptr) {
  NativeCalls calls;
  calls.check_printer = [](const std::string& name) -> Status {
    if (name != "Desk") return Fail("printer not found: " + name);
    return OkStatus();
  };
  calls.spool_raw = [raw](const std::string&, const std::string& job,
                          std::span<const uint8_t> data) -> Status {
    if (raw == nullptr)
      return Fail("StartDocPrinterW: The data type is invalid.");
    *raw = job + "|" + std::string(data.begin(), data.end());
    return OkStatus();
  };
  calls.start_document = [&paper](const std::string&, const std::string& job)
      -> Result<std::unique_ptr<platform::PrintDocument>> {
    paper.calls.push_back("start document " + job);
    return std::unique_ptr<platform::PrintDocument>(
        std::make_unique<FakeDocument>(paper));
  };
  return calls;
}

// The pixel at (x, y) of a printed page: 0 for black, 255 for white.
int Gray(const Paper& paper, int page, int x, int y) {
  return paper.pages[page][(y * paper.area.width + x) * 3];
}

TEST(NativeSpoolerTest, PagesAreFittedTurnedAndDrawnInBands) {
  // A portrait page whose top left quarter is black, then a landscape page
  // whose left half is black, on portrait paper of 200 x 300 pixels at
  // 72 dpi (a point a pixel).
  std::string pdf = MakePdf({{100, 200, "0 g 0 100 50 100 re f"},
                             {400, 200, "0 g 0 0 200 200 re f"}});
  Paper paper;
  paper.area = {200, 300, 72, 72};
  // Bands of at most 40 rows of the widest page (200 pixels).
  NativeSpooler spooler(FakeCalls(paper), 200 * 3 * 40);
  ASSERT_TRUE(spooler.PrintPdf("Desk", "Ticket", Bytes(pdf)));

  // Page 1 at its size, centred: 100 x 200 at (50, 50), in 40-row bands
  // (a row of it is 300 bytes: 80 rows a band).
  // Page 2 turned a quarter and shrunk to 200 x 400 -> 150 x 300 at (25, 0).
  std::vector<std::string> want = {"start document Ticket",
                                   "start page",
                                   "draw 50,50 100x80",
                                   "draw 50,130 100x80",
                                   "draw 50,210 100x40",
                                   "end page",
                                   "start page",
                                   "draw 25,0 150x53",
                                   "draw 25,53 150x53",
                                   "draw 25,106 150x53",
                                   "draw 25,159 150x53",
                                   "draw 25,212 150x53",
                                   "draw 25,265 150x35",
                                   "end page",
                                   "end document",
                                   "destroyed"};
  EXPECT_EQ(paper.calls, want);
  EXPECT_LE(paper.largest_band, size_t{200 * 3 * 40});

  // Page 1: black top left, white elsewhere.
  EXPECT_EQ(Gray(paper, 0, 60, 60), 0);
  EXPECT_EQ(Gray(paper, 0, 140, 60), 255);
  EXPECT_EQ(Gray(paper, 0, 60, 240), 255);
  // Page 2, turned clockwise: the page's left half is now the top half.
  EXPECT_EQ(Gray(paper, 1, 100, 20), 0);
  EXPECT_EQ(Gray(paper, 1, 100, 280), 255);
}

TEST(NativeSpoolerTest, FailuresNameTheCauseAndAbandonTheJob) {
  std::string pdf = MakePdf({{100, 100, ""}, {100, 100, ""}});
  {
    Paper paper;
    paper.area = {200, 300, 72, 72};
    NativeSpooler spooler(FakeCalls(paper));
    Status s = spooler.PrintPdf("Gone", "T", Bytes(pdf));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "printer not found: Gone");
    EXPECT_TRUE(paper.calls.empty());
  }
  {
    Paper paper;
    paper.area = {200, 300, 72, 72};
    paper.fail_draw_on_page = 2;
    NativeSpooler spooler(FakeCalls(paper));
    Status s = spooler.PrintPdf("Desk", "T", Bytes(pdf));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "page 2: StretchDIBits: out of paper");
    EXPECT_EQ(paper.calls.back(), "destroyed");  // never ended
    EXPECT_EQ(std::count(paper.calls.begin(), paper.calls.end(),
                         std::string("end document")),
              0);
  }
  {
    Paper paper;
    NativeSpooler spooler(FakeCalls(paper));
    Status s = spooler.PrintRaw("Desk", "T", Bytes("^XA^XZ"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "not a PDF and the printer refused raw data: StartDocPrinterW: "
              "The data type is invalid.");
  }
}

TEST(NativeSpoolerTest, RawDataGoesUnchanged) {
  Paper paper;
  std::string raw;
  NativeSpooler spooler(FakeCalls(paper, &raw));
  std::string zpl("^XA\0\xff^XZ", 8);
  ASSERT_TRUE(spooler.PrintRaw("Desk", "Label", Bytes(zpl)));
  EXPECT_EQ(raw, "Label|" + zpl);
}

}  // namespace
}  // namespace brantel::kivrel
