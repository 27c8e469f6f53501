// Where a page goes on the paper: a pure function, so that every case of
// orientation can be tested on any system.
#ifndef BRANTEL_KIVREL_FIT_H_
#define BRANTEL_KIVREL_FIT_H_

namespace brantel::kivrel {

// The printable area of the paper in device pixels, and the device's
// resolution in pixels per inch on each axis.
struct PrintableArea {
  int width = 0;
  int height = 0;
  int dpi_x = 0;
  int dpi_y = 0;
};

// The page's place in the printable area, in device pixels.
struct PagePlacement {
  bool rotate = false;  // turned a quarter clockwise
  int x = 0;
  int y = 0;
  int width = 0;  // of the page as placed (after any turn)
  int height = 0;
};

// Places a page of `width` x `height` points (1/72 inch): turned a quarter
// when its orientation (portrait or landscape) differs from that of the
// printable area, at its own size when it fits, shrunk to fit otherwise
// (never enlarged), centred. A square page, or a page or area without
// size, is never turned; either without size gives an empty placement.
PagePlacement FitPage(double width, double height, const PrintableArea& area);

}  // namespace brantel::kivrel

#endif  // BRANTEL_KIVREL_FIT_H_
