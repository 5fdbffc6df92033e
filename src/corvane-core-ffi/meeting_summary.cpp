// The language-model steps of a meeting: its summary and the insight analysis.
#include <set>

#include "corvane/asr/dynamic_library.h"
#include "corvane/common/utf8.h"
#include "corvane/core/meeting.h"
#include "corvane/insights/report.h"

namespace corvane::core {
namespace {

// Token cap on the summary reply passed to worker_summarize; the insight reply below gets the
// larger cap of 900.
constexpr int32_t kSummaryMaxTokens = 400;
constexpr int32_t kInsightMaxTokens = 900;

// Returns a reference either into speaker_names or to the speaker_id argument itself, so the
// result must not outlive the argument; an id such as "s1" with no stored name shows as "s1".
const std::string& display_name(const storage::DialogueArchive& a, const std::string& speaker_id) {
  auto it = a.speaker_names.find(speaker_id);
  return it == a.speaker_names.end() ? speaker_id : it->second;
}

// Gives an empty string both when the key is absent and when its value is not a string, so callers
// cannot tell the two apart from the result.
std::string trimmed_member(const json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return std::string(utf8::trim(it->get_ref<const std::string&>()));
}

// The reply's JSON between its first "{" and last "}"; nothing when there is none or it does not read.
std::optional<storage::DialogueSummary> read_summary_reply(std::string_view reply) {
  const std::string_view text = utf8::trim(reply);
  // Example: the reply `Sure: {"title":"x"} done` has its first "{" and last "}" around
  // `{"title":"x"}`, and only that slice is parsed.
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  // The close < open test covers a stray "}" that comes before the only "{".
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto value = json::parse(text.substr(open, close - open + 1));
  if (!value) return std::nullopt;
  storage::DialogueSummary s;
  // JSON that parses but is not an object, such as an array, still yields a summary, with title,
  // description and category all empty.
  if (value->is_object()) {
    s.title = trimmed_member(*value, "title");
    s.description = trimmed_member(*value, "description");
    s.category = trimmed_member(*value, "category");
  }
  return s;
}

}  // namespace

std::optional<storage::DialogueSummary> summarize_meeting(Engine& e, const storage::DialogueArchive& a) {
  // An empty meeting returns before any settings read or model call.
  if (a.turns.empty()) return std::nullopt;
  const storage::AppConfig settings = settings_snapshot(e);
  std::string transcript;
  std::set<std::string> speakers;
  for (const auto& t : a.turns) {
    const std::string& name = display_name(a, t.speaker_id);
    // Turns are joined by single newlines with no trailing one, each as "[name] text", for example
    // "[Ann] hello\n[s2] hi".
    if (!transcript.empty()) transcript += '\n';
    transcript += "[" + name + "] " + t.text;
    // The set holds display names, not ids, so two speakers renamed to the same name count as one
    // speaker.
    speakers.insert(name);
  }
  json::Value context = json::Value::object();
  context["duration_s"] = json::from_f32(a.duration_s);
  context["source_kind"] = a.source_kind;
  context["speaker_count"] = static_cast<uint64_t>(speakers.size());

  // The lock stays held for the whole worker call, so every other user of runtime_mutex waits
  // until the reply arrives.
  MutexLock lock(e.runtime_mutex);
  // A missing worker and a failed reply both give nullopt, so the caller cannot tell them apart.
  if (!e.runtime_state.worker_client) return std::nullopt;
  auto reply =
      llm::worker_summarize(*e.runtime_state.worker_client, std::move(transcript), settings.dialogue_custom_categories,
                            json::write_compact(context), false, kSummaryMaxTokens);
  if (!reply) return std::nullopt;
  return read_summary_reply(*reply);
}

insights::InsightReport run_insights_analysis(Engine& e, const storage::DialogueArchive& a,
                                              std::span<const std::span<const float>> turn_audio,
                                              insights::InsightPerspective perspective) {
  std::vector<insights::InsightTurn> turns;
  turns.reserve(a.turns.size());
  for (const auto& t : a.turns)
    turns.push_back({t.speaker_id, display_name(a, t.speaker_id), t.text, t.index, t.start_s, t.end_s});
  std::optional<fs::path> emotion_model;
  // stat, not the throwing filesystem call: a path that cannot be examined counts as missing.
  if (fs::path p = e.models_dir / "emotion" / "emotion.onnx"; asr::is_regular_file(p.string())) emotion_model = p;
  // The acoustic analysis runs before runtime_mutex is taken, so only the model call holds the
  // lock.
  const insights::TurnAnalysis analysis = insights::analyze_dialogue_turns(turns, turn_audio, emotion_model);

  std::optional<std::string> reply;
  {
    MutexLock lock(e.runtime_mutex);
    // No turn, nothing for the model to read: the report says so without asking.
    if (e.runtime_state.worker_client && !turns.empty()) {
      auto r = llm::worker_analyze_insights(*e.runtime_state.worker_client, insights::perspective_name(perspective),
                                            analysis.annotated_transcript, analysis.speaker_baselines_json,
                                            kInsightMaxTokens);
      // A failed reply leaves `reply` empty, and the report is then built from the turn analysis
      // alone.
      if (r) reply = std::move(*r);
    }
  }
  // The report is always built, whether or not the model answered.
  return insights::build_insight_report(turns, analysis, perspective,
                                        reply ? std::optional<std::string_view>(*reply) : std::nullopt);
}

}  // namespace corvane::core
