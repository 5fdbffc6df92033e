/*
 * Drives parse_command_line through a table of argument lists, checking the resulting kind, and
 * the pid only where a process capture is expected. A second test checks parse_decimal_i32, the
 * reader also used for the steady-run variable.
 */
#include <gtest/gtest.h>

#include "corvane/audio_tap/command_line.h"

namespace corvane::audio_tap {
namespace {

using Kind = Command::Kind;

TEST(CommandLine, Table) {
  // The rows fix the precedence: --list-apps wins over everything, a valid --tap-pid wins over
  // --tap-system in either order, and the last --tap-pid replaces earlier ones. An invalid last
  // value refuses the whole line even after a valid one. A trailing --tap-pid with no value is
  // ignored, while a following option is taken as its value and is invalid.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Kind kind;
    int32_t pid = 0;
  } cases[] = {
      {"nothing", {}, Kind::Usage},
      {"only unknown words", {"--verbose", "x"}, Kind::Usage},
      {"list wins over a capture before it", {"--tap-system", "--list-apps"}, Kind::ListApps},
      {"list wins over a bad pid", {"--tap-pid", "0", "--list-apps"}, Kind::ListApps},
      {"system", {"--tap-system"}, Kind::TapSystem},
      {"unknown word before system is ignored", {"--fast", "--tap-system"}, Kind::TapSystem},
      {"pid without value is ignored", {"--tap-pid"}, Kind::Usage},
      {"pid without value after system", {"--tap-system", "--tap-pid"}, Kind::TapSystem},
      {"pid", {"--tap-pid", "42"}, Kind::TapPid, 42},
      {"plus sign", {"--tap-pid", "+42"}, Kind::TapPid, 42},
      {"pid beats a later system", {"--tap-pid", "42", "--tap-system"}, Kind::TapPid, 42},
      {"pid beats an earlier system", {"--tap-system", "--tap-pid", "7"}, Kind::TapPid, 7},
      {"later pid replaces earlier", {"--tap-pid", "42", "--tap-pid", "43"}, Kind::TapPid, 43},
      {"largest pid", {"--tap-pid", "2147483647"}, Kind::TapPid, 2147483647},
      {"zero", {"--tap-pid", "0"}, Kind::InvalidPid},
      {"negative", {"--tap-pid", "-5"}, Kind::InvalidPid},
      {"trailing letters", {"--tap-pid", "12a"}, Kind::InvalidPid},
      {"overflow", {"--tap-pid", "99999999999"}, Kind::InvalidPid},
      {"one past int32", {"--tap-pid", "2147483648"}, Kind::InvalidPid},
      {"empty", {"--tap-pid", ""}, Kind::InvalidPid},
      {"sign alone", {"--tap-pid", "+"}, Kind::InvalidPid},
      {"space", {"--tap-pid", " 42"}, Kind::InvalidPid},
      {"an option taken as the value", {"--tap-pid", "--tap-system"}, Kind::InvalidPid},
      {"a bad later pid refuses the line", {"--tap-pid", "42", "--tap-pid", "x"}, Kind::InvalidPid},
  };
  // Each row carries its own description in what, so a failing check names the row; pid is
  // compared only for TapPid rows and otherwise keeps its default of 0.
  for (const auto& c : cases) {
    const Command got = parse_command_line(c.args);
    EXPECT_EQ(got.kind, c.kind) << c.what;
    if (c.kind == Kind::TapPid) {
      EXPECT_EQ(got.pid, c.pid) << c.what;
    }
  }
}

TEST(CommandLine, DecimalReader) {
  // The full int32 range is accepted, down to -2147483648, as are leading zeros and a single sign.
  EXPECT_EQ(parse_decimal_i32("-2147483648"), INT32_MIN);
  EXPECT_EQ(parse_decimal_i32("007"), 7);
  EXPECT_EQ(parse_decimal_i32("-0"), 0);
  // Anything beyond sign and ASCII digits is refused: a lone sign, a doubled sign, exponents, hex,
  // non-ASCII digits and a trailing space.
  for (const char* bad : {"", "-", "+-1", "1e3", "0x10", "١٢", "12 "}) EXPECT_FALSE(parse_decimal_i32(bad)) << bad;
}

}  // namespace
}  // namespace corvane::audio_tap
