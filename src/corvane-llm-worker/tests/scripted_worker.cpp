// A stand-in worker for exact protocol failures. CORVANE_TEST_WORKER_SCRIPT picks the behaviour
// for every request after "load_model"; CORVANE_TEST_WORKER_LOAD picks the reply to "load_model".
// With "reply_file", each reply is the content of CORVANE_TEST_WORKER_REPLY_FILE at that moment.
// CORVANE_TEST_WORKER_REQUESTS, when set, names a file that gets every request body, one a line.
// CORVANE_TEST_WORKER_DELAY_MS, when set, holds every reply after "load_model" but "health" that
// long: a slow model, which an idle worker's health check does not wait for.
// CORVANE_TEST_WORKER_GATE, when set, names a file the same replies wait for until it exists: a
// model the test holds. Each held request's operation is appended to "<file>.held", one a line,
// as it starts waiting.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corvane/llm/framing.h"
#include "corvane/llm/protocol.h"

extern char** environ;

namespace {

void raw(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::write(1, bytes.data() + off, bytes.size() - off);
    if (w <= 0) std::_Exit(0);
    off += static_cast<std::size_t>(w);
  }
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main() {
  using namespace corvane::llm;
  const std::string script = env("CORVANE_TEST_WORKER_SCRIPT");
  const std::string load = env("CORVANE_TEST_WORKER_LOAD");
  const std::string requests = env("CORVANE_TEST_WORKER_REQUESTS");
  const long delay_ms = std::atol(env("CORVANE_TEST_WORKER_DELAY_MS").c_str());
  const std::string gate = env("CORVANE_TEST_WORKER_GATE");
  for (;;) {
    auto frame = read_frame(0);
    if (!frame) return 0;
    if (!requests.empty()) {
      if (FILE* f = std::fopen(requests.c_str(), "ab")) {
        std::fprintf(f, "%s\n", frame->c_str());  // compact JSON: no line feed inside a body
        std::fclose(f);
      }
    }
    auto request = parse_worker_request(*frame);
    if (!request) return 0;
    std::string op(op_name(*request));
    if (op == "shutdown") {
      (void)write_frame(1, R"({"ok":true,"ready":false})");
      return 0;
    }
    if (op == "load_model") {
      if (load == "not_ready")
        (void)write_frame(1, R"({"ok":true,"ready":false})");
      else if (load == "refused")
        (void)write_frame(1, R"({"ok":false,"ready":false,"error":"bad weights"})");
      else if (load == "exit")
        return 0;
      else
        (void)write_frame(1, R"({"ok":true,"ready":true})");
      continue;
    }
    if (delay_ms > 0 && op != "health") ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
    if (!gate.empty() && op != "health" && ::access(gate.c_str(), F_OK) != 0) {
      if (FILE* f = std::fopen((gate + ".held").c_str(), "ab")) {
        std::fprintf(f, "%s\n", op.c_str());
        std::fclose(f);
      }
      while (::access(gate.c_str(), F_OK) != 0) ::usleep(1000);
    }
    if (script == "len0") {
      raw(frame_header(0));
    } else if (script == "len_over") {
      raw(frame_header(8'388'609));
    } else if (script == "exact_max") {
      std::string head = R"({"ok":true,"ready":true,"text":")";
      std::string body = head + std::string(8'388'608 - head.size() - 2, 'x') + "\"}";
      raw(frame_header(static_cast<uint32_t>(body.size())) + body);
    } else if (script == "no_ok") {
      (void)write_frame(1, R"({"ready":true,"text":"x"})");
    } else if (script == "extra_key") {
      (void)write_frame(1, R"({"ok":true,"ready":true,"text":"fine","extra":[1,{"a":null}]})");
    } else if (script == "ok_only") {
      (void)write_frame(1, R"({"ok":true})");
    } else if (script == "fail_bare") {
      (void)write_frame(1, R"({"ok":false,"ready":true})");
    } else if (script == "exit") {
      return 0;
    } else if (script == "exit_half") {
      std::string body = R"({"ok":true,"ready":true,"text":"cut"})";
      raw(frame_header(static_cast<uint32_t>(body.size())) + body.substr(0, 10));
      return 0;
    } else if (script == "reply_file") {
      // The reply body is whatever the test last wrote into the file named by the variable.
      std::string body;
      if (FILE* f = std::fopen(env("CORVANE_TEST_WORKER_REPLY_FILE").c_str(), "rb")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) body.append(buf, n);
        std::fclose(f);
      }
      (void)write_frame(1, body);
    } else if (script == "env") {
      std::string all;
      for (char** p = environ; *p; ++p) (all += *p) += '\n';
      WorkerResponse r{true, true, all, std::nullopt};
      (void)write_frame(1, write_worker_response(r));
    } else {  // echo the request body back as text
      WorkerResponse r{true, true, *frame, std::nullopt};
      (void)write_frame(1, write_worker_response(r));
    }
  }
}
