// The application's audio error, shared by microphone capture and file decoding.
#pragma once

#include <string>

namespace corvane::app {

struct AudioDecodeError {
  enum class Kind {
    unreadable_asset,  // the file cannot be opened as media
    no_audio_track,    // the file holds no audio stream
    reader_failed,     // decoding or conversion failed; `text` says why
  };
  Kind kind = Kind::reader_failed;
  std::string text;

  static AudioDecodeError unreadable_asset() { return {Kind::unreadable_asset, {}}; }
  static AudioDecodeError no_audio_track() { return {Kind::no_audio_track, {}}; }
  static AudioDecodeError reader_failed(std::string text) { return {Kind::reader_failed, std::move(text)}; }

  // What the user sees.
  std::string description() const {
    switch (kind) {
      case Kind::unreadable_asset: return "无法读取音视频文件";
      case Kind::no_audio_track: return "文件中未检测到音轨";
      case Kind::reader_failed: break;
    }
    return "原生音频解码失败：" + text;
  }
  bool operator==(const AudioDecodeError&) const = default;
};

}  // namespace corvane::app
