#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane/app/core_bridge.h"
#include "corvane/common/json.h"
#include "corvane/testing/support.h"

namespace corvane::app {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// ---- The real core ----------------------------------------------------------------------

class RealCore : public ::testing::Test {
 protected:
  testing::TempDir root{"corvane-bridge"};
  CoreBridge bridge{CoreApi::real(), CoreLocations{.data_root = root.str()}, std::nullopt};
};

TEST_F(RealCore, RpcAnswersComeBackWholeAndSettingsPersist) {
  ASSERT_TRUE(bridge.has_engine());
  auto boot = json::parse(bridge.dispatch_rpc("bootstrap"));
  ASSERT_TRUE(boot["ok"].get<bool>()) << boot;
  EXPECT_TRUE(boot["data"]["brand"]["display_name_zh"].is_string());
  EXPECT_EQ(boot["data"]["config"]["realtime_mode"], "stream_polished");

  bridge.dispatch_rpc("config.update", {{"realtime_mode", "translate_ja"}});
  auto config = json::parse(bridge.dispatch_rpc("config.get", json::object()));
  EXPECT_EQ(config["data"]["realtime_mode"], "translate_ja");
  EXPECT_TRUE(fs::exists(root.path() / "config.json"));

  // Params that are not an object still reach the handler, which takes its defaults.
  EXPECT_TRUE(json::parse(bridge.dispatch_rpc("config.get", nullptr))["ok"].get<bool>());
  EXPECT_EQ(bridge.dispatch_rpc("no.such.method"), R"({"ok":false,"error":"unknown rpc method: no.such.method"})");
}

TEST_F(RealCore, PipelineAnswersDecodeAsTheCoreWroteThem) {
  // No models are installed under the fresh data root: every pipeline fails, but the failure
  // must be the core's own answer, decoded, not the bridge's fallback.
  const std::vector<float> silence(16000, 0.0f);
  const DictationResult d = bridge.process_dictation_pcm(silence, "stream_faithful", "", true);
  EXPECT_NE(d.error, "decode failure");
  EXPECT_EQ(d.mode, "stream_faithful");
  EXPECT_TRUE(d.is_private);
  EXPECT_TRUE(d.ok || !d.error.empty());

  const SelectionTranslateResult t = bridge.selection_translate("hello", "zh");
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.target_code, "zh");
  EXPECT_NE(t.error, "decode failure");
  EXPECT_FALSE(t.error.empty());

  auto meeting = json::parse(bridge.process_meeting_pcm(silence, std::nullopt, "offline_single", ""));
  EXPECT_TRUE(meeting.contains("ok")) << meeting;

  const auto page = bridge.ui_html();
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->find("<html"), std::string::npos);
}

// ---- A scripted core for the answers the real one never gives ------------------------------

struct Script {
  bool give_handle = true;
  int created = 0;
  std::thread::id created_on;
  bool hold_create = false;      // while set, creation waits inside the core until the test clears it
  const char* answer = nullptr;  // what every text export answers; NULL answers NULL
  std::vector<std::optional<std::string>> create_args;
  std::atomic<int> allocated{0}, freed{0}, destroyed{0}, in_core{0}, overlaps{0};
  const float* system_ptr = nullptr;
  std::size_t system_n = 99;
  bool system_seen = false;
  std::string last_request;  // of the last RPC; read only by tests that make one call at a time
  std::atomic<int> calls{0}, destroyed_inside{0};
  // While set, a meeting stays inside the core until the test clears it.
  bool hold_meeting = false, meeting_inside = false;
  // While set, a meeting leaves what an analysis leaves: most of its many small blocks freed,
  // between the few it keeps.
  bool scatter = false;
  // While set, a meeting frees what a decoded recording and a recogniser's buffers take: a block
  // of 20 MB, then 30 MB in blocks of a megabyte, touched and freed in turn.
  bool large_blocks = false;
  bool pool_released = false;  // while unset, the test's pool threads wait
  std::vector<std::unique_ptr<char[]>> kept;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
};
Script* script = nullptr;
int fake_engine = 0;

std::optional<std::string> arg(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

char* answer() {
  if (script->in_core.fetch_add(1) != 0) ++script->overlaps;
  std::this_thread::sleep_for(std::chrono::microseconds(300));
  ++script->calls;
  char* out = script->answer ? strdup(script->answer) : nullptr;
  if (out) ++script->allocated;
  --script->in_core;
  return out;
}

const CoreApi kScripted{
    [](const char* a, const char* b, const char* c, const char* d, const char* e) -> void* {
      std::unique_lock lock(script->gate_mu);
      script->create_args = {arg(a), arg(b), arg(c), arg(d), arg(e)};
      ++script->created;
      script->created_on = std::this_thread::get_id();
      script->gate_cv.notify_all();
      script->gate_cv.wait(lock, [] { return !script->hold_create; });
      return script->give_handle ? &fake_engine : nullptr;
    },
    [](void* h) {
      EXPECT_EQ(h, &fake_engine);
      if (script->in_core.load() != 0) ++script->destroyed_inside;
      ++script->destroyed;
    },
    [](void*, const char* request) {
      if (!script->hold_meeting) script->last_request = request;
      return answer();
    },
    [](char* s) {
      ++script->freed;
      std::free(s);
    },
    [](void*) { return answer(); },
    [](void*, const float*, std::size_t, const char*, const char*, bool) { return answer(); },
    [](void*, const float*, std::size_t, const float* system, std::size_t system_n, const char*, const char*) {
      script->system_ptr = system;
      script->system_n = system_n;
      script->system_seen = true;
      if (script->scatter) {
        std::vector<std::unique_ptr<char[]>> blocks(24'000);
        for (auto& b : blocks) {
          b.reset(new char[4000]);
          std::memset(b.get(), 1, 4000);
        }
        for (std::size_t i = 0; i < blocks.size(); i += 32) script->kept.push_back(std::move(blocks[i]));
      }
      if (script->large_blocks) {
        constexpr std::size_t kMB = 1 << 20;
        auto touched = [](std::size_t n) {
          std::unique_ptr<char[]> b(new char[n]);
          std::memset(b.get(), 1, n);
          return b;
        };
        touched(20 * kMB).reset();
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int i = 0; i < 30; ++i) blocks.push_back(touched(kMB));
      }
      std::unique_lock lock(script->gate_mu);
      if (!script->hold_meeting) return answer();
      ++script->in_core;
      script->meeting_inside = true;
      script->gate_cv.notify_all();
      script->gate_cv.wait(lock, [] { return !script->hold_meeting; });
      lock.unlock();
      --script->in_core;
      return answer();
    },
    [](void*, const char*, const char*) { return answer(); },
};

class ScriptedCore : public ::testing::Test {
 protected:
  void SetUp() override { script = &s; }
  void TearDown() override {
    EXPECT_EQ(s.allocated.load(), s.freed.load()) << "every core string is given back exactly once";
    script = nullptr;
  }
  Script s;
};

TEST_F(ScriptedCore, CreationFillsOnlyAbsentLocationsFromThePrivateFolder) {
  using Args = std::vector<std::optional<std::string>>;
  const fs::path f = "/opt/corvane/lib/corvane";
  struct Case {
    const char* name;
    CoreLocations given;
    std::optional<fs::path> private_dir;
    Args expected;
  } cases[] = {
      {"nothing given, private folder present",
       {},
       f,
       {std::nullopt, std::nullopt, f / "asr", f / "llm" / "corvane-llm-worker", f / "sherpa"}},
      {"nothing given, no private folder",
       {},
       std::nullopt,
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"an empty string stays NULL although a default exists for absent ones",
       CoreLocations{.asr_lib_dir = ""},
       f,
       {std::nullopt, std::nullopt, std::nullopt, f / "llm" / "corvane-llm-worker", f / "sherpa"}},
      {"given values win and are not trimmed",
       CoreLocations{.data_root = " /d ",
                     .models_dir = "/m",
                     .asr_lib_dir = "/a",
                     .llm_worker_path = "/w",
                     .sherpa_lib_dir = "/s"},
       f,
       {" /d ", "/m", "/a", "/w", "/s"}},
  };
  for (const auto& c : cases) {
    {
      CoreBridge bridge(kScripted, c.given, c.private_dir);
      bridge.start_engine();
    }
    EXPECT_EQ(s.create_args, c.expected) << c.name;
  }
  EXPECT_EQ(s.destroyed.load(), 4);
}

// The engine is created on the thread of the first call that needs it, once; a call made
// meanwhile waits for it and then reaches the engine.
TEST_F(ScriptedCore, TheEngineIsCreatedByTheFirstCallOnItsThreadAndOthersWaitForIt) {
  using namespace std::chrono_literals;
  s.answer = R"({"ok":true})";
  s.hold_create = true;
  auto bridge = std::make_unique<CoreBridge>(kScripted, CoreLocations{}, std::nullopt);
  EXPECT_EQ(s.created, 0) << "constructing creates nothing";
  std::thread first([&] { EXPECT_EQ(bridge->dispatch_rpc("config.get"), R"({"ok":true})"); });
  {
    std::unique_lock lock(s.gate_mu);
    ASSERT_TRUE(s.gate_cv.wait_for(lock, 10s, [&] { return s.created == 1; }));
  }
  EXPECT_EQ(s.created_on, first.get_id());
  std::atomic<bool> answered{false};
  std::thread second([&] {
    bridge->start_engine();
    EXPECT_EQ(bridge->dispatch_rpc("bootstrap"), R"({"ok":true})");
    answered = true;
  });
  EXPECT_FALSE(answered.load()) << "a call before the engine exists cannot have an answer";
  EXPECT_EQ(s.calls.load(), 0);
  {
    std::lock_guard lock(s.gate_mu);
    s.hold_create = false;
  }
  s.gate_cv.notify_all();
  first.join();
  second.join();
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(s.created, 1);
  EXPECT_EQ(s.calls.load(), 2);
  bridge.reset();
  EXPECT_EQ(s.destroyed.load(), 1);

  // A bridge no call needed never creates one, nor destroys one.
  { CoreBridge unused(kScripted, CoreLocations{}, std::nullopt); }
  EXPECT_EQ(s.created, 1);
  EXPECT_EQ(s.destroyed.load(), 1);
}

TEST_F(ScriptedCore, WithoutAnEngineEveryCallAnswersItsFixedTextAndTheCoreIsNotCalled) {
  s.give_handle = false;
  CoreBridge bridge(kScripted, {}, std::nullopt);
  EXPECT_FALSE(bridge.has_engine());
  for (int round = 0; round < 2; ++round) {  // the lock is free again after each answer
    EXPECT_EQ(bridge.dispatch_rpc("bootstrap"), R"({"ok":false,"error":"engine not initialized"})");
    const DictationResult d = bridge.process_dictation_pcm({}, "translate_en", "", true);
    EXPECT_EQ(d, (DictationResult{.error = "engine not initialized"})) << "mode and private come from the fixed text";
    EXPECT_EQ(bridge.selection_translate("x", "en"), (SelectionTranslateResult{.error = "engine not initialized"}));
    EXPECT_EQ(bridge.process_meeting_pcm({}, std::nullopt, "offline_single", ""),
              R"({"ok":false,"error":"engine not initialized"})");
    EXPECT_EQ(bridge.ui_html(), std::nullopt);
  }
  EXPECT_EQ(s.calls.load(), 0);
  EXPECT_EQ(s.destroyed.load(), 0);
}

TEST_F(ScriptedCore, NullAnswersBecomeTheFixedTexts) {
  CoreBridge bridge(kScripted, {}, std::nullopt);
  EXPECT_EQ(bridge.dispatch_rpc("bootstrap"), R"({"ok":false,"error":"empty rpc response"})");
  EXPECT_EQ(bridge.process_dictation_pcm({}, "m", "", false), (DictationResult{.error = "null response"}));
  EXPECT_EQ(bridge.selection_translate("x", "en"), (SelectionTranslateResult{.error = "null response"}));
  EXPECT_EQ(bridge.process_meeting_pcm({}, std::nullopt, "k", ""), R"({"ok":false,"error":"null response"})");
  EXPECT_EQ(bridge.ui_html(), std::nullopt);
}

TEST_F(ScriptedCore, DictationAnswersDecodeStrictly) {
  const std::string full =
      R"({"ok":true,"text":"你好","session_id":"sess-1-abcdef","mode":"stream_polished","private":false,)"
      R"("skipped_silence":false,"fallback_used":true,"guard_reason":"g","asr_elapsed_ms":12,"llm_elapsed_ms":34,"error":""})";
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = full;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    std::string answer;
    bool decodes;
  } cases[] = {
      {"every key", full, true},
      {"an extra key is ignored", with(R"("error":"")", R"("error":"","extra":[1])"), true},
      {"a missing key", with(R"("fallback_used":true,)", ""), false},
      {"a null", with(R"("text":"你好")", R"("text":null)"), false},
      {"a string where a bool belongs", with(R"("private":false)", R"("private":"false")"), false},
      {"a negative elapsed time", with(R"("asr_elapsed_ms":12)", R"("asr_elapsed_ms":-1)"), false},
      {"a fractional elapsed time", with(R"("llm_elapsed_ms":34)", R"("llm_elapsed_ms":34.5)"), false},
      {"not JSON", "{", false},
      {"not an object", "[]", false},
  };
  CoreBridge bridge(kScripted, {}, std::nullopt);
  for (const auto& c : cases) {
    s.answer = c.answer.c_str();
    const DictationResult r = bridge.process_dictation_pcm({}, "translate_ko", "", true);
    if (c.decodes) {
      EXPECT_TRUE(r.ok) << c.name;
      EXPECT_EQ(r.text, "你好") << c.name;
      EXPECT_EQ(r.asr_elapsed_ms, 12u) << c.name;
      EXPECT_TRUE(r.fallback_used) << c.name;
    } else {
      EXPECT_EQ(r, (DictationResult{.mode = "translate_ko", .is_private = true, .error = "decode failure"})) << c.name;
    }
  }
  s.answer = R"({"ok":true,"translated":"hi","target_code":"en","elapsed_ms":7})";
  EXPECT_EQ(bridge.selection_translate("你好", "en"),
            (SelectionTranslateResult{.target_code = "en", .error = "decode failure"}));
  s.answer = R"({"ok":true,"translated":"hi","target_code":"en","elapsed_ms":7,"error":""})";
  EXPECT_EQ(bridge.selection_translate("你好", "en"),
            (SelectionTranslateResult{.ok = true, .translated = "hi", .target_code = "en", .elapsed_ms = 7}));
}

TEST_F(ScriptedCore, RequestsAndAnswersCrossAsValidUtf8) {
  CoreBridge bridge(kScripted, {}, std::nullopt);
  s.answer = "{\"ok\":true,\"data\":\"a\xff\"}";
  EXPECT_EQ(bridge.dispatch_rpc("hotwords.add", {{"term", "词"}}), "{\"ok\":true,\"data\":\"a\xEF\xBF\xBD\"}");
  auto request = json::parse(s.last_request);
  EXPECT_EQ(request, (json{{"method", "hotwords.add"}, {"params", {{"term", "词"}}}}));
  EXPECT_EQ(json::parse(bridge.dispatch_rpc("bootstrap"))["ok"], true);
  EXPECT_EQ(json::parse(s.last_request)["params"], json::object());

  const int before = s.calls;
  EXPECT_EQ(bridge.dispatch_rpc("bad\xff"), R"({"ok":false,"error":"failed to encode rpc json"})");
  EXPECT_EQ(bridge.dispatch_rpc("x", {{"k", "\xc3"}}), R"({"ok":false,"error":"failed to encode rpc json"})");
  EXPECT_EQ(s.calls.load(), before) << "an unencodable request never reaches the core";
}

TEST_F(ScriptedCore, AbsentSystemTrackPassesNullAndAnEmptyOneAPointer) {
  CoreBridge bridge(kScripted, {}, std::nullopt);
  s.answer = R"({"ok":true})";
  const std::vector<float> mic(10, 0.1f), system(5, 0.2f), empty;
  bridge.process_meeting_pcm(mic, std::nullopt, "online_1v1", "t");
  EXPECT_EQ(s.system_ptr, nullptr);
  EXPECT_EQ(s.system_n, 0u);
  bridge.process_meeting_pcm(mic, std::span<const float>(empty), "online_1v1", "t");
  EXPECT_NE(s.system_ptr, nullptr);
  EXPECT_EQ(s.system_n, 0u);
  bridge.process_meeting_pcm(mic, std::span<const float>(system), "online_1v1", "t");
  EXPECT_EQ(s.system_ptr, system.data()) << "samples are handed over in place";
  EXPECT_EQ(s.system_n, 5u);
}

// Under a sanitizer the allocator is the sanitizer's, which keeps what was freed on purpose.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZER_ALLOCATOR 1
#endif
#endif
#ifndef SANITIZER_ALLOCATOR
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(ScriptedCore, WhatAMeetingsAnalysisFreedIsNoLongerResidentWhenItsCallEnds) {
  CoreBridge bridge(kScripted, {}, std::nullopt);
  s.answer = R"({"ok":true})";
  s.scatter = true;
  const std::vector<float> mic(10, 0.1f);
  std::size_t before = 0, after = 0;
  // On a thread of its own, as the background pool runs it: freed blocks stay in that thread's arena.
  std::thread([&] {
    before = resident_bytes();
    bridge.process_meeting_pcm(mic, std::nullopt, "imported_file", "t");
    after = resident_bytes();
  }).join();
  ASSERT_EQ(s.kept.size(), 750u);
  // 96 MB were touched and 3 MB kept.
  EXPECT_LT(after, before + 24 * 1024 * 1024) << "resident before " << before << ", after " << after;
}

// Once a large block was freed, the allocator used to serve the next meeting's large blocks from
// the arena of the thread running it and keep up to 64 MB at that arena's top, which no trim
// gives back: each import on another thread of the pool left more resident than the one before.
TEST_F(ScriptedCore, MeetingsInARowOnThreadsOfTheirOwnLeaveNothingResidentBehind) {
  CoreBridge bridge(kScripted, {}, std::nullopt);
  s.answer = R"({"ok":true})";
  s.large_blocks = true;
  const std::vector<float> mic(10, 0.1f);
  const std::size_t before = resident_bytes();
  // The pool's threads stay: each meeting runs on one that is still there when the next starts.
  std::vector<std::thread> pool;
  std::vector<std::size_t> after(3);
  for (std::size_t i = 0; i < after.size(); ++i) {
    std::promise<void> done;
    pool.emplace_back([&, i] {
      bridge.process_meeting_pcm(mic, std::nullopt, "imported_file", "t");
      after[i] = resident_bytes();
      done.set_value();
      std::unique_lock lock(s.gate_mu);
      s.gate_cv.wait(lock, [&] { return s.pool_released; });
    });
    done.get_future().wait();
  }
  {
    std::lock_guard lock(s.gate_mu);
    s.pool_released = true;
  }
  s.gate_cv.notify_all();
  for (auto& t : pool) t.join();
  // 50 MB were touched by each.
  for (std::size_t i = 0; i < after.size(); ++i)
    EXPECT_LT(after[i], before + 8 * 1024 * 1024)
        << "meeting " << i + 1 << ": resident " << after[i] << ", before " << before;
}
#endif

// Calls share the bridge's lock, so a long meeting inside the core holds up nobody: page reads,
// a dictation and a translation all answer while it runs, and destroying waits for it.
TEST_F(ScriptedCore, CallsRunInsideTheCoreAtOnceAndDestroyWaitsForThem) {
  using namespace std::chrono_literals;
  s.answer = R"({"ok":true})";
  s.hold_meeting = true;
  auto bridge = std::make_unique<CoreBridge>(kScripted, CoreLocations{}, std::nullopt);
  std::thread meeting([&] { bridge->process_meeting_pcm({}, std::nullopt, "offline_single", ""); });
  {
    std::unique_lock lock(s.gate_mu);
    ASSERT_TRUE(s.gate_cv.wait_for(lock, 10s, [&] { return s.meeting_inside; }));
  }
  auto let_meeting_go = [&] {
    {
      std::lock_guard lock(s.gate_mu);
      s.hold_meeting = false;
    }
    s.gate_cv.notify_all();
  };
  // Were the calls to wait behind the meeting, they end when the hold gives up, instead of never.
  std::thread watchdog([&] {
    std::unique_lock lock(s.gate_mu);
    if (s.gate_cv.wait_for(lock, 30s, [&] { return !s.hold_meeting; })) return;
    s.hold_meeting = false;
    s.gate_cv.notify_all();
  });
  std::vector<std::thread> others;
  for (int t = 0; t < 4; ++t) {
    others.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        switch ((t + i) % 6) {
          case 0: bridge->dispatch_rpc("config.get"); break;
          case 1: bridge->dispatch_rpc("dialogues.list"); break;
          case 2: bridge->dispatch_rpc("archive.search", {{"query", "x"}}); break;
          case 3: bridge->dispatch_rpc("analytics.summary"); break;
          case 4: bridge->process_dictation_pcm({}, "m", "", false); break;
          default: bridge->selection_translate("x", "en"); break;
        }
      }
    });
  }
  for (auto& t : others) t.join();
  {
    std::lock_guard lock(s.gate_mu);
    EXPECT_TRUE(s.hold_meeting) << "a call waited behind the meeting: the hold gave up";
  }
  EXPECT_GT(s.overlaps.load(), 0) << "the calls ran inside the core beside the meeting";

  std::thread destroying([&] { bridge.reset(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.destroyed.load(), 0) << "destroyed under a call still inside the core";
  let_meeting_go();
  watchdog.join();
  meeting.join();
  destroying.join();
  EXPECT_EQ(s.destroyed.load(), 1);
  EXPECT_EQ(s.destroyed_inside.load(), 0) << "no call was inside the core when it was destroyed";
  EXPECT_EQ(s.calls.load(), 41);
}

}  // namespace
}  // namespace corvane::app
