/*
 * Checks that RFC 3339 formatting and parsing undo each other for whole, fractional, leap-second
 * and pre-1970 times, and that parsing folds any offset into UTC and refuses malformed text.
 */
#include "corvane/common/time.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Rfc3339, FractionIsShortestOfThreeSixOrNineDigits) {
  struct Case {
    UtcTime t;
    const char* want;
  } cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1767225600, 120'000'000}, "2026-01-01T00:00:00.120Z"},
      {{1767225600, 123'456'000}, "2026-01-01T00:00:00.123456Z"},
      {{1767225600, 1}, "2026-01-01T00:00:00.000000001Z"},
      {{1483228799, 1'000'000'000}, "2016-12-31T23:59:60Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
  };
  // Each case is formatted and then parsed back, so 123'456'000 nanos must print as .123456 and
  // come back as the same 123'456'000.
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_z(c.t), c.want);
    auto back = parse_rfc3339(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(*back, c.t) << c.want;
  }
  EXPECT_EQ(format_rfc3339_offset({0, 5'000'000}), "1970-01-01T00:00:00.005+00:00");
}

TEST(Rfc3339, ReadsAnyOffsetIntoUtcAndRefusesMalformedText) {
  auto t = parse_rfc3339("2026-03-01T08:00:00+08:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(format_rfc3339_z(*t), "2026-03-01T00:00:00Z");
  // These fail in turn for an impossible February 30, a missing zone, a missing seconds field, a
  // dot with no digits and text after the zone.
  for (const char* bad : {"2026-02-30T00:00:00Z", "2026-01-01T00:00:00", "2026-01-01 00:00Z", "x",
                          "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00Zjunk"})
    EXPECT_FALSE(parse_rfc3339(bad).ok()) << bad;
}

}  // namespace
}  // namespace corvane
