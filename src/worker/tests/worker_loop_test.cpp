// The built worker program, driven over its pipes as the core drives it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/common/json.h"
#include "corvane/common/utf8.h"
#include "corvane/llm/framing.h"
#include "corvane/llm/protocol.h"
#include "corvane/testing/support.h"
#include "worker_process.h"

namespace corvane::worker::testing {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using llm::frame_header;

// Health replies before and after a model is loaded; shutdown also answers with the not-ready
// form.
constexpr char kNotReady[] = R"({"ok":true,"ready":false})";
constexpr char kReady[] = R"({"ok":true,"ready":true})";

// One compute thread: llama.cpp's threads spin waiting for each other, and with other tests on every
// processor a tiny model's tokens then take a scheduler slice each.
std::string load_request(const std::string& path, uint32_t n_ctx = 4096) {
  // Only the path and context size vary; the thread count stays at one, as explained above.
  return llm::write_worker_request(llm::LoadModel{path, n_ctx, 1, 0});
}

// A single faithful version whose token limit each test chooses, so budgets can be compared on the
// same prompt.
std::string correct_request(int32_t max_tokens, const std::string& text = "今天下雨") {
  llm::Correct c;
  c.mode = "faithful";
  c.versions = {{"asr_1", text}};
  c.max_tokens = max_tokens;
  return llm::write_worker_request(c);
}

// Reads a success reply and returns its text.
std::string reply_text(const std::optional<std::string>& reply) {
  // A success reply must carry ok and ready as true, a text and no error. On any mismatch an empty
  // string comes back, so the caller's comparison fails too.
  EXPECT_TRUE(reply.has_value());
  if (!reply) return {};
  auto v = json::parse(*reply);
  EXPECT_TRUE(v.ok()) << *reply;
  if (!v.ok()) return {};
  EXPECT_EQ(v->value("ok", false), true) << *reply;
  EXPECT_EQ(v->value("ready", false), true) << *reply;
  EXPECT_TRUE(v->contains("text")) << *reply;
  EXPECT_FALSE(v->contains("error")) << *reply;
  return v->value("text", std::string());
}

// A signal or a nonzero exit counts as unclean.
bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Each case gets a fresh worker. Any malformed frame, whether empty, oversized, cut short, with a
// byte past its body, not JSON, with an unknown or repeated op, or with a null field, must end the
// worker with status 0 and nothing on either output.
TEST(WorkerFrames, BrokenInputEndsTheWorkerSilently) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"nothing at all", ""},
      {"length zero", frame_header(0)},
      {"length one above the limit", frame_header(llm::kMaxFrameBytes + 1) + "{}"},
      {"cut between length and body", frame_header(15)},
      {"cut inside the body", frame_header(15) + "{\"op\":"},
      {"body followed by another character", frame_header(16) + "{\"op\":\"health\"}x"},
      {"not JSON", frame_header(5) + "hello"},
      {"unknown op", frame_header(15) + "{\"op\":\"Health\"}"},
      {"op twice", frame_header(29) + "{\"op\":\"health\",\"op\":\"health\"}"},
      {"null for a field", frame_header(55) + R"({"op":"correct","mode":"m","versions":[],"context":null})"},
  };
  for (const Case& c : cases) {
    WorkerProcess w(worker_program());
    // The empty case sends nothing and only closes input, which must also end the worker cleanly.
    if (!c.bytes.empty()) {
      w.send_bytes(c.bytes);
      w.send(R"({"op":"health"})");  // never answered: the worker has ended or waits for the cut body
    }
    w.close_input();
    EXPECT_EQ(w.drain_output(), "") << c.name;
    EXPECT_TRUE(exited_cleanly(w.wait())) << c.name;
    EXPECT_EQ(w.stderr_text(), "") << c.name;
  }
}

// A body padded with spaces to exactly kMaxFrameBytes is still read, as is trailing white space
// after the JSON. An array body is answered with the health reply as well.
TEST(WorkerFrames, LargestFrameAndTrailingWhiteSpaceAreRead) {
  WorkerProcess w(worker_program());
  std::string body = R"({"op":"health"})";
  body.resize(llm::kMaxFrameBytes, ' ');
  EXPECT_EQ(w.request(body), kNotReady);
  EXPECT_EQ(w.request("{\"op\":\"health\"} \r\n"), kNotReady);
  EXPECT_EQ(w.request(R"(["health"])"), kNotReady);
  w.close_input();
  EXPECT_EQ(w.drain_output(), "");
  EXPECT_TRUE(exited_cleanly(w.wait()));
  EXPECT_EQ(w.stderr_text(), "");
}

// Both frames arrive in one write, yet only the shutdown is answered. The worker must stop reading
// after it and leave the queued health frame unread.
TEST(WorkerFrames, ShutdownRepliesAndLeavesQueuedBytesUnread) {
  WorkerProcess w(worker_program());
  const std::string queued = frame_header(17) + R"({"op":"shutdown"})" + frame_header(15) + R"({"op":"health"})";
  ASSERT_TRUE(w.send_bytes(queued));
  EXPECT_EQ(w.reply(), kNotReady);
  EXPECT_EQ(w.drain_output(), "") << "the queued health request must not be answered";
  EXPECT_TRUE(exited_cleanly(w.wait()));
}

TEST(WorkerRequests, WithoutAModel) {
  TempDir dir;
  const std::string folder = dir.str();
  const std::string corrupt = dir.str() + "/llm_pro.bin";
  std::ofstream(corrupt) << "GGUF but not really a model";
  const std::string link = dir.str() + "/link.bin";
  ASSERT_EQ(::symlink(corrupt.c_str(), link.c_str()), 0);

  struct Case {
    const char* name;
    std::string request, want;
  };
  const Case cases[] = {
      {"health before any load", R"({"op":"health"})", kNotReady},
      {"empty path", load_request(""), R"({"ok":false,"ready":false,"error":"invalid model path: "})"},
      {"folder", load_request(folder), R"({"ok":false,"ready":false,"error":"invalid model path: )" + folder + "\"}"},
      {"missing file", load_request(folder + "/none.gguf"),
       R"({"ok":false,"ready":false,"error":"invalid model path: )" + folder + "/none.gguf\"}"},
      {"quote, line feed and Chinese come back escaped and raw", load_request("/none/a\"b\n中.bin"),
       R"({"ok":false,"ready":false,"error":"invalid model path: /none/a\"b\n中.bin"})"},
      {"NUL inside the path", load_request(std::string("/tmp\0/x", 7)),
       R"({"ok":false,"ready":false,"error":"invalid model path: /tmp\u0000/x"})"},
      {"corrupt weights", load_request(corrupt), R"({"ok":false,"ready":false,"error":"failed to load LLM weights"})"},
      {"corrupt weights behind a link", load_request(link),
       R"({"ok":false,"ready":false,"error":"failed to load LLM weights"})"},
      {"no versions, no model", R"({"op":"correct","mode":"faithful","versions":[]})",
       R"({"ok":false,"ready":false,"error":"model_not_loaded"})"},
      {"unknown language, no model", R"({"op":"selection_translate","source_text":"x","target_code":"ZH"})",
       R"({"ok":false,"ready":false,"error":"model_not_loaded"})"},
      {"pair, no model", R"({"op":"correct_pair","mode":"m","previous":[],"following":[]})",
       R"({"ok":false,"ready":false,"error":"model_not_loaded"})"},
      {"summary, no model", R"({"op":"summarize_dialogue","transcript_chunk":"x"})",
       R"({"ok":false,"ready":false,"error":"model_not_loaded"})"},
      {"insights, no model", R"({"op":"analyze_insights","perspective":"general","annotated_transcript":"x"})",
       R"({"ok":false,"ready":false,"error":"model_not_loaded"})"},
      {"shutdown without a model", R"({"op":"shutdown"})", kNotReady},
  };
  // One worker serves all cases in order, and the final shutdown case ends it, so wait needs no
  // closed input.
  WorkerProcess w(worker_program());
  for (const Case& c : cases) EXPECT_EQ(w.request(c.request), c.want) << c.name;
  EXPECT_TRUE(exited_cleanly(w.wait()));
  EXPECT_EQ(w.stderr_text(), "");
}

TEST(WorkerRequests, ClosedStandardErrorAtStartIsHarmless) {
  // The core discards standard error; a worker started with it closed must still serve.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(2);
    int in[2], out[2];
    // Exit statuses name the failing step: 2 for pipe, 3 for exec, 4 for a short write and 5 for a
    // wrong reply or a worker that exited badly.
    if (::pipe(in) || ::pipe(out)) _exit(2);
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(CORVANE_WORKER_PROGRAM, CORVANE_WORKER_PROGRAM, static_cast<char*>(nullptr));
      _exit(3);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The health frame is written and input closed, so after replying the worker reads end of
    // input and exits by itself.
    std::string frame = frame_header(15) + R"({"op":"health"})";
    if (::write(in[1], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) _exit(4);
    ::close(in[1]);
    auto reply = llm::read_frame(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // _exit skips atexit handlers and static destructors, which would otherwise run a second time
    // in this forked copy of the test program.
    _exit(reply.ok() && *reply == kNotReady && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 5);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // On failure the printed exit status tells which step in the child went wrong.
  EXPECT_TRUE(exited_cleanly(status)) << WEXITSTATUS(status);
}

// Every operation, loaded with the tiny model, must return a success reply whose text is already
// trimmed. Once the model is loaded, invalid inputs report their own codes instead of
// model_not_loaded. Shutdown still answers in the not-ready form.
TEST(WorkerGeneration, EveryOperationWithTheTinyModel) {
  WorkerProcess w(worker_program());
  EXPECT_EQ(w.request(load_request(tiny_model())), kReady);
  EXPECT_EQ(w.request(R"({"op":"health"})"), kReady);

  llm::Correct several;
  several.mode = "stream_polished";
  several.versions = {{"asr_1", "今天下雨"}, {"asr_2", "今天下鱼"}};
  several.context = "前文";
  several.hotwords = {{"蓝图", {"兰图"}}};
  several.glossary_terms = {"蓝图"};
  several.max_tokens = 8;
  const std::string requests[] = {
      correct_request(8),
      llm::write_worker_request(several),
      llm::write_worker_request(llm::CorrectPair{"faithful", {{"a", "前"}}, {{"b", "后"}}, "", {}, 8}),
      llm::write_worker_request(llm::SelectionTranslate{"a<b & c", "en", 8}),
      llm::write_worker_request(llm::SummarizeDialogue{"[我方] 你好\n[对方] 你好", {"周报"}, "{}", false, 8}),
      llm::write_worker_request(llm::AnalyzeInsights{"relationship", "#0 [0.0s] 我方 (平静): 好", "[]", 8}),
  };
  for (const auto& r : requests) {
    auto reply = w.request(r);
    std::string text = reply_text(reply);
    // Mechanics only: the text is gibberish, but it comes back trimmed.
    EXPECT_EQ(std::string(utf8::trim(text)), text) << r;
  }
  EXPECT_EQ(w.request(R"({"op":"correct","mode":"faithful","versions":[]})"),
            R"({"ok":false,"ready":false,"error":"invalid_prompt_inputs"})");
  EXPECT_EQ(w.request(R"({"op":"selection_translate","source_text":"x","target_code":"de"})"),
            R"({"ok":false,"ready":false,"error":"unsupported_target_language"})");
  EXPECT_EQ(w.request(R"({"op":"shutdown"})"), kNotReady);
  EXPECT_TRUE(exited_cleanly(w.wait()));
  EXPECT_EQ(w.stderr_text(), "");
}

// Repeating a request must give the same text, so nothing from earlier requests leaks into the
// next. Smaller budgets must give prefixes of larger ones.
TEST(WorkerGeneration, GreedyIsDeterministicAndTheBudgetCuts) {
  WorkerProcess w(worker_program());
  ASSERT_EQ(w.request(load_request(tiny_model())), kReady);
  const std::string long_text = reply_text(w.request(correct_request(24)));
  EXPECT_EQ(reply_text(w.request(correct_request(24))), long_text) << "greedy output must not depend on history";
  const std::string one = reply_text(w.request(correct_request(1)));
  const std::string six = reply_text(w.request(correct_request(6)));
  // The chain is 1 token, a prefix of 6, a prefix of 24, and the 6-token text must be strictly
  // shorter, so the budget really cuts.
  EXPECT_TRUE(long_text.starts_with(six)) << six << " | " << long_text;
  EXPECT_TRUE(six.starts_with(one)) << one << " | " << six;
  EXPECT_LT(six.size(), long_text.size());

  // A second worker with the same model and request says the same.
  WorkerProcess other(worker_program());
  ASSERT_EQ(other.request(load_request(tiny_model())), kReady);
  EXPECT_EQ(reply_text(other.request(correct_request(24))), long_text);
}

// The worker runs with copies of the ggml libraries found first through LD_LIBRARY_PATH, as an
// installed worker finds those beside it: what that folder holds of the CPU code decides the load.
TEST(WorkerBackend, LoadsOnlyWithARunnableCpuVariantBesideTheLibraries) {
  // Each case builds a folder holding the core libraries plus chosen CPU variants, then starts a
  // worker that finds them through LD_LIBRARY_PATH. A broken preferred variant alone must fail the
  // load, but an x64 variant beside it lets the load succeed. The error names the folder, and
  // after a failed load health stays not ready.
  const fs::path libraries = CORVANE_LLAMA_LIBRARY_DIR;
  struct Case {
    const char* name;
    bool broken_haswell;              // a file by the preferred variant's name that is no library
    std::vector<std::string> others;  // real variants copied beside
    bool loads;
  };
  const Case cases[] = {
      {"no variant at all", false, {}, false},
      {"the preferred variant cannot be loaded", true, {}, false},
      {"the oldest variant serves when the preferred one cannot", true, {"x64"}, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const char* name : {"libllama.v0.4.0.so", "libggml.v0.4.0.so", "libggml-base.so"})
      fs::copy_file(libraries / name, dir.path() / name);
    for (const std::string& v : c.others)
      fs::copy_file(libraries / ("libggml-cpu-" + v + ".so"), dir.path() / ("libggml-cpu-" + v + ".so"));
    // A plain file carrying the haswell variant's name, so selection meets a file that cannot be
    // loaded.
    if (c.broken_haswell) corvane::testing::write_file(dir.path() / "libggml-cpu-haswell.so", "not a library");
    // Set before the worker starts, so its search finds this folder's copies first.
    corvane::testing::EnvScope search("LD_LIBRARY_PATH", dir.str());

    WorkerProcess w(worker_program());
    if (c.loads) {
      EXPECT_EQ(w.request(load_request(tiny_model())), kReady) << c.name;
      EXPECT_FALSE(reply_text(w.request(correct_request(4))).empty()) << c.name;
    } else {
      EXPECT_EQ(w.request(load_request(tiny_model())),
                R"({"ok":false,"ready":false,"error":"no usable llama.cpp CPU backend (libggml-cpu-*.so) in )" +
                    dir.str() + "\"}")
          << c.name;
      EXPECT_EQ(w.request(R"({"op":"health"})"), kNotReady) << c.name;
    }
    EXPECT_EQ(w.request(R"({"op":"shutdown"})"), kNotReady) << c.name;
    EXPECT_TRUE(exited_cleanly(w.wait())) << c.name;
    EXPECT_EQ(w.stderr_text(), "") << c.name;
  }
}

// A 64-token context is too small for the faithful prompt, so generation fails with -4 while the
// model stays loaded. A later failed load, however, discards the model: generation then reports
// model_not_loaded and health turns not ready.
TEST(WorkerGeneration, PromptTooLongFailsButKeepsTheModel) {
  WorkerProcess w(worker_program());
  ASSERT_EQ(w.request(load_request(tiny_model(), 64)), kReady);
  EXPECT_EQ(w.request(correct_request(8)), R"x({"ok":false,"ready":false,"error":"LLM completion failed (code -4)"})x");
  EXPECT_EQ(w.request(R"({"op":"health"})"), kReady);
  // A failed load after a good one leaves no model behind.
  EXPECT_EQ(w.request(load_request("/nonexistent/llm_lite.bin")),
            R"({"ok":false,"ready":false,"error":"invalid model path: /nonexistent/llm_lite.bin"})");
  EXPECT_EQ(w.request(correct_request(8)), R"({"ok":false,"ready":false,"error":"model_not_loaded"})");
  EXPECT_EQ(w.request(R"({"op":"health"})"), kNotReady);
  w.close_input();
  EXPECT_TRUE(exited_cleanly(w.wait()));
  EXPECT_EQ(w.stderr_text(), "");
}

}  // namespace
}  // namespace corvane::worker::testing
