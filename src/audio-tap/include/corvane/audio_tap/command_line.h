// The helper's command line: what to do, the usage line and the exit codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::audio_tap {

// Exit codes of corvane-audio-tap.
enum ExitCode : int {
  kExitOk = 0,             // list printed, or capture ended by a signal or a closed output
  kExitUsage = 1,          // usage or bad process id
  kExitNoStream = 2,       // the process has no playback stream
  kExitStreamCreate = 3,   // the capture stream could not be created
  kExitStreamConnect = 4,  // the capture stream could not be connected
  kExitStreamReady = 5,    // the server refused the stream before it delivered
  kExitStreamStart = 6,    // the stream could not be started
  kExitNoServer = 7,       // no sound server reachable
  kExitOutputLost = 8,     // the recorded output went away and no other output could be followed
  kExitServerLost = 9,     // the sound server went away during the capture
};

inline constexpr std::string_view kUsageLine =
    "usage: corvane-audio-tap [--list-apps | --tap-system | --tap-pid <pid>]";
inline constexpr std::string_view kInvalidPidLine = "error: invalid pid";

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
