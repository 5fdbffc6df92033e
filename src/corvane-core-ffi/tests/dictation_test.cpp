// The dictation road end to end through the C interface: the real detector on made speech, the
// scripted recogniser for exact candidates and the scripted worker for exact answers.
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "corvane/common/json.h"
#include "corvane/testing/support.h"
#include "corvane_core.h"

namespace {

namespace fs = std::filesystem;
using corvane::json::Value;
using corvane::testing::EnvScope;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// The speech is built once and shared by every test. The TempDir lives only inside the lambda, so
// the files made while building it are removed afterwards.
const std::vector<float>& speech() {
  static const std::vector<float> s = [] {
    TempDir d;
    return corvane::testing::pad(corvane::testing::make_speech(d, "ni hao, jin tian kai hui", "zh"), 8000, 8000);
  }();
  return s;
}

struct Slots {
  std::string asr_1, asr_2, asr_3;  // a script line each ("segment=..." or "result=null")
};

// SetUp gives every test the real detector model and a weights file. Each test then supplies its
// own recogniser scripts and worker reply through start and reply.
class Dictation : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(models);
    fs::copy_file(corvane::testing::silero_model(), models / "silero_vad.onnx");
    write_file(models / "llm_pro.bin", "weights");
    ASSERT_FALSE(speech().empty());
  }
  void TearDown() override {
    if (engine) vc_destroy(engine);
  }
  // The three slot files are rewritten before the engine is created. Any previous engine is
  // destroyed first, so only one handle is alive at a time.
  void start(const Slots& s, const std::string& worker = CORVANE_SCRIPTED_WORKER) {
    write_file(models / "asr_1.bin", s.asr_1 + "\n");
    write_file(models / "asr_2.bin", s.asr_2 + "\n");
    write_file(models / "asr_3.bin", s.asr_3 + "\n");
    if (engine) vc_destroy(engine);
    engine = vc_create(root.c_str(), models.c_str(), CORVANE_SCRIPTED_CRISPASR, worker.c_str(),
                       corvane::testing::sherpa_library().c_str());
    corvane::core::one_compute_thread(engine);
  }
  // The scripted worker answers from this file, as set by the two EnvScope members below, which
  // hold for as long as the fixture lives.
  void reply(const std::string& body) { write_file(reply_file, body); }
  // Returns a null Value when the answer is not JSON. The field checks that follow then fail
  // instead of dereferencing a failed parse.
  Value dictate(const std::vector<float>& pcm, const char* mode = "stream_polished", bool is_private = false) {
    char* out = vc_process_dictation_pcm(engine, pcm.data(), pcm.size(), mode, "", is_private);
    auto v = corvane::json::parse(out);
    vc_free_string(out);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : Value();
  }
  // A private session is archived under Private/archive. The public archive still gets a file
  // under the same id, which the private test reads as a stub.
  fs::path session_file(const Value& r, bool in_private) {
    std::string name = r["session_id"].get<std::string>() + ".json";
    return in_private ? root / "Private" / "archive" / name : root / "output-archive" / name;
  }

  TempDir dir;
  fs::path root = dir.path() / "root", models = dir.path() / "models", reply_file = dir.path() / "reply.json";
  void* engine = nullptr;
  EnvScope script{"CORVANE_TEST_WORKER_SCRIPT", "reply_file"};
  EnvScope reply_env{"CORVANE_TEST_WORKER_REPLY_FILE", reply_file.string()};
};

// Each row pins one outcome. Polished and faithful modes normalise numerals, so 二零二四 becomes 2024.
// translate_ modes leave the text alone, and the prefix check is case-sensitive: Translate_en
// counts as no translation mode. When every candidate is filtered, the answer is an empty text
// marked as skipped.
TEST_F(Dictation, OutcomeRows) {
  const Slots same{"segment=二零二四年开会", "segment=二零二四年开会", "segment=二零二四年开会"};
  const Slots meet{"segment=我们明天开会", "segment=我们明天开会", "segment=我们明天开会"};
  struct Case {
    const char* name;
    Slots slots;
    const char* mode;
    std::string reply;  // the worker's reply frame body
    bool ok;
    std::string text;
    bool skipped;
    bool fallback;
    std::string reason;
  } cases[] = {
      {"answer passes the gate, numerals normalised", same, "stream_polished",
       R"({"ok":true,"ready":true,"text":"  二零二四年开会。\n"})", true, "2024年开会。", false, false, ""},
      {"gate refuses an invented Latin word", same, "stream_polished",
       R"({"ok":true,"ready":true,"text":"二零二四年开会 Zoom"})", true, "2024年开会", false, true,
       "stream_gate:latin"},
      {"empty answer falls back", same, "stream_faithful", R"({"ok":true,"ready":true,"text":"  "})", true,
       "2024年开会", false, true, "empty_llm_output"},
      {"worker error falls back", same, "stream_polished", R"({"ok":false,"ready":true,"error":"boom"})", true,
       "2024年开会", false, true, "llm_error:LLM worker returned error: boom"},
      {"translation accepted", meet, "translate_en", R"({"ok":true,"ready":true,"text":"We meet tomorrow."})", true,
       "We meet tomorrow.", false, false, ""},
      {"translation refused is still returned", same, "translate_en",
       R"({"ok":true,"ready":true,"text":"二零二四年开会"})", true, "二零二四年开会", false, true, ""},
      {"a capitalised Translate_ is no translation mode: numerals run", same, "Translate_en",
       R"({"ok":true,"ready":true,"text":"二零二四年开会"})", true, "2024年开会", false, false, ""},
      {"bare translate_ is a translation mode: numerals left alone", same, "translate_",
       R"({"ok":true,"ready":true,"text":"二零二四年开会"})", true, "二零二四年开会", false, true,
       "translation returned the source text unchanged"},
      {"every candidate filtered",
       {"segment=请不吝点赞 订阅 转发 打赏支持明镜与点点栏目", "segment=谢谢观看", "segment="},
       "stream_polished",
       "{}",
       true,
       "",
       true,
       false,
       "hallucination_filtered"},
  };
  for (const auto& c : cases) {
    // Every row restarts the engine with its own slots and reply, so one row cannot leak into the
    // next.
    start(c.slots);
    reply(c.reply);
    Value r = dictate(speech(), c.mode);
    EXPECT_EQ(r["ok"], c.ok) << c.name << " " << r.dump();
    EXPECT_EQ(r["text"], c.text) << c.name;
    EXPECT_EQ(r["skipped_silence"], c.skipped) << c.name;
    EXPECT_EQ(r["fallback_used"], c.fallback) << c.name << " " << r["guard_reason"];
    if (!c.reason.empty()) {
      EXPECT_EQ(r["guard_reason"], c.reason) << c.name;
    }
    // A fallback whose reason the row leaves unpinned must still report some reason.
    if (c.fallback && c.reason.empty()) {
      EXPECT_FALSE(r["guard_reason"].get<std::string>().empty()) << c.name;
    }
    EXPECT_EQ(r["error"], "") << c.name;
    EXPECT_TRUE(r["session_id"].get<std::string>().starts_with("sess-")) << c.name;
    // A session file is written exactly when the dictation was not skipped.
    EXPECT_EQ(fs::exists(session_file(r, false)), !c.skipped) << c.name;
  }
}

// The echoing worker answers with the request itself, and a translation mode hands the answer
// back unchanged, so the result shows exactly what the correction request carried.
TEST_F(Dictation, CorrectionRequestCarriesTheSurvivingSlotsAndTheBestHints) {
  const std::vector<std::string> words = {"春天", "夏天", "秋天", "冬天", "东风", "西风", "南方",
                                          "北方", "红色", "绿色", "白云", "黑夜", "高山", "流水",
                                          "大海", "小河", "明月", "清风", "长江", "黄河"};
  std::string said;
  for (const auto& w : words) said += w;
  // The whitespace-only asr_1 is expected to drop out. Only asr_2 and asr_3 reach the request, as
  // the versions check below shows.
  start({"segment=   ", "segment=" + said, "segment=" + said + "。"});
  // Each of the 20 words is added as a hotword. The answers are freed without being read.
  for (const auto& w : words)
    vc_free_string(
        vc_dispatch_rpc_json(engine, (R"({"method":"hotwords.add","params":{"term":")" + w + "\"}}").c_str()));
  // Set after the engine is created but before the dictation. The echoed request proves the worker
  // ran under this script.
  EnvScope echo("CORVANE_TEST_WORKER_SCRIPT", "echo");
  Value r = dictate(speech(), "translate_en");
  ASSERT_EQ(r["ok"], true) << r.dump();
  auto sent = corvane::json::parse(r["text"].get<std::string>());
  ASSERT_TRUE(sent.ok()) << r.dump();
  EXPECT_EQ((*sent)["mode"], "translate_en");
  EXPECT_EQ((*sent)["versions"], Value::parse(R"([["asr_2",")" + said + R"("],["asr_3",")" + said + R"(。"]])"));
  EXPECT_EQ((*sent)["max_tokens"], 512);
  EXPECT_EQ((*sent)["temperature"], 0.0);
  const Value& hints = (*sent)["hotwords"];
  // Of the 20 terms added, the request carries 18. glossary_terms must list those same terms in
  // the same order.
  ASSERT_EQ(hints.size(), 18u);
  Value terms = Value::array();
  for (const auto& h : hints) terms.push_back(h["term"]);
  EXPECT_EQ((*sent)["glossary_terms"], terms);
}

TEST_F(Dictation, SilenceRangeAndRecogniserFailures) {
  start({"segment=你好", "segment=你好", "segment=你好"});
  reply(R"({"ok":true,"ready":true,"text":"你好"})");
  // 32000 zero samples, two seconds at 16 kHz, count as silence. The worker is never asked, and no
  // archive directory is created.
  Value silent = dictate(std::vector<float>(32000, 0.0f));
  EXPECT_EQ(silent["ok"], true);
  EXPECT_EQ(silent["skipped_silence"], true);
  EXPECT_EQ(silent["guard_reason"], "vad_silence");
  EXPECT_EQ(silent["llm_elapsed_ms"], 0);
  EXPECT_FALSE(fs::exists(root / "output-archive"));

  const std::string range = "ASR failed: audio must be non-empty 16kHz mono PCM (max 28s per natural utterance)";
  // The limit is 28 s × 16000 = 448000 samples, so 448001 is one sample too many. An empty buffer
  // and that one both get the range error.
  for (std::size_t n : {std::size_t{0}, std::size_t{448'001}}) {
    Value r = dictate(std::vector<float>(n, 0.0f));
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], range);
    EXPECT_EQ(r["llm_elapsed_ms"], 0);
  }

  // Every slot failing is reported as a recogniser failure, not as silence.
  start({"result=null", "result=null", "result=null"});
  Value failed = dictate(speech());
  EXPECT_EQ(failed["ok"], false);
  // The error names the first slot that failed.
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("ASR failed: asr_1: ")) << failed.dump();

  // Looping recognisers produced text that was discarded: nothing to deliver, but nothing failed.
  std::string loop = "segment=";
  // The loop text is 好的 repeated 120 times. It is discarded as a hallucination, which is not
  // reported as a failure.
  for (int i = 0; i < 120; ++i) loop += "好的";
  start({loop, loop, loop});
  Value looping = dictate(speech());
  EXPECT_EQ(looping["ok"], true) << looping.dump();
  EXPECT_EQ(looping["guard_reason"], "hallucination_filtered");
}

TEST_F(Dictation, LoadingFailureAndWorkerThatDies) {
  // A worker path that does not exist fails while loading, before any recognition runs, so
  // asr_elapsed_ms stays 0.
  start({"segment=你好", "segment=你好", "segment=你好"}, dir.str() + "/missing-worker");
  Value r = dictate(speech());
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "LLM worker binary missing at " + dir.str() + "/missing-worker");
  EXPECT_EQ(r["asr_elapsed_ms"], 0);

  // With a worker that exits, dictation still succeeds by falling back to the recogniser's text,
  // and the reason records the worker error.
  EnvScope exits("CORVANE_TEST_WORKER_SCRIPT", "exit");
  start({"segment=你好", "segment=你好", "segment=你好"});
  Value dead = dictate(speech());
  EXPECT_EQ(dead["ok"], true);
  EXPECT_EQ(dead["guard_reason"], "llm_error:LLM worker exited unexpectedly");
  EXPECT_EQ(dead["text"], "你好");
  EXPECT_EQ(dead["fallback_used"], true);
}

TEST_F(Dictation, PrivateStaysPrivateAndPublicLearnsAndExports) {
  fs::path vault = dir.str() + "/vault";
  fs::create_directories(vault);
  start({"segment=我们用 Kubernetes 部署", "segment=我们用 Kubernetes 部署", "segment=我们用 Kubernetes 部署"});
  std::string patch = R"({"method":"config.update","params":{"obsidian_export_enabled":true,"obsidian_vault_path":")" +
                      vault.string() + R"(","obsidian_export_layout":"note"}})";
  vc_free_string(vc_dispatch_rpc_json(engine, patch.c_str()));
  reply(R"({"ok":true,"ready":true,"text":"我们用 Kubernetes 部署"})");

  // The private dictation is archived only under Private, its public stub holds none of the words,
  // and nothing is exported to the vault.
  Value secret = dictate(speech(), "stream_polished", true);
  ASSERT_EQ(secret["ok"], true);
  EXPECT_EQ(secret["private"], true);
  EXPECT_TRUE(fs::exists(session_file(secret, true)));
  const std::string stub_text = corvane::testing::read_file(session_file(secret, false));
  EXPECT_EQ(stub_text.find("Kubernetes"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(vault));

  for (int i = 0; i < 3; ++i) {
    const Value exported = dictate(speech());
    ASSERT_EQ(exported["ok"], true);
    EXPECT_EQ(exported["export_error"], "");
  }
  // The three public dictations exported into the vault and taught the store the Latin term.
  EXPECT_FALSE(fs::is_empty(vault));
  char* list = vc_dispatch_rpc_json(engine, R"({"method":"hotwords.list"})");
  EXPECT_NE(std::string(list).find("Kubernetes"), std::string::npos) << list;
  vc_free_string(list);

  // The inbox made a link after it was chosen: the text is still delivered, and the answer says
  // why it was not exported.
  const fs::path away = dir.str() + "/away";
  fs::create_directories(away);
  // The inbox the exports created is moved outside the vault and replaced by a link to it. Export
  // now refuses with the same code as config.update, but the text is still delivered.
  fs::rename(vault / "VoiceInbox", away / "VoiceInbox");
  fs::create_directory_symlink(away / "VoiceInbox", vault / "VoiceInbox");
  const Value refused = dictate(speech());
  EXPECT_EQ(refused["ok"], true);
  EXPECT_EQ(refused["text"], "我们用 Kubernetes 部署");
  EXPECT_EQ(refused["export_error"], "unsafe_inbox_subpath");
}

}  // namespace

namespace {

// The real worker on the tiny random model answers gibberish: the guards must cope either way.
TEST_F(Dictation, RealWorkerGibberishIsGuarded) {
  const std::string worker_bin = corvane::core::real_worker_with_tiny_model(models);
  if (worker_bin.empty()) GTEST_SKIP() << "worker not built in this configuration";
  start({"segment=二零二四年开会", "segment=二零二四年开会", "segment=二零二四年开会"}, worker_bin);
  Value r = dictate(speech(), "stream_polished");
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["error"], "");
  // Whatever the model says, a fallback must give a reason and return the recogniser's normalised
  // text.
  if (r["fallback_used"] == true) {
    EXPECT_FALSE(r["guard_reason"].get<std::string>().empty());
    EXPECT_EQ(r["text"], "2024年开会");
  }
  // Selection translation has no fallback: translate_selection passes the worker's error message
  // through, with ok false.
  char* t = vc_selection_translate(engine, "你好", "de");
  Value tr = *corvane::json::parse(t);
  vc_free_string(t);
  EXPECT_EQ(tr["ok"], false);
  EXPECT_EQ(tr["error"], "LLM worker returned error: unsupported_target_language");
}

}  // namespace
