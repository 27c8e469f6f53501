/*
 * Compares the host record's text forms, the compact JSON and the laid-out manifests, character by
 * character with literals, so a changed key order, indentation or escape fails here. The defaults
 * are checked on the built-in record and on an empty one.
 */
#include "host/host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_fakes.h"

namespace brantel::host {
namespace {

TEST(Host, SerialisesFiveKeysAndTheManifestLayout) {
  Host h = TestHost();
  // A Windows path shows the escaping: JSON doubles each backslash, and the ordinary string
  // literals below double it once more.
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
  // An absent list is still written, as null; the key is not left out.
  h.allowed_exts.reset();
  EXPECT_NE(json::Encode(h).find(R"("allowed_origins":null)"),
            std::string::npos);
}

TEST(Host, FirefoxManifestListsTheAddOnsUnderItsOwnKey) {
  Host h = TestHost();
  h.firefox_exts = {"scales@example.com",
                    "{12345678-9abc-def0-1234-56789abcdef0}"};
  EXPECT_EQ(h.FirefoxManifestText(),
            "{\n"
            "  \"name\": \"com.korvane.brantel\",\n"
            "  \"description\": \"com.korvane.brantel\",\n"
            "  \"path\": \"/opt/brantel/brantel\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_extensions\": [\n"
            "    \"scales@example.com\",\n"
            "    \"{12345678-9abc-def0-1234-56789abcdef0}\"\n"
            "  ]\n"
            "}");
  // Chrome's manifest and the Version reply stay as they were.
  Host chrome_only = TestHost();
  EXPECT_EQ(h.ManifestText(), chrome_only.ManifestText());
  EXPECT_EQ(json::Encode(h), json::Encode(chrome_only));
}

TEST(Host, InitFillsTheEmptyFields) {
  // A copy, so that Init leaves the process's own record as it was.
  Host h = AppRef();
  h.Init();
  EXPECT_EQ(h.app_name, "com.korvane.brantel");
  EXPECT_EQ(h.app_desc, "com.korvane.brantel");
  EXPECT_EQ(h.app_type, "stdio");
  EXPECT_FALSE(h.exec_name.empty());
  EXPECT_EQ(h.version, "1.2.0");
  ASSERT_TRUE(h.allowed_exts.has_value());
  EXPECT_EQ(h.allowed_exts->size(), 1u);
  // 19 characters of scheme, 32 letters and the closing slash: 19 + 32 + 1 = 52.
  EXPECT_EQ((*h.allowed_exts)[0].size(), 52u);

  // With nothing set, the name comes from the running executable, so this holds only while the
  // test program is called brantel_tests.
  Host nameless;
  nameless.Init();
  EXPECT_EQ(nameless.app_name, "brantel_tests");
  EXPECT_EQ(nameless.app_desc, "brantel_tests");
}

}  // namespace
}  // namespace brantel::host
