// The engine under load from several threads at once: RPC calls while dictations run (each
// learning hotwords and writing records) and a download job reports its progress. Run under
// ThreadSanitizer in CI (label "concurrency"); here it checks that every answer stays whole.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core_test_support.h"
#include "corvane/core/pipelines.h"
#include "corvane/storage/hotword_store.h"
#include "corvane_core.h"

namespace corvane::core {
namespace {

using namespace std::chrono_literals;
using corvane::testing::EnvScope;
using corvane::testing::TempDir;
using modelsync::testing::TestCa;
using modelsync::testing::TestServer;

const std::vector<float>& speech() {
  static const std::vector<float> s = [] {
    corvane::testing::TempDir d;
    return corvane::testing::pad(corvane::testing::make_speech(d, "ni hao, jin tian kai hui", "zh"), 8000, 8000);
  }();
  return s;
}

// Scripted recognisers that hear one sentence, the detector, and pro weights for the scripted
// worker, which answers every request with that sentence from `dir`/reply.json; the worker's
// environment holds while the object lives.
struct ScriptedModels {
  fs::path models;
  EnvScope script{"CORVANE_TEST_WORKER_SCRIPT", "reply_file"};
  EnvScope reply;
  explicit ScriptedModels(const fs::path& dir)
      : models(dir / "models"), reply("CORVANE_TEST_WORKER_REPLY_FILE", (dir / "reply.json").string()) {
    fs::create_directories(models);
    fs::copy_file(corvane::testing::silero_model(), models / "silero_vad.onnx");
    for (const char* f : {"asr_1.bin", "asr_2.bin", "asr_3.bin"})
      std::ofstream(models / f) << "segment=我们明天和 Orionix 团队开会\n";
    std::ofstream(models / "llm_pro.bin") << "weights";
    std::ofstream(dir / "reply.json") << R"({"ok":true,"ready":true,"text":"我们明天和 Orionix 团队开会。"})";
  }
};

TEST(Concurrency, RpcCallsWhileDictationsAndADownloadRun) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "ca");
  TestCa ca = TestCa::make(tmp.path() / "ca");
  TestServer server(ca);
  // Slowed so that the job runs alongside everything else.
  server.serve("/org/repo/resolve/main/pack-meeting/diarization/spk_seg.onnx", {.size = 6'041'600, .chunk_delay = 1ms});

  const ScriptedModels scripted(tmp.path());
  const fs::path& models = scripted.models;
  fs::create_directories(models / "diarization");
  std::ofstream(models / "diarization/spk_emb.onnx") << "e";
  ASSERT_FALSE(speech().empty());

  auto engine = create_engine((tmp.path() / "root").string(), models.string(), CORVANE_SCRIPTED_CRISPASR,
                              CORVANE_SCRIPTED_WORKER, corvane::testing::sherpa_library());
  download_from(*engine, ca, server);

  auto rpc = [&](const std::string& request) { return rpc_answer(*engine, request); };
  ASSERT_TRUE(
      rpc(R"({"method":"models.download","params":{"pack":"pack-meeting","mirror":")" + server.base() + R"("}})")["ok"]
          .get<bool>());

  std::atomic<bool> dictating{true};
  std::thread dictation([&] {
    for (int i = 0; i < 4; ++i) {
      auto r = process_dictation(*engine, speech(), "stream_polished", "", i % 2 == 1);
      EXPECT_TRUE(r.ok) << r.error;
    }
    dictating = false;
  });
  const char* requests[] = {
      R"({"method":"models.status"})",
      R"({"method":"archive.search","params":{"query":"orionix"}})",
      R"({"method":"analytics.summary"})",
      R"({"method":"hotwords.list"})",
      R"({"method":"hotwords.add","params":{"term":"Kestrel","aliases":["kestral"]}})",
      R"({"method":"config.get"})",
      R"({"method":"dialogues.list"})",
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; dictating || i < 20; ++i) {
        json::Value v = rpc(requests[(i + t) % std::size(requests)]);
        EXPECT_TRUE(v.contains("ok"));
      }
    });
  dictation.join();
  for (auto& c : callers) c.join();

  for (int i = 0; i < 3000; ++i) {
    std::string state = rpc(R"({"method":"models.status"})")["data"]["download"]["state"].get<std::string>();
    if (state != "probing" && state != "downloading") break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(rpc(R"({"method":"models.status"})")["data"]["download"]["state"], "completed");
  EXPECT_EQ(rpc(R"({"method":"archive.search","params":{"query":"orionix"}})")["data"]["items"].size(), 2u);
}

std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Every file under `root` with its size and change time, to see that nothing moves.
std::map<std::string, std::pair<uintmax_t, int64_t>> tree_state(const fs::path& root) {
  std::map<std::string, std::pair<uintmax_t, int64_t>> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    out[entry.path().string()] = {static_cast<uintmax_t>(st.st_size),
                                  int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
  }
  return out;
}

// Destroying the engine while a download is stalled and learning waits to be written: the call
// returns without waiting for the stall, with no thread of the engine left, the learning written, and no file changed
// afterwards. The download stalls in its transfer, or while it probes mirrors that never answer.
TEST(Concurrency, DestroyLeavesNoThreadAndNoLaterWrite) {
  struct Case {
    const char* name;
    bool stall_probe;
  } cases[] = {{"transfer stalled", false}, {"mirror probes stalled", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::create_directories(tmp.path() / "ca");
    TestCa ca = TestCa::make(tmp.path() / "ca");
    TestServer server(ca);
    server.serve("/org/repo/resolve/main/pack-meeting/diarization/spk_seg.onnx",
                 {.size = 6'041'600, .stall_after = 100'000});
    const fs::path root = tmp.path() / "root", models = tmp.path() / "models";
    fs::create_directories(models / "diarization");
    std::ofstream(models / "diarization/spk_emb.onnx") << "e";

    // The server's own threads are all up once it has answered.
    modelsync::DownloaderOptions probe;
    probe.ca_file = ca.ca_file;
    ASSERT_TRUE(modelsync::probe_mirror(server.base(), 5000ms, probe).reachable);
    server.clear_requests();
    const std::size_t before = thread_count();
    void* handle = vc_create(root.c_str(), models.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(handle, nullptr);
    Engine& engine = *static_cast<Engine*>(handle);
    download_from(engine, ca, server);
    std::string params = R"({"pack":"pack-meeting","mirror":")" + server.base() + R"("})";
    if (c.stall_probe) {
      // No mirror given and two to choose between, so both are probed; neither answers.
      server.set_head(200, 1h);
      params = R"({"pack":"pack-meeting"})";
    }
    {
      MutexLock lock(engine.download_mutex);
      // Only the cancel can end the stalled transfer or probe.
      engine.download_options.read_timeout = 60s;
      engine.download_options.probe_timeout = 60s;
      if (c.stall_probe) engine.download_options.mirrors = std::vector<std::string>{server.base(), server.base() + "/"};
    }
    ASSERT_TRUE(rpc_answer(engine, R"({"method":"models.download","params":)" + params + "}")["ok"].get<bool>());
    auto stalled = [&] {
      if (c.stall_probe) return server.requests().size() >= 2;
      return download_status(engine)->downloaded_bytes >= 100'000;
    };
    for (int i = 0; i < 6000 && !stalled(); ++i) std::this_thread::sleep_for(5ms);
    if (c.stall_probe) {
      ASSERT_EQ(server.requests().size(), 2u);
      EXPECT_EQ(download_status(engine)->state, modelsync::kStateProbing);
    } else {
      ASSERT_EQ(download_status(engine)->downloaded_bytes, 100'000u);
    }
    for (int i = 0; i < 30; ++i)
      storage::learn_hotwords_from_text(*engine.hotword_store, "learned" + std::to_string(i) + "x", false, true);

    const auto destroying = std::chrono::steady_clock::now();
    vc_destroy(handle);
    // A hang limit: a destroy that waited for the stall would end only at the 60 s time-outs above.
    EXPECT_LT(std::chrono::steady_clock::now() - destroying, 30s);
    EXPECT_EQ(thread_count(), before);
    const auto after_destroy = tree_state(tmp.path());
    auto written = storage::parse_hotword_store(corvane::testing::read_file(root / "user_hotwords.json"));
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written->candidates.size(), 30u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(tree_state(tmp.path()), after_destroy);
  }
}

// What two runs of the same calls share: record ids, clock times and elapsed times dropped,
// lists in one order (calls made at once may store their records in either order).
json::Value steady(const json::Value& v) {
  if (v.is_object()) {
    json::Value out = json::Value::object();
    for (const auto& [key, value] : v.items()) {
      const bool varies = key == "id" || key.ends_with("_id") || key.ends_with("_at") || key.ends_with("_utc") ||
                          key.ends_with("_ms") || key == "last_seen" || key == "data_root";
      if (!varies) out[key] = steady(value);
    }
    return out;
  }
  if (v.is_array()) {
    std::vector<json::Value> items;
    for (const auto& item : v) items.push_back(steady(item));
    std::sort(items.begin(), items.end(),
              [](const json::Value& a, const json::Value& b) { return a.dump() < b.dump(); });
    return json::Value(items);
  }
  return v;
}

// The C interface's answer to one call, parsed.
json::Value answer_of(char* text) {
  json::Value v = json::Value::parse(text ? text : "null", nullptr, false);
  vc_free_string(text);
  return v;
}

// The calls of one run on one handle: a meeting, dictations, selection translations, and the page's
// reads, with what each answered (steadied) under its name.
struct CallRun {
  std::map<std::string, json::Value> answers;
  std::mutex mu;
  void put(const std::string& name, const json::Value& v) {
    std::lock_guard lock(mu);
    answers[name] = steady(v);
  }
};

const char* const kPageReads[] = {
    R"({"method":"config.get"})",
    R"({"method":"dialogues.list"})",
    R"({"method":"archive.search","params":{"query":"orionix"}})",
    R"({"method":"analytics.summary"})",
    R"({"method":"hotwords.list"})",
    R"({"method":"bootstrap"})",
    R"({"method":"models.status"})",
};

// Polls `done` every millisecond; false when it has not held after `limit` (a hang).
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  for (const auto end = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The C interface's promise, kept by the engine's own locks: a meeting, dictations, translations and
// the page's reads on one handle at once answer as the same calls made one after another, and
// the page's reads never wait for the meeting's recognition and analysis: with the meeting held
// inside a call to the model, at a gate the test opens, every read answers.
TEST(Concurrency, MeetingDictationsTranslationsAndPageReadsAtOnceAnswerAsOneAfterAnother) {
  TempDir tmp;
  const ScriptedModels scripted(tmp.path());
  const fs::path& models = scripted.models;
  const fs::path gate = tmp.path() / "model-gate";
  EnvScope gated("CORVANE_TEST_WORKER_GATE", gate.string());
  std::ofstream(gate).close();  // open until the run at once shuts it
  ASSERT_FALSE(speech().empty());
  std::vector<float> meeting_track;
  for (int i = 0; i < 3; ++i) meeting_track.insert(meeting_track.end(), speech().begin(), speech().end());

  const auto run = [&](const std::string& name, bool at_once, CallRun& out) {
    const fs::path root = tmp.path() / name;
    void* h = vc_create(root.c_str(), models.c_str(), CORVANE_SCRIPTED_CRISPASR, CORVANE_SCRIPTED_WORKER,
                        corvane::testing::sherpa_library().c_str());
    ASSERT_NE(h, nullptr);
    one_compute_thread(h);
    // Loaded first in both runs, so that neither pays for loading inside the calls compared.
    out.put("warmup", answer_of(vc_dispatch_rpc_json(h, R"({"method":"models.warmup"})")));
    std::atomic<bool> in_meeting{false};
    const auto meeting = [&] {
      in_meeting = true;
      out.put("meeting", answer_of(vc_process_meeting_pcm(h, meeting_track.data(), meeting_track.size(), nullptr, 0,
                                                          "offline_single", "周会")));
      in_meeting = false;
    };
    const auto dictations = [&] {
      for (int i = 0; i < 2; ++i)
        out.put(
            "dictation " + std::to_string(i),
            answer_of(vc_process_dictation_pcm(h, speech().data(), speech().size(), "stream_polished", "", i == 1)));
    };
    const auto translations = [&] {
      for (int i = 0; i < 2; ++i)
        out.put("translation " + std::to_string(i),
                answer_of(vc_selection_translate(h, "我们明天开会", i ? "ja" : "en")));
    };
    const auto read = [&](const char* request) {
      json::Value v = answer_of(vc_dispatch_rpc_json(h, request));
      EXPECT_EQ(v["ok"], true) << request << " " << v.dump();
      return v;
    };
    if (at_once) {
      // The meeting alone first, until the model holds its first call: from then on, until the
      // gate opens, the meeting holds the engine for its analysis.
      const fs::path held = gate.string() + ".held";
      fs::remove(gate);
      std::vector<std::thread> threads;
      threads.emplace_back(meeting);
      const bool holding = eventually([&] { return fs::exists(held) && fs::file_size(held) > 0; });
      EXPECT_TRUE(holding) << "the meeting never reached the model";
      std::atomic<int> writers{2};
      const std::function<void()> dictation_job = dictations, translation_job = translations;
      for (const std::function<void()>* job : {&dictation_job, &translation_job})
        threads.emplace_back([&, job] {
          (*job)();
          --writers;
        });
      // Page reads beside them all the while, for the sanitizer to watch.
      for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
          for (std::size_t i = t; writers > 0 || in_meeting; ++i) {
            json::Value v = read(kPageReads[i % std::size(kPageReads)]);
            if (i % std::size(kPageReads) == 0) {
              EXPECT_EQ(steady(v), out.answers["warmup config"]) << "config.get";
            }
            std::this_thread::sleep_for(1ms);
          }
        });
      // Each read answers while the meeting is held; one waiting for it would wait until the
      // hang limit, and the gate is opened then so that the run can end.
      if (holding)
        for (const char* request : kPageReads) {
          std::atomic<bool> answered{false};
          std::thread reader([&] {
            read(request);
            answered = true;
          });
          const bool in_time = eventually([&] { return answered.load(); });
          if (!in_time) std::ofstream(gate).close();
          reader.join();
          EXPECT_TRUE(in_time) << request << " waited for the meeting";
          EXPECT_TRUE(in_meeting) << request;
        }
      std::ofstream(gate).close();
      for (auto& t : threads) t.join();
    } else {
      out.put("warmup config", read(kPageReads[0]));
      meeting();
      dictations();
      translations();
    }
    for (const char* request : kPageReads) out.put(std::string("after: ") + request, read(request));
    vc_destroy(h);
  };

  CallRun serial, together;
  run("serial", false, serial);
  ASSERT_FALSE(HasFailure());
  together.answers["warmup config"] = serial.answers["warmup config"];
  run("together", true, together);
  ASSERT_EQ(serial.answers.size(), together.answers.size());
  for (const auto& [name, value] : serial.answers)
    EXPECT_EQ(together.answers[name], value) << name << "\n" << json::Value::diff(value, together.answers[name]).dump();
  EXPECT_EQ(serial.answers["meeting"]["ok"], true) << serial.answers["meeting"].dump();
  EXPECT_FALSE(serial.answers["meeting"]["archive"]["turns"].empty()) << serial.answers["meeting"].dump();
  EXPECT_EQ(serial.answers["dictation 1"]["ok"], true) << serial.answers["dictation 1"].dump();
}

}  // namespace
}  // namespace corvane::core
