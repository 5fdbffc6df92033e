// What corvane-audio-tap and the program that runs it agree on: the helper's exit codes and the
// lines it writes on standard error. Its standard output carries the sound alone (signed 16-bit
// little-endian mono samples at 16 kHz, raw). Header only: the helper writes by it, the
// application reads by it, and neither sees the other's code.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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

// Every standard-error line is one line feed-terminated write that starts with one of these.
// "ready: rate=<capture rate> channels=<n> target_pid=<pid or 0>": the capture records.
inline constexpr std::string_view kReadyLine = "ready: ";
// Why the helper cannot go on; the last one before it exits is the reason of its exit code.
inline constexpr std::string_view kErrorLine = "error: ";
// Something worth the user's knowing; the capture goes on.
inline constexpr std::string_view kWarnLine = "warn: ";
// "stopped: callbacks=<n>": the capture has ended.
inline constexpr std::string_view kStoppedLine = "stopped: ";
// "quiet: <why>": no sound reached standard output in the last kQuietPeriod, and why. Said every
// kQuietPeriod for as long as it lasts, so a helper that is silent and says nothing either is hung.
inline constexpr std::string_view kQuietLine = "quiet: ";

inline constexpr std::chrono::seconds kQuietPeriod{1};

// Why no sound flows.
enum class Quiet {
  Suspended,          // the recorded output is suspended; its sound comes back when it resumes
  WaitingForDefault,  // the recorded output went and the server names no default output yet
  NoSound,            // the stream is open but nothing arrives (yet), for no reason the server gave
};

inline constexpr std::string_view quiet_word(Quiet why) {
  switch (why) {
    case Quiet::Suspended: return "suspended";
    case Quiet::WaitingForDefault: return "waiting_for_default";
    case Quiet::NoSound: return "no_sound";
  }
  return "no_sound";
}

// `kind` followed by `text`: one line as the helper writes it, without its line feed.
inline std::string tap_line(std::string_view kind, std::string_view text) {
  std::string line(kind);
  line += text;
  return line;
}

// The text after `kind` when `line` is of that kind.
inline std::optional<std::string_view> line_text(std::string_view line, std::string_view kind) {
  if (!line.starts_with(kind)) return std::nullopt;
  return line.substr(kind.size());
}

// Why a "quiet: " line says no sound flows; nothing for any other line.
inline std::optional<Quiet> quiet_reason(std::string_view line) {
  const auto text = line_text(line, kQuietLine);
  if (!text) return std::nullopt;
  for (Quiet why : {Quiet::Suspended, Quiet::WaitingForDefault, Quiet::NoSound})
    if (*text == quiet_word(why)) return why;
  return std::nullopt;
}

}  // namespace corvane::audio_tap
