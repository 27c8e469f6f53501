/*
 * Reads a terminal's termios2 settings, replaces just the speed and writes them back.
 */
#include <asm/termbits.h>
#include <errno.h>
#include <sys/ioctl.h>

#include "platform/serial_linux.h"

namespace brantel::platform {

int SetArbitraryBaud(int fd, uint32_t baud) {
  struct termios2 tio;
  if (::ioctl(fd, TCGETS2, &tio) != 0) return errno;
  tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  // BOTHER selects the numeric rates below; the shifted copy does so for input.
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  if (::ioctl(fd, TCSETS2, &tio) != 0) return errno;
  return 0;
}

}  // namespace brantel::platform
