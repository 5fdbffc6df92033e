// Decoding of audio and video files to the system's PCM form (16 kHz mono float). Linux:
// FFmpeg (libavformat, libavcodec, libswresample); headless: scripted results.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "corvane/app/audio_error.h"
#include "corvane/common/result.h"

namespace corvane::app::platform {

// Told the share of the file read so far, from 0 to 1, a few hundred times at most; decoding thread.
using DecodeProgress = std::function<void(double fraction)>;

class MediaDecoder {
 public:
  virtual ~MediaDecoder() = default;
  // The first audio stream of the file at `path`, resampled and mixed down to 16 kHz mono,
  // or the reason it cannot be read. Blocking; any thread but the main thread.
  virtual Result<std::vector<float>, AudioDecodeError> decode_16k_mono(const std::filesystem::path& path,
                                                                       const DecodeProgress& progress) = 0;
};

}  // namespace corvane::app::platform
