/*
 * Turns the argument list into a Command: --list-apps anywhere wins, then a valid --tap-pid, then
 * --tap-system, and anything else asks for usage.
 */
#include "corvane/audio_tap/command_line.h"

#include <charconv>

namespace corvane::audio_tap {

std::optional<int32_t> parse_decimal_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char ch : text)
    if (ch < '0' || ch > '9') return std::nullopt;
  // Reading into 64 bits lets "-2147483648" (magnitude 2147483648) be negated to INT32_MIN before
  // the range check; digits past int64 fail in from_chars.
  int64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

Command parse_command_line(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--list-apps") return {Command::Kind::ListApps, 0};
  if (args.empty()) return {Command::Kind::Usage, 0};
  bool system = false;
  std::optional<int32_t> target;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--tap-system") {
      // A trailing --tap-pid with no value after it is skipped, not an error.
      system = true;
    } else if (args[i] == "--tap-pid" && i + 1 < args.size()) {
      // The next word is the value even when it looks like an option.
      const auto pid = parse_decimal_i32(args[i + 1]);
      // Zero or a negative pid ends parsing at once, whatever follows.
      if (!pid || *pid <= 0) return {Command::Kind::InvalidPid, 0};
      target = *pid;
      ++i;
    }
  }
  // A pid beats --tap-system, and the last --tap-pid given wins.
  if (target) return {Command::Kind::TapPid, *target};
  if (system) return {Command::Kind::TapSystem, 0};
  return {Command::Kind::Usage, 0};
}

}  // namespace corvane::audio_tap
