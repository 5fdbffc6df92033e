/*
 * Turns a dialogue's turns into an insight report over two calls that share one TurnAnalysis.
 * analyze_dialogue_turns measures each turn's prosody, using the silence after the previous
 * speaker's turn as its latency. It then builds per-speaker baselines and deviations, classifies
 * each turn's affect, and writes the annotated transcript and baseline JSON that go to the worker.
 * build_insight_report later takes the same turns and analysis plus the worker's optional reply.
 * It cuts out and strictly parses the JSON payload, ties its items to analysed turns, fills
 * uncovered turns with rule signals, sorts them by turn index and picks a summary. Both steps pair
 * turns[k] with entry k of every per-turn list, so the analysis must come from the same turns.
 */
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "corvane/common/json.h"
#include "corvane/common/time.h"
#include "corvane/common/utf8.h"
#include "corvane/insights/report.h"

namespace corvane::insights {

const char* const kInsightDisclaimer =
    "以上情绪与沟通信号基于本机声学个人基线与语篇特征客观生成，仅作沟通辅助参考，不构成对任何个人真实意图或事实的判定"
    "。";

// Business and any value outside the three enumerators both reach the default branch and give
// "business"; perspective_label_zh below follows the same rule.
const char* perspective_name(InsightPerspective p) {
  switch (p) {
    case InsightPerspective::Relationship: return "relationship";
    case InsightPerspective::General: return "general";
    default: return "business";
  }
}

const char* perspective_label_zh(InsightPerspective p) {
  switch (p) {
    case InsightPerspective::Relationship: return "亲密关系与情感温度";
    case InsightPerspective::General: return "通用会议氛围复盘";
    default: return "商务沟通与谈判洞察";
  }
}

namespace {

using utf8::ascii_lower;

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

// Silence before turn k in whole milliseconds (halves away from zero), only after a change of speaker.
std::optional<uint32_t> response_latency_ms(std::span<const InsightTurn> turns, std::size_t k) {
  // The first turn has no predecessor, and a speaker continuing their own turn is not answering
  // anyone, so both give no latency; only these cross-speaker gaps feed the latency baseline.
  if (k == 0 || turns[k].speaker_id == turns[k - 1].speaker_id) return std::nullopt;
  // An overlapping start makes the gap negative, which is clamped to 0. Example: previous end 3.2
  // s, this start 4.05 s, so the gap is about 0.85 s and rounds to 850 ms.
  const float gap = (turns[k].start_s - turns[k - 1].end_s);
  const float ms = std::round((gap > 0.0f ? gap : 0.0f) * 1000.0f);
  if (!(ms > 0.0f)) return 0u;  // NaN counts as no gap
  // Very large gaps and +infinity saturate at the uint32_t maximum, so the cast below never sees
  // an out-of-range value.
  if (ms >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(ms);
}

// Treats both lists as one sequence, so the separator only ever goes between elements. Example: a
// = {"x"}, b = {"y", "z"}, sep " / " gives "x / y / z"; an empty a adds no leading separator.
std::string join(const std::vector<std::string>& a, const std::vector<std::string>& b, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto* list : {&a, &b}) {
    for (const auto& s : *list) {
      if (!first) out += sep;
      first = false;
      out += s;
    }
  }
  return out;
}

std::vector<std::string> evidence_and_cues(const TurnDeviation& d, const TurnAffect& a) {
  std::vector<std::string> out = d.evidence;
  out.insert(out.end(), a.cues.begin(), a.cues.end());
  return out;
}

// Example: turn 3 starting at 12.34 s by "me" with label L and no evidence or cues gives "#3
// [12.3s] me (L): text". The " | " part is only added when evidence or cues exist.
std::string annotated_line(const InsightTurn& t, const TurnDeviation& d, const TurnAffect& a) {
  std::string cue_part = a.emotion_label_zh;
  if (!d.evidence.empty() || !a.cues.empty()) cue_part += " | " + join(d.evidence, a.cues, " / ");
  return fmt::format("#{} [{}s] {} ({}): {}", t.index, format_fixed(t.start_s, 1), t.speaker_name, cue_part, t.text);
}

// The worker's copy of the baselines: keys in a fixed order, floats in their own 32-bit shortest form.
std::string baselines_json(const std::vector<SpeakerBaseline>& baselines) {
  std::string out = "[";
  for (const auto& b : baselines) {
    // The buffer holds just "[" until the first element is written, so a length above 1 means a
    // comma is needed.
    if (out.size() > 1) out += ',';
    out += "{\"speaker_id\":";
    json::append_string(out, b.speaker_id);
    out += ",\"speaker_name\":";
    json::append_string(out, b.speaker_name);
    out += fmt::format(",\"turn_count\":{}", b.turn_count);
    // The array fixes the key order of the output; changing it changes the text the worker
    // receives.
    const std::pair<const char*, float> floats[] = {{"median_latency_ms", b.median_latency_ms},
                                                    {"median_speech_rate_cps", b.median_speech_rate_cps},
                                                    {"median_pause_ratio", b.median_pause_ratio},
                                                    {"median_rms_db", b.median_rms_db},
                                                    {"median_f0_hz", b.median_f0_hz},
                                                    {"median_jitter", b.median_jitter}};
    for (auto [key, value] : floats) {
      out += fmt::format(",\"{}\":", key);
      json::append_f32(out, value);
    }
    out += '}';
  }
  out += ']';
  return out;
}

// ---- the worker's answer ----

// One list of fields drives both accepted forms of a record: an object, or an array of the values in this order.
template <class Fn>
void for_each_field(LlmSignalItem& s, Fn&& fn) {
  // The order of these calls is the positional array layout, so reordering them changes which
  // array element lands in which field.
  fn("turn_index", s.turn_index);
  fn("category", s.category);
  fn("category_label_zh", s.category_label_zh);
  fn("confidence", s.confidence);
  fn("summary", s.summary);
  fn("suggested_action", s.suggested_action);
}

template <class Fn>
void for_each_field(LlmInsightsPayload& p, Fn&& fn) {
  fn("executive_summary", p.executive_summary);
  fn("signals", p.signals);
}

// Runs for_each_field over a default-constructed probe only to compare key names, so the field
// list stays in one place; T must be default-constructible.
template <class T>
bool has_field(std::string_view key) {
  T probe;
  bool found = false;
  for_each_field(probe, [&](std::string_view k, auto&) { found = found || k == key; });
  return found;
}

template <class T>
Status read_record(const json::Value& v, T& out, std::string_view name);

// These overloads are picked by the field's type inside the generic lambdas of read_record.
Status read_value(const json::Value& v, std::string& out) { return json::as_string(v, out); }
Status read_value(const json::Value& v, uint64_t& out) { return json::as_u64(v, out); }
// Each element goes through read_record, so every item may itself be an object or a positional
// array. The first failing item ends the read, with earlier items already pushed.
Status read_value(const json::Value& v, std::vector<LlmSignalItem>& out) {
  if (!v.is_array()) return make_error("invalid type: " + json::describe(v) + ", expected a sequence");
  for (const auto& e : v) {
    LlmSignalItem item;
    if (auto st = read_record(e, item, "struct LlmSignalItem"); !st) return st;
    out.push_back(std::move(item));
  }
  return {};
}

template <class T>
Status read_record(const json::Value& v, T& out, std::string_view name) {
  // A default Status is success; the lambdas overwrite it only with a field's read result.
  Status st;
  if (v.is_object()) {
    for_each_field(out, [&](std::string_view key, auto& field) {
      // Once a field fails, the rest are skipped, so the reported error is that of the first
      // failing field in declaration order. Missing keys keep their defaults, and keys not in the
      // list are never looked at.
      if (!st) return;
      if (auto it = v.find(key); it != v.end()) st = read_value(*it, field);
    });
    return st;
  }
  // A shorter array leaves the trailing fields at their defaults. i counts every field even after
  // a failure, so the length check compares against the full field count. Example: a 7-element
  // LlmSignalItem array ends with i = 6 and fails with "invalid length 7".
  if (v.is_array()) {
    std::size_t i = 0;
    for_each_field(out, [&](std::string_view, auto& field) {
      if (st && i < v.size()) st = read_value(v[i], field);
      ++i;
    });
    if (st && v.size() > i)
      return make_error(fmt::format("invalid length {}, expected fewer elements in {}", v.size(), name));
    return st;
  }
  // Strings, numbers, booleans and null cannot hold a record.
  return make_error(fmt::format("invalid type: {}, expected {}", json::describe(v), name));
}

// A repeated field of the payload or of a signal item fails the read; inside values that are
// skipped anything goes.
json::ParseOptions payload_parse_options() {
  json::ParseOptions o;
  o.max_depth = 128;
  o.on_duplicate = [](std::span<const std::string> path, std::string_view key) {
    using D = json::ParseOptions::Duplicate;
    // At the top level, a repeated payload field fails the parse, while a repeated unknown key
    // keeps its first value.
    if (path.empty()) return has_field<LlmInsightsPayload>(key) ? D::Fail : D::KeepFirst;
    // An item of "signals", in the object form or in the positional form (key "").
    if (path.size() == 2 && (path[0] == "signals" || path[0].empty()) && path[1].empty())
      return has_field<LlmSignalItem>(key) ? D::Fail : D::KeepFirst;
    // Deeper objects, including any value of an unknown key, keep their first duplicate instead of
    // failing.
    return D::KeepFirst;
  };
  return o;
}

// Cuts from the first "{" to the last "}", inclusive. Example: "Here: {\"a\":1} done" gives
// "{\"a\":1}". Stray braces in the surrounding prose widen the span, which then fails to parse and
// leads to a rules-only report. When "}" comes before "{", nothing is returned.
std::optional<std::string_view> cut_json_object(std::string_view reply) {
  const std::size_t open = reply.find('{');
  const std::size_t close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return reply.substr(open, close - open + 1);
}

// ascii_lower leaves the Chinese forms unchanged. Anything unrecognised, including an empty
// string, becomes "medium".
std::string normalise_confidence(std::string_view text) {
  const std::string c = ascii_lower(utf8::trim(text));
  if (c == "high" || c == "高") return "high";
  if (c == "low" || c == "低") return "low";
  return "medium";
}

// ---- rule signals ----

struct SignalTexts {
  // The card label, summary and suggested action of one rule signal.
  std::string label, summary, action;
};

const char* const kHesitationSummary =
    "相对该说话人本场个人常态，本轮回应前出现较长思考停顿或卡顿，可能正在权衡措辞或回避细节。";

// The label is shared and the summary and action depend on the perspective; General and any other
// value take the default branch.
SignalTexts mismatch_texts(InsightPerspective p) {
  const char* label = "语气与表态存在反差";
  switch (p) {
    case InsightPerspective::Business:
      return {label, "字面表示认可或没问题，但声学基线呈现明显犹豫/延迟或情绪紧绷，可能仍有未说出口的顾虑或前提条件。",
              "建议温和核实：「听起来您这边可能还有些实际顾虑，咱们可以把边界条件先摊开对齐一下。」"};
    case InsightPerspective::Relationship:
      return {label, "嘴上说“没事/可以”，但声音能量低落或出现停顿/微颤，内心可能正感到委屈或疲惫。",
              "建议轻声安抚：「听你声音有点累/不太开心，是不是刚才有件事让你不舒服了？我听你说。」"};
    default:
      return {label, "口头赞同但声学特征显示保留态度，建议进一步确认真实想法。",
              "建议追加确认：「关于这一点，大家还有什么潜在风险或需要补充的前提吗？」"};
  }
}

SignalTexts hedging_texts() {
  return {"口径模糊 / 保留空间", "密集出现限定性或非确定措辞，且伴随停顿/延迟偏移，核心承诺尚未落定。",
          "建议聚焦落地细节：「为了便于排期，咱们能把具体时间节点和责任人书面明确一下吗？」"};
}

SignalTexts hesitation_texts(InsightPerspective p) {
  if (p == InsightPerspective::Relationship)
    return {"欲言又止 / 犹豫停顿", kHesitationSummary,
            "建议给对方留出安全表达空间：「不用着急，想到什么都可以直接告诉我。」"};
  return {"回应潜伏期显著拉长", kHesitationSummary, "建议拆细追问具体事实或数据，避免停留在笼统表态。"};
}

SignalTexts distress_texts(InsightPerspective p, const std::string& label) {
  return {label, fmt::format("检测到说话人呈现「{}」声学倾向，建议关注对方当下的精力与情绪状态。", label),
          p == InsightPerspective::Relationship ? "建议表达共情与关心，暂缓争论具体对错，先接住对方情绪。"
                                                : "可适当放慢沟通节奏，或安排简短休整后再确认关键决策。"};
}

// Matched as plain substrings of the transcribed text, so a hit anywhere in the turn counts.
constexpr std::string_view kAgreementWords[] = {"没问题", "没事", "可以"};

bool has_cue(const TurnAffect& a, uint8_t kind) { return std::ranges::find(a.cue_kinds, kind) != a.cue_kinds.end(); }

// The shortest of the four lengths keeps every index k in range even when the analysis and the
// turns disagree. Turns past it get neither a curve point nor a signal.
std::size_t analysed_count(std::span<const InsightTurn> turns, const TurnAnalysis& a) {
  return std::min({turns.size(), a.prosody.size(), a.deviations.size(), a.affects.size()});
}

// Fills only the turn-derived fields; the caller sets category, label, confidence, summary and
// action.
InsightSignal signal_for_turn(const InsightTurn& t, const TurnDeviation& d, const TurnAffect& a) {
  InsightSignal s;
  s.turn_index = t.index;
  s.timestamp_s = t.start_s;
  s.speaker_name = t.speaker_name;
  s.quote = t.text;
  s.acoustic_evidence = evidence_and_cues(d, a);
  return s;
}

}  // namespace

// Example: "  Meeting " trims and lowers to "meeting" and gives General; an empty or unknown text
// gives Business.
InsightPerspective parse_insight_perspective(std::string_view text) {
  const std::string p = ascii_lower(utf8::trim(text));
  if (p == "couple" || p == "emotion" || p == "personal" || p == "relationship")
    return InsightPerspective::Relationship;
  if (p == "general" || p == "meeting") return InsightPerspective::General;
  return InsightPerspective::Business;
}

TurnAnalysis analyze_dialogue_turns(std::span<const InsightTurn> turns, std::span<const std::span<const float>> audio,
                                    const std::optional<std::filesystem::path>& /*emotion_model: never run*/) {
  TurnAnalysis a;
  a.prosody.reserve(turns.size());
  for (std::size_t k = 0; k < turns.size(); ++k) {
    // When audio is shorter than turns, the remaining turns get an empty span and are measured
    // from text and timing only.
    std::span<const float> samples = k < audio.size() ? audio[k] : std::span<const float>();
    a.prosody.push_back(measure_turn_prosody(turns[k], samples, response_latency_ms(turns, k)));
  }
  // The deviations come back one per turn in turn order because prosody has exactly one entry per
  // turn here, so a.deviations[k] below is in range.
  SpeakerBaselines sb = build_speaker_baselines(turns, a.prosody);
  a.baselines = std::move(sb.baselines);
  a.deviations = std::move(sb.deviations);
  a.affects.reserve(turns.size());
  for (std::size_t k = 0; k < turns.size(); ++k)
    a.affects.push_back(classify_turn_affect(turns[k].text, a.prosody[k], a.deviations[k]));
  // Lines are joined with '\n', with no trailing newline.
  for (std::size_t k = 0; k < turns.size(); ++k) {
    if (k > 0) a.annotated_transcript += '\n';
    a.annotated_transcript += annotated_line(turns[k], a.deviations[k], a.affects[k]);
  }
  a.speaker_baselines_json = baselines_json(a.baselines);
  return a;
}

Result<LlmInsightsPayload> parse_llm_insights_payload(std::string_view text) {
  try {
    auto v = json::parse(text, payload_parse_options());
    // Parse errors, including repeated known fields and excessive nesting, come back as the error
    // unchanged.
    if (!v) return v.error();
    LlmInsightsPayload p;
    if (auto st = read_record(*v, p, "struct LlmInsightsPayload"); !st) return st.error();
    return p;
  } catch (const std::exception& e) {  // allocation failure: the answer is simply unusable
    return make_error(e.what());
  }
}

std::vector<InsightSignal> detect_rule_signals(std::span<const InsightTurn> turns, const TurnAnalysis& analysis,
                                               InsightPerspective perspective) {
  std::vector<InsightSignal> out;
  const std::size_t n = analysed_count(turns, analysis);
  for (std::size_t k = 0; k < n; ++k) {
    const InsightTurn& t = turns[k];
    const TurnProsody& p = analysis.prosody[k];
    const TurnDeviation& d = analysis.deviations[k];
    const TurnAffect& a = analysis.affects[k];

    // Needs a measured latency of at least 1600 ms and either 1.9 times the speaker's median, or,
    // from 2200 ms, 1.4 times. The ratio is the rounded one in the deviation. Example: 2300 ms
    // against a 1500 ms median gives a ratio of 1.53, which counts; 1800 ms against 1000 ms gives
    // 1.8, which does not.
    const bool long_latency = p.latency_ms && *p.latency_ms >= 1600 &&
                              (d.latency_ratio >= 1.9f || (*p.latency_ms >= 2200 && d.latency_ratio >= 1.4f));
    // Also hesitant when the affect already noticed the long-latency cue, or with two or more
    // fillers and a pause share at least 0.14 above the baseline.
    const bool hesitant =
        long_latency || has_cue(a, kCueLongLatency) || (p.filler_count >= 2 && d.pause_delta >= 0.14f);
    const bool distressed = a.emotion == EmotionCategory::SadHurt || a.emotion == EmotionCategory::FatiguedLow ||
                            has_cue(a, kCueCrying) || has_cue(a, kCueSigh);
    const bool agrees =
        std::ranges::any_of(kAgreementWords, [&](std::string_view w) { return t.text.find(w) != std::string::npos; });
    // Agreement words alone are not enough; they must come with hesitation, distress, or an
    // anxious or defensive affect.
    const bool mismatch = agrees && (hesitant || distressed || a.emotion == EmotionCategory::AnxiousHesitant ||
                                     a.emotion == EmotionCategory::DefensiveTense);
    // Either two hedges, or a single hedge backed by hesitation.
    const bool hedging = p.hedge_count >= 2 || (p.hedge_count == 1 && hesitant);

    std::string category, confidence;
    SignalTexts texts;
    // The chain fixes the precedence mismatch, hedging, hesitation, distress, so a turn yields at
    // most one rule signal. Under Relationship, hedging is skipped. A hedge that came with
    // hesitation then lands in the hesitation branch, and two hedges without it can only become
    // distress or nothing.
    if (mismatch) {
      category = "affect_mismatch";
      confidence = "high";
      texts = mismatch_texts(perspective);
    } else if (hedging && perspective != InsightPerspective::Relationship) {
      category = "hedging";
      confidence = hesitant ? "high" : "medium";
      texts = hedging_texts();
    } else if (hesitant) {
      category = "hesitation";
      confidence = "medium";
      texts = hesitation_texts(perspective);
    } else if (distressed) {
      category = a.emotion == EmotionCategory::FatiguedLow ? "fatigue" : "emotional_shift";
      // The affect's winning share decides: 0.6 or more is high, anything lower is medium.
      confidence = a.confidence >= 0.6f ? "high" : "medium";
      texts = distress_texts(perspective, a.emotion_label_zh);
    } else {
      continue;
    }
    InsightSignal s = signal_for_turn(t, d, a);
    s.category = std::move(category);
    s.category_label_zh = std::move(texts.label);
    s.confidence = std::move(confidence);
    s.summary = std::move(texts.summary);
    s.suggested_action = std::move(texts.action);
    out.push_back(std::move(s));
  }
  return out;
}

InsightReport build_insight_report(std::span<const InsightTurn> turns, const TurnAnalysis& analysis,
                                   InsightPerspective perspective, std::optional<std::string_view> reply) {
  InsightReport r;
  const std::size_t n = analysed_count(turns, analysis);

  // The curve depends only on the analysis, so it is the same with or without a reply.
  for (std::size_t k = 0; k < n; ++k) {
    const InsightTurn& t = turns[k];
    const TurnAffect& a = analysis.affects[k];
    r.emotion_curve.push_back(EmotionPoint{t.index, t.start_s, t.speaker_id, t.speaker_name,
                                           std::string(emotion_id(a.emotion)), a.emotion_label_zh, a.valence, a.arousal,
                                           a.cues});
  }

  // Any failure to read the answer means a rules-only report; the reason is dropped on purpose.
  std::optional<LlmInsightsPayload> payload;
  // No reply, no braces, or any parse failure leaves payload empty, and the report is built from
  // the rules alone.
  if (reply) {
    if (auto cut = cut_json_object(*reply)) {
      if (auto p = parse_llm_insights_payload(*cut)) payload = std::move(p).value();
    }
  }

  std::string candidate_summary;
  if (payload) {
    for (const LlmSignalItem& item : payload->signals) {
      // The match is by the turn's index value, not by position; when indices repeat, the first
      // turn wins. Several worker items naming the same turn all stay.
      std::size_t k = 0;
      while (k < n && turns[k].index != item.turn_index) ++k;
      if (k == n) continue;  // names no analysed turn: dropped silently
      InsightSignal s = signal_for_turn(turns[k], analysis.deviations[k], analysis.affects[k]);
      // Empty fields after trimming fall back to "evasion" and a fixed label; confidence is
      // reduced to high, medium or low.
      s.category = trimmed(item.category);
      if (s.category.empty()) s.category = "evasion";
      s.category_label_zh = trimmed(item.category_label_zh);
      if (s.category_label_zh.empty()) s.category_label_zh = "沟通关键信号";
      s.confidence = normalise_confidence(item.confidence);
      s.summary = trimmed(item.summary);
      s.suggested_action = trimmed(item.suggested_action);
      r.signals.push_back(std::move(s));
    }
    candidate_summary = trimmed(payload->executive_summary);
  }

  // Rule signals only fill turns the worker left uncovered, so the worker's view wins per turn.
  for (InsightSignal& s : detect_rule_signals(turns, analysis, perspective)) {
    const bool taken =
        std::ranges::any_of(r.signals, [&](const InsightSignal& o) { return o.turn_index == s.turn_index; });
    if (!taken) r.signals.push_back(std::move(s));
  }
  // The stable sort keeps the worker's own order among signals for the same turn.
  std::ranges::stable_sort(r.signals, {}, &InsightSignal::turn_index);

  if (turns.empty()) {
    // Whatever a model says of an empty transcript, it can only be made up.
    r.executive_summary = kNothingToAnalyse;
  } else if (!candidate_summary.empty()) {
    // The precedence is the worker's non-empty summary, then a count of turns and signals, then
    // the calm wording. Example: 12 turns and 3 signals with no worker summary give the count
    // sentence with 12 and 3.
    r.executive_summary = std::move(candidate_summary);
  } else if (!r.signals.empty()) {
    r.executive_summary =
        fmt::format("本场共分析 {} 段发言，捕捉到 {} 处值得关注的沟通与情绪信号，请点击下方卡片定位原句并查看建议。",
                    turns.size(), r.signals.size());
  } else {
    r.executive_summary =
        fmt::format("本场共分析 {} 段发言（{}），各说话人声学韵律与表态总体平稳，未发现显著回避或剧烈情绪偏移。",
                    turns.size(), perspective_label_zh(perspective));
  }

  // The timestamp is taken when the report is built, not when the analysis ran.
  r.generated_at_utc = format_rfc3339_offset(utc_now());
  r.perspective = perspective;
  r.perspective_label_zh = perspective_label_zh(perspective);
  r.baselines = analysis.baselines;
  r.disclaimer = kInsightDisclaimer;
  return r;
}

}  // namespace corvane::insights
