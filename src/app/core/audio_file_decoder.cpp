#include "corvane/app/audio_file_decoder.h"

#include <algorithm>
#include <cctype>

namespace corvane::app::AudioFileDecoder {

bool is_supported(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.size() < 2) return false;
  ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(supported_extensions.begin(), supported_extensions.end(), ext) != supported_extensions.end();
}

Result<std::vector<float>, AudioDecodeError> decode_to_16k_mono(platform::MediaDecoder& decoder,
                                                                const std::filesystem::path& path,
                                                                const platform::DecodeProgress& progress) {
  try {
    auto samples = decoder.decode_16k_mono(path, progress);
    // Whatever the platform made of it, a file without one sample is not a recording.
    if (samples && samples->empty()) return AudioDecodeError::reader_failed("the audio track holds no audio");
    return samples;
  } catch (const std::bad_alloc&) {
    // A file too long to hold in memory is a failed read, not a crash.
    return AudioDecodeError::reader_failed("out of memory");
  }
}

}  // namespace corvane::app::AudioFileDecoder
