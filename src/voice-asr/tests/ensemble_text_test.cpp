/*
 * Checks the recogniser ensemble's text helpers (repetition detection, slot clean-up and tier
 * parsing), model-file and library path resolution, the audio fingerprint, and bare-name library
 * loading. Each test runs a table of inputs against expected outputs. Tests that touch files build
 * them in a TempDir, which removes them when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "corvane/asr/ensemble.h"
#include "corvane/testing/support.h"

namespace corvane::asr {
namespace {

// Returns times copies of unit; zero or a negative count gives an empty string.
std::string repeat(const std::string& unit, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += unit;
  return s;
}

TEST(DegenerateRepetition, FollowsTheRunRules) {
  struct Case {
    const char* name;
    std::string text;
    bool degenerate;
  };
  // The table fixes the thresholds. A single Chinese character is degenerate from 20 copies, but
  // digits need 24 ("1" x23 is false, x24 is true). A multi-character unit counts once the run
  // passes 35 characters: "ab" x18 = 36 is degenerate and x17 = 34 is not. Surrounding white
  // space, including U+3000, does not lengthen a run. A run may follow other text, and "12," x11 =
  // 33 stays under the limit.
  const Case cases[] = {
      {"20 identical Chinese characters", repeat("好", 20), true},
      {"19 identical Chinese characters", repeat("好", 19), false},
      {"20 identical digits need 24", repeat("7", 20), false},
      {"23 ones", repeat("1", 23), false},
      {"24 ones", repeat("1", 24), true},
      {"ab 18 times is 36 characters", repeat("ab", 18), true},
      {"ab 17 times", repeat("ab", 17), false},
      {"white space around does not count", "  \u3000" + repeat("ab", 17) + "  ", false},
      {"short text", repeat("a", 19), false},
      {"run after a prefix", "hello " + repeat("哈", 20), true},
      {"digit groups with separators", repeat("12,", 11), false},
      {"ordinary sentence", "the quick brown fox jumps over the lazy dog again and again", false},
      {"long unit repeated", repeat("我们今天去公园", 6), true},  // 7 chars x 6 = 42 > 35
  };
  for (const auto& c : cases) EXPECT_EQ(is_degenerate_repetition(c.text), c.degenerate) << c.name;
}

TEST(SlotTextCleanUp, RemovesNoiseTagsAndTrims) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // Known tags go together with any white space inside their brackets, including U+3000 and
  // U+00A0. Text around a tag is left as is, so "a [BLANK_AUDIO] b" keeps both spaces. Only the
  // ends are trimmed, and an unknown bracket word stays.
  const Case cases[] = {
      {"tags around a word", "[Music] hello <SIL>", "hello"},
      {"padded Chinese tag alone", "[ 掌声 ]", ""},
      {"Unicode white space inside the brackets", "[\u3000noise\u00a0]好", "好"},
      {"space around a removed tag stays", "a [BLANK_AUDIO] b", "a  b"},
      {"slash form", "嗯/sil", "嗯"},
      {"unknown tag is kept", "[door]", "[door]"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_slot_text(c.in), c.out) << c.name;
}

TEST(TierParsers, NormaliseAndMap) {
  struct Case {
    std::string value;
    OfflineTier offline;
    LlmTierCode llm;
  };
  // Both parsers trim surrounding white space and ignore case. One value can map in one parser and
  // not the other: "Pro" is a full offline tier and also the pro LLM tier, while "14B" is only the
  // max LLM tier.
  const Case cases[] = {
      {" MAC_Offline_LITE ", OfflineTier::kLite, LlmTierCode::kUnrecognized},
      {"s2", OfflineTier::kFull, LlmTierCode::kUnrecognized},
      {"Pro", OfflineTier::kFull, LlmTierCode::kPro},
      {"lite", OfflineTier::kLite, LlmTierCode::kLite},
      {"s3_lite", OfflineTier::kLite, LlmTierCode::kUnrecognized},
      {"14B", OfflineTier::kUnrecognized, LlmTierCode::kMax},
      {"\t9b\n", OfflineTier::kUnrecognized, LlmTierCode::kUltra},
      {"2b", OfflineTier::kUnrecognized, LlmTierCode::kLite},
      {"4b", OfflineTier::kUnrecognized, LlmTierCode::kPro},
      {"ultra", OfflineTier::kUnrecognized, LlmTierCode::kUltra},
      {"banana", OfflineTier::kUnrecognized, LlmTierCode::kUnrecognized},
      {"", OfflineTier::kUnrecognized, LlmTierCode::kUnrecognized},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_offline_tier(c.value), c.offline) << c.value;
    EXPECT_EQ(parse_llm_tier(c.value), c.llm) << c.value;
  }
}

TEST(ResolveModelFile, PrefersTheNameThenItsTwin) {
  testing::TempDir dir;
  testing::write_file(dir / "asr_1.bin", "x");
  testing::write_file(dir / "asr_1.gguf", "x");
  testing::write_file(dir / "asr_2_lite.gguf", "x");
  testing::write_file(dir / "silero_vad.onnx", "x");
  std::filesystem::create_directory(dir / "asr_3.gguf");
  std::filesystem::create_symlink(dir / "asr_1.bin", dir / "llm_pro.bin");
  struct Case {
    const char* name;
    std::string expected;
  };
  // An existing exact name wins. Otherwise a .bin name falls back to the .gguf file of the same
  // stem, and vad.onnx falls back to silero_vad.onnx. When nothing matches, the joined path is
  // returned unchanged.
  const Case cases[] = {
      {"asr_1.bin", dir / "asr_1.bin"},
      {"asr_2_lite.bin", dir / "asr_2_lite.gguf"},
      {"vad.onnx", dir / "silero_vad.onnx"},
      {"asr_3.bin", dir / "asr_3.bin"},      // a folder is no twin
      {"llm_pro.bin", dir / "llm_pro.bin"},  // symbolic links are followed
      {"x.onnx", dir / "x.onnx"},
      {"bin", dir / "bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_model_file(dir.str(), c.name), c.expected) << c.name;
}

TEST(AudioFingerprint, IsSha256OfLittleEndianSingles) {
  const float zero = 0.0f;
  // Each float is hashed as its four little-endian bytes, so the three-sample case covers twelve
  // bytes.
  EXPECT_EQ(audio_fingerprint(&zero, 1), "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119");
  const float three[] = {1.0f, -0.5f, 0.25f};
  EXPECT_EQ(audio_fingerprint(three, 3), "fc7d7c08d2817c068dbc66e118343a8d54f610d175f3bf6e9068e3a1a4cc3ee6");
}

TEST(LibraryPaths, ChoiceAndPlatformNames) {
  testing::TempDir dir;
  testing::write_file(dir / "lib.so", "x");
  // An existing file path is kept, a folder gets the default file name appended, and an empty path
  // gives the bare file name.
  EXPECT_EQ(choose_library_path(dir / "lib.so", kRecogniserLibraryFile), dir / "lib.so");
  EXPECT_EQ(choose_library_path(dir.str(), kRecogniserLibraryFile), dir / std::string(kRecogniserLibraryFile));
  EXPECT_EQ(choose_library_path("", kSpeechToolkitLibraryFile), std::string(kSpeechToolkitLibraryFile));
#ifndef __APPLE__
  EXPECT_EQ(kRecogniserLibraryFile, "libcrispasr.so");
  EXPECT_EQ(kSpeechToolkitLibraryFile, "libsherpa-onnx-c-api.so");
#endif
  // The string holds 15 bytes with a NUL after the path; the check must reject it rather than stop
  // at the NUL.
  EXPECT_FALSE(is_regular_file(std::string("/etc/hostname\0x", 15)));
}

TEST(DynamicLibrary, BareNameOpensInTheWorkingFolderOnly) {
  // "libm.so.6" is on the system library path; a bare name must not find it there.
  auto system = open_dynamic_library("libm.so.6");
  EXPECT_FALSE(system);

  testing::TempDir dir;
  std::filesystem::copy_file(SCRIPTED_SHERPA, dir / "libtoolkit.so");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.str());
  auto local = open_dynamic_library("libtoolkit.so");
  // The working folder is restored before ASSERT_TRUE, so a failed open does not leave the process
  // inside a temporary folder that is about to be removed.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_TRUE(lookup_symbol(*local, "SherpaOnnxGetVersionStr"));
  auto missing = lookup_symbol(*local, "NoSuchSymbol");
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace corvane::asr
