/*
 * Maps each browser to its display name. On POSIX, HostLookups compares these strings with the
 * names of the registry's places, so the two spellings must agree or the user's folder is missed.
 */
#include "platform/browsers.h"

namespace brantel::platform {

std::string_view BrowserName(Browser browser) {
  switch (browser) {
    case Browser::kChrome:
      return "Google Chrome";
    case Browser::kChromeBeta:
      return "Google Chrome Beta";
    case Browser::kChromeDev:
      return "Google Chrome Dev";
    case Browser::kChromium:
      return "Chromium";
    case Browser::kEdge:
      return "Microsoft Edge";
    case Browser::kBrave:
      return "Brave";
    case Browser::kVivaldi:
      return "Vivaldi";
    case Browser::kFirefox:
      return "Firefox";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

}  // namespace brantel::platform
