// The microphone on the Linux desktop: a PulseAudio record stream on the chosen source, else
// the default one (PipeWire serves the same client library).
#pragma once

#include <memory>

#include "corvane/app/platform/audio_input.h"

namespace corvane::app::linux_desktop {

// Connects lazily, on the first device_format(); a failed connection is tried again next time.
std::unique_ptr<platform::AudioInput> make_pulse_audio_input();

}  // namespace corvane::app::linux_desktop
