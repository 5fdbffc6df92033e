// The core's side of the worker pipe: start the worker, one request and one reply at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/mutex.h"
#include "corvane/common/result.h"
#include "corvane/llm/protocol.h"

namespace corvane::llm {

enum class WorkerErrorKind { Spawn, Io, Returned, Exited };

// Why a request to the worker failed; `message` carries the system's, the worker's or the
// reader's text in one of the fixed forms.
struct WorkerError {
  WorkerErrorKind kind;
  std::string message;
  Error to_error() const { return Error{message}; }

  static WorkerError spawn(std::string_view detail);     // "failed to spawn LLM worker: {}"
  static WorkerError io(std::string_view detail);        // "LLM worker pipe I/O error: {}"
  static WorkerError returned(std::string_view detail);  // "LLM worker returned error: {}"
  static WorkerError exited();                           // "LLM worker exited unexpectedly"
};

template <class T>
using WorkerResult = Result<T, WorkerError>;

// A running worker process and its two pipe ends. Dropping it shuts the worker down.
class WorkerClient {
 public:
  WorkerClient(pid_t pid, int to_worker, int from_worker);
  ~WorkerClient();
  WorkerClient(const WorkerClient&) = delete;
  WorkerClient& operator=(const WorkerClient&) = delete;

  Mutex mutex;  // one request and its reply together
  pid_t pid;
  int to_worker GUARDED_BY(mutex);
  int from_worker GUARDED_BY(mutex);
  bool reaped GUARDED_BY(mutex) = false;
};

// The nine variables the worker never inherits.
extern const char* const kScrubbedEnvironment[9];

// Starts the worker and has it load the weights; a worker that fails to load is shut down.
WorkerResult<std::unique_ptr<WorkerClient>> spawn_worker(const std::filesystem::path& program,
                                                         const std::filesystem::path& weights, uint32_t n_ctx,
                                                         int32_t n_threads, int32_t n_gpu_layers);
WorkerResult<WorkerResponse> worker_round_trip(WorkerClient& client, const WorkerRequest& request)
    EXCLUDES(client.mutex);
// Writes one frame; a closed reader is an error, never a signal to this process.
Result<void, WorkerError> write_worker_frame(int fd, const WorkerRequest& request);
// Strict reply reader: object (or [ok, ready, text, error]) with a required "ok".
Result<WorkerResponse> parse_worker_response(std::string_view body);

bool worker_health(WorkerClient& client);
WorkerResult<std::string> worker_correct(WorkerClient& client, std::string mode, std::vector<LabeledText> versions,
                                         std::string context, std::vector<HotwordHint> hints,
                                         std::vector<std::string> glossary, int32_t max_tokens, float temperature);
WorkerResult<std::string> worker_translate_selection(WorkerClient& client, std::string source_text,
                                                     std::string target_code, int32_t max_tokens);
WorkerResult<std::string> worker_summarize(WorkerClient& client, std::string transcript_chunk,
                                           std::vector<std::string> custom_categories, std::string call_context_json,
                                           bool partial, int32_t max_tokens);
WorkerResult<std::string> worker_analyze_insights(WorkerClient& client, std::string perspective,
                                                  std::string annotated_transcript, std::string speaker_baselines_json,
                                                  int32_t max_tokens);
// Sends "shutdown" without reading the reply and waits for the process to end.
void shutdown_worker(WorkerClient& client) EXCLUDES(client.mutex);

}  // namespace corvane::llm
