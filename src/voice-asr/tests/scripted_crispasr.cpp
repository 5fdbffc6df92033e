// A recogniser library whose behaviour is read from the weight file, one "key=value" a line:
//   open=fail            the session does not open
//   log=PATH             every call is appended to PATH
//   result=null          transcription returns NULL
//   fail_call=N          the N-th call after the warm-up returns NULL
//   segment=TEXT         a segment (in order); segment_hex=HEX raw bytes; segment_null a NULL text
//   segment_length=TEXT  a segment TEXT followed by the call's sample count (shows chunking)
//   delay_ms=N           each call after the warm-up sleeps N ms
//   rendezvous=N         each call after the warm-up waits (up to 5 s) until N calls are in flight
// Built in variants without the optional functions (SCRIPTED_MINIMAL) or without
// crispasr_session_result_free (SCRIPTED_NO_FREE).
#define CRISPASR_DECLARE_EXPORTS
#include "corvane/asr/crispasr_abi.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Settings read from the weight file; a key that is absent keeps the default here, so fail_call 0
// and rendezvous 0 turn those behaviours off.
struct Script {
  bool open_fails = false;
  std::string log;
  bool null_result = false;
  int fail_call = 0;
  std::vector<std::optional<std::string>> segments;
  std::optional<std::string> length_prefix;
  int delay_ms = 0;
  int rendezvous = 0;
};

// Shared by every session: g_mutex serialises log writes and guards g_in_flight, the number of
// non-warm-up calls currently inside a rendezvous.
std::mutex g_mutex;
std::condition_variable g_cv;
int g_in_flight = 0;

void log_line(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Turns each pair of hex digits into one byte; a trailing odd digit is ignored, and std::stoi
// throws on a pair that does not start with a hex digit.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

struct crispasr_session {
  Script script;
  std::string name;
  int calls = 0;
};

struct crispasr_result {
  std::vector<std::optional<std::string>> segments;
};

namespace {

// Shared body of both transcribe exports; lang is only logged. Each call is logged before any
// waiting, so the log shows the order in which calls arrived.
crispasr_result* run(crispasr_session* s, const float* samples, int32_t n, const char* lang) {
  if (s == nullptr) return nullptr;
  // The first call on each session is the warm-up: it skips the rendezvous, the delay and
  // fail_call, but result=null still applies to it.
  const bool warm_up = s->calls++ == 0;
  log_line(s->script.log, std::string(lang ? "transcribe_lang " : "transcribe ") + s->name + " n=" + std::to_string(n) +
                              (lang ? std::string(" lang=") + lang : ""));
  if (!warm_up && s->script.rendezvous > 0) {
    std::unique_lock<std::mutex> lock(g_mutex);
    ++g_in_flight;
    g_cv.notify_all();
    // Wakes the waiters, then waits until the count reaches rendezvous or 5 seconds pass. With
    // rendezvous=2 and two concurrent calls, the second increment wakes the first call and both
    // log 2.
    g_cv.wait_for(lock, std::chrono::seconds(5), [&] { return g_in_flight >= s->script.rendezvous; });
    const int seen = g_in_flight;
    // Unlocked before log_line, which takes the same non-recursive mutex.
    lock.unlock();
    log_line(s->script.log, "peers " + s->name + " " + std::to_string(seen));
  }
  if (!warm_up && s->script.delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(s->script.delay_ms));
  }
  // A call leaves the in-flight count only after its delay, so concurrent delayed calls still
  // count each other.
  if (!warm_up && s->script.rendezvous > 0) {
    std::lock_guard<std::mutex> lock(g_mutex);
    --g_in_flight;
  }
  // calls was already incremented, so calls - 1 is this call's index with the warm-up at 0. So
  // fail_call=1 fails the first call after the warm-up, and the default 0 never fails a call.
  if (s->script.null_result || (!warm_up && s->calls - 1 == s->script.fail_call)) return nullptr;
  // Copies the scripted segments, so every call returns the same list in its own result.
  // segment_length adds the sample count: a prefix "n" with 16000 samples gives "n16000".
  auto segments = s->script.segments;
  if (s->script.length_prefix) segments.emplace_back(*s->script.length_prefix + std::to_string(n));
  // The result is heap-allocated and released by crispasr_session_result_free.
  return new crispasr_result{std::move(segments)};
}

}  // namespace

extern "C" {

// Reads the whole script before acting on open=fail, so the open line is logged even when the
// session is refused; a file that cannot be read returns null without logging. Unknown keys are
// ignored, and a line with no '=' has an empty value.
crispasr_session* crispasr_session_open(const char* model_path, int32_t n_threads) {
  std::ifstream in(model_path);
  if (!in) return nullptr;
  Script script;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    const std::string key = line.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
    if (key == "open")
      script.open_fails = value == "fail";
    else if (key == "log")
      script.log = value;
    else if (key == "result")
      script.null_result = value == "null";
    else if (key == "fail_call")
      script.fail_call = std::stoi(value);
    else if (key == "segment")
      script.segments.emplace_back(value);
    else if (key == "segment_hex")
      script.segments.emplace_back(from_hex(value));
    else if (key == "segment_null")
      script.segments.emplace_back(std::nullopt);
    else if (key == "segment_length")
      script.length_prefix = value;
    else if (key == "delay_ms")
      script.delay_ms = std::stoi(value);
    else if (key == "rendezvous")
      script.rendezvous = std::stoi(value);
  }
  std::string name(model_path);
  // With no '/', find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is kept.
  name = name.substr(name.find_last_of('/') + 1);
  log_line(script.log, "open " + name + " threads=" + std::to_string(n_threads));
  if (script.open_fails) return nullptr;
  return new crispasr_session{script, name};
}

void crispasr_session_close(crispasr_session* s) {
  if (s == nullptr) return;
  log_line(s->script.log, "close " + s->name);
  delete s;
}

#ifndef SCRIPTED_MINIMAL
int32_t crispasr_session_set_temperature(crispasr_session* s, float temperature, int32_t steps) {
  char buf[96];
  // snprintf into the 96-byte buffer truncates the line when the session name is long.
  std::snprintf(buf, sizeof buf, "temperature %s %g %d", s->name.c_str(), temperature, steps);
  log_line(s->script.log, buf);
  return 0;
}

int32_t crispasr_session_set_max_new_tokens_per_second(crispasr_session* s, int32_t min_tokens, float rate) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "rate %s %d %g", s->name.c_str(), min_tokens, rate);
  log_line(s->script.log, buf);
  return 0;
}

crispasr_result* crispasr_session_transcribe_lang(crispasr_session* s, const float* samples, int32_t n,
                                                  const char* lang) {
  return run(s, samples, n, lang);
}
#endif

crispasr_result* crispasr_session_transcribe(crispasr_session* s, const float* samples, int32_t n) {
  return run(s, samples, n, nullptr);
}

int32_t crispasr_session_result_n_segments(const crispasr_result* r) {
  return r ? static_cast<int32_t>(r->segments.size()) : 0;
}

// Returns null for an index out of range or a segment_null entry; the pointer stays valid until
// the result is freed.
const char* crispasr_session_result_segment_text(const crispasr_result* r, int32_t i) {
  if (r == nullptr || i < 0 || static_cast<size_t>(i) >= r->segments.size()) return nullptr;
  const auto& seg = r->segments[static_cast<size_t>(i)];
  return seg ? seg->c_str() : nullptr;
}

#ifndef SCRIPTED_NO_FREE
void crispasr_session_result_free(crispasr_result* r) { delete r; }
#endif

}  // extern "C"
