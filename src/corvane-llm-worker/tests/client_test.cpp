/*
 * Tests the worker client three ways: the bytes of request frames, the reply reader, and
 * spawn_worker with the worker_* calls against a scripted worker program. The scripted worker
 * takes its behaviour from environment variables that are set around each spawn. Each script name
 * stands for one reply behaviour, and the tests compare the error text each behaviour produces.
 */
#include "corvane/llm/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/common/json.h"
#include "corvane/testing/support.h"

namespace corvane::llm {
namespace {

namespace fs = std::filesystem;

using corvane::testing::EnvScope;

fs::path scripted_worker() { return fs::path(CORVANE_SCRIPTED_WORKER); }

// The script name is placed in the environment only around spawn_worker. On failure the test is
// marked and nullptr is returned, so callers assert on it before use.
std::unique_ptr<WorkerClient> spawn_scripted(const char* script) {
  EnvScope s("CORVANE_TEST_WORKER_SCRIPT", script);
  auto c = spawn_worker(scripted_worker(), "/models/llm_pro.bin", 4096, 4, 0);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
  return c.ok() ? std::move(c).value() : nullptr;
}

TEST(WorkerFrames, HealthRequestBytesAndSizeLimit) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_TRUE(write_worker_frame(p[1], WorkerRequest{Health{}}).ok());
  char buf[64];
  ssize_t n = ::read(p[0], buf, sizeof buf);
  // The first four bytes are the big-endian length 15, the size of {"op":"health"}, so the frame
  // is 19 bytes.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), std::string("\0\0\0\x0f{\"op\":\"health\"}", 19));

  // A request whose JSON is exactly the limit goes out whole; one byte more sends nothing.
  std::string probe = write_worker_request(WorkerRequest{SelectionTranslate{"", "en", 1}});
  // Only source_text grows with `fill`, so the request body comes to exactly 8'388'608 bytes, the
  // frame limit.
  std::size_t fill = 8'388'608 - probe.size();
  // The frame is larger than the pipe buffer, so the write would block unless this thread drains
  // the 4-byte length plus the body (8'388'612 bytes) at the same time.
  std::thread drain([&] {
    std::string sink(1 << 16, '\0');
    std::size_t total = 0;
    while (total < 8'388'612) total += static_cast<std::size_t>(::read(p[0], sink.data(), sink.size()));
  });
  EXPECT_TRUE(write_worker_frame(p[1], WorkerRequest{SelectionTranslate{std::string(fill, 'a'), "en", 1}}).ok());
  drain.join();
  // One byte over the limit must fail with the frame error under the pipe I/O prefix.
  auto over = write_worker_frame(p[1], WorkerRequest{SelectionTranslate{std::string(fill + 1, 'a'), "en", 1}});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "LLM worker pipe I/O error: IPC frame exceeds max bytes");
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  EXPECT_LT(::read(p[0], buf, sizeof buf), 0);  // nothing reached the pipe
  ::close(p[0]);
  ::close(p[1]);
}

TEST(WorkerFrames, NonFiniteTemperatureIsNull) {
  std::string body = write_worker_request(WorkerRequest{Correct{"m", {}, "", {}, {}, 8, NAN}});
  EXPECT_NE(body.find("\"temperature\":null"), std::string::npos) << body;
}

// The cases show what the reader accepts. A null "text" counts as absent, and an unknown key is
// ignored. The array form needs all four values. "ok" is required and must be a boolean. A
// repeated key or trailing text fails.
TEST(WorkerResponseReader, Table) {
  struct Case {
    const char* body;
    bool readable;
    WorkerResponse want;
  } cases[] = {
      {R"({"ok":true})", true, {true, false, std::nullopt, std::nullopt}},
      {R"({"ok":false,"ready":true,"text":null,"error":"e","x":{}})", true, {false, true, std::nullopt, "e"}},
      {R"([true,true,"t",null])", true, {true, true, "t", std::nullopt}},
      {R"([true,true,"t"])", false, {}},
      {R"({"ready":true})", false, {}},
      {R"({"ok":true,"ok":true})", false, {}},
      {R"({"ok":"yes"})", false, {}},
      {R"({"ok":true} x)", false, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_worker_response(c.body);
    EXPECT_EQ(r.ok(), c.readable) << c.body;
    if (r.ok() && c.readable) {
      EXPECT_EQ(*r, c.want) << c.body;
    }
  }
}

TEST(WorkerClientScripted, ReplyFailuresMapToTheirErrors) {
  struct Case {
    const char* script;
    const char* message;  // nullptr: the call succeeds
  } cases[] = {
      {"len0", "LLM worker pipe I/O error: invalid IPC frame length"},
      {"len_over", "LLM worker pipe I/O error: invalid IPC frame length"},
      {"exact_max", nullptr},
      {"no_ok", "LLM worker pipe I/O error: missing field `ok`"},
      {"extra_key", nullptr},
      {"exit", "LLM worker exited unexpectedly"},
      {"exit_half", "LLM worker pipe I/O error: failed to fill whole buffer"},
      {"fail_bare", "LLM worker returned error: summary failed"},
  };
  // Each case spawns a new scripted worker and makes the same summarize call, so only the script
  // changes the outcome.
  for (const auto& c : cases) {
    auto client = spawn_scripted(c.script);
    ASSERT_NE(client, nullptr) << c.script;
    auto r = worker_summarize(*client, "t", {}, "{}", false, 16);
    if (c.message) {
      ASSERT_FALSE(r.ok()) << c.script;
      EXPECT_EQ(r.error().message, c.message) << c.script;
    } else {
      EXPECT_TRUE(r.ok()) << c.script << ": " << r.error().message;
    }
  }
  // A reply carrying only "ok" gives the call an empty string, not an error.
  auto ok_only = spawn_scripted("ok_only");
  auto empty = worker_correct(*ok_only, "m", {{"asr_1", "x"}}, "", {}, {}, 8, 0.2f);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(WorkerClientScripted, LoadRefusalsShutTheWorkerDown) {
  struct Case {
    const char* load;
    const char* message;
  } cases[] = {
      {"not_ready", "LLM worker returned error: model load failed"},
      {"refused", "LLM worker returned error: bad weights"},
      {"exit", "LLM worker exited unexpectedly"},
  };
  // CORVANE_TEST_WORKER_LOAD picks how the scripted worker answers the load request made during
  // the spawn; every choice must make spawn_worker fail with its own message.
  for (const auto& c : cases) {
    EnvScope l("CORVANE_TEST_WORKER_LOAD", c.load);
    auto r = spawn_worker(scripted_worker(), "w.bin", 1, 1, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
  // A program that cannot be started fails at spawn with the system's reason in the message.
  auto missing = spawn_worker("/nonexistent/worker", "w.bin", 1, 1, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message.starts_with("failed to spawn LLM worker: No such file"))
      << missing.error().message;
}

TEST(WorkerClientScripted, DeadWorkerGivesErrorsNotSignals) {
  auto client = spawn_scripted("exit");
  EXPECT_FALSE(worker_health(*client));  // the worker exits here
  ::usleep(50'000);
  auto r = worker_translate_selection(*client, "x", "en", 8);  // writes into a closed pipe
  ASSERT_FALSE(r.ok());
  // The write into the closed pipe must come back as an error message; the test process has to
  // survive it.
  EXPECT_TRUE(r.error().message.starts_with("LLM worker pipe I/O error: Broken pipe")) << r.error().message;
  EXPECT_FALSE(worker_health(*client));
}

TEST(WorkerClientScripted, EnvironmentIsScrubbedAndRequestsEchoed) {
  std::unique_ptr<WorkerClient> client;
  {
    // Every name in kScrubbedEnvironment is given the value "leak" before the spawn; the "env"
    // script replies with the child's environment as text.
    std::deque<EnvScope> leaks;
    for (const char* name : kScrubbedEnvironment) leaks.emplace_back(name, "leak");
    EnvScope keep("CORVANE_KEEP_ME", "1");
    client = spawn_scripted("env");
  }
  auto dump = worker_analyze_insights(*client, "business", "t", "{}", 8);
  ASSERT_TRUE(dump.ok());
  for (const char* name : kScrubbedEnvironment)
    EXPECT_EQ(dump->find(std::string(name) + "="), std::string::npos) << name;
  EXPECT_NE(dump->find("CORVANE_KEEP_ME=1"), std::string::npos);

  auto echo = spawn_scripted("echo");
  // The "echo" script returns the request body it received, so the expected string fixes the
  // writer's key order and the spelling 0.1 of the temperature.
  auto body = worker_correct(*echo, "stream_polished", {{"asr_1", "你好"}}, "ctx", {{"Corvane", {"扣文"}}}, {"Corvane"},
                             256, 0.1f);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body,
            R"({"op":"correct","mode":"stream_polished","versions":[["asr_1","你好"]],"context":"ctx",)"
            R"("hotwords":[{"term":"Corvane","aliases":["扣文"]}],"glossary_terms":["Corvane"],"max_tokens":256,)"
            R"("temperature":0.1})");
  EXPECT_TRUE(worker_health(*echo));
}

}  // namespace
}  // namespace corvane::llm
