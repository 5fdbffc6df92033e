// The meeting road end to end through the C interface (real detector on made speech, scripted
// recogniser answering by chunk length, scripted worker), plus its ordering and windowing rules.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core_test_support.h"
#include "corvane/common/json.h"
#include "corvane/core/engine.h"
#include "corvane/core/meeting.h"
#include "corvane/testing/support.h"
#include "corvane_core.h"

namespace {

namespace fs = std::filesystem;
using corvane::json::Value;
using corvane::testing::TempDir;
using corvane::testing::write_file;

constexpr std::size_t kRate = 16'000;

const std::vector<float>& voice_a() {
  static const std::vector<float> s = [] {
    TempDir d;
    return corvane::testing::make_speech(d, "good morning everyone, let us start the weekly meeting now", "en");
  }();
  return s;
}
const std::vector<float>& voice_b() {
  static const std::vector<float> s = [] {
    TempDir d;
    return corvane::testing::make_speech(d, "thank you, the release is ready for testing next week", "en+f3");
  }();
  return s;
}

// Places `speech` at `at_s` seconds in a silent track of `total_s` seconds.
std::vector<float> track(const std::vector<float>& speech, float at_s, float total_s) {
  std::vector<float> t(static_cast<std::size_t>(total_s * kRate), 0.0f);
  const std::size_t at = static_cast<std::size_t>(at_s * kRate);
  for (std::size_t i = 0; i < speech.size() && at + i < t.size(); ++i) t[at + i] = speech[i];
  return t;
}

class Meeting : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "root";
    models = dir.path() / "models";
    fs::create_directories(models);
    fs::copy_file(corvane::testing::silero_model(), models / "vad.onnx");
    write_file(models / "llm_pro.bin", "weights");
    reply_file = dir.path() / "reply.json";
    ASSERT_FALSE(voice_a().empty());
    ASSERT_FALSE(voice_b().empty());
  }
  void TearDown() override {
    if (engine) vc_destroy(engine);
  }
  // asr_3 answers "len<samples>" for every chunk; the other slots say something else.
  void start(const std::string& worker = CORVANE_SCRIPTED_WORKER) {
    write_file(models / "asr_1.bin", "segment=一二三\n");
    write_file(models / "asr_2.bin", "segment=一二三\n");
    write_file(models / "asr_3.bin", "segment_length=len\n");
    engine = vc_create(root.c_str(), models.c_str(), CORVANE_SCRIPTED_CRISPASR, worker.c_str(),
                       corvane::testing::sherpa_library().c_str());
  }
  Value meeting(const std::vector<float>& mic, const std::vector<float>* system, const char* kind, const char* title) {
    char* out = vc_process_meeting_pcm(engine, mic.data(), mic.size(), system ? system->data() : nullptr,
                                       system ? system->size() : 0, kind, title);
    auto v = corvane::json::parse(out);
    vc_free_string(out);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : Value();
  }
  Value rpc(const std::string& request) {
    char* out = vc_dispatch_rpc_json(engine, request.c_str());
    auto v = corvane::json::parse(out);
    vc_free_string(out);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : Value();
  }
  Value stored(const std::string& archive_id) {
    auto v = corvane::json::parse(corvane::testing::read_file(root / "dialogue-archives" / archive_id / "archive.json"));
    EXPECT_TRUE(v.ok()) << archive_id;
    return v.ok() ? *v : Value();
  }

  TempDir dir;
  fs::path root, models, reply_file;
  void* engine = nullptr;
  corvane::testing::EnvScope script{"CORVANE_TEST_WORKER_SCRIPT", "reply_file"};
  corvane::testing::EnvScope reply_env{"CORVANE_TEST_WORKER_REPLY_FILE", (fs::temp_directory_path() / "unset").string()};
};

TEST_F(Meeting, TwoTrackOneToOneIsStoredWithSummaryAndInsights) {
  corvane::testing::EnvScope reply_here{"CORVANE_TEST_WORKER_REPLY_FILE", reply_file.string()};
  // One reply serves both requests: the summary reads its three members, the analysis the rest.
  write_file(reply_file, R"({"ok":true,"ready":true,"text":"好的 {\"title\":\"  周会  \",\"description\":\"发布准备\",\"category\":\"产品讨论\",\"executive_summary\":\"进展顺利\",\"signals\":[]} 完"})");
  start();
  const auto mic = track(voice_a(), 0.5f, 9.0f), system = track(voice_b(), 5.0f, 10.0f);
  Value r = meeting(mic, &system, "online_1v1", "  周会草稿 ");
  ASSERT_EQ(r["ok"], true) << r.dump();
  const Value& a = r["archive"];
  EXPECT_EQ(a["title"], "周会");
  EXPECT_EQ(a["category"], "产品讨论");
  EXPECT_EQ(a["summary"]["description"], "发布准备");
  EXPECT_EQ(a["speaker_names"], (Value{{"me", "我方"}, {"remote_1", "对方"}}));
  EXPECT_FLOAT_EQ(a["duration_s"].get<float>(), 10.0f);
  ASSERT_GE(a["turns"].size(), 2u);
  EXPECT_EQ(a["turns"].front()["speaker_id"], "me");
  EXPECT_EQ(a["turns"].front()["role"], "caller");
  EXPECT_EQ(a["turns"].back()["speaker_id"], "remote_1");
  EXPECT_EQ(a["turns"].back()["role"], "callee");
  for (std::size_t i = 0; i < a["turns"].size(); ++i) {
    const Value& t = a["turns"][i];
    EXPECT_EQ(t["index"], i);
    EXPECT_EQ(t["status"], "ok");
    // The text is the asr_3 candidate for the turn's one chunk: its samples, start to end.
    const auto n = static_cast<std::size_t>(t["end_s"].get<float>() * kRate) -
                   static_cast<std::size_t>(t["start_s"].get<float>() * kRate);
    EXPECT_EQ(t["text"], "len" + std::to_string(n)) << t.dump();
  }
  EXPECT_TRUE(a["insights"].is_object());
  EXPECT_EQ(a["ensemble_used"], false);
  // The answer is the archive as stored.
  Value disk = stored(a["archive_id"].get<std::string>());
  EXPECT_EQ(disk["title"], "周会");
  EXPECT_EQ(disk["turns"].size(), a["turns"].size());
}

TEST_F(Meeting, WorkerFailureStillSavesTheMeetingWithoutSummaryOrInsights) {
  fs::remove(models / "llm_pro.bin");
  start();
  const auto mic = track(voice_a(), 0.5f, 8.0f);
  Value r = meeting(mic, nullptr, "import", "");
  ASSERT_EQ(r["ok"], true) << r.dump();
  const Value& a = r["archive"];
  EXPECT_FALSE(a.contains("summary") && !a["summary"].is_null());
  EXPECT_TRUE(a["insights"].is_null());
  EXPECT_FALSE(a["turns"].empty());
  EXPECT_EQ(a["speaker_names"], (Value{{"spk_1", "说话人 A"}}));
  // No title: the default names the UTC time.
  EXPECT_EQ(a["title"].get<std::string>().rfind("会议记录 20", 0), 0u) << a["title"];
  EXPECT_TRUE(fs::exists(root / "dialogue-archives" / a["archive_id"].get<std::string>() / "archive.json"));
}

TEST_F(Meeting, EmptyMeetingIsSavedWithNoTurns) {
  start();
  Value r = meeting({}, nullptr, "import", "空");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(r["archive"]["turns"].empty());
  EXPECT_EQ(r["archive"]["duration_s"], 0.0);
  EXPECT_TRUE(r["archive"]["insights"].is_null());
  EXPECT_EQ(stored(r["archive"]["archive_id"].get<std::string>())["title"], "空");
}

TEST_F(Meeting, LoaderErrorEndsTheMeetingAndSavesNothing) {
  fs::remove(models / "vad.onnx");
  start();
  Value r = meeting(track(voice_a(), 0.5f, 4.0f), nullptr, "import", "");
  EXPECT_EQ(r["ok"], false);
  EXPECT_FALSE(r["error"].get<std::string>().empty());
  EXPECT_FALSE(fs::exists(root / "dialogue-archives") && !fs::is_empty(root / "dialogue-archives"));
}

TEST_F(Meeting, DialogueActionsAnswerTheirTexts) {
  start();
  Value r = meeting(track(voice_a(), 0.5f, 8.0f), nullptr, "import", "导出测试");
  ASSERT_EQ(r["ok"], true) << r.dump();
  const std::string id = r["archive"]["archive_id"];

  // Vault checked before the archive is looked up.
  EXPECT_EQ(rpc(R"({"method":"dialogues.export_obsidian","params":{"archive_id":"nope"}})")["error"],
            "请先在设置中配置 Obsidian 笔记库路径。");
  const fs::path vault = dir.path() / "vault";
  fs::create_directories(vault);
  rpc(R"({"method":"config.update","params":{"obsidian_vault_path":")" + vault.string() + R"("}})");
  EXPECT_EQ(rpc(R"({"method":"dialogues.export_obsidian","params":{"archive_id":"nope"}})")["error"],
            "未找到对应的会议档案");
  Value exported = rpc(R"({"method":"dialogues.export_obsidian","params":{"archive_id":")" + id + R"("}})");
  ASSERT_EQ(exported["ok"], true) << exported.dump();
  const std::string note = corvane::testing::read_file(exported["data"]["exported_path"].get<std::string>());
  EXPECT_NE(note.find("# 导出测试\n\n- **说话人 A** ("), std::string::npos) << note;

  // Without a stored centroid a speaker cannot be enrolled.
  EXPECT_EQ(rpc(R"({"method":"voiceprints.enroll_from_dialogue","params":{"archive_id":")" + id +
                R"(","speaker_id":"spk_1","display_name":"王"}})")["error"],
            "该说话人暂无可提取的声纹特征向量（仅多人声纹分离场次支持收录）。");

  // Analysing again answers a report and stores it, also without a usable reply.
  Value report = rpc(R"({"method":"dialogues.analyze_insights","params":{"archive_id":")" + id +
                     R"(","perspective":"Emotion"}})");
  ASSERT_EQ(report["ok"], true) << report.dump();
  EXPECT_EQ(report["data"]["perspective"], "relationship");
  EXPECT_EQ(stored(id)["insights"]["perspective"], "relationship");
  EXPECT_EQ(rpc(R"({"method":"dialogues.analyze_insights","params":{"archive_id":"nope"}})")["error"],
            "未找到对应的会议档案");
}

// The real worker on the tiny random model answers gibberish: the meeting is still whole.
TEST_F(Meeting, RealWorkerGibberishStillGivesAWholeArchive) {
  const std::string worker_bin = corvane::core::real_worker_with_tiny_model(models);
  if (worker_bin.empty()) GTEST_SKIP() << "worker not built in this configuration";
  start(worker_bin);
  Value r = meeting(track(voice_a(), 0.5f, 6.0f), nullptr, "import", "真实模型");
  ASSERT_EQ(r["ok"], true) << r.dump();
  const Value& a = r["archive"];
  EXPECT_FALSE(a["turns"].empty());
  EXPECT_TRUE(a["insights"].is_object());
  EXPECT_EQ(a["insights"]["perspective"], "business");
  EXPECT_TRUE(fs::exists(root / "dialogue-archives" / a["archive_id"].get<std::string>() / "archive.json"));
}

// A steady tone stands for a voice with the test diarization models (dark and bright sounds).
void add_tone(std::vector<float>& out, float hz, float seconds, float amp = 0.3f) {
  const auto n = static_cast<std::size_t>(seconds * kRate);
  for (std::size_t i = 0; i < n; ++i) out.push_back(amp * std::sin(2 * float(M_PI) * hz * float(i) / kRate));
}

class DiarizedMeeting : public Meeting {
 protected:
  void SetUp() override {
    Meeting::SetUp();
    fs::create_directories(models / "diarization");
    for (const char* m : {"spk_seg.onnx", "spk_emb.onnx"})
      fs::copy_file(fs::path(DIARIZATION_TEST_MODELS) / m, models / "diarization" / m);
  }
};

TEST_F(DiarizedMeeting, ThreeRemoteSpeakersGetDefaultNamesAndAVoiceprintNamesOne) {
  start();
  std::vector<float> system;
  for (int round = 0; round < 2; ++round) {
    for (float hz : {300.0f, 2500.0f, 6000.0f}) {
      add_tone(system, hz, 3.0f);
      add_tone(system, hz, 1.0f, 0.0f);
    }
  }
  const std::vector<float> mic(system.size(), 0.0f);
  Value r = meeting(mic, &system, "online_meeting", "三方");
  ASSERT_EQ(r["ok"], true) << r.dump();
  const Value& a = r["archive"];
  EXPECT_EQ(a["speaker_names"],
            (Value{{"me", "我方"}, {"remote_1", "参会人 A"}, {"remote_2", "参会人 B"}, {"remote_3", "参会人 C"}}));
  ASSERT_EQ(a["speaker_centroids"].size(), 3u) << a["speaker_centroids"].dump();
  EXPECT_EQ(a["speaker_centroids"]["remote_2"]["speaker_index"], 1);

  // Enrolling remote_2 names it in the stored archive; the next meeting recognises the voice.
  const std::string id = a["archive_id"];
  Value enrolled = rpc(R"({"method":"voiceprints.enroll_from_dialogue","params":{"archive_id":")" + id +
                       R"(","speaker_id":"remote_2","display_name":"王经理","relationship_tag":"同事"}})");
  ASSERT_EQ(enrolled["ok"], true) << enrolled.dump();
  EXPECT_EQ(enrolled["data"]["display_name"], "王经理");
  EXPECT_EQ(stored(id)["speaker_names"]["remote_2"], "王经理");
  Value again = meeting(mic, &system, "online_meeting", "");
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["archive"]["speaker_names"]["remote_2"], "王经理");
  EXPECT_EQ(again["archive"]["speaker_names"]["remote_1"], "参会人 A");

  // One to one: the remote side stays one speaker even with the models installed.
  Value one = meeting(mic, &system, "online_1v1", "");
  ASSERT_EQ(one["ok"], true) << one.dump();
  EXPECT_EQ(one["archive"]["speaker_names"], (Value{{"me", "我方"}, {"remote_1", "对方"}}));
  EXPECT_TRUE(one["archive"]["speaker_centroids"].empty());
}

TEST_F(DiarizedMeeting, ALongTurnIsRecognisedInChunksJoinedBySingleSpaces) {
  start();
  // 60 s of speech over a steady low hum: one diarized speaker, one turn.
  std::vector<float> mic;
  add_tone(mic, 200.0f, 60.0f, 0.4f);
  for (std::size_t at = 0; at < mic.size(); at += voice_a().size())
    for (std::size_t i = 0; i < voice_a().size() && at + i < mic.size(); ++i) mic[at + i] += 0.5f * voice_a()[i];
  Value r = meeting(mic, nullptr, "import", "");
  ASSERT_EQ(r["ok"], true) << r.dump();
  const Value& turns = r["archive"]["turns"];
  ASSERT_EQ(turns.size(), 1u) << turns.dump();
  EXPECT_EQ(turns[0]["speaker_id"], "spk_1");
  EXPECT_EQ(turns[0]["role"], "single");
  // The stretch is cut at the track's end even where the speaker's segment runs past it.
  const auto n = std::min(mic.size(), static_cast<std::size_t>(turns[0]["end_s"].get<float>() * kRate)) -
                 static_cast<std::size_t>(turns[0]["start_s"].get<float>() * kRate);
  ASSERT_GT(n, 2 * corvane::core::kMeetingChunkSamples) << turns.dump();
  EXPECT_EQ(turns[0]["text"], "len432000 len432000 len" + std::to_string(n - 2 * corvane::core::kMeetingChunkSamples)) << turns.dump();
  EXPECT_EQ(r["archive"]["speaker_names"], (Value{{"spk_1", "说话人 A"}}));
}

TEST_F(DiarizedMeeting, ADiarizationFailureSavesNothing) {
  write_file(models / "diarization" / "spk_seg.onnx", "not a model");
  start();
  std::vector<float> mic;
  add_tone(mic, 300.0f, 3.0f);
  Value r = meeting(mic, nullptr, "import", "");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("diarization failed: ", 0), 0u) << r.dump();
  EXPECT_TRUE(!fs::exists(root / "dialogue-archives") || fs::is_empty(root / "dialogue-archives"));
}

// Internal rules that the end-to-end road cannot pin down exactly.
TEST(MeetingRules, FixedWindowsWithoutADetector) {
  TempDir d;
  auto e = corvane::core::create_engine(d.str(), (d.path() / "models").string(), std::nullopt, std::nullopt, std::nullopt);
  using W = std::vector<std::pair<float, float>>;
  EXPECT_EQ(corvane::core::segment_by_vad(*e, std::vector<float>(40 * kRate)), (W{{0, 15}, {15, 30}, {30, 40}}));
  EXPECT_EQ(corvane::core::segment_by_vad(*e, std::vector<float>(15 * kRate)), (W{{0, 15}}));
  EXPECT_TRUE(corvane::core::segment_by_vad(*e, {}).empty());
}

TEST(MeetingRules, SegmentsSortStablyInTheTotalOrderOfFloats) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<corvane::core::TurnSegment> s = {
      {"a", "", nan, 0, {}}, {"b", "", 1.0f, 0, {}}, {"c", "", 0.0f, 0, {}}, {"d", "", -0.0f, 0, {}},
      {"e", "", inf, 0, {}}, {"f", "", 1.0f, 0, {}}, {"g", "", -1.0f, 0, {}}};
  corvane::core::sort_turn_segments(s);
  std::string order;
  for (const auto& x : s) order += x.speaker_id;
  EXPECT_EQ(order, "gdcbfea");
}

TEST(MeetingRules, NoteLinesRoundStartTimesToOneDecimal) {
  corvane::storage::DialogueArchive a;
  a.title = "周会";
  a.speaker_names = {{"me", "我方"}};
  a.turns = {{0, 12.34f, 13.0f, "me", "caller", "你好", "ok"}, {1, 5.0f, 6.0f, "remote_9", "callee", "嗯", "ok"}};
  EXPECT_EQ(corvane::core::dialogue_note_text(a), "# 周会\n\n- **我方** (12.3s): 你好\n- **remote_9** (5.0s): 嗯\n");
  a.summary = corvane::storage::DialogueSummary{"t", "要点", "c"};
  EXPECT_EQ(corvane::core::dialogue_note_text(a).rfind("# 周会\n\n> **摘要**：要点\n\n- ", 0), 0u);
}

}  // namespace
