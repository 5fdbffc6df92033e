/*
 * Checks how create_engine resolves its directories and reads settings, what a failed settings
 * save leaves behind, and when runtime status flags the demonstration models. It also pins the
 * exact JSON text the record converters produce, including key order, nulls and float widening.
 * Each test builds its own engine in a temporary root.
 */
#include "corvane/core/engine.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "corvane/core/records.h"
#include "corvane/testing/support.h"

namespace corvane::core {
namespace {

TEST(Engine, CreationResolvesPathsAndReadsSettingsWithoutWriting) {
  corvane::testing::TempDir tmp;
  const fs::path& root = tmp.path();
  // Only offline_tier is set, so every other setting keeps its default.
  std::ofstream(root / "config.json") << R"({"offline_tier":"lite"})";
  // Every override but the worker binary is left unset, so models_dir falls back to root/models
  // and asr_lib stays empty.
  auto e = create_engine(root.string(), std::nullopt, std::nullopt, "/bin/worker", std::nullopt);
  EXPECT_EQ(e->models_dir, root / "models");
  EXPECT_EQ(e->worker_bin, fs::path("/bin/worker"));
  EXPECT_TRUE(e->asr_lib.empty());
  EXPECT_EQ(settings_snapshot(*e).offline_tier, "lite");
  RuntimeStatus s = runtime_status(*e);
  EXPECT_EQ(s.active_tier, "lite");
  EXPECT_FALSE(s.asr_loaded || s.vad_loaded || s.llm_ready);
  EXPECT_FALSE(download_status(*e).has_value());
  // Creating the engine must not create the models folder it resolved.
  EXPECT_FALSE(fs::exists(root / "models"));
}

TEST(Engine, FailedSaveChangesNothing) {
  corvane::testing::TempDir tmp;
  const fs::path& root = tmp.path();
  std::ofstream(root / "plain") << "x";  // a file where the data root folder must be
  auto e = create_engine((root / "plain").string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // The save fails because the root is a regular file; llm_tier keeps its default pro, so the
  // in-memory settings change only after a successful write.
  auto r = update_settings(*e, json::Value{{"llm_tier", "max"}});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(settings_snapshot(*e).llm_tier, "pro");
}

// The demonstration models' folder carries run.sh's mark; any other folder is a real install.
TEST(Engine, RuntimeStatusSaysWhenTheDemonstrationModelsRun) {
  corvane::testing::TempDir tmp;
  const fs::path models = tmp.path() / "models";
  fs::create_directories(models);
  auto e = create_engine((tmp.path() / "root").string(), models.string(), std::nullopt, std::nullopt, std::nullopt);
  // The folder exists but lacks the marker file, so it counts as a real install.
  EXPECT_FALSE(runtime_status(*e).demo_models);
  std::ofstream(models / kDemonstrationModelsMarker) << "random weights\n";
  // Status is recomputed on each call, so adding the marker later flips the flag without
  // rebuilding the engine.
  EXPECT_TRUE(runtime_status(*e).demo_models);
  EXPECT_EQ(runtime_status_to_json(runtime_status(*e))["demo_models"], json::Value(true));
}

TEST(Records, RuntimeStatusKeysInByteOrder) {
  RuntimeStatus s;
  // Under /nonexistent every file of the emotion pack is missing, so installed is false with zero
  // installed bytes.
  s.packs.push_back(modelsync::pack_install_status("/nonexistent", modelsync::model_pack(modelsync::PackId::Emotion)));
  std::string text = json::write_compact(runtime_status_to_json(s));
  // Keys are written in byte order, not in the order the members are declared.
  EXPECT_TRUE(text.starts_with(R"({"active_asr_tier":"","active_llm_tier":"","active_tier":"","asr_loaded":false,)"))
      << text;
  EXPECT_NE(
      text.find(
          R"("packs":[{"display_name":"语音情绪与副语言识别包（哭泣/笑声/叹气/疲惫）","expected_bytes":48238592,)"
          R"("installed":false,"installed_bytes":0,"missing_files":["emotion/emotion.onnx","emotion/labels.txt"],)"
          R"("pack_id":"emotion","present_files":[]}])"),
      std::string::npos)
      << text;
  // A default-constructed status writes pack_id pro, state idle and zero for every count.
  modelsync::DownloadStatus d;
  EXPECT_EQ(json::write_compact(download_status_to_json(d)),
            R"({"completed_files":0,"current_file":"","downloaded_bytes":0,"error_message":"","error_reason":"",)"
            R"("mirror_url":"",)"
            R"("pack_id":"pro","speed_bytes_per_sec":0,"state":"idle","total_bytes":0,"total_files":0})");
}

}  // namespace
}  // namespace corvane::core

namespace corvane::core {
namespace {

TEST(Records, MeetingRecordsWidenFloatsAndKeepEveryMember) {
  insights::InsightReport r;
  r.perspective = insights::InsightPerspective::Relationship;
  // The NaN median is written as null, since JSON has no NaN.
  r.baselines.push_back({"me", "我方", 3, 1.1f, 0.123f, NAN, -20.0f, 3.0f, 1.5f});
  r.emotion_curve.push_back({0, 1.1f, "me", "我方", "calm", "平静", 0.1f, 0.0f, {"laugh"}});
  std::string text = json::write_compact(insight_report_to_json(r));
  // Floats are widened to double before writing, so 1.1f appears as 1.100000023841858 rather than
  // 1.1.
  EXPECT_TRUE(text.starts_with(
      R"({"baselines":[{"median_f0_hz":3.0,"median_jitter":1.5,"median_latency_ms":1.100000023841858,)"
      R"("median_pause_ratio":null,"median_rms_db":-20.0,"median_speech_rate_cps":0.12300000339746475,)"
      R"("speaker_id":"me","speaker_name":"我方","turn_count":3}],"disclaimer":"","emotion_curve":)"))
      << text;
  EXPECT_NE(text.find(R"("perspective":"relationship")"), std::string::npos);
  EXPECT_NE(text.find(R"("valence":0.10000000149011612)"), std::string::npos);

  // An absent secondary embedding is written as null rather than being left out.
  diarization::SpeakerCentroid c{2, {0.5f, 0.1f}, std::nullopt};
  EXPECT_EQ(json::write_compact(speaker_centroid_to_json(c)),
            R"({"primary_embedding":[0.5,0.10000000149011612],"secondary_embedding":null,"speaker_index":2})");
  diarization::VoiceprintSummary v{"vp-0000abcd", "老王", "colleague", "2026-01-01T00:00:00Z", 3, true};
  EXPECT_EQ(json::write_compact(voiceprint_list_to_json({v})),
            R"([{"created_at_utc":"2026-01-01T00:00:00Z","display_name":"老王","has_ensemble_vector":true,)"
            R"("profile_id":"vp-0000abcd","relationship_tag":"colleague","sample_count":3}])");
}

}  // namespace
}  // namespace corvane::core
