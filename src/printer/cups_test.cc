#include "printer/cups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printer/ipp.h"

namespace brantel::printer {
namespace {

TEST(CupsGetPrinters, AsksForThePrinterNamesOnly) {
  ipp::Message m;
  ASSERT_EQ(ipp::Decode(CupsGetPrintersRequest(), &m), "");
  EXPECT_EQ(m.code, ipp::kCupsGetPrinters);
  ASSERT_EQ(m.groups.size(), 1u);
  const ipp::Group& op = m.groups[0];
  ASSERT_EQ(op.attributes.size(), 3u);
  EXPECT_EQ(op.attributes[0].name, "attributes-charset");
  EXPECT_EQ(op.attributes[1].name, "attributes-natural-language");
  const ipp::Attribute* wanted = op.Find("requested-attributes");
  ASSERT_NE(wanted, nullptr);
  ASSERT_EQ(wanted->values.size(), 1u);
  EXPECT_EQ(wanted->values[0].tag, ipp::kKeyword);
  EXPECT_EQ(wanted->values[0].data, "printer-name");
}

std::string Response(uint16_t status, const std::vector<std::string>& names) {
  ipp::Message m;
  m.code = status;
  ipp::Group& op = m.groups.emplace_back();
  op.attributes.push_back(
      ipp::Attribute::String(ipp::kCharset, "attributes-charset", "utf-8"));
  for (const std::string& name : names) {
    ipp::Group& g = m.groups.emplace_back();
    g.tag = ipp::kPrinterAttributes;
    g.attributes.push_back(ipp::Attribute::String(
        ipp::kUri, "printer-uri-supported", "ipp://localhost/printers/x"));
    if (!name.empty()) {
      g.attributes.push_back(ipp::Attribute::String(ipp::kNameWithoutLanguage,
                                                    "printer-name", name));
    }
  }
  std::string out;
  EXPECT_EQ(ipp::Encode(m, &out), "");
  return out;
}

TEST(CupsGetPrinters, ReadsTheNamesInTheSchedulersOrder) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> names;
    std::string error;
  };
  const Case cases[] = {
      {"two printers",
       Response(0, {"Office-Printer", "B\xc3\xbcro"}),
       {"Office-Printer", "B\xc3\xbcro"},
       ""},
      {"a group without a name", Response(0, {"A", "", "B"}), {"A", "B"}, ""},
      {"no printers", Response(0x0406, {}), {}, ""},
      {"refused", Response(0x0401, {}), {}, "cups: client-error-forbidden"},
      {"not IPP", "<html>", {}, "cups: bad response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto names = CupsPrinterNamesFromResponse(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(names) << names.error().message();
      EXPECT_EQ(*names, c.names);
    } else {
      ASSERT_FALSE(names);
      EXPECT_EQ(names.error().message().substr(0, c.error.size()), c.error);
    }
  }
}

}  // namespace
}  // namespace brantel::printer
