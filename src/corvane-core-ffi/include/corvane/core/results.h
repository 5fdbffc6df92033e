// The records that the dictation and translation exports answer with.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::core {

struct DictationResult {
  bool ok = false;
  std::string text;
  std::string session_id;
  std::string mode;
  bool is_private = false;
  bool skipped_silence = false;
  bool fallback_used = false;
  std::string guard_reason;
  uint64_t asr_elapsed_ms = 0;
  uint64_t llm_elapsed_ms = 0;
  std::string error;
};

struct SelectionTranslateResult {
  bool ok = false;
  std::string translated;
  std::string target_code;
  uint64_t elapsed_ms = 0;
  std::string error;
};

// Compact JSON, keys in declared order.
std::string write_dictation_result(const DictationResult& r);
std::string write_selection_translate_result(const SelectionTranslateResult& r);

}  // namespace corvane::core
