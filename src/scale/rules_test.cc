/*
 * Checks the shared rules with plain values, without a device or a clock: the exact failure texts,
 * the order in which texts are joined, and the arithmetic at the ends of the 64-bit range.
 */
#include "scale/rules.h"

#include <gtest/gtest.h>

namespace brantel::scale {
namespace {

TEST(SharedChecks, GrossModePrefixAddAndDiff) {
  EXPECT_TRUE(ValidateScaleInGrossMode("", ""));
  EXPECT_TRUE(ValidateScaleInGrossMode("ST,GS,+1", "GS"));
  auto s = ValidateScaleInGrossMode("ST,NT,+1", "GS");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "gross mode indicator \"GS\" not detected");
  // The indicator is matched by case.
  EXPECT_FALSE(ValidateScaleInGrossMode("st,gs", "GS"));

  Error cause("scale process timeout");
  EXPECT_EQ(PrefixError(std::nullopt, cause), "scale process timeout");
  EXPECT_EQ(PrefixError("weight packet is empty", cause),
            "scale process timeout, weight packet is empty");

  EXPECT_EQ(AddToWeightError(AddToWeightError("", "first"), "second"),
            "first; second");

  EXPECT_EQ(AbsDiffInt(100, 200), 100u);
  EXPECT_EQ(AbsDiffInt(200, 100), 100u);
  EXPECT_EQ(AbsDiffInt(INT64_MIN, INT64_MAX), UINT64_MAX);
  EXPECT_TRUE(WithinTolerance(100, 160, 60));
  // The bound is inclusive: a difference of 60 passes and 61 fails.
  EXPECT_FALSE(WithinTolerance(100, 161, 60));
  EXPECT_FALSE(WithinTolerance(5, 5, -1));
  // The true distance is UINT64_MAX, above even the largest tolerance; signed arithmetic could not
  // represent it.
  EXPECT_FALSE(WithinTolerance(INT64_MIN, INT64_MAX, INT64_MAX));
}

}  // namespace
}  // namespace brantel::scale
