// The helper's work on the PulseAudio sound server (PipeWire serves the same protocol).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::audio_tap {

// One diagnostic line on standard error, written with its line feed in one write.
void print_error(std::string_view line);

// Prints the sound server's clients that carry a process id as the JSON list; always exit 0.
int print_running_apps();

// Captures the default sink's monitor (following the default as it changes), or only
// `target`'s playback streams, onto standard output until SIGTERM, SIGINT or a closed output;
// returns the exit code.
int run_tap_session(std::optional<int32_t> target);

}  // namespace corvane::audio_tap
