// The whole road of an insight report: analysis, the "analyze_insights" request through a worker
// process, its reply, the report. Exact replies come from the scripted worker; the real worker
// with the tiny model runs once.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "corvane/common/json.h"
#include "corvane/insights/report.h"
#include "corvane/llm/client.h"
#include "corvane/testing/support.h"

namespace corvane::insights {
namespace {

namespace fs = std::filesystem;

std::vector<InsightTurn> dialogue() {
  return {
      {"me", "我方", "我们下周五上线，可以吗？", 0, 0, 3},
      // Two hedges: the rules give this turn a "hedging" signal of their own.
      {"remote_1", "对方", "原则上可以，回头再看吧。", 1, 3.4f, 6},
      {"me", "我方", "好的。", 2, 6.2f, 7},
  };
}

const char* const kTemplate =
    "本场共分析 3 段发言，捕捉到 1 处值得关注的沟通与情绪信号，请点击下方卡片定位原句并查看建议。";

std::unique_ptr<llm::WorkerClient> scripted(const char* script) {
  testing::EnvScope s("CORVANE_TEST_WORKER_SCRIPT", script);
  auto c = llm::spawn_worker(CORVANE_SCRIPTED_WORKER, "/models/llm_pro.bin", 4096, 1, 0);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
  return c.ok() ? std::move(c).value() : nullptr;
}

// Sends the analysis as the engine does and builds the report from whatever came back.
InsightReport round_trip(llm::WorkerClient& worker, const std::vector<InsightTurn>& turns, const TurnAnalysis& a) {
  auto reply = llm::worker_analyze_insights(worker, perspective_name(InsightPerspective::Business),
                                            a.annotated_transcript, a.speaker_baselines_json, 900);
  std::optional<std::string> text;
  if (reply.ok()) text = reply.value();
  return build_insight_report(turns, a, InsightPerspective::Business, text);
}

TEST(WorkerRoad, ExactRepliesFromTheScriptedWorker) {
  testing::TempDir dir;
  const std::string reply_file = dir / "reply.json";
  testing::EnvScope file("CORVANE_TEST_WORKER_REPLY_FILE", reply_file);
  auto worker = scripted("reply_file");
  ASSERT_TRUE(worker);
  const std::vector<InsightTurn> turns = dialogue();
  const TurnAnalysis a = analyze_dialogue_turns(turns, {});

  struct Case {
    const char* name;
    std::string text;  // the model's text inside an ok reply
    const char* summary;
    std::vector<std::pair<uint64_t, std::string>> signals;  // turn, category
  } cases[] = {
      {"valid",
       R"({"executive_summary":"排期待定","signals":[{"turn_index":2,"category":"commitment"}]})",
       "排期待定",
       {{1, "hedging"}, {2, "commitment"}}},
      {"wrapped in prose",
       "好的，结果如下：\n{\"executive_summary\":\"  双方基本达成一致  \",\"signals\":[]}\n以上。",
       "双方基本达成一致",
       {{1, "hedging"}}},
      {"reply signal replaces the rule's",
       R"({"signals":[{"turn_index":1,"category":"evasion"}]})",
       kTemplate,
       {{1, "evasion"}}},
      {"repeated summary", R"({"executive_summary":"a","executive_summary":"b"})", kTemplate, {{1, "hedging"}}},
      {"repeated item field",
       R"({"executive_summary":"a","signals":[{"turn_index":2,"turn_index":2}]})",
       kTemplate,
       {{1, "hedging"}}},
      {"repeated key of a skipped value",
       R"({"note":{"k":1,"k":2},"executive_summary":"留下"})",
       "留下",
       {{1, "hedging"}}},
      {"truncated",
       R"({"executive_summary":"双方","signals":[{"turn_index":2,"category":"x"})",
       kTemplate,
       {{1, "hedging"}}},
      {"string turn index", R"({"signals":[{"turn_index":"2"}]})", kTemplate, {{1, "hedging"}}},
      {"fractional turn index", R"({"signals":[{"turn_index":2.0}]})", kTemplate, {{1, "hedging"}}},
      {"negative turn index", R"({"signals":[{"turn_index":-1}]})", kTemplate, {{1, "hedging"}}},
      {"null summary", R"({"executive_summary":null})", kTemplate, {{1, "hedging"}}},
      {"signals not a list", R"({"signals":{"turn_index":2}})", kTemplate, {{1, "hedging"}}},
      {"empty", "", kTemplate, {{1, "hedging"}}},
      {"braces the wrong way round", "} 没有对象 {", kTemplate, {{1, "hedging"}}},
      {"two values", R"({"a":{}} {"b":1})", kTemplate, {{1, "hedging"}}},
      {"item as a positional array",
       R"({"executive_summary":"位置","signals":[[2,"positional"]]})",
       "位置",
       {{1, "hedging"}, {2, "positional"}}},
      {"unknown turn dropped",
       R"({"executive_summary":"概要","signals":[{"turn_index":42}]})",
       "概要",
       {{1, "hedging"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(reply_file, llm::write_worker_response({true, true, c.text, std::nullopt}));
    InsightReport r = round_trip(*worker, turns, a);
    EXPECT_EQ(r.executive_summary, c.summary);
    std::vector<std::pair<uint64_t, std::string>> got;
    for (const auto& s : r.signals) got.emplace_back(s.turn_index, s.category);
    EXPECT_EQ(got, c.signals);
    EXPECT_EQ(r.emotion_curve.size(), 3u);
  }

  // A worker that answers with an error, or dies, still leaves the rules' report.
  testing::write_file(reply_file, R"({"ok":false,"ready":true,"error":"invalid_insights_inputs"})");
  EXPECT_EQ(round_trip(*worker, turns, a).executive_summary, kTemplate);
  auto dead = scripted("exit");
  ASSERT_TRUE(dead);
  InsightReport r = round_trip(*dead, turns, a);
  EXPECT_EQ(r.executive_summary, kTemplate);
  EXPECT_EQ(r.signals.size(), 1u);
}

TEST(WorkerRoad, RequestCarriesTheAnalysisTexts) {
  auto worker = scripted("echo");
  ASSERT_TRUE(worker);
  const std::vector<InsightTurn> turns = dialogue();
  const TurnAnalysis a = analyze_dialogue_turns(turns, {});
  auto reply =
      llm::worker_analyze_insights(*worker, "relationship", a.annotated_transcript, a.speaker_baselines_json, 900);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  auto request = json::parse(*reply);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ((*request)["op"], "analyze_insights");
  EXPECT_EQ((*request)["perspective"], "relationship");
  EXPECT_EQ((*request)["annotated_transcript"], a.annotated_transcript);
  EXPECT_EQ((*request)["speaker_baselines_json"], a.speaker_baselines_json);
  EXPECT_EQ((*request)["max_tokens"], 900);
  // The echoed request is one JSON object with none of the answer's keys: a rules-only report.
  InsightReport r = build_insight_report(turns, a, InsightPerspective::Relationship, *reply);
  EXPECT_TRUE(r.executive_summary.starts_with("本场共分析 3 段发言（亲密关系与情感温度）")) << r.executive_summary;
}

using corvane::testing::env_or;

TEST(WorkerRoad, RealWorkerWithTheTinyModel) {
  const std::string worker_bin = env_or("CORVANE_WORKER_BIN", CORVANE_WORKER_PROGRAM);
  const std::string model = env_or("CORVANE_TINY_MODEL", CORVANE_TINY_MODEL);
  if (!fs::exists(worker_bin) || !fs::exists(model)) GTEST_SKIP() << "no worker or tiny model in this configuration";
  auto spawned = llm::spawn_worker(worker_bin, model, 4096, 1, 0);  // one thread, as other tiny-model tests
  ASSERT_TRUE(spawned.ok()) << spawned.error().message;
  const std::vector<InsightTurn> turns = dialogue();
  const TurnAnalysis a = analyze_dialogue_turns(turns, {});
  // Fewer tokens than the engine asks for: what the model says does not matter here, only the road.
  auto reply =
      llm::worker_analyze_insights(**spawned, "business", a.annotated_transcript, a.speaker_baselines_json, 200);
  ASSERT_TRUE(reply.ok()) << reply.error().message;

  // Whatever the tiny model says, the report is whole and every signal names an analysed turn.
  InsightReport r = build_insight_report(turns, a, InsightPerspective::Business, *reply);
  EXPECT_FALSE(r.executive_summary.empty());
  EXPECT_EQ(r.emotion_curve.size(), 3u);
  EXPECT_EQ(r.baselines.size(), 2u);
  ASSERT_FALSE(r.signals.empty());  // the rules' hedging signal at least
  for (std::size_t i = 0; i < r.signals.size(); ++i) {
    EXPECT_LE(r.signals[i].turn_index, 2u);
    if (i > 0) {
      EXPECT_LE(r.signals[i - 1].turn_index, r.signals[i].turn_index);
    }
    EXPECT_TRUE(r.signals[i].confidence == "high" || r.signals[i].confidence == "medium" ||
                r.signals[i].confidence == "low");
  }
}

}  // namespace
}  // namespace corvane::insights
