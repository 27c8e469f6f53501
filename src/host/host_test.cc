#include "host/host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_fakes.h"

namespace brantel::host {
namespace {

TEST(Host, SerialisesFiveKeysAndTheManifestLayout) {
  Host h = TestHost();
  h.exec_name = "C:\\Program Files\\Brantel\\brantel.exe";
  EXPECT_EQ(
      json::Encode(h),
      R"({"name":"com.korvane.brantel","description":"com.korvane.brantel",)"
      R"("path":"C:\\Program Files\\Brantel\\brantel.exe","type":"stdio",)"
      R"("allowed_origins":["chrome-extension://abcdefghijklmnopabcdefghijklmnop/"]})");
  EXPECT_EQ(h.ManifestText(),
            "{\n"
            "  \"name\": \"com.korvane.brantel\",\n"
            "  \"description\": \"com.korvane.brantel\",\n"
            "  \"path\": \"C:\\\\Program Files\\\\Brantel\\\\brantel.exe\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\"\n"
            "  ]\n"
            "}");
  h.allowed_exts.reset();
  EXPECT_NE(json::Encode(h).find(R"("allowed_origins":null)"),
            std::string::npos);
}

TEST(Host, InitFillsTheEmptyFields) {
  Host h = AppRef();
  h.Init();
  EXPECT_EQ(h.app_name, "com.korvane.brantel");
  EXPECT_EQ(h.app_desc, "com.korvane.brantel");
  EXPECT_EQ(h.app_type, "stdio");
  EXPECT_FALSE(h.exec_name.empty());
  EXPECT_EQ(h.version, "1.2.0");
  ASSERT_TRUE(h.allowed_exts.has_value());
  EXPECT_EQ(h.allowed_exts->size(), 1u);
  EXPECT_EQ((*h.allowed_exts)[0].size(), 52u);

  Host nameless;
  nameless.Init();
  EXPECT_EQ(nameless.app_name, "brantel_tests");
  EXPECT_EQ(nameless.app_desc, "brantel_tests");
}

}  // namespace
}  // namespace brantel::host
