/*
 * A function-local static runs WSAStartup once, even when first calls race.
 */
#include <winsock2.h>

#include "platform/win32.h"

namespace brantel::platform {

int StartWinsock() {
  static int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

}  // namespace brantel::platform
