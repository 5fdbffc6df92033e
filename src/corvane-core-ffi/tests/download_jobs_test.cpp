/*
 * Drives the engine's model download jobs end to end through the RPC entry points, against a
 * loopback HTTPS server signed by a throwaway CA. Each test builds a fresh engine under a
 * temporary root whose meeting pack already has its embedding file, so a meeting job fetches only
 * the segmenter. Tests start a job and poll models.status until bytes arrive, or until the job has
 * ended and its thread has returned. They then check the status record, the files on disk and the
 * requests the server saw. The last two tests call testing_start_model_download with their own
 * launcher, which either holds the job body or throws when asked to start it.
 */
#include "corvane/core/download_jobs.h"

#include <fstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "core_test_support.h"

namespace corvane::core {
namespace {

using namespace std::chrono_literals;
using corvane::testing::TempDir;
using modelsync::testing::Served;
using modelsync::testing::TestCa;
using modelsync::testing::TestServer;

// The served segmenter's size, which is all a meeting job actually transfers.
constexpr uint64_t kSegBytes = 6'041'600;  // "diarization/spk_seg.onnx" of the meeting pack
// The pack total reported in total_bytes at start: segmenter plus the embedding file's expected
// size, even though that file is already on disk.
constexpr uint64_t kMeetingBytes = 6'041'600 + 29'184'000;

// An engine whose downloads go to a loopback HTTPS server; the meeting pack's second
// file is installed already so a job fetches only the 6 MB segmenter.
class DownloadJobs : public ::testing::Test {
 protected:
  // Members initialize in declaration order: tmp first, so the CA directory can be made, then ca,
  // then server, which is built from ca.
  DownloadJobs() : ca(TestCa::make(make_dir(tmp.path() / "ca"))), server(ca) {
    engine = create_engine((tmp.path() / "root").string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    download_from(*engine, ca, server);
    fs::create_directories(engine->models_dir / "diarization");
    // A one-byte embedding file marks the pack's second file as present; a completed meeting job
    // accordingly reports kSegBytes + 1 downloaded bytes.
    std::ofstream(engine->models_dir / "diarization/spk_emb.onnx") << "e";
  }

  static fs::path make_dir(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }

  // Takes the options by value so a test sets only the delay or status it needs; the size is
  // always overwritten with the segmenter's.
  void serve_segmenter(Served s) {
    s.size = kSegBytes;
    server.serve("/org/repo/resolve/main/pack-meeting/diarization/spk_seg.onnx", s);
  }

  json::Value rpc(const std::string& request) { return rpc_answer(*engine, request); }

  json::Value start_meeting() {
    // The pack name has blanks and capitals, yet the job reports pack_id meeting, so the name is
    // trimmed and case-folded before lookup.
    return rpc(R"({"method":"models.download","params":{"pack":" Pack-Meeting ","mirror":")" + server.base() +
               R"("}})");
  }

  // Null until a job has been started; afterwards it is the last job's record, which stays
  // readable after the job ends.
  json::Value job() { return rpc(R"({"method":"models.status"})")["data"]["download"]; }

  // Reads thread_active under download_mutex; a job can show an end state before its thread has
  // returned, so waiting on state alone would let a test move on while the thread still runs.
  bool thread_done() {
    MutexLock lock(engine->download_mutex);
    return !engine->download->thread_active->load();
  }

  // Polls until the job has ended and its thread has returned.
  json::Value wait_for_end() {
    // 2000 polls of 5 ms bound the wait to about ten seconds; on timeout the failure is recorded
    // and the last status is returned, so the caller's checks still run.
    for (int i = 0; i < 2000; ++i) {
      json::Value d = job();
      std::string state = d["state"].get<std::string>();
      if (state != "idle" && state != "probing" && state != "downloading" && thread_done()) return d;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "download did not end";
    return job();
  }

  json::Value wait_for_bytes() {
    for (int i = 0; i < 2000; ++i) {
      json::Value d = job();
      // Needs more than one byte, since the already installed one-byte file alone could account
      // for one.
      if (d["downloaded_bytes"].get<uint64_t>() > 1) return d;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "no progress";
    return job();
  }

  TempDir tmp;
  TestCa ca;
  TestServer server;
  // Declared last so it is destroyed first, while the server and CA it downloads through still
  // exist.
  std::unique_ptr<Engine> engine;
};

TEST_F(DownloadJobs, NothingStartedYet) {
  EXPECT_EQ(json::write_compact(rpc(R"({"method":"models.cancel"})")), R"({"data":{"cancelled":false},"ok":true})");
  EXPECT_TRUE(job().is_null());
  EXPECT_TRUE(rpc(R"({"method":"bootstrap"})")["data"]["download"].is_null());
}

TEST_F(DownloadJobs, PackDownloadsWithProgressAndRefusesASecondStart) {
  // Each chunk waits 3 ms, so the 6 MB transfer lasts long enough to be seen mid-flight and to
  // meet a second start.
  serve_segmenter({.chunk_delay = 3ms});
  json::Value first = start_meeting();
  ASSERT_EQ(first["ok"], true) << first;
  EXPECT_EQ(first["data"]["pack_id"], "meeting");
  EXPECT_EQ(first["data"]["total_files"], 2);
  EXPECT_EQ(first["data"]["total_bytes"], kMeetingBytes);

  json::Value running = wait_for_bytes();
  EXPECT_EQ(running["state"], "downloading");
  EXPECT_EQ(running["current_file"], "diarization/spk_seg.onnx");
  EXPECT_EQ(running["mirror_url"], server.base());

  // dispatch_rpc returns the raw answer text, so the busy refusal is compared byte for byte,
  // message included.
  std::string refused = dispatch_rpc(*engine, R"({"method":"models.download","params":{"pack":"emotion"}})");
  EXPECT_EQ(refused, R"({"ok":false,"error":"已有正在进行的模型下载任务，请先等待或取消。"})");
  EXPECT_EQ(job()["pack_id"], "meeting");

  json::Value done = wait_for_end();
  EXPECT_EQ(done["state"], "completed") << done;
  EXPECT_EQ(done["completed_files"], 2);
  EXPECT_EQ(done["downloaded_bytes"], kSegBytes + 1);
  EXPECT_EQ(done["current_file"], "");
  EXPECT_GT(done["speed_bytes_per_sec"].get<uint64_t>(), 0u);
  EXPECT_EQ(fs::file_size(engine->models_dir / "diarization/spk_seg.onnx"), kSegBytes);
  EXPECT_EQ(rpc(R"({"method":"bootstrap"})")["data"]["download"], done);
  json::Value packs = rpc(R"({"method":"models.status"})")["data"]["runtime"]["packs"];
  EXPECT_EQ(packs[4]["installed"], true);

  // An ended job keeps answering; a cancel then changes nothing.
  EXPECT_EQ(rpc(R"({"method":"models.cancel"})")["data"]["cancelled"], true);
  EXPECT_EQ(job(), done);

  // A start after the end replaces the job.
  json::Value next =
      rpc(R"({"method":"models.download","params":{"pack":"meeting_pro","mirror":")" + server.base() + R"("}})");
  ASSERT_EQ(next["ok"], true) << next;
  EXPECT_EQ(next["data"]["pack_id"], "meeting_pro");
  EXPECT_EQ(job()["pack_id"], "meeting_pro");
  // meeting_pro needs files this server never serves, so the replacing job ends in error.
  EXPECT_EQ(wait_for_end()["state"], "error");  // the server has no such file
}

TEST_F(DownloadJobs, CancelledJobIsResumedByTheNext) {
  // A 5 ms chunk delay leaves time to cancel mid-transfer, before the file is complete.
  serve_segmenter({.chunk_delay = 5ms});
  ASSERT_EQ(start_meeting()["ok"], true);
  wait_for_bytes();
  EXPECT_EQ(rpc(R"({"method":"models.cancel"})")["data"]["cancelled"], true);
  json::Value stopped = wait_for_end();
  EXPECT_EQ(stopped["state"], "cancelled");
  EXPECT_EQ(stopped["error_message"], "");
  // Cancelling keeps the partial .part file, and its size is the offset the next job should resume
  // from.
  fs::path part = engine->models_dir / "diarization/spk_seg.onnx.part";
  ASSERT_TRUE(fs::exists(part));
  uint64_t kept = fs::file_size(part);

  // Clearing the log leaves only the resumed request to inspect; the file is served again without
  // delay.
  server.clear_requests();
  serve_segmenter({});
  ASSERT_EQ(start_meeting()["ok"], true);
  json::Value done = wait_for_end();
  EXPECT_EQ(done["state"], "completed") << done;
  EXPECT_EQ(done["downloaded_bytes"], kSegBytes + 1);
  ASSERT_EQ(server.requests().size(), 1u);
  // The resumed job asks only for the bytes from kept onward, not the whole file.
  EXPECT_EQ(server.requests()[0].range, "bytes=" + std::to_string(kept) + "-");
}

TEST_F(DownloadJobs, FailureShowsInTheStatusNotTheAnswer) {
  serve_segmenter({.status = 404});
  json::Value started = start_meeting();
  EXPECT_EQ(started["ok"], true);
  json::Value end = wait_for_end();
  EXPECT_EQ(end["state"], "error");
  // rfind(prefix, 0) == 0 checks that the message starts with the full URL followed by a colon and
  // a space.
  EXPECT_EQ(
      end["error_message"].get<std::string>().rfind(
          "http error for " + server.base() + "/org/repo/resolve/main/pack-meeting/diarization/spk_seg.onnx: ", 0),
      0u)
      << end;
}

TEST_F(DownloadJobs, JobWhoseThreadHasNotBegunStillHoldsTheSlot) {
  std::function<void()> held;
  // This launcher stores the job body instead of running it, so the job is registered and idle
  // with no thread running.
  auto defer = [&](std::function<void()> body) { held = std::move(body); };
  serve_segmenter({});
  auto first = testing_start_model_download(*engine, modelsync::PackId::Meeting, server.base(), defer);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, "idle");
  auto second = testing_start_model_download(*engine, modelsync::PackId::Meeting, server.base(), defer);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kDownloadBusy);

  held();  // the thread runs at last, on this one
  // Running the body inline completes the job synchronously, after which a new start is accepted.
  EXPECT_EQ(download_status(*engine)->state, "completed");
  EXPECT_TRUE(testing_start_model_download(*engine, modelsync::PackId::Meeting, server.base(), defer));
}

TEST_F(DownloadJobs, ThreadThatCannotStartEndsTheJobInError) {
  // Throws the same error std::thread raises when it cannot create a thread, so the start path has
  // to handle a launch failure.
  auto refuse = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto r = testing_start_model_download(*engine, modelsync::PackId::Emotion, std::nullopt, refuse);
  ASSERT_TRUE(r);
  // The start still succeeds and returns a status that is already in error, rather than returning
  // a failure.
  EXPECT_EQ(r->state, "error");
  EXPECT_TRUE(r->error_message.starts_with("download thread could not be started: ")) << r->error_message;
  EXPECT_EQ(download_status(*engine)->state, "error");
  // Nothing runs, so the next start is accepted.
  auto again = testing_start_model_download(*engine, modelsync::PackId::Emotion, std::nullopt, refuse);
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace corvane::core
