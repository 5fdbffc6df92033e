// Selected text translated by the worker.
#include "corvane/common/time.h"
#include "corvane/common/utf8.h"
#include "corvane/core/pipelines.h"

namespace corvane::core {
namespace {

constexpr int32_t kSelectionMaxTokens = 512;

}  // namespace

SelectionTranslateResult translate_selection(Engine& e, std::string text, std::string target_code) {
  SelectionTranslateResult r;
  r.target_code = target_code;
  if (auto st = ensure_runtime_loaded(e); !st) {
    r.error = st.error().message;
    return r;
  }
  Stopwatch clock;
  llm::WorkerResult<std::string> answer = llm::WorkerError::exited();
  {
    MutexLock lock(e.runtime_mutex);
    // A settings change may have dropped the worker since loading: report it as gone.
    if (e.runtime_state.worker_client)
      answer = llm::worker_translate_selection(*e.runtime_state.worker_client, std::move(text), std::move(target_code),
                                               kSelectionMaxTokens);
  }
  r.elapsed_ms = clock.elapsed_ms();
  if (!answer) {
    r.error = answer.error().message;
    return r;
  }
  r.ok = true;
  r.translated = std::string(utf8::trim(*answer));
  return r;
}

}  // namespace corvane::core
