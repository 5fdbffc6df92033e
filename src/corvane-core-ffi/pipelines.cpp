#include "corvane/core/pipelines.h"

#include "corvane/common/json.h"

namespace corvane::core {

DictationResult process_dictation(Engine& e, std::vector<float> samples, std::string mode, std::string context,
                                  bool is_private) {
  DictationResult r;
  r.mode = std::move(mode);
  r.is_private = is_private;
  r.error = "dictation is not available yet";
  return r;
}

SelectionTranslateResult translate_selection(Engine& e, std::string text, std::string target_code) {
  SelectionTranslateResult r;
  r.target_code = std::move(target_code);
  r.error = "selection translation is not available yet";
  return r;
}

std::string process_meeting(Engine& e, std::vector<float> mic, std::optional<std::vector<float>> system,
                            std::string source_kind, std::string title) {
  json::Value o = json::Value::object();
  o["ok"] = false;
  o["error"] = "meeting processing is not available yet";
  return json::write_compact(o);
}

void destroy_engine(Engine* e) {
  // Parts go in declaration order: the worker is asked to shut down and waited for; a
  // download thread keeps its own references and runs to its end.
  {
    std::lock_guard lock(e->runtime_mutex);
    e->runtime_state.worker_client.reset();
  }
  delete e;
}

}  // namespace corvane::core
