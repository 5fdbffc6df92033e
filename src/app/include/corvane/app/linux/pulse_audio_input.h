// The microphone on the Linux desktop: a PulseAudio record stream on the chosen source, else
// the default one (PipeWire serves the same client library).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "corvane/app/platform/audio_input.h"

namespace corvane::app::linux_desktop {

// Connects lazily, on the first device_format(); a failed connection is tried again next time.
std::unique_ptr<platform::AudioInput> make_pulse_audio_input();

// A record stream's indexes as the server answered them after a hold-up, in frames: what it took
// in (written) and what it has read out of its buffer (sent, as the client library gives it: less
// what waits unread here), and this side's.
struct RecordIndexes {
  std::int64_t written = 0, sent = 0;
  std::int64_t read = 0;         // handed over here
  std::int64_t queued = 0;       // arrived here, not yet handed over
  std::int64_t max_held = 0;     // the most the server holds for the stream (its maximum length)
  std::int64_t fragment = 0;     // what it sends at once
  std::int64_t since_asked = 0;  // what it took in since it was asked
};

// PipeWire keeps what this process had not yet taken off the socket when it stopped reading and
// then, once a record stream holds more than its maximum, drops all but the newest fragment of
// it, counting the drop in the frames it read: those beyond the frames read here are what it
// dropped. Where the kept part ends, in frames after what was handed over (before, when
// negative), when the answer tells: a drop still to come follows all that arrived; one made since
// the last answer may have let some of the sound after it arrive already, at most what the
// server took in since it was asked and the newest fragment, and that much is left out. A drop
// under `least` is not taken for one. `skipped` is the drop the last answer counted, and takes
// this one's.
std::optional<std::int64_t> kept_before_drop(const RecordIndexes& at, std::int64_t least, std::int64_t& skipped);

}  // namespace corvane::app::linux_desktop
