#include "corvane/core/pipelines.h"

#include <chrono>

#include "corvane/common/json.h"
#include "corvane/common/utf8.h"

namespace corvane::core {
namespace {

constexpr int32_t kSelectionMaxTokens = 512;

// Whole milliseconds from construction, rounded down.
class Stopwatch {
 public:
  uint64_t elapsed_ms() const {
    auto d = std::chrono::steady_clock::now() - start_;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

SelectionTranslateResult translate_selection(Engine& e, std::string text, std::string target_code) {
  SelectionTranslateResult r;
  r.target_code = target_code;
  if (auto st = ensure_runtime_loaded(e); !st) {
    r.error = st.error().message;
    return r;
  }
  Stopwatch clock;
  llm::WorkerResult<std::string> answer = llm::WorkerError{llm::WorkerErrorKind::Exited, ""};
  {
    std::lock_guard lock(e.runtime_mutex);
    // A settings change may have dropped the worker since loading: report it as gone.
    if (e.runtime_state.worker_client)
      answer = llm::worker_translate_selection(*e.runtime_state.worker_client, std::move(text),
                                               std::move(target_code), kSelectionMaxTokens);
  }
  r.elapsed_ms = clock.elapsed_ms();
  if (!answer) {
    r.error = answer.error().message();
    return r;
  }
  r.ok = true;
  r.translated = std::string(utf8::trim(*answer));
  return r;
}

void destroy_engine(Engine* e) {
  // Parts go in declaration order: the worker is asked to shut down and waited for; a
  // download thread keeps its own references and runs to its end.
  {
    std::lock_guard lock(e->runtime_mutex);
    e->runtime_state.ensemble.reset();
    e->runtime_state.detector.reset();
    e->runtime_state.worker_client.reset();
  }
  delete e;
}

}  // namespace corvane::core
