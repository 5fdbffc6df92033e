/*
 * Serialises dictation and selection-translation results to compact JSON strings. Each field is
 * set on success and failure alike, so every result carries the full key set, ok and error
 * included.
 */
#include "corvane/core/results.h"

#include "corvane/common/json.h"

namespace corvane::core {

std::string write_dictation_result(const DictationResult& r) {
  json::Ordered o;
  o["ok"] = r.ok;
  o["text"] = r.text;
  o["session_id"] = r.session_id;
  o["mode"] = r.mode;
  // The is_private field goes out under the key "private".
  o["private"] = r.is_private;
  o["skipped_silence"] = r.skipped_silence;
  o["fallback_used"] = r.fallback_used;
  o["guard_reason"] = r.guard_reason;
  o["asr_elapsed_ms"] = r.asr_elapsed_ms;
  o["llm_elapsed_ms"] = r.llm_elapsed_ms;
  o["error"] = r.error;
  o["export_error"] = r.export_error;
  return json::write_compact(o);
}

std::string write_selection_translate_result(const SelectionTranslateResult& r) {
  json::Ordered o;
  o["ok"] = r.ok;
  o["translated"] = r.translated;
  o["target_code"] = r.target_code;
  // elapsed_ms is present even on failure.
  o["elapsed_ms"] = r.elapsed_ms;
  o["error"] = r.error;
  return json::write_compact(o);
}

}  // namespace corvane::core
