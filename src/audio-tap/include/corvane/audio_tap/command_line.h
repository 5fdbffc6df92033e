// The helper's command line: what to do and the usage line (the exit codes are the protocol's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/audio_tap/protocol.h"

namespace corvane::audio_tap {

inline constexpr std::string_view kUsageLine =
    "usage: corvane-audio-tap [--list-apps | --tap-system | --tap-pid <pid>]";
inline constexpr std::string_view kInvalidPidText = "invalid pid";  // an error line

// What the arguments ask for.
struct Command {
  enum class Kind { ListApps, TapSystem, TapPid, Usage, InvalidPid };
  Kind kind = Kind::Usage;
  int32_t pid = 0;  // the target of TapPid
};

// Reads the arguments after the program name: "--list-apps" anywhere wins, a valid "--tap-pid"
// beats "--tap-system", the first bad pid value refuses the line, everything else is ignored.
Command parse_command_line(const std::vector<std::string>& args);

// A decimal signed 32-bit integer: optional sign, one or more digits, nothing else, no overflow.
std::optional<int32_t> parse_decimal_i32(std::string_view text);

}  // namespace corvane::audio_tap
