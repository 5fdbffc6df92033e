// The records that the dictation and translation exports answer with.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::core {

// Where a dictation's own time went, per stage, in nanoseconds (the recogniser's share is
// asr_elapsed_ms); kept for measuring, never written into an answer.
struct DictationCost {
  uint64_t loading_checks_ns = 0;  // runtime check, settings snapshot, hotword context
  uint64_t filter_ns = 0;          // candidates and the hallucination filter
  uint64_t hints_ns = 0;           // hotword hints for the worker
  uint64_t worker_ns = 0;          // the correction round trip
  uint64_t guards_ns = 0;          // cleaning, output gate or translation check, fallback
  uint64_t hotwords_ns = 0;
  uint64_t numerals_ns = 0;
  uint64_t record_write_ns = 0;  // with its fsync
  uint64_t learning_ns = 0;
  uint64_t export_ns = 0;
};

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
  // Why the note export refused or failed the dictation's text (its code), empty when it did not
  // fail; the text is delivered either way.
  std::string export_error;
  DictationCost cost;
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
