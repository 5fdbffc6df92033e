// The meeting road end to end through the C interface (real detector on made speech, scripted
// recogniser answering by chunk length, scripted worker), plus its ordering and windowing rules.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "core_test_support.h"
#include "corvane/common/json.h"
#include "corvane/core/engine.h"
#include "corvane/core/meeting.h"
#include "corvane/core/records.h"
#include "corvane/diarization/bleed_gate.h"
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
 public:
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
    open(worker);
  }
  void open(const std::string& worker = CORVANE_SCRIPTED_WORKER) {
    engine = vc_create(root.c_str(), models.c_str(), CORVANE_SCRIPTED_CRISPASR, worker.c_str(),
                       corvane::testing::sherpa_library().c_str());
    corvane::core::one_compute_thread(engine);
  }
  // What the scripted worker answers to every request from now on: `text` as its reply.
  void reply_with(const std::string& text) {
    write_file(reply_file, Value{{"ok", true}, {"ready", true}, {"text", text}}.dump());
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
    auto v =
        corvane::json::parse(corvane::testing::read_file(root / "dialogue-archives" / archive_id / "archive.json"));
    EXPECT_TRUE(v.ok()) << archive_id;
    return v.ok() ? *v : Value();
  }

  TempDir dir;
  fs::path root, models, reply_file;
  std::string archive_id;  // a dialogue a test made first, for an action on it
  void* engine = nullptr;
  corvane::testing::EnvScope script{"CORVANE_TEST_WORKER_SCRIPT", "reply_file"};
  corvane::testing::EnvScope reply_env{"CORVANE_TEST_WORKER_REPLY_FILE",
                                       (fs::temp_directory_path() / "unset").string()};
};

TEST_F(Meeting, TwoTrackOneToOneIsStoredWithSummaryAndInsights) {
  corvane::testing::EnvScope reply_here{"CORVANE_TEST_WORKER_REPLY_FILE", reply_file.string()};
  // One reply serves both requests: the summary reads its three members, the analysis the rest.
  write_file(
      reply_file,
      R"({"ok":true,"ready":true,"text":"好的 {\"title\":\"  周会  \",\"description\":\"发布准备\",\"category\":\"产品讨论\",\"executive_summary\":\"进展顺利\",\"signals\":[]} 完"})");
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

// The report built from the rules alone: its summary is a template that counts the turns.
void expect_rules_only_report(const Value& archive) {
  const Value& insights = archive["insights"];
  ASSERT_TRUE(insights.is_object()) << archive.dump();
  EXPECT_EQ(insights["perspective"], "business");
  EXPECT_EQ(insights["emotion_curve"].size(), archive["turns"].size());
  EXPECT_EQ(insights["executive_summary"].get<std::string>().rfind(
                "本场共分析 " + std::to_string(archive["turns"].size()) + " 段发言", 0),
            0u)
      << insights["executive_summary"];
}

TEST_F(Meeting, WorkerFailureStillSavesTheMeetingWithTheRulesOnlyReport) {
  fs::remove(models / "llm_pro.bin");
  start();
  const auto mic = track(voice_a(), 0.5f, 8.0f);
  ::testing::internal::CaptureStderr();
  Value r = meeting(mic, nullptr, "import", "");
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(r["ok"], true) << r.dump();
  const Value& a = r["archive"];
  EXPECT_FALSE(a.contains("summary") && !a["summary"].is_null());
  EXPECT_FALSE(a["turns"].empty());
  expect_rules_only_report(a);
  EXPECT_EQ(stored(a["archive_id"].get<std::string>())["insights"], a["insights"]);
  EXPECT_EQ(a["speaker_names"], (Value{{"spk_1", "说话人 A"}}));
  // No title: the default names the UTC time.
  EXPECT_EQ(a["title"].get<std::string>().rfind("会议记录 20", 0), 0u) << a["title"];
  EXPECT_NE(said.find("LLM weight file missing: " + (models / "llm_pro.bin").string()), std::string::npos) << said;
}

// Loading a new language-model tier fails while the old worker still runs: the meeting keeps
// using it for its summary and analysis.
TEST_F(Meeting, AFailedTierSwitchKeepsTheRunningWorker) {
  corvane::testing::EnvScope reply_here{"CORVANE_TEST_WORKER_REPLY_FILE", reply_file.string()};
  reply_with(R"({"title":"周会","description":"发布准备","category":"产品讨论","executive_summary":"进展顺利"})");
  start();
  // "max" is wanted but only the pro weights exist: the pro worker starts.
  ASSERT_EQ(rpc(R"({"method":"config.update","params":{"llm_tier":"max"}})")["ok"], true);
  const auto mic = track(voice_a(), 0.5f, 8.0f);
  ASSERT_EQ(meeting(mic, nullptr, "import", "")["archive"]["title"], "周会");

  // The max weights arrive but their worker refuses to load.
  write_file(models / "llm_max.bin", "weights");
  corvane::testing::EnvScope refuse{"CORVANE_TEST_WORKER_LOAD", "refused"};
  ::testing::internal::CaptureStderr();
  Value r = meeting(mic, nullptr, "import", "");
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["archive"]["title"], "周会");
  EXPECT_EQ(r["archive"]["summary"]["category"], "产品讨论");
  EXPECT_EQ(r["archive"]["insights"]["executive_summary"], "进展顺利");
  EXPECT_NE(said.find("failed to spawn isolated LLM worker: "), std::string::npos) << said;
}

// A reply the summary cannot use leaves the caller's title, trimmed, and the default category;
// the report then comes from the rules.
TEST_F(Meeting, AnUnusableReplyKeepsTheTrimmedTitle) {
  corvane::testing::EnvScope reply_here{"CORVANE_TEST_WORKER_REPLY_FILE", reply_file.string()};
  reply_with("} 这不是 JSON {");
  start();
  Value r = meeting(track(voice_a(), 0.5f, 8.0f), nullptr, "import", " \u3000 周会草稿 \n");
  ASSERT_EQ(r["ok"], true) << r.dump();
  const Value& a = r["archive"];
  EXPECT_EQ(a["title"], "周会草稿");
  EXPECT_EQ(a["category"], "工作会议");
  EXPECT_TRUE(a["summary"].is_null());
  expect_rules_only_report(a);
}

// The gate's ratio is the one stored; with the gate off the microphone keeps the bleed.
TEST_F(Meeting, BleedSuppressedRatioIsStoredWithTheArchive) {
  const auto system = track(voice_b(), 6.0f, 12.0f);
  auto mic = track(voice_a(), 0.5f, 12.0f);
  for (std::size_t i = 0; i < mic.size(); ++i) mic[i] += 0.5f * system[i];
  const float gated = corvane::diarization::apply_bleed_gate(mic, system, kRate).suppressed_ratio;
  ASSERT_GT(gated, 0.0f);
  start();
  struct Case {
    bool gate;
    float ratio;
  } cases[] = {{true, gated}, {false, 0.0f}};
  for (const auto& c : cases) {
    rpc(std::string(R"({"method":"config.update","params":{"bleed_gate_enabled":)") + (c.gate ? "true" : "false") +
        "}}");
    Value r = meeting(mic, &system, "online_1v1", "");
    ASSERT_EQ(r["ok"], true) << r.dump();
    const Value disk = stored(r["archive"]["archive_id"].get<std::string>());
    EXPECT_EQ(disk["bleed_suppressed_ratio"].get<float>(), c.ratio) << c.gate;
    EXPECT_EQ(r["archive"]["bleed_suppressed_ratio"].get<float>(), c.ratio) << c.gate;
    if (c.gate) {
      // Read in place, the gated microphone gives the turns a gated copy of it would.
      auto& e = *static_cast<corvane::core::Engine*>(engine);
      std::vector<std::pair<float, float>> want;
      for (const auto& [start, end] :
           corvane::core::segment_by_vad(e, corvane::diarization::apply_bleed_gate(mic, system, kRate).samples))
        if (corvane::core::testing_cut_turn_segment(mic, start, end, "me", "caller")) want.emplace_back(start, end);
      std::vector<std::pair<float, float>> got;
      for (const Value& t : disk["turns"])
        if (t["speaker_id"] == "me") got.emplace_back(t["start_s"].get<float>(), t["end_s"].get<float>());
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(got, want);
      continue;
    }
    // Ungated, the remote voice leaking into the microphone is recognised as the user's.
    bool me_during_remote = false;
    for (const Value& t : disk["turns"])
      if (t["speaker_id"] == "me" && t["start_s"].get<float>() >= 6.0f) me_during_remote = true;
    EXPECT_TRUE(me_during_remote) << disk["turns"].dump();
  }
}

// The first recognised stretch fails in every slot: that turn is left out and the others are
// numbered from 0 without a gap.
TEST_F(Meeting, ATurnWhoseEveryChunkFailsIsLeftOut) {
  const fs::path calls = dir.path() / "asr_calls.log";
  write_file(models / "asr_1.bin", "fail_call=1\n");
  write_file(models / "asr_2.bin", "fail_call=1\n");
  write_file(models / "asr_3.bin", "segment_length=len\nfail_call=1\nlog=" + calls.string() + "\n");
  open();
  const auto mic = track(voice_a(), 0.5f, 9.0f), system = track(voice_b(), 5.0f, 10.0f);
  Value r = meeting(mic, &system, "online_1v1", "");
  ASSERT_EQ(r["ok"], true) << r.dump();
  // What asr_3 was asked, after its warm-up: the first call failed, the others became turns.
  std::vector<std::string> asked;
  for (const std::string& line : corvane::testing::read_lines(calls)) {
    const auto n = line.find("asr_3.bin n=");
    if (line.rfind("transcribe", 0) == 0 && n != std::string::npos)
      asked.push_back("len" + line.substr(n + 12, line.find(' ', n + 12) - (n + 12)));
  }
  ASSERT_GE(asked.size(), 3u);
  asked.erase(asked.begin(), asked.begin() + 2);
  const Value& turns = r["archive"]["turns"];
  ASSERT_EQ(turns.size(), asked.size()) << turns.dump();
  for (std::size_t i = 0; i < turns.size(); ++i) {
    EXPECT_EQ(turns[i]["index"], i);
    EXPECT_EQ(turns[i]["text"], asked[i]);
  }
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

// A meeting saved without a turn says whether the recogniser heard speech in it: silence is told
// apart from speech the models made nothing of (the demonstration models' case). Either way its
// report says there was nothing to analyse, whatever the model would have made up.
TEST_F(Meeting, AnEmptyMeetingSaysWhetherSpeechWasHeardAndClaimsNothing) {
  corvane::testing::EnvScope reply_here{"CORVANE_TEST_WORKER_REPLY_FILE", reply_file.string()};
  reply_with(R"({"title":"周会","executive_summary":"双方沟通顺畅，气氛融洽。","signals":[{"turn_index":0}]})");
  const struct Case {
    const char* name;
    std::vector<float> mic;
    const char* slot;  // every recogniser's answer
    bool heard, turns;
  } cases[] = {
      {"no samples", {}, "segment=一二三\n", false, false},
      {"six seconds of silence", std::vector<float>(6 * kRate, 0.0f), "segment=一二三\n", false, false},
      {"speech the models made nothing of", track(voice_a(), 0.5f, 8.0f), "segment=\n", true, false},
      {"speech recognised", track(voice_a(), 0.5f, 8.0f), "segment=一二三\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* slot : {"asr_1.bin", "asr_2.bin", "asr_3.bin"}) write_file(models / slot, c.slot);
    if (engine) vc_destroy(engine);
    open();
    Value r = meeting(c.mic, nullptr, "imported_file", "");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["speech_heard"], c.heard);
    const Value& a = r["archive"];
    EXPECT_EQ(a["turns"].empty(), !c.turns);
    if (c.turns) continue;
    EXPECT_TRUE(a["insights"].is_null());
    const std::string id = a["archive_id"];
    Value report = rpc(R"({"method":"dialogues.analyze_insights","params":{"archive_id":")" + id + R"("}})");
    ASSERT_EQ(report["ok"], true) << report.dump();
    EXPECT_EQ(report["data"]["executive_summary"], "本场没有识别到发言，没有可分析的内容。");
    EXPECT_TRUE(report["data"]["signals"].empty());
    EXPECT_TRUE(report["data"]["emotion_curve"].empty());
  }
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
  Value report =
      rpc(R"({"method":"dialogues.analyze_insights","params":{"archive_id":")" + id + R"(","perspective":"Emotion"}})");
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

// Paths the core looks at that a user or the disk can make unexaminable: a link to itself
// fails every look with ELOOP whoever asks (tests run as root, so permission bits would not).
// Each kind of path counts as missing and each answer says what went wrong, if anything did.
struct UnexaminablePath {
  const char* name;
  std::function<void(Meeting&)> arrange;  // makes the loop and starts the engine
  std::function<Value(Meeting&)> act;
  std::string error_prefix;  // empty: the answer is ok
};

void PrintTo(const UnexaminablePath& c, std::ostream* os) { *os << c.name; }

void self_loop(const fs::path& p) {
  fs::create_directories(p.parent_path());
  fs::create_symlink(p.filename(), p);
}

Value import_meeting(Meeting& m) { return m.meeting(track(voice_a(), 0.5f, 6.0f), nullptr, "import", "环"); }
void looped_models(Meeting& m) {
  m.models = m.dir.path() / "models-loop";
  self_loop(m.models);
  m.open();
}
void looped_data_root(Meeting& m) {
  m.root = m.dir.path() / "root-loop";
  self_loop(m.root);
  m.start();
}

const UnexaminablePath kUnexaminablePaths[] = {
    {"EmotionModelOfANewMeeting",
     [](Meeting& m) {
       self_loop(m.models / "emotion" / "emotion.onnx");
       m.start();
     },
     import_meeting, ""},
    {"EmotionModelOfAStoredDialogue",
     [](Meeting& m) {
       m.start();
       m.archive_id = import_meeting(m)["archive"]["archive_id"].get<std::string>();
       self_loop(m.models / "emotion" / "emotion.onnx");
     },
     [](Meeting& m) {
       return m.rpc(R"({"method":"dialogues.analyze_insights","params":{"archive_id":")" + m.archive_id + R"("}})");
     },
     ""},
    {"ModelsFolderStatus", looped_models, [](Meeting& m) { return m.rpc(R"({"method":"models.status"})"); }, ""},
    {"ModelsFolderMeeting", looped_models, import_meeting, "failed to load ASR ensemble: missing weight file: "},
    {"DataRootSettings", looped_data_root,
     [](Meeting& m) { return m.rpc(R"({"method":"config.update","params":{"workbench_theme":"night"}})"); },
     "refusing symlink directory"},
    {"DataRootMeeting", looped_data_root, import_meeting, "failed to save dialogue archive: "},
    {"Vault",
     [](Meeting& m) {
       m.start();
       self_loop(m.dir.path() / "vault");
       m.rpc(R"({"method":"config.update","params":{"obsidian_vault_path":")" + (m.dir.path() / "vault").string() +
             R"("}})");
       m.archive_id = import_meeting(m)["archive"]["archive_id"].get<std::string>();
     },
     [](Meeting& m) {
       return m.rpc(R"({"method":"dialogues.export_obsidian","params":{"archive_id":")" + m.archive_id + R"("}})");
     },
     "invalid_or_symlink_vault"},
};

class UnexaminablePaths : public Meeting, public ::testing::WithParamInterface<UnexaminablePath> {};

TEST_P(UnexaminablePaths, CountAsMissingAndNeverThrow) {
  const UnexaminablePath& c = GetParam();
  c.arrange(*this);
  ASSERT_NE(engine, nullptr);
  Value r = c.act(*this);
  if (c.error_prefix.empty()) {
    EXPECT_EQ(r["ok"], true) << r.dump();
    if (r.contains("archive")) {
      EXPECT_FALSE(r["archive"]["turns"].empty()) << r.dump();
      EXPECT_TRUE(r["archive"]["insights"].is_object()) << r.dump();
    }
  } else {
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << r.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnexaminablePaths, ::testing::ValuesIn(kUnexaminablePaths),
                         [](const auto& info) { return std::string(info.param.name); });

// Enrolment refusals through the action, on a stored dialogue with hand-made centroids: each
// answers its text and leaves the dialogue's names and the voiceprint store as they were.
TEST(DialogueEnrolment, RefusalsAnswerTheirTextsAndChangeNothing) {
  TempDir d;
  auto e =
      corvane::core::create_engine(d.str(), (d.path() / "models").string(), std::nullopt, std::nullopt, std::nullopt);
  corvane::storage::DialogueArchive a;
  a.archive_id = "dlg-1";
  a.created_at_utc = corvane::UtcTime{1'700'000'000, 0};
  a.title = "周会";
  a.speaker_names = {{"remote_1", "参会人 A"}, {"remote_2", "参会人 B"}, {"remote_3", "参会人 C"}};
  a.speaker_centroids = {
      {"remote_1", corvane::core::speaker_centroid_to_json({0, {0.6f, 0.8f}, std::nullopt})},
      {"remote_2", Value{{"speaker_index", "one"}, {"primary_embedding", {0.6, 0.8}}}},
      {"remote_3", Value{{"speaker_index", 2}}},
  };
  ASSERT_TRUE(corvane::storage::save_dialogue_archive(e->archive_store, a));
  struct Case {
    const char* speaker_id;
    const char* display_name;
    const char* error;
  } cases[] = {
      {"remote_1", "", "display_name and primary_embedding required"},
      {"remote_2", "王", "invalid centroid: invalid type: string \"one\", expected u64"},
      {"remote_3", "王", "invalid centroid: missing field `primary_embedding`"},
      {"me", "王", "该说话人暂无可提取的声纹特征向量（仅多人声纹分离场次支持收录）。"},
  };
  for (const auto& c : cases) {
    Value r = corvane::core::rpc_answer(
        *e, Value{{"method", "voiceprints.enroll_from_dialogue"},
                  {"params", {{"archive_id", "dlg-1"}, {"speaker_id", c.speaker_id}, {"display_name", c.display_name}}}}
                .dump());
    EXPECT_EQ(r["ok"], false) << c.speaker_id;
    EXPECT_EQ(r["error"], c.error) << c.speaker_id;
  }
  EXPECT_EQ(corvane::storage::load_dialogue_archive(e->archive_store, "dlg-1")->speaker_names, a.speaker_names);
  EXPECT_TRUE(corvane::core::rpc_answer(*e, R"({"method":"voiceprints.list"})")["data"]["items"].empty());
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

  // With automatic matching switched off the known voice keeps its default name.
  ASSERT_EQ(rpc(R"({"method":"config.update","params":{"voiceprint_automatch_enabled":false}})")["ok"], true);
  Value unmatched = meeting(mic, &system, "online_meeting", "");
  ASSERT_EQ(unmatched["ok"], true) << unmatched.dump();
  EXPECT_EQ(unmatched["archive"]["speaker_names"]["remote_2"], "参会人 B");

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
  EXPECT_EQ(turns[0]["text"], "len432000 len432000 len" + std::to_string(n - 2 * corvane::core::kMeetingChunkSamples))
      << turns.dump();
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
  auto e =
      corvane::core::create_engine(d.str(), (d.path() / "models").string(), std::nullopt, std::nullopt, std::nullopt);
  using W = std::vector<std::pair<float, float>>;
  EXPECT_EQ(corvane::core::segment_by_vad(*e, std::vector<float>(40 * kRate)), (W{{0, 15}, {15, 30}, {30, 40}}));
  EXPECT_EQ(corvane::core::segment_by_vad(*e, std::vector<float>(15 * kRate)), (W{{0, 15}}));
  EXPECT_TRUE(corvane::core::segment_by_vad(*e, {}).empty());
}

TEST(MeetingRules, AStretchNeedsMoreThan1600Samples) {
  std::vector<float> t(4'000);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<float>(i);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::size_t track_len;
    float start_s, end_s;
    std::size_t want_first, want_len;  // want_len 0: no segment
  } cases[] = {
      {"exactly 0.1 s", 1'600, 0.0f, 0.1f, 0, 0},
      {"1,601 samples", 1'601, 0.0f, 1.0f, 0, 1'601},
      {"1,600 samples after the start", 2'600, 0.0625f, 1.0f, 0, 0},
      {"1,601 samples after the start", 2'601, 0.0625f, 1.0f, 1'000, 1'601},
      {"0.1 s inside a longer track", 4'000, 0.1f, 0.2f, 0, 0},
      {"end past the track, cut at its end", 2'000, 0.0f, 5.0f, 0, 2'000},
      {"negative start counts as 0", 4'000, -1.0f, 0.125f, 0, 2'000},
      {"NaN start counts as 0", 4'000, nan, 0.125f, 0, 2'000},
      {"start past the end", 4'000, 1.0f, 2.0f, 0, 0},
  };
  for (const auto& c : cases) {
    const std::vector<float> track(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(c.track_len));
    auto s = corvane::core::testing_cut_turn_segment(track, c.start_s, c.end_s, "me", "caller");
    if (c.want_len == 0) {
      EXPECT_FALSE(s) << c.name;
      continue;
    }
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->samples.size(), c.want_len) << c.name;
    EXPECT_EQ(s->samples.front(), static_cast<float>(c.want_first)) << c.name;
  }
}

TEST(MeetingRules, SegmentsSortStablyInTheTotalOrderOfFloats) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<corvane::core::TurnSegment> s = {
      {"a", "", nan, 0, {}, {}}, {"b", "", 1.0f, 0, {}, {}}, {"c", "", 0.0f, 0, {}, {}}, {"d", "", -0.0f, 0, {}, {}},
      {"e", "", inf, 0, {}, {}}, {"f", "", 1.0f, 0, {}, {}}, {"g", "", -1.0f, 0, {}, {}}};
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
