#include <gtest/gtest.h>

#include <new>

#include "corvane/app/audio_file_decoder.h"
#include "corvane/app/headless/scripted_audio.h"

namespace corvane::app {
namespace {

// A file too long to hold in memory must end as the decoder's error, not as a crash.
TEST(AudioFileDecoder, RunningOutOfMemoryIsAFailedRead) {
  struct Exhausted : platform::MediaDecoder {
    Result<std::vector<float>, AudioDecodeError> decode_16k_mono(const std::filesystem::path&,
                                                                 const platform::DecodeProgress&) override {
      throw std::bad_alloc();
    }
  } exhausted;
  auto decoded = AudioFileDecoder::decode_to_16k_mono(exhausted, "/long.wav");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().description(), "原生音频解码失败：out of memory");
}

TEST(AudioFileDecoder, DescriptionsAreTheUsersTexts) {
  EXPECT_EQ(AudioDecodeError::unreadable_asset().description(), "无法读取音视频文件");
  EXPECT_EQ(AudioDecodeError::no_audio_track().description(), "文件中未检测到音轨");
  EXPECT_EQ(AudioDecodeError::reader_failed("reader error").description(), "原生音频解码失败：reader error");

  headless::ScriptedMediaDecoder scripted;
  scripted.script("/a.mp4", AudioDecodeError::no_audio_track());
  scripted.script("/b.wav", std::vector<float>{0.5f});
  EXPECT_EQ(AudioFileDecoder::decode_to_16k_mono(scripted, "/a.mp4").error(), AudioDecodeError::no_audio_track());
  EXPECT_EQ(*AudioFileDecoder::decode_to_16k_mono(scripted, "/b.wav"), std::vector<float>{0.5f});
  EXPECT_EQ(AudioFileDecoder::decode_to_16k_mono(scripted, "/c.mp3").error(), AudioDecodeError::unreadable_asset());
  // No sample at all is no recording, whatever the decoder thought.
  scripted.script("/d.m4a", std::vector<float>{});
  EXPECT_EQ(AudioFileDecoder::decode_to_16k_mono(scripted, "/d.m4a").error().description(),
            "原生音频解码失败：the audio track holds no audio");
}

}  // namespace
}  // namespace corvane::app
