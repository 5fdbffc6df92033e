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

// Nanoseconds since the previous lap, into one of the stage costs the benchmark reads.
class Laps {
 public:
  void to(uint64_t& cost) { cost = next(); }
  void skip() { (void)next(); }

 private:
  uint64_t next() {
    auto now = std::chrono::steady_clock::now();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
    last_ = now;
    return static_cast<uint64_t>(ns);
  }

  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// One recognition call under the engine lock; waiting for the lock counts in the elapsed time.
Result<asr::EnsembleTranscript> recognise(Engine& e, const std::vector<float>& samples, uint64_t& elapsed_ms)
    EXCLUDES(e.runtime_mutex) {
  Stopwatch clock;
  Result<asr::EnsembleTranscript> transcript = make_error("ASR ensemble is not loaded");
  {
    MutexLock lock(e.runtime_mutex);
    if (e.runtime_state.ensemble)
      transcript = asr::transcribe_utterance(*e.runtime_state.ensemble, samples.data(), samples.size());
  }
  elapsed_ms = clock.elapsed_ms();
  return transcript;
}

// The candidates that survive the filters with the primary text, or nothing when the dictation
// ends here (its row already written into `r`).
struct Surviving {
  std::vector<guards::AsrCandidate> candidates;
  std::string primary;  // the asr_3 text, else the first
};

std::optional<Surviving> surviving_candidates(const asr::EnsembleTranscript& transcript, DictationResult& r) {
  if (transcript.no_speech) {
    r.ok = r.skipped_silence = true;
    r.guard_reason = "vad_silence";
    return std::nullopt;
  }
  std::vector<guards::AsrCandidate> candidates;
  std::vector<std::string> slot_errors;
  for (const auto& slot : transcript.slots) {
    if (!blank(slot.text)) candidates.push_back({slot.slot, slot.text});
    // A looping recogniser produced text that was thrown away, which is not a failure to run.
    if (slot.error && *slot.error != asr::kDegenerateRepetition)
      slot_errors.push_back(fmt::format("{}: {}", slot.slot, *slot.error));
  }
  // Every slot failing is a recogniser failure, not silence: report it instead of hiding it.
  if (candidates.empty() && slot_errors.size() == transcript.slots.size() && !slot_errors.empty()) {
    std::string joined;
    for (const auto& s : slot_errors) joined += (joined.empty() ? "" : "; ") + s;
    r.error = "ASR failed: " + joined;
    return std::nullopt;
  }
  Surviving out;
  for (auto& c : guards::filter_hallucinations(candidates))
    if (!blank(c.text)) out.candidates.push_back(std::move(c));
  if (out.candidates.empty()) {
    r.ok = r.skipped_silence = true;
    r.guard_reason = "hallucination_filtered";
    return std::nullopt;
  }
  out.primary = out.candidates.front().text;
  for (const auto& c : out.candidates)
    if (c.engine == asr::kPrimarySlot) {
      out.primary = c.text;
      break;
    }
  return out;
}

// What the worker is given beside the mode and context: the versions and the best hints.
struct CorrectionRequest {
  std::vector<llm::LabeledText> versions;
  std::vector<llm::HotwordHint> hints;
  std::vector<std::string> glossary;
};

CorrectionRequest correction_request(const Surviving& s, const guards::GuardContext& guard) {
  CorrectionRequest req;
  std::string joined;
  for (const auto& c : s.candidates) {
    if (!joined.empty()) joined += ' ';
    joined += c.text;
    req.versions.push_back({c.engine, c.text});
  }
  for (auto& h : guards::select_hotword_hints(guard.hotwords, joined, kHintLimit)) {
    req.glossary.push_back(h.term);
    req.hints.push_back({std::move(h.term), std::move(h.aliases)});
  }
  return req;
}

// The correction round trip under the engine lock; waiting for the lock counts in the elapsed time.
llm::WorkerResult<std::string> correct(Engine& e, const std::string& mode, const std::string& context,
                                       CorrectionRequest req, uint64_t& elapsed_ms) EXCLUDES(e.runtime_mutex) {
  Stopwatch clock;
  llm::WorkerResult<std::string> answer = llm::WorkerError::exited();
  {
    MutexLock lock(e.runtime_mutex);
    // A settings change between loading and here may have dropped the worker: it is gone.
    if (e.runtime_state.worker_client)
      answer = llm::worker_correct(*e.runtime_state.worker_client, mode, std::move(req.versions), context,
                                   std::move(req.hints), std::move(req.glossary), kCorrectMaxTokens, 0.0f);
  }
  elapsed_ms = clock.elapsed_ms();
  return answer;
}

// The text the worker's answer leaves after the guards, or a fallback; the reason goes into `r`.
std::string guarded_text(const llm::WorkerResult<std::string>& answer, const Surviving& s,
                         const guards::GuardContext& guard, const std::string& mode, DictationResult& r) {
  auto fallback = [&] {
    r.fallback_used = true;
    auto chosen = guards::choose_dictation_text(s.candidates, guard);
    return chosen ? std::move(chosen).value() : s.primary;  // a failed choice is not reported
  };
  if (!answer) {
    r.guard_reason = "llm_error:" + answer.error().message;
    return fallback();
  }
  if (blank(*answer)) {
    r.guard_reason = "empty_llm_output";
    return fallback();
  }
  std::string cleaned = guards::clean_asr_text(utf8::trim(*answer));
  if (is_translation_mode(mode)) {
    auto verdict = guards::validate_translation(guard, s.primary, cleaned, mode);
    if (verdict.accepted) return verdict.text;
    r.guard_reason = verdict.text;
    r.fallback_used = true;
    return cleaned;  // a refused translation is still returned
  }
  auto verdict = guards::stream_output_gate(guard, cleaned, {s.candidates});
  if (verdict.ok()) return cleaned;
  r.guard_reason = verdict.kind == guards::GateVerdict::Kind::refused ? "stream_gate:" + verdict.text : verdict.text;
  return fallback();
}

}  // namespace

DictationResult process_dictation(Engine& e, std::vector<float> samples, std::string mode, std::string context,
                                  bool is_private) {
  DictationResult r;
  Laps laps;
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
  laps.to(r.cost.loading_checks_ns);

  auto transcript = recognise(e, samples, r.asr_elapsed_ms);
  laps.skip();
  if (!transcript) {
    r.error = "ASR failed: " + transcript.error().message;
    return r;
  }
  std::optional<Surviving> surviving = surviving_candidates(*transcript, r);
  if (!surviving) return r;
  laps.to(r.cost.filter_ns);

  CorrectionRequest request = correction_request(*surviving, guard);
  laps.to(r.cost.hints_ns);
  auto answer = correct(e, mode, context, std::move(request), r.llm_elapsed_ms);
  laps.to(r.cost.worker_ns);

  std::string text = guarded_text(answer, *surviving, guard, mode, r);
  laps.to(r.cost.guards_ns);
  if (!is_translation_mode(mode)) {
    text = guards::apply_hotwords(guard.hotwords, text);
    laps.to(r.cost.hotwords_ns);
    text = guards::normalize_numerals(text);
    laps.to(r.cost.numerals_ns);
  }

  storage::ArchiveRecord record{r.session_id, utc_now(), mode, text, utf8::char_count(text), is_private, false};
  (void)storage::save_session_record(e.archive_store, record);  // follow-up writes drop their errors
  laps.to(r.cost.record_write_ns);
  if (!is_private) {
    storage::learn_hotwords_from_text(*e.hotword_store, text, false, settings.hotwords_learning_enabled);
    laps.to(r.cost.learning_ns);
    // Nothing said, nothing exported: a silent dictation stays quiet.
    if (settings.obsidian_export_enabled && !blank(settings.obsidian_vault_path) && !blank(text)) {
      storage::ExportEntry entry{r.session_id, mode, "dictation", text, {}, record.created_at_utc, true, false};
      auto exported = storage::export_to_obsidian(settings.obsidian_vault_path, settings.obsidian_inbox_subdir,
                                                  settings.obsidian_export_layout, entry);
      if (!exported) r.export_error = exported.error().message;
      laps.to(r.cost.export_ns);
    }
  }
  r.ok = true;
  r.text = std::move(text);
  return r;
}

}  // namespace corvane::core
