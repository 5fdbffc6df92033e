/*
 * Checks the model-pack catalogue helpers: parsing pack names, catalogue totals and names, install
 * status read from a models folder, and RAM-based tier advice. Install status is tested on real
 * files in a throwaway folder, where empty files count as missing and alternative files and
 * symlinks count as present.
 */
#include "corvane/modelsync/packs.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "corvane/testing/support.h"

namespace corvane::modelsync {
namespace {

// Each test gets a fresh temporary folder; put writes a file of the given size filled with 'x'.
class ModelsDir : public ::testing::Test {
 protected:
  void put(const std::string& rel, std::size_t bytes) {
    corvane::testing::write_file(dir / rel, std::string(bytes, 'x'));
  }
  corvane::testing::TempDir tmp;
  // Declared after tmp so that tmp is constructed first and the reference is valid.
  const fs::path& dir = tmp.path();
};

TEST(Packs, ParsePackIdTable) {
  struct Case {
    const char* text;
    std::optional<PackId> want;
  } cases[] = {
      {"  Pack-LLM-Ultra \t", PackId::LlmUltra},
      {"ultra", PackId::LlmUltra},
      {"llm_ultra", PackId::LlmUltra},
      {"diarization", PackId::Meeting},
      {"MAX", PackId::LlmMax},
      {"pack-emotion", PackId::Emotion},
      {"pack-ultra", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"2", std::nullopt},
  };
  // Streaming c.text names the failing input in the test output.
  for (const auto& c : cases) EXPECT_EQ(parse_pack_id(c.text), c.want) << c.text;
}

TEST(Packs, CatalogueTotalsAndNames) {
  EXPECT_EQ(model_pack(PackId::Meeting).total_bytes, 35'225'600u);
  EXPECT_EQ(model_pack(PackId::Pro).files.back().path, "vad.onnx");
  EXPECT_EQ(pack_id_name(PackId::MeetingPro), "meeting_pro");
}

TEST_F(ModelsDir, InstallStatusCountsNonEmptyFilesAndStandIns) {
  put("asr_2.bin", 0);   // empty: missing
  put("asr_3.gguf", 3);  // stands in for asr_3.bin
  put("silero_vad.onnx", 5);
  put("asr_1.bin", 1);
  fs::create_symlink(dir / "asr_1.bin", dir / "llm_pro.bin");  // links are followed
  PackStatus s = pack_install_status(dir, model_pack(PackId::Pro));
  EXPECT_FALSE(s.installed);
  EXPECT_EQ(s.missing_files, std::vector<std::string>{"asr_2.bin"});
  // Present files are reported under their catalogue names, such as vad.onnx for silero_vad.onnx,
  // and each one's bytes come from the file actually found.
  EXPECT_EQ(s.present_files, (std::vector<std::string>{"asr_1.bin", "asr_3.bin", "llm_pro.bin", "vad.onnx"}));
  EXPECT_EQ(s.installed_bytes, 1u + 3u + 1u + 5u);

  put("diarization/spk_emb.gguf", 4);  // sub-folder files have no stand-in
  put("diarization/spk_seg.onnx", 4);
  PackStatus m = pack_install_status(dir, model_pack(PackId::Meeting));
  EXPECT_EQ(m.missing_files, std::vector<std::string>{"diarization/spk_emb.onnx"});
  EXPECT_EQ(resolve_model_file(dir, "nothing.bin"), dir / "nothing.bin");
}

TEST(Packs, MemoryAdvice) {
  constexpr uint64_t GiB = 1ULL << 30;
  struct Case {
    std::optional<uint64_t> bytes;
    uint64_t gb;
    bool lite;
    int llm;
  } cases[] = {
      {24 * GiB, 24, false, 1}, {23 * GiB, 23, true, 0},     {32 * GiB, 32, false, 2},
      {48 * GiB, 48, false, 3}, {std::nullopt, 16, true, 0},
  };
  // Lite advice flips between 23 and 24 GiB; unknown RAM is taken as 16 GB.
  for (const auto& c : cases) {
    EXPECT_EQ(ram_gb_from(c.bytes), c.gb);
    EXPECT_EQ(recommend_lite_tier_from(c.bytes), c.lite);
    EXPECT_EQ(recommend_llm_tier_from(c.bytes), c.llm);
  }
  // Only a positive reading is checked, since the host's memory varies.
  EXPECT_GT(detect_ram_gb(), 0u);
}

}  // namespace
}  // namespace corvane::modelsync
