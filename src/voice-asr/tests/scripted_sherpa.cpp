// A speech-toolkit library for the detector's exact call sequence. Its script follows the line
// "#script" inside the model file, one "key=value" a line:
//   log=PATH          every call is appended to PATH
//   create=null       the create call fails
//   detect_after=K    Detected answers 1 once K chunks were accepted since the last reset
//   queue=START:N     a segment queued by the first accepted chunk (N samples of 0.5)
//   flush_queue=START:N  a segment queued by Flush
// Variants: SCRIPTED_VERSION sets the reported version; SCRIPTED_NO_FLUSH leaves Flush out.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../src/sherpa_abi.h"

#ifndef SCRIPTED_VERSION
#define SCRIPTED_VERSION "2.0.3"
#endif

namespace {

struct Pending {
  int32_t start;
  int32_t n;
};

}  // namespace

// The exports take and return the types the caller's function pointers name: calling a function
// through a pointer of another function type is undefined, and clang's UBSan stops the test there.
namespace corvane::asr::sherpa {
struct VoiceActivityDetector {
  std::string log;
  int detect_after = 0;
  std::vector<Pending> first_accept, on_flush, queue;
  int accepted = 0;
};
}  // namespace corvane::asr::sherpa

namespace {

using Detector = corvane::asr::sherpa::VoiceActivityDetector;
using Segment = corvane::asr::sherpa::SpeechSegment;

void log_line(const Detector* d, const std::string& line) {
  if (d->log.empty()) return;
  if (FILE* f = std::fopen(d->log.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

Pending parse_pending(const std::string& v) {
  const auto colon = v.find(':');
  return {std::stoi(v.substr(0, colon)), std::stoi(v.substr(colon + 1))};
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* SherpaOnnxGetVersionStr() { return SCRIPTED_VERSION; }

__attribute__((visibility("default"))) const Detector* SherpaOnnxCreateVoiceActivityDetector(const void* config,
                                                                                             float buffer_s) {
  const char* model = *static_cast<const char* const*>(config);
  std::ifstream in(model, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  auto* d = new Detector;
  const auto at = text.find("#script\n");
  std::istringstream lines(at == std::string::npos ? "" : text.substr(at + 8));
  std::string line;
  bool fail = false;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    const std::string key = line.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
    if (key == "log")
      d->log = value;
    else if (key == "create")
      fail = value == "null";
    else if (key == "detect_after")
      d->detect_after = std::stoi(value);
    else if (key == "queue")
      d->first_accept.push_back(parse_pending(value));
    else if (key == "flush_queue")
      d->on_flush.push_back(parse_pending(value));
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "create buffer=%g", buffer_s);
  log_line(d, buf);
  if (fail) {
    delete d;
    return nullptr;
  }
  return d;
}

__attribute__((visibility("default"))) void SherpaOnnxDestroyVoiceActivityDetector(const Detector* p) {
  auto* d = static_cast<const Detector*>(p);
  log_line(d, "destroy");
  delete d;
}

__attribute__((visibility("default"))) void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const Detector* p,
                                                                                          const float*, int32_t n) {
  auto* d = const_cast<Detector*>(static_cast<const Detector*>(p));
  log_line(d, "accept " + std::to_string(n));
  if (d->accepted++ == 0) d->queue.insert(d->queue.end(), d->first_accept.begin(), d->first_accept.end());
}

__attribute__((visibility("default"))) int32_t SherpaOnnxVoiceActivityDetectorEmpty(const Detector* p) {
  return static_cast<const Detector*>(p)->queue.empty() ? 1 : 0;
}

__attribute__((visibility("default"))) int32_t SherpaOnnxVoiceActivityDetectorDetected(const Detector* p) {
  auto* d = static_cast<const Detector*>(p);
  log_line(d, "detected");
  return d->detect_after > 0 && d->accepted >= d->detect_after ? 1 : 0;
}

__attribute__((visibility("default"))) void SherpaOnnxVoiceActivityDetectorPop(const Detector* p) {
  auto* d = const_cast<Detector*>(static_cast<const Detector*>(p));
  log_line(d, "pop");
  if (!d->queue.empty()) d->queue.erase(d->queue.begin());
}

__attribute__((visibility("default"))) void SherpaOnnxVoiceActivityDetectorClear(const Detector* p) {
  auto* d = const_cast<Detector*>(static_cast<const Detector*>(p));
  log_line(d, "clear");
  d->queue.clear();
}

__attribute__((visibility("default"))) void SherpaOnnxVoiceActivityDetectorReset(const Detector* p) {
  auto* d = const_cast<Detector*>(static_cast<const Detector*>(p));
  log_line(d, "reset");
  d->queue.clear();
  d->accepted = 0;
}

#ifndef SCRIPTED_NO_FLUSH
__attribute__((visibility("default"))) void SherpaOnnxVoiceActivityDetectorFlush(const Detector* p) {
  auto* d = const_cast<Detector*>(static_cast<const Detector*>(p));
  log_line(d, "flush");
  d->queue.insert(d->queue.end(), d->on_flush.begin(), d->on_flush.end());
}
#endif

__attribute__((visibility("default"))) const Segment* SherpaOnnxVoiceActivityDetectorFront(const Detector* p) {
  auto* d = static_cast<const Detector*>(p);
  if (d->queue.empty()) return nullptr;
  const Pending& pending = d->queue.front();
  auto* s = new Segment{pending.start, pending.n > 0 ? new float[pending.n] : nullptr, pending.n};
  for (int32_t i = 0; i < pending.n; ++i) s->samples[i] = 0.5f;
  return s;
}

__attribute__((visibility("default"))) void SherpaOnnxDestroySpeechSegment(const Segment* p) {
  auto* s = static_cast<const Segment*>(p);
  delete[] s->samples;
  delete s;
}

}  // extern "C"
