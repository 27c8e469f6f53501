#include "kivrel/fit.h"

#include <gtest/gtest.h>

namespace brantel::kivrel {
namespace {

// A4 is 595 x 842 points; Letter 612 x 792.
TEST(FitPageTest, OrientationAndSize) {
  // A4 portrait paper at 600 dpi with 1/6 inch margins all round:
  // 4760 x 6814 pixels.
  const PrintableArea a4_portrait{4760, 6814, 600, 600};
  const PrintableArea a4_landscape{6814, 4760, 600, 600};
  // A 4 x 6 inch label printer at 203 dpi, no margins.
  const PrintableArea label{812, 1218, 203, 203};
  struct Case {
    const char* name;
    double w, h;
    PrintableArea area;
    PagePlacement want;
  } cases[] = {
      // Shrunk to the printable width (4760 of 4958 pixels), centred.
      {"portrait page, portrait paper",
       595,
       842,
       a4_portrait,
       {false, 0, 39, 4760, 6736}},
      {"landscape page, landscape paper",
       842,
       595,
       a4_landscape,
       {false, 39, 0, 6736, 4760}},
      {"landscape page, portrait paper",
       842,
       595,
       a4_portrait,
       {true, 0, 39, 4760, 6736}},
      {"portrait page, landscape paper",
       595,
       842,
       a4_landscape,
       {true, 39, 0, 6736, 4760}},
      // Smaller than the area: its own size, never enlarged.
      {"label on a label printer", 288, 432, label, {false, 0, 0, 812, 1218}},
      {"small landscape label", 144, 72, label, {true, 304, 406, 203, 406}},
      {"square page", 300, 300, a4_landscape, {false, 2157, 1130, 2500, 2500}},
      // Different resolutions on the two axes: turned by physical size
      // (600 x 300 dpi, 7.9 x 11.4 inch: portrait).
      {"unequal resolutions",
       842,
       595,
       {4760, 3407, 600, 300},
       {true, 0, 19, 4760, 3368}},
      {"empty page", 0, 842, a4_portrait, {false, 0, 0, 0, 0}},
      {"no area", 595, 842, {0, 0, 600, 600}, {false, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PagePlacement got = FitPage(c.w, c.h, c.area);
    EXPECT_EQ(got.rotate, c.want.rotate);
    EXPECT_EQ(got.x, c.want.x);
    EXPECT_EQ(got.y, c.want.y);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
  }
}

}  // namespace
}  // namespace brantel::kivrel
