// One utterance from PCM to the delivered text: recognise, filter, correct, guard, record.
#include <fmt/format.h>

#include "corvane/common/random.h"
#include "corvane/common/time.h"
#include "corvane/common/utf8.h"
#include "corvane/core/pipelines.h"
#include "corvane/guards/candidates.h"
#include "corvane/guards/guard_context.h"
#include "corvane/guards/hallucination.h"
#include "corvane/guards/hotwords.h"
#include "corvane/guards/numerals.h"
#include "corvane/guards/stream_gate.h"
#include "corvane/guards/translation_guards.h"
#include "corvane/storage/hotword_store.h"
#include "corvane/storage/obsidian_export.h"
#include "corvane/storage/session_records.h"

namespace corvane::core {
namespace {

constexpr std::size_t kHintLimit = 18;
constexpr int32_t kCorrectMaxTokens = 512;

bool is_translation_mode(std::string_view mode) { return mode.size() >= 10 && mode.substr(0, 10) == "translate_"; }

bool blank(std::string_view s) { return utf8::trim(s).empty(); }

// Nanoseconds since the previous lap, for the stage costs.
class Laps {
 public:
  uint64_t next() {
    auto now = std::chrono::steady_clock::now();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
    last_ = now;
    return static_cast<uint64_t>(ns);
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

DictationResult process_dictation(Engine& e, std::vector<float> samples, std::string mode, std::string context,
                                  bool is_private) {
  DictationResult r;
  Laps lap;
  r.session_id = make_record_id("sess-");
  r.mode = mode;
  r.is_private = is_private;

  if (auto st = ensure_runtime_loaded(e); !st) {
    r.error = st.error().message;
    return r;
  }
  storage::AppConfig settings = settings_snapshot(e);
  guards::GuardContext guard{mode, std::string(guards::kOfflineSourceTag), std::string(asr::kPrimarySlot),
                             storage::hotword_context(*e.hotword_store, settings.hotwords_enabled),
                             std::string(asr::kPrimarySlot)};
  r.cost.loading_checks_ns = lap.next();

  // Recognition: one call under the engine lock; waiting for the lock counts.
  Stopwatch asr_clock;
  Result<asr::EnsembleTranscript> transcript = make_error("ASR ensemble is not loaded");
  {
    std::lock_guard lock(e.runtime_mutex);
    if (e.runtime_state.ensemble)
      transcript = asr::transcribe_utterance(*e.runtime_state.ensemble, samples.data(), samples.size());
  }
  r.asr_elapsed_ms = asr_clock.elapsed_ms();
  lap.next();
  if (!transcript) {
    r.error = "ASR failed: " + transcript.error().message;
    return r;
  }
  if (transcript->no_speech) {
    r.ok = r.skipped_silence = true;
    r.guard_reason = "vad_silence";
    return r;
  }

  std::vector<guards::AsrCandidate> candidates;
  std::vector<std::string> slot_errors;
  for (const auto& slot : transcript->slots) {
    if (!blank(slot.text)) candidates.push_back({slot.slot, slot.text});
    // A looping recogniser produced text that was thrown away, which is not a failure to run.
    if (slot.error && *slot.error != asr::kDegenerateRepetition)
      slot_errors.push_back(fmt::format("{}: {}", slot.slot, *slot.error));
  }
  // Every slot failing is a recogniser failure, not silence: report it instead of hiding it.
  if (candidates.empty() && slot_errors.size() == transcript->slots.size() && !slot_errors.empty()) {
    std::string joined;
    for (const auto& s : slot_errors) joined += (joined.empty() ? "" : "; ") + s;
    r.error = "ASR failed: " + joined;
    return r;
  }
  std::vector<guards::AsrCandidate> surviving;
  for (auto& c : guards::filter_hallucinations(candidates))
    if (!blank(c.text)) surviving.push_back(std::move(c));
  if (surviving.empty()) {
    r.ok = r.skipped_silence = true;
    r.guard_reason = "hallucination_filtered";
    return r;
  }
  r.cost.filter_ns = lap.next();
  std::string primary = surviving.front().text;
  for (const auto& c : surviving)
    if (c.engine == asr::kPrimarySlot) {
      primary = c.text;
      break;
    }

  std::string joined;
  std::vector<llm::LabeledText> versions;
  for (const auto& c : surviving) {
    if (!joined.empty()) joined += ' ';
    joined += c.text;
    versions.push_back({c.engine, c.text});
  }
  std::vector<llm::HotwordHint> hints;
  std::vector<std::string> glossary;
  for (auto& h : guards::select_hotword_hints(guard.hotwords, joined, kHintLimit)) {
    glossary.push_back(h.term);
    hints.push_back({std::move(h.term), std::move(h.aliases)});
  }

  r.cost.hints_ns = lap.next();
  Stopwatch llm_clock;
  llm::WorkerResult<std::string> answer = llm::WorkerError::exited();
  {
    std::lock_guard lock(e.runtime_mutex);
    // A settings change between loading and here may have dropped the worker: it is gone.
    if (e.runtime_state.worker_client)
      answer = llm::worker_correct(*e.runtime_state.worker_client, mode, std::move(versions), context,
                                   std::move(hints), std::move(glossary), kCorrectMaxTokens, 0.0f);
  }
  r.llm_elapsed_ms = llm_clock.elapsed_ms();
  r.cost.worker_ns = lap.next();

  const bool translating = is_translation_mode(mode);
  auto fallback = [&] {
    auto chosen = guards::choose_dictation_text(surviving, guard);
    return chosen ? std::move(chosen).value() : primary;  // a failed choice is not reported
  };
  std::string text;
  if (!answer) {
    r.guard_reason = "llm_error:" + answer.error().message;
    r.fallback_used = true;
    text = fallback();
  } else if (blank(*answer)) {
    r.guard_reason = "empty_llm_output";
    r.fallback_used = true;
    text = fallback();
  } else {
    std::string cleaned = guards::clean_asr_text(utf8::trim(*answer));
    if (translating) {
      auto verdict = guards::validate_translation(guard, primary, cleaned, mode);
      if (verdict.accepted) {
        text = verdict.text;
      } else {
        text = cleaned;  // a refused translation is still returned
        r.guard_reason = verdict.text;
        r.fallback_used = true;
      }
    } else {
      auto verdict = guards::stream_output_gate(guard, cleaned, {surviving});
      if (verdict.ok()) {
        text = cleaned;
      } else {
        r.guard_reason = verdict.kind == guards::GateVerdict::Kind::refused ? "stream_gate:" + verdict.text : verdict.text;
        r.fallback_used = true;
        text = fallback();
      }
    }
  }
  r.cost.guards_ns = lap.next();
  if (!translating) {
    text = guards::apply_hotwords(guard.hotwords, text);
    r.cost.hotwords_ns = lap.next();
    text = guards::normalize_numerals(text);
    r.cost.numerals_ns = lap.next();
  }

  storage::ArchiveRecord record{r.session_id, utc_now(), mode, text, utf8::char_count(text), is_private, false};
  (void)storage::save_session_record(e.archive_store, record);  // follow-up writes drop their errors
  r.cost.record_write_ns = lap.next();
  if (!is_private) {
    storage::learn_hotwords_from_text(*e.hotword_store, text, false, settings.hotwords_learning_enabled);
    r.cost.learning_ns = lap.next();
    if (settings.obsidian_export_enabled && !blank(settings.obsidian_vault_path)) {
      storage::ExportEntry entry{r.session_id, mode, "dictation", text, {}, record.created_at_utc, true, false};
      (void)storage::export_to_obsidian(settings.obsidian_vault_path, settings.obsidian_inbox_subdir,
                                        settings.obsidian_export_layout, entry);
      r.cost.export_ns = lap.next();
    }
  }
  r.ok = true;
  r.text = std::move(text);
  return r;
}

}  // namespace corvane::core
