/*
 * Runs the model worker as a child process and talks to it over two pipes using length-prefixed
 * JSON frames. spawn_worker builds the pipes and a filtered environment, starts the program and
 * sends LoadModel, keeping the client only if the reply is both ok and ready. Every request goes
 * through worker_round_trip, which holds the client's mutex across one frame written and one reply
 * read. The typed worker_* calls wrap that round trip, and destroying the client sends Shutdown,
 * waits for the process and then closes both pipe ends.
 */
#include "corvane/llm/client.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "corvane/common/json.h"
#include "corvane/common/utf8.h"
#include "corvane/llm/framing.h"

extern char** environ;

namespace corvane::llm {
namespace {

// Produces "<system message> (os error N)" for an errno value; every Io and Spawn error built from
// errno here uses it.
std::string errno_text(int err) {
  char buf[256];
  return fmt::format("{} (os error {})", strerror_r(err, buf, sizeof buf), err);
}

// Writes everything with SIGPIPE held back on this thread only; a SIGPIPE raised here is
// drained so it never reaches the process, which stays free to handle SIGPIPE its own way.
int write_all_no_sigpipe(int fd, const char* p, std::size_t n) {
  // SIGPIPE is blocked only around this write, so a closed reader shows up as EPIPE instead of a
  // signal.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  // Records whether SIGPIPE was already pending before the write, so the drain below takes only a
  // signal this write raised.
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  int err = 0;
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  // A zero timeout makes sigtimedwait a poll: it removes the pending SIGPIPE without blocking, and
  // only EINTR repeats it.
  if (err == EPIPE && !was_pending) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // The caller's mask comes back only after the drain, so the consumed signal is never delivered
  // on unblocking.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

enum class ReadEnd { Done, Eof, Error };

// Reads exactly n bytes, retrying EINTR and short reads. Eof means the peer closed before n bytes
// arrived, and err is set only on Error.
ReadEnd read_exact(int fd, char* p, std::size_t n, int& err) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return ReadEnd::Error;
    }
    if (r == 0) return ReadEnd::Eof;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return ReadEnd::Done;
}

void reap(WorkerClient& c) REQUIRES(c.mutex) {
  // Skips a client that has no positive pid or has already been reaped. The loop below blocks
  // until the child ends and retries only on EINTR.
  if (c.reaped || c.pid <= 0) return;
  int status;
  while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  c.reaped = true;  // waited once, whatever the outcome: a pid is never waited for twice
}

// A JSON null clears the optional. Any other value must be a string, or as_string's failure is
// returned.
Status read_optional_text(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  if (auto st = json::as_string(v, s); !st) return st;
  out = std::move(s);
  return {};
}

// On a transport failure the error passes through unchanged. When ok is set, the result is the
// text, or "" if there is none. Otherwise the result is a Returned error carrying the worker's
// message or default_text.
template <class T>
WorkerResult<std::string> typed_call(WorkerClient& c, T request, const char* default_text) {
  auto reply = worker_round_trip(c, WorkerRequest{std::move(request)});
  if (!reply) return reply.error();
  if (reply->ok) return reply->text.value_or("");
  return WorkerError::returned(reply->error.value_or(default_text));
}

}  // namespace

// Each entry is matched in spawn_worker as an exact, case-sensitive NAME= prefix.
const char* const kScrubbedEnvironment[9] = {
    "DYLD_INSERT_LIBRARIES", "DYLD_LIBRARY_PATH", "DYLD_FRAMEWORK_PATH", "PYTHONINSPECT", "PYTHONPATH",
    "PYTHONSTARTUP",         "HTTP_PROXY",        "HTTPS_PROXY",         "ALL_PROXY"};

WorkerError WorkerError::spawn(std::string_view detail) {
  return {WorkerErrorKind::Spawn, fmt::format("failed to spawn LLM worker: {}", detail)};
}
WorkerError WorkerError::io(std::string_view detail) {
  return {WorkerErrorKind::Io, fmt::format("LLM worker pipe I/O error: {}", detail)};
}
WorkerError WorkerError::returned(std::string_view detail) {
  return {WorkerErrorKind::Returned, fmt::format("LLM worker returned error: {}", detail)};
}
WorkerError WorkerError::exited() { return {WorkerErrorKind::Exited, "LLM worker exited unexpectedly"}; }

WorkerClient::WorkerClient(pid_t p, int in, int out) : pid(p), to_worker(in), from_worker(out) {}

WorkerClient::~WorkerClient() {
  // Shutdown must run before the closes, because it writes on to_worker and then waits on the pid.
  shutdown_worker(*this);
  if (to_worker >= 0) ::close(to_worker);
  if (from_worker >= 0) ::close(from_worker);
}

Result<void, WorkerError> write_worker_frame(int fd, const WorkerRequest& request) {
  std::string body = write_worker_request(request);
  // The size is checked before the header is built, so the cast to 32 bits cannot drop high bits.
  if (body.size() > kMaxFrameBytes) return WorkerError::io("IPC frame exceeds max bytes");
  std::string frame = frame_header(static_cast<uint32_t>(body.size()));
  frame += body;
  if (int err = write_all_no_sigpipe(fd, frame.data(), frame.size())) return WorkerError::io(errno_text(err));
  return {};
}

Result<WorkerResponse> parse_worker_response(std::string_view body) {
  json::ParseOptions opts;
  // At depth 1, a repeated "ok", "ready", "text" or "error" fails the parse, so one reply cannot
  // hold two values for the same field.
  opts.duplicate_fails = [](std::size_t depth, std::string_view key) {
    return depth == 1 && (key == "ok" || key == "ready" || key == "text" || key == "error");
  };
  auto v = json::parse(body, opts);
  if (!v) return v.error();
  WorkerResponse r;
  // Positional form [ok, ready, text, error]: exactly four elements, the first two booleans and
  // the last two strings or null, e.g. [true, true, "hi", null].
  if (v->is_array()) {
    if (v->size() != 4) return make_error(fmt::format("invalid length {}, expected 4 elements", v->size()));
    const json::Value& a = *v;
    if (!a[0].is_boolean()) return make_error("invalid type: " + json::describe(a[0]) + ", expected a boolean");
    if (!a[1].is_boolean()) return make_error("invalid type: " + json::describe(a[1]) + ", expected a boolean");
    r.ok = a[0].get<bool>();
    r.ready = a[1].get<bool>();
    if (auto st = read_optional_text(a[2], r.text); !st) return st.error();
    if (auto st = read_optional_text(a[3], r.error); !st) return st.error();
    return r;
  }
  // Object form: "ok" must be present, "ready" goes through json::read rather than read_required,
  // and a missing "text" or "error" leaves that field empty.
  if (auto st = json::expect_object(*v, "struct WorkerResponse"); !st) return st.error();
  if (auto st = json::read_required(*v, "ok", r.ok); !st) return st.error();
  if (auto st = json::read(*v, "ready", r.ready); !st) return st.error();
  if (auto it = v->find("text"); it != v->end())
    if (auto st = read_optional_text(*it, r.text); !st) return st.error();
  if (auto it = v->find("error"); it != v->end())
    if (auto st = read_optional_text(*it, r.error); !st) return st.error();
  return r;
}

WorkerResult<WorkerResponse> worker_round_trip(WorkerClient& c, const WorkerRequest& request) {
  // The lock spans the write and the whole reply, so two threads cannot interleave frames or take
  // each other's replies. The caller must not already hold it.
  MutexLock lock(c.mutex);
  if (auto st = write_worker_frame(c.to_worker, request); !st) return st.error();
  unsigned char header[4];
  int err = 0;
  switch (read_exact(c.from_worker, reinterpret_cast<char*>(header), 4, err)) {
    case ReadEnd::Eof: return WorkerError::exited();
    case ReadEnd::Error: return WorkerError::io(errno_text(err));
    case ReadEnd::Done: break;
  }
  // The header is a big-endian length; for example, bytes 00 00 01 02 give 258.
  uint32_t len = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
  // A zero or oversize length is rejected before any body buffer is allocated.
  if (len == 0 || len > kMaxFrameBytes) return WorkerError::io("invalid IPC frame length");
  std::string body(len, '\0');
  switch (read_exact(c.from_worker, body.data(), len, err)) {
    // End of stream before any header byte means Exited. End of stream in the middle of the body
    // is an Io error instead.
    case ReadEnd::Eof: return WorkerError::io("failed to fill whole buffer");
    case ReadEnd::Error: return WorkerError::io(errno_text(err));
    case ReadEnd::Done: break;
  }
  auto reply = parse_worker_response(body);
  // Malformed reply JSON is reported with the Io kind.
  if (!reply) return WorkerError::io(reply.error().message);
  return std::move(reply).value();
}

WorkerResult<std::unique_ptr<WorkerClient>> spawn_worker(const std::filesystem::path& program,
                                                         const std::filesystem::path& weights, uint32_t n_ctx,
                                                         int32_t n_threads, int32_t n_gpu_layers) {
  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps these ends from passing through exec. The dup2 actions below place the copies
  // the child keeps on stdin and stdout.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return WorkerError::spawn(errno_text(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return WorkerError::spawn(errno_text(e));
  }
  // Holds pointers into environ, not copies, for the child's envp. The trailing nullptr ends the
  // list.
  std::vector<char*> env;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry(*p);
    bool scrubbed = false;
    for (const char* name : kScrubbedEnvironment) {
      std::size_t n = std::strlen(name);
      // For example, "PYTHONPATH=/x" is dropped, while "PYTHONPATHS=/x" and a bare "PYTHONPATH"
      // are kept, because the character after the name must be '='.
      if (entry.size() > n && entry.compare(0, n, name) == 0 && entry[n] == '=') scrubbed = true;
    }
    if (!scrubbed) env.push_back(*p);
  }
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence errno_text(rc). The
  // program path is used as given, with no PATH search.
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must close here, or end of stream never arrives.
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return WorkerError::spawn(errno_text(rc));
  }
  // The client keeps the write end of the request pipe and the read end of the reply pipe.
  auto client = std::make_unique<WorkerClient>(pid, in_pipe[1], out_pipe[0]);
  // The weights path goes through utf8::repair before it is sent in LoadModel.
  LoadModel load{utf8::repair(weights.native()), n_ctx, n_threads, n_gpu_layers};
  auto reply = worker_round_trip(*client, WorkerRequest{load});
  // Returning here drops the client, whose destructor sends Shutdown and reaps the child.
  if (!reply) return reply.error();  // dropping the client shuts the worker down
  // The reply needs both ok and ready. Any other reply also drops the client, which shuts the
  // worker down.
  if (reply->ok && reply->ready) return client;
  return WorkerError::returned(reply->error.value_or("model load failed"));
}

bool worker_health(WorkerClient& c) {
  auto reply = worker_round_trip(c, WorkerRequest{Health{}});
  // Any transport error, or a reply that is not both ok and ready, counts as unhealthy.
  return reply && reply->ok && reply->ready;
}

WorkerResult<std::string> worker_correct(WorkerClient& c, std::string mode, std::vector<LabeledText> versions,
                                         std::string context, std::vector<HotwordHint> hints,
                                         std::vector<std::string> glossary, int32_t max_tokens, float temperature) {
  Correct r{std::move(mode),     std::move(versions), std::move(context), std::move(hints),
            std::move(glossary), max_tokens,          temperature};
  return typed_call(c, std::move(r), "correction failed");
}

WorkerResult<std::string> worker_translate_selection(WorkerClient& c, std::string source_text, std::string target_code,
                                                     int32_t max_tokens) {
  return typed_call(c, SelectionTranslate{std::move(source_text), std::move(target_code), max_tokens},
                    "selection translate failed");
}

WorkerResult<std::string> worker_summarize(WorkerClient& c, std::string transcript_chunk,
                                           std::vector<std::string> custom_categories, std::string call_context_json,
                                           bool partial, int32_t max_tokens) {
  return typed_call(c,
                    SummarizeDialogue{std::move(transcript_chunk), std::move(custom_categories),
                                      std::move(call_context_json), partial, max_tokens},
                    "summary failed");
}

WorkerResult<std::string> worker_analyze_insights(WorkerClient& c, std::string perspective,
                                                  std::string annotated_transcript, std::string speaker_baselines_json,
                                                  int32_t max_tokens) {
  return typed_call(c,
                    AnalyzeInsights{std::move(perspective), std::move(annotated_transcript),
                                    std::move(speaker_baselines_json), max_tokens},
                    "insights analysis failed");
}

void shutdown_worker(WorkerClient& c) {
  MutexLock lock(c.mutex);
  (void)write_worker_frame(c.to_worker, WorkerRequest{Shutdown{}});  // the reply is not read
  reap(c);
}

}  // namespace corvane::llm
