/*
 * Picks one dictation text from several speech-recognition candidates. Each candidate is cleaned
 * by dropping language headers, collapsing runs of spaces and runs of blank lines, and trimming,
 * and then has hotwords applied. The context's mode is mapped to a canonical name. Outside the
 * streaming modes, the preferred engine's text wins, or else the longest one. In the streaming
 * modes, candidates are ranked by a key and offered in order to the stream output gate until one
 * passes. Protected spans are collected once and shared by the ranking and the gate.
 */
#include "corvane/guards/candidates.h"

#include <array>

#include "corvane/common/utf8.h"
#include "corvane/guards/catalogue.h"
#include "corvane/guards/stream_gate.h"
#include "corvane/guards/unicode_util.h"
#include "guard_text.h"

namespace corvane::guards {
namespace {

using detail::count_of;
using detail::url_counts;
using detail::valid_text;

// Replaces every match; an engine error leaves the text as it was at that step.
std::string replace_all(Entry entry, std::string text, std::string_view with) {
  // On an engine error the text given in is returned, so the later cleaning steps still run on it.
  auto r = pattern(entry).replace_all_literal(text, with);
  return r ? std::move(*r) : text;
}

}  // namespace

std::string output_mode_name(const GuardContext& context) {
  // Thirteen accepted spellings map to canonical names. "verbatim" means faithful and "polished"
  // means stream_polished. Both the empty mode and any unknown mode become "enhanced".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kModes{{
      {"", "enhanced"},
      {"enhanced", "enhanced"},
      {"faithful", "faithful"},
      {"verbatim", "faithful"},
      {"polished", "stream_polished"},
      {"stream_faithful", "stream_faithful"},
      {"stream_polished", "stream_polished"},
      {"translate_en", "translate_en"},
      {"translate_ru", "translate_ru"},
      {"translate_es", "translate_es"},
      {"translate_fr", "translate_fr"},
      {"translate_ja", "translate_ja"},
      {"translate_ko", "translate_ko"},
  }};
  // None of the names holds "ss", so case folding and full lower-casing agree on every match.
  std::string mode = case_fold(utf8::trim(valid_text(context.mode)));
  for (const auto& [text, name] : kModes) {
    if (mode == text) return std::string(name);
  }
  return "enhanced";
}

bool is_streaming_mode(std::string_view canonical_mode) {
  return canonical_mode == "stream_faithful" || canonical_mode == "stream_polished";
}

std::string clean_asr_text(std::string_view text_in) {
  // Empty input returns at once without running any pattern. The header is removed before spaces
  // and blank lines are collapsed, and trimming comes last.
  if (text_in.empty()) return {};
  std::string text = replace_all(Entry::language_header_pattern, valid_text(text_in), "");
  text = replace_all(Entry::space_run_pattern, std::move(text), " ");
  text = replace_all(Entry::blank_lines_pattern, std::move(text), "\n\n");
  return std::string(utf8::trim(text));
}

std::string pick_preferred_candidate(const std::vector<AsrCandidate>& candidates, std::string_view preferred) {
  const AsrCandidate* chosen = nullptr;
  std::string_view chosen_text;
  std::size_t longest = 0;
  for (const auto& c : candidates) {
    std::string_view t = utf8::trim(c.text);
    if (t.empty()) continue;
    // The first non-empty text from the preferred engine is returned immediately, even if a longer
    // one follows.
    if (c.engine == preferred) return clean_asr_text(t);
    // Length is counted in characters, and invalid UTF-8 is counted after repair. With texts of 5,
    // 7 and 7 characters, the third is chosen.
    std::size_t n = utf8::is_valid(t) ? utf8::char_count(t) : utf8::char_count(utf8::repair(t));
    if (!chosen || n >= longest) {  // the later of two equally long texts wins
      chosen = &c;
      chosen_text = t;
      longest = n;
    }
  }
  return chosen ? clean_asr_text(chosen_text) : std::string();
}

Result<std::string> choose_dictation_text(const std::vector<AsrCandidate>& candidates, const GuardContext& context) {
  std::vector<AsrCandidate> prepared;
  for (const auto& c : candidates) {
    // Candidates that clean to nothing are dropped. Hotwords are applied to every remaining
    // candidate and again to whichever text is picked.
    std::string cleaned = clean_asr_text(utf8::trim(c.text));
    if (cleaned.empty()) continue;
    prepared.push_back({c.engine, apply_hotwords(context.hotwords, cleaned)});
  }
  // With no usable candidate the result is an empty string, not an error.
  if (prepared.empty()) return std::string();
  if (is_streaming_mode(output_mode_name(context))) {
    auto picked = pick_streaming_fallback(context, prepared);
    if (!picked) return picked.error();
    return apply_hotwords(context.hotwords, *picked);
  }
  return apply_hotwords(context.hotwords, pick_preferred_candidate(prepared, context.preferred_engine));
}

Result<std::string> pick_streaming_fallback(const GuardContext& context, const std::vector<AsrCandidate>& candidates) {
  // All candidates form a single set. The spans built from it are reused by both the ranking and
  // every gate call.
  std::vector<CandidateSet> sets{candidates};
  StreamSpans spans = collect_protected_spans(context, sets);
  for (const auto& c : rank_streaming_candidates(context, candidates, spans)) {
    GateVerdict v = stream_output_gate(context, c.text, sets, &spans);
    if (v.kind == GateVerdict::Kind::pass) return c.text;
    if (v.kind == GateVerdict::Kind::error) return Error{v.text};  // no further candidate is tried
  }
  // Reached only when no ranked candidate passed the gate and none returned an error.
  return Error{std::string(kNoStreamingFallback)};
}

std::vector<AsrCandidate> rank_streaming_candidates(const GuardContext& context,
                                                    const std::vector<AsrCandidate>& candidates,
                                                    const StreamSpans& spans) {
  std::vector<CandidateSet> sets{candidates};
  return sort_streaming_candidates(candidates,
                                   [&](const AsrCandidate& c) { return streaming_rank_key(context, sets, spans, c); });
}

// The key records the Latin-token verdict, how much protected material the candidate covers,
// whether its engine is not the preferred one, and its character count.
StreamingCandidateKey streaming_rank_key(const GuardContext& context, const std::vector<CandidateSet>& sets,
                                         const StreamSpans& spans, const AsrCandidate& candidate) {
  std::string t = valid_text(candidate.text);
  StreamingCandidateKey key;
  key.latin_rejected = check_latin_tokens(context, t, sets, &spans);

  std::vector<std::string> terms;
  for (const auto& kv : spans.protected_tokens) terms.push_back(kv.first);
  CountMap latin;
  // Protected tokens are passed in as terms, and Latin tokens are compacted before they are
  // counted.
  for (const auto& token : extract_latin_tokens(t, terms)) {
    std::string k = compact_key(token);
    if (!k.empty()) ++latin[k];
  }
  CountMap urls = url_counts(t);
  std::uint64_t coverage = 0;
  // Each expected item adds at most its expected count. If spans expect a key twice and the
  // candidate holds it three times, 2 is added.
  for (const auto& [k, n] : spans.latin_keys) coverage += std::min(n, count_of(latin, k));
  for (const auto& [u, n] : spans.urls) coverage += std::min(n, count_of(urls, u));
  for (const auto& [token, n] : spans.protected_tokens) {
    coverage += std::min<std::uint64_t>(n, plain_occurrences(t, token).size());
  }
  key.protected_coverage = coverage;

  // Set only for the offline source tag when a non-empty stream engine is named, and only for
  // candidates from a different engine.
  key.not_preferred = context.source_tag == kOfflineSourceTag && context.stream_engine &&
                      !context.stream_engine->empty() && candidate.engine != *context.stream_engine;
  key.char_count = utf8::char_count(t);
  return key;
}

}  // namespace corvane::guards
