#include "platform/serial_win.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "platform/serial.h"
#include "platform/win32.h"

namespace brantel::platform {
namespace {

// A DCB as a port left configured by another program might report it:
// every flag set, handshaking of every kind on.
DCB UsedDcb() {
  DCB dcb;
  std::memset(&dcb, 0xff, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  return dcb;
}

TEST(SetLine, CodesSpeedSizeParityAndStopBits) {
  struct Case {
    LineSettings settings;
    DWORD baud;
    BYTE size, parity, stop_bits;
  };
  const Case cases[] = {
      {{9600, 8, 0, 0}, 9600, 8, NOPARITY, ONESTOPBIT},
      {{300, 7, 1, 2}, 300, 7, ODDPARITY, TWOSTOPBITS},
      {{115200, 7, 2, 0}, 115200, 7, EVENPARITY, ONESTOPBIT},
      {{4800, 5, 3, 1}, 4800, 5, MARKPARITY, ONE5STOPBITS},
      {{250000, 6, 4, 2}, 250000, 6, SPACEPARITY, TWOSTOPBITS},
      // Codes outside the table mean none and one.
      {{19200, 8, 5, 3}, 19200, 8, NOPARITY, ONESTOPBIT},
      {{19200, 8, -1, -1}, 19200, 8, NOPARITY, ONESTOPBIT},
      {{4294967295, 8, 0, 0}, 4294967295u, 8, NOPARITY, ONESTOPBIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.settings.baud << " " << c.settings.data_bits << " "
                 << c.settings.parity << " " << c.settings.stop_bits);
    DCB dcb = UsedDcb();
    ASSERT_TRUE(SetLine(dcb, c.settings));
    EXPECT_EQ(dcb.BaudRate, c.baud);
    EXPECT_EQ(dcb.ByteSize, c.size);
    EXPECT_EQ(dcb.Parity, c.parity);
    EXPECT_EQ(dcb.StopBits, c.stop_bits);
    // Parity is checked exactly when the line has one.
    EXPECT_EQ(dcb.fParity, c.parity != NOPARITY);
  }
}

TEST(SetLine, TurnsOffHandshakingAndKeepsEveryByte) {
  DCB dcb = UsedDcb();
  ASSERT_TRUE(SetLine(dcb, LineSettings{}));
  EXPECT_TRUE(dcb.fBinary);
  EXPECT_FALSE(dcb.fOutxCtsFlow);
  EXPECT_FALSE(dcb.fOutxDsrFlow);
  EXPECT_FALSE(dcb.fDsrSensitivity);
  EXPECT_FALSE(dcb.fOutX);
  EXPECT_FALSE(dcb.fInX);
  EXPECT_TRUE(dcb.fTXContinueOnXoff);
  EXPECT_EQ(dcb.fDtrControl, DTR_CONTROL_ENABLE);
  EXPECT_EQ(dcb.fRtsControl, RTS_CONTROL_ENABLE);
  // No byte is replaced or dropped, and an error does not stop the port.
  EXPECT_FALSE(dcb.fErrorChar);
  EXPECT_FALSE(dcb.fNull);
  EXPECT_FALSE(dcb.fAbortOnError);
  EXPECT_EQ(dcb.DCBlength, sizeof dcb);
}

TEST(SetLine, RefusesSpeedsAndSizesTheLineCannotHave) {
  const LineSettings cases[] = {
      {0, 8, 0, 0},    {-9600, 8, 0, 0}, {4294967296, 8, 0, 0},
      {9600, 4, 0, 0}, {9600, 9, 0, 0},  {9600, 0, 0, 0},
  };
  const std::string want =
      Win32Error("Invalid serial port", ERROR_INVALID_PARAMETER).message();
  for (const LineSettings& s : cases) {
    SCOPED_TRACE(::testing::Message() << s.baud << " " << s.data_bits);
    DCB dcb = UsedDcb();
    DCB before = dcb;
    Status st = SetLine(dcb, s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), want);
    EXPECT_EQ(std::memcmp(&dcb, &before, sizeof dcb), 0);
  }
}

}  // namespace
}  // namespace brantel::platform
