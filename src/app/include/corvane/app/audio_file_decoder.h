// Imported audio and video files to 16 kHz mono samples, through the platform's media decoder.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "corvane/app/platform/media_decoder.h"

namespace corvane::app::AudioFileDecoder {

// The import panel's file-type filter, lower case, in this order. The decoder itself does
// not look at the extension.
inline constexpr std::array<std::string_view, 10> supported_extensions = {"wav", "m4a",  "mp3", "mp4",  "mov",
                                                                          "aac", "flac", "caf", "aiff", "aif"};

// Whether the import panel offers `path` (its extension, case-insensitive, is in the list).
bool is_supported(const std::filesystem::path& path);

// The first audio stream of the file as 16 kHz mono float; blocking, never on the main thread.
// A file that yields no sample at all is a failed read.
Result<std::vector<float>, AudioDecodeError> decode_to_16k_mono(platform::MediaDecoder& decoder,
                                                                const std::filesystem::path& path,
                                                                const platform::DecodeProgress& progress = {});

}  // namespace corvane::app::AudioFileDecoder
