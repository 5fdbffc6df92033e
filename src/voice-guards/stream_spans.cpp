/*
 * Finds the tokens that the ASR candidate texts agree must survive, and turns one text into an
 * ordered list of those tokens. The tokens are URLs, literal tokens with ASCII letters, hotword
 * terms, Latin word keys, and Cyrillic, full-width Latin and foreign-script runs. For each
 * candidate set, one count map is built per non-empty text and the maps are reduced with
 * consensus_counts. The per-set results are then summed across sets into StreamSpans or
 * ScriptRunCounts. token_sequence takes those agreed counts, plus optional hotword keys from
 * protected_hotword_keys, keeps only the spans of a text whose key is among them, and orders them
 * with sort_stream_spans.
 */
#include "corvane/guards/stream_spans.h"

#include <algorithm>

#include "corvane/common/utf8.h"
#include "corvane/guards/catalogue.h"
#include "corvane/guards/orderings.h"
#include "corvane/guards/unicode_util.h"
#include "guard_text.h"

namespace corvane::guards {
namespace {

using detail::each_match;
using detail::url_counts;
using detail::valid_text;

// Multi-byte UTF-8 bytes never fall in the ASCII letter ranges, so text with no Latin letters
// gives false.
bool holds_ascii_letter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

bool is_candidate_source(std::string_view source) {
  std::string_view s = utf8::trim(source);
  static constexpr std::string_view kCandidate = "candidate";
  // The length check runs first, so " Candidate " matches after trimming but "candidates" never
  // reaches the loop.
  if (s.size() != kCandidate.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Only ASCII capitals are folded; any other byte must equal the expected letter exactly.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kCandidate[i]) return false;
  }
  return true;
}

// Key of a Cyrillic or foreign-script run: NFKC, case-folded, white space runs made one space.
std::string run_key(std::string_view run) {
  std::string folded = case_fold(nfkc(run));
  std::string out;
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < folded.size()) {
    std::size_t at = pos;
    char32_t c = utf8::next(folded, pos);
    if (utf8::is_white_space(c)) {
      // A space is only written before a later kept character, so leading and trailing white space
      // vanish and inner runs become one space: "  Да \t нет " gives "да нет".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    // The bytes from at to pos are copied, so each multi-byte character is kept whole.
    out.append(folded, at, pos - at);
  }
  return out;
}

// Only truly empty texts are skipped; a blank text such as "  " is kept. Kept texts are passed
// through valid_text in set order.
std::vector<std::string> non_empty_texts(const CandidateSet& set) {
  std::vector<std::string> out;
  for (const auto& c : set) {
    if (!c.text.empty()) out.push_back(valid_text(c.text));
  }
  return out;
}

// Sums counts key by key; a key missing from into starts at zero.
void add_into(CountMap& into, const CountMap& from) {
  for (const auto& [k, n] : from) into[k] += n;
}

}  // namespace

// Counts, for one text, every occurrence of a literal token that has an ASCII letter and is not a
// URL, then adds hotword terms that occur in the text.
CountMap protected_token_counts(const GuardContext& context, std::string_view text_in) {
  std::string text = valid_text(text_in);
  CountMap urls = url_counts(text);
  CountMap out;
  for (const std::string& literal : literal_tokens(text)) {
    // A literal that is also a URL key is left out here, because URLs are counted in their own
    // map.
    if (!holds_ascii_letter(literal) || urls.count(literal)) continue;
    ++out[literal];
  }
  for (const auto& hint : select_hotword_hints(context.hotwords, text, std::nullopt)) {
    if (is_candidate_source(hint.source)) continue;  // learned candidates protect nothing
    std::string term(utf8::trim(hint.term));
    // The trimmed term must occur byte for byte in the text; a hint found only in some other form
    // adds nothing.
    if (term.empty() || !holds_ascii_letter(term) || text.find(term) == std::string::npos) continue;
    std::uint64_t n = detail::count_non_overlapping(text, term);
    std::uint64_t& slot = out[term];
    // Uses the larger count, not the sum: a term seen twice as a literal and once as a hotword
    // stays at 2.
    slot = std::max(slot, n);
  }
  return out;
}

StreamSpans collect_protected_spans(const GuardContext& context, const std::vector<CandidateSet>& sets) {
  StreamSpans out;
  for (const auto& set : sets) {
    std::vector<std::string> texts = non_empty_texts(set);
    // A set whose texts are all empty adds nothing to any of the three maps.
    if (texts.empty()) continue;
    std::vector<CountMap> protected_maps, url_maps;
    for (const auto& t : texts) {
      protected_maps.push_back(protected_token_counts(context, t));
      url_maps.push_back(url_counts(t));
    }
    // Agreement is reached inside each set first; only the per-set results are summed.
    CountMap tokens = consensus_counts(protected_maps);
    CountMap urls = consensus_counts(url_maps);
    std::vector<std::string> terms;
    // The agreed protected token keys are passed to extract_latin_tokens for every text of the
    // set.
    for (const auto& kv : tokens) terms.push_back(kv.first);
    std::vector<CountMap> latin_maps;
    for (const auto& t : texts) {
      CountMap keys;
      for (const auto& token : extract_latin_tokens(t, terms)) {
        std::string k = compact_key(token);
        // Tokens whose compact_key is empty are not counted.
        if (!k.empty()) ++keys[k];
      }
      latin_maps.push_back(std::move(keys));
    }
    // Sums across sets, so a key agreed on once in each of two sets ends with count 2.
    add_into(out.latin_keys, consensus_counts(latin_maps));
    add_into(out.protected_tokens, tokens);
    add_into(out.urls, urls);
  }
  return out;
}

// Builds the compact keys of the protected hotword terms; the std::set drops duplicates, and empty
// keys are skipped.
std::set<std::string> protected_hotword_keys(const GuardContext& context) {
  std::set<std::string> out;
  for (const auto& term : protected_hotword_terms(context.hotwords)) {
    std::string k = compact_key(term);
    if (!k.empty()) out.insert(std::move(k));
  }
  return out;
}

// Counts runs under a (kind, key) pair. Cyrillic and foreign-script runs are keyed with run_key,
// full-width Latin runs with compact_key, so the same key under two kinds stays apart.
ScriptRunCounts script_run_counts(std::string_view text_in) {
  std::string text = valid_text(text_in);
  ScriptRunCounts out;
  each_match(Entry::cyrillic_run_pattern, text, [&](const Match& m) {
    std::string k = run_key(m.text(text));
    if (!k.empty()) ++out[{"cyrillic", std::move(k)}];
  });
  each_match(Entry::fullwidth_latin_run_pattern, text, [&](const Match& m) {
    std::string k = compact_key(m.text(text));
    if (!k.empty()) ++out[{"fullwidth_latin", std::move(k)}];
  });
  each_match(Entry::foreign_script_run_pattern, text, [&](const Match& m) {
    std::string k = run_key(m.text(text));
    if (!k.empty()) ++out[{"foreign_script", std::move(k)}];
  });
  return out;
}

// Consensus is taken within each set and the results are summed over sets, as in
// collect_protected_spans.
ScriptRunCounts consensus_script_runs(const std::vector<CandidateSet>& sets) {
  ScriptRunCounts out;
  for (const auto& set : sets) {
    std::vector<std::string> texts = non_empty_texts(set);
    if (texts.empty()) continue;
    std::vector<ScriptRunCounts> maps;
    for (const auto& t : texts) maps.push_back(script_run_counts(t));
    for (const auto& [k, n] : consensus_counts(maps)) out[k] += n;
  }
  return out;
}

// hot may be null; then only latin_keys decide which Latin words are kept.
std::vector<SequenceToken> token_sequence(std::string_view text_in, const CountMap& latin_keys,
                                          const CountMap& protected_tokens, const CountMap& urls,
                                          const ScriptRunCounts& runs, const std::set<std::string>* hot) {
  std::string text = valid_text(text_in);
  std::vector<StreamSpan> items;
  std::vector<Span> hide;
  // Every URL is hidden, agreed or not, so its letters cannot come back as Latin words; only
  // agreed URLs become items.
  for (const auto& u : extract_urls(text)) {
    hide.push_back({u.start, u.end});
    if (urls.count(u.url)) items.push_back({u.start, u.end, "url", u.url});
  }
  for (const auto& kv : protected_tokens) {
    // Each occurrence of an agreed protected token becomes an item and is hidden from the Latin
    // pass.
    for (const Span& s : count_token_occurrences(text, kv.first)) {
      items.push_back({s.start, s.end, "protected", kv.first});
      hide.push_back(s);
    }
  }
  // Only the Latin pass reads the blanked text; the Cyrillic and full-width passes below match on
  // the original text.
  std::string blanked = blank_out_spans(text, hide);
  // Offsets of Latin words are those of the blanked text, which shrinks wherever a blanked
  // multi-byte character lies before them; they are used as they are.
  each_match(Entry::latin_run_pattern, blanked, [&](const Match& m) {
    std::string k = compact_key(m.text(blanked));
    if (k.empty()) return;
    // A Latin key is kept when the candidates agreed on it or when it is a protected hotword key.
    if (latin_keys.count(k) || (hot && hot->count(k))) items.push_back({m.start(), m.end(), "latin", std::move(k)});
  });
  // Run keys must be built the same way as in script_run_counts, or they would not be found in
  // runs.
  each_match(Entry::cyrillic_run_pattern, text, [&](const Match& m) {
    std::string k = run_key(m.text(text));
    if (runs.count({"cyrillic", k})) items.push_back({m.start(), m.end(), "cyrillic", std::move(k)});
  });
  each_match(Entry::fullwidth_latin_run_pattern, text, [&](const Match& m) {
    std::string k = compact_key(m.text(text));
    if (runs.count({"fullwidth_latin", k})) items.push_back({m.start(), m.end(), "fullwidth_latin", std::move(k)});
  });
  // Items come from several passes in pass order, so this sort sets the final order; positions are
  // dropped after it.
  sort_stream_spans(items);
  std::vector<SequenceToken> out;
  out.reserve(items.size());
  // Kind and text are moved out, since items is not read again.
  for (auto& it : items) out.push_back({std::move(it.kind), std::move(it.text)});
  return out;
}

}  // namespace corvane::guards
