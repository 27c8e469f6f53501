/*
 * Checks which address CupsServerAddress picks, handing it the setting and the result of the
 * socket check as arguments, so that neither the environment nor a real scheduler plays a part.
 */
#include <gtest/gtest.h>

#include "platform/spooler.h"

namespace brantel::platform {
namespace {

TEST(CupsServerAddress, FollowsTheClientsOrderOfChoice) {
  struct Case {
    const char* setting;
    bool socket_exists;
    std::string socket_path, host;
    uint16_t port;
  };
  // A setting wins even where the default socket exists: "print-server" with true gives port 631
  // and an empty socket path.
  const Case cases[] = {
      {nullptr, true, "/run/cups/cups.sock", "", 0},
      {nullptr, false, "", "localhost", 631},
      {"", true, "/run/cups/cups.sock", "", 0},
      {"/tmp/private/cups.sock", true, "/tmp/private/cups.sock", "", 0},
      {"print-server", true, "", "print-server", 631},
      {"print-server:8631", false, "", "print-server", 8631},
      {"127.0.0.1:8631/version=1.1", false, "", "127.0.0.1", 8631},
      {"[::1]:8631", false, "", "::1", 8631},
      {"[::1]", false, "", "::1", 631},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    SpoolerAddress a = CupsServerAddress(c.setting, c.socket_exists);
    EXPECT_FALSE(a.native);
    EXPECT_EQ(a.socket_path, c.socket_path);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
  }
}

}  // namespace
}  // namespace brantel::platform
