// The summary request of a dialogue as the worker receives it, and what each shape of reply
// gives, against the scripted worker installed as the engine's running worker.
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "core_test_support.h"
#include "corvane/core/meeting.h"

namespace corvane::core {
namespace {

using corvane::testing::EnvScope;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using json::Value;

// SetUp runs after every member is built, so the EnvScope values are already set when the worker
// is spawned.
class MeetingSummary : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir.path() / "weights.bin", "weights");
    // The spawned worker inherits the script mode and the reply and request file paths from the
    // environment.
    auto client = llm::spawn_worker(CORVANE_SCRIPTED_WORKER, dir.path() / "weights.bin", 4096, 1, 0);
    ASSERT_TRUE(client) << client.error().message;
    MutexLock lock(engine->runtime_mutex);
    engine->runtime_state.worker_client = std::move(*client);
  }
  void reply_with(const std::string& text) {
    // Every reply the worker gives comes from this file, so each case rewrites it before the
    // summary it checks.
    write_file(reply, Value{{"ok", true}, {"ready", true}, {"text", text}}.dump());
  }
  // The summary requests the worker has received so far.
  std::vector<Value> summary_requests() {
    std::vector<Value> out;
    // A missing file means the worker has not logged any request yet.
    if (!fs::exists(requests)) return out;
    for (const std::string& line : corvane::testing::read_lines(requests)) {
      auto v = json::parse(line);
      EXPECT_TRUE(v.ok()) << line;
      // Other operations the worker logs are skipped, so the counts reflect summaries only.
      if (v.ok() && (*v)["op"] == "summarize_dialogue") out.push_back(*v);
    }
    return out;
  }
  // Four turns of three display names: two remote speakers share one name, one id has none.
  static storage::DialogueArchive dialogue() {
    storage::DialogueArchive a;
    a.source_kind = "online_meeting";
    a.duration_s = 61.5f;
    // remote_1 and remote_2 share one display name, and remote_9 has no entry, so its raw id
    // appears in the transcript.
    a.speaker_names = {{"me", "我方"}, {"remote_1", "对方"}, {"remote_2", "对方"}};
    a.turns = {{0, 0.0f, 1.0f, "remote_1", "callee", "早上好", "ok"},
               {1, 1.0f, 2.0f, "me", "caller", "开始吧", "ok"},
               {2, 2.0f, 3.0f, "remote_2", "callee", "好", "ok"},
               {3, 3.0f, 4.0f, "remote_9", "callee", "嗯", "ok"}};
    return a;
  }

  TempDir dir;
  fs::path reply = dir.path() / "reply.json", requests = dir.path() / "requests.jsonl";
  // Declared before engine, so the environment is in place for the whole test before anything is
  // created.
  EnvScope script{"CORVANE_TEST_WORKER_SCRIPT", "reply_file"};
  EnvScope reply_env{"CORVANE_TEST_WORKER_REPLY_FILE", reply.string()};
  EnvScope requests_env{"CORVANE_TEST_WORKER_REQUESTS", requests.string()};
  std::unique_ptr<Engine> engine = create_engine((dir.path() / "root").string(), (dir.path() / "models").string(),
                                                 std::nullopt, std::nullopt, std::nullopt);
};

TEST_F(MeetingSummary, TheRequestCarriesTheTranscriptAndTheCallContext) {
  ASSERT_EQ(
      rpc_answer(*engine,
                 R"({"method":"config.update","params":{"dialogue_custom_categories":["客户拜访","复盘"]}})")["ok"],
      true);
  reply_with(R"({"title":"t"})");
  struct Case {
    const char* name;
    float duration_s;
    const char* context;
  } cases[] = {
      {"61.5 s", 61.5f, R"({"duration_s":61.5,"source_kind":"online_meeting","speaker_count":3})"},
      {"duration not finite", std::numeric_limits<float>::infinity(),
       R"({"duration_s":null,"source_kind":"online_meeting","speaker_count":3})"},
  };
  for (const auto& c : cases) {
    storage::DialogueArchive a = dialogue();
    a.duration_s = c.duration_s;
    // Counting before and after each call proves that exactly one summary request was sent.
    const std::size_t before = summary_requests().size();
    ASSERT_TRUE(summarize_meeting(*engine, a)) << c.name;
    const auto sent = summary_requests();
    ASSERT_EQ(sent.size(), before + 1) << c.name;
    const Value& r = sent.back();
    // Each turn becomes one line, prefixed with the speaker's display name in brackets, in turn
    // order.
    EXPECT_EQ(r["transcript_chunk"], "[对方] 早上好\n[我方] 开始吧\n[对方] 好\n[remote_9] 嗯") << c.name;
    EXPECT_EQ(r["custom_categories"], (Value{"客户拜访", "复盘"})) << c.name;
    // The context is a string holding compact JSON with sorted keys; speaker_count is 3 although
    // four ids speak in the turns.
    EXPECT_EQ(r["call_context_json"], c.context) << c.name;
    EXPECT_EQ(r["partial"], false) << c.name;
    EXPECT_EQ(r["max_tokens"], 400) << c.name;
  }

  // A dialogue without turns asks nothing.
  storage::DialogueArchive empty = dialogue();
  empty.turns.clear();
  const std::size_t before = summary_requests().size();
  // No summary comes back and the worker is not called.
  EXPECT_FALSE(summarize_meeting(*engine, empty));
  EXPECT_EQ(summary_requests().size(), before);
}

TEST_F(MeetingSummary, TheReplyIsReadBetweenItsFirstOpeningAndLastClosingBrace) {
  using Texts = std::array<std::string, 3>;  // title, description, category
  struct Case {
    const char* name;
    const char* reply;
    std::optional<Texts> want;  // nothing: no summary
  } cases[] = {
      {"object among other text, members trimmed",
       "好的 {\"title\":\"  周会 \",\"description\":\"d\",\"category\":\" c\"} 完", Texts{"周会", "d", "c"}},
      {"JSON before the brace is ignored", R"(42 [1, 2] {"title":"t","category":"c"})", Texts{"t", "", "c"}},
      {"nested object", R"({"title":"t","extra":{"x":[1]}})", Texts{"t", "", ""}},
      {"numeric title", R"({"title":42})", Texts{"", "", ""}},
      {"braces reversed", R"(} {"title":"t")", std::nullopt},
      {"no brace", "周会", std::nullopt},
      {"invalid JSON between the braces", R"({"title": 周会})", std::nullopt},
      {"two objects", R"({"title":"a"} {"title":"b"})", std::nullopt},
      {"empty reply", "", std::nullopt},
  };
  // The text from the first opening brace to the last closing brace is parsed, and text outside it
  // is ignored. With two objects that span covers both and fails to parse. Members are trimmed,
  // and a non-string member reads as empty.
  for (const auto& c : cases) {
    reply_with(c.reply);
    auto s = summarize_meeting(*engine, dialogue());
    ASSERT_EQ(s.has_value(), c.want.has_value()) << c.name;
    if (s) {
      EXPECT_EQ((Texts{s->title, s->description, s->category}), *c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane::core
