/*
 * Turns a page size in points into a pixel rectangle: it chooses the turn first, then one scale
 * for both axes so that proportions hold, then rounds and centres. It keeps no state.
 */
#include "kivrel/fit.h"

#include <algorithm>
#include <cmath>

namespace brantel::kivrel {

PagePlacement FitPage(double width, double height, const PrintableArea& area) {
  PagePlacement p;
  // The negated tests also refuse NaN, which `width <= 0` would let through.
  if (!(width > 0) || !(height > 0) || area.width <= 0 || area.height <= 0 ||
      area.dpi_x <= 0 || area.dpi_y <= 0) {
    return p;
  }
  // Orientation by physical size: the two resolutions may differ.
  double area_w_in = static_cast<double>(area.width) / area.dpi_x;
  double area_h_in = static_cast<double>(area.height) / area.dpi_y;
  bool page_landscape = width > height;
  bool area_landscape = area_w_in > area_h_in;
  p.rotate = width != height && area_w_in != area_h_in &&
             page_landscape != area_landscape;
  double w = p.rotate ? height : width;
  double h = p.rotate ? width : height;
  double natural_w = w / 72.0 * area.dpi_x;
  double natural_h = h / 72.0 * area.dpi_y;
  double scale =
      std::min({1.0, area.width / natural_w, area.height / natural_h});
  // A very thin page could round to 0 pixels, which RenderPage refuses, so each side keeps at
  // least 1.
  p.width = std::clamp(static_cast<int>(std::lround(natural_w * scale)), 1,
                       area.width);
  p.height = std::clamp(static_cast<int>(std::lround(natural_h * scale)), 1,
                        area.height);
  p.x = (area.width - p.width) / 2;
  p.y = (area.height - p.height) / 2;
  return p;
}

}  // namespace brantel::kivrel
