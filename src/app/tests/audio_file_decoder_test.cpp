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
  EXPECT_EQ(decoded.error(), AudioDecodeError::reader_failed("out of memory"));
}

// The platform's answer comes back as it was given; the import flow words it for the user.
TEST(AudioFileDecoder, ThePlatformsAnswerComesBackAsItsError) {
  headless::ScriptedMediaDecoder scripted;
  scripted.script("/a.mp4", AudioDecodeError::no_audio_track());
  scripted.script("/b.wav", std::vector<float>{0.5f});
  EXPECT_EQ(AudioFileDecoder::decode_to_16k_mono(scripted, "/a.mp4").error(), AudioDecodeError::no_audio_track());
  EXPECT_EQ(*AudioFileDecoder::decode_to_16k_mono(scripted, "/b.wav"), std::vector<float>{0.5f});
  EXPECT_EQ(AudioFileDecoder::decode_to_16k_mono(scripted, "/c.mp3").error(), AudioDecodeError::unreadable_asset());
  // No sample at all is no recording, whatever the decoder thought.
  scripted.script("/d.m4a", std::vector<float>{});
  EXPECT_EQ(AudioFileDecoder::decode_to_16k_mono(scripted, "/d.m4a").error(),
            AudioDecodeError::reader_failed("the audio track holds no audio"));
}

}  // namespace
}  // namespace corvane::app
