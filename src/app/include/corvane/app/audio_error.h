// The application's audio error, shared by microphone capture and file decoding.
#pragma once

#include <string>
#include <string_view>

#include "corvane/common/result.h"

namespace corvane::app {

enum class AudioDecodeErrorKind { UnreadableAsset, NoAudioTrack, ReaderFailed };

// Why no audio came out; the caller that shows it to the user words it from the kind.
struct AudioDecodeError {
  AudioDecodeErrorKind kind = AudioDecodeErrorKind::ReaderFailed;
  std::string message;
  Error to_error() const { return Error{message}; }

  static AudioDecodeError unreadable_asset() {
    return {AudioDecodeErrorKind::UnreadableAsset, "cannot read the file as media"};
  }
  static AudioDecodeError no_audio_track() {
    return {AudioDecodeErrorKind::NoAudioTrack, "the file holds no audio track"};
  }
  // Decoding or conversion failed; the message is `detail` alone, why it failed.
  static AudioDecodeError reader_failed(std::string_view detail) {
    return {AudioDecodeErrorKind::ReaderFailed, std::string(detail)};
  }
  bool operator==(const AudioDecodeError&) const = default;
};

}  // namespace corvane::app
