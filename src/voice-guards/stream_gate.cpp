/*
 * Decides whether a streaming recognition output may stand against the source candidate sets when
 * those sources hold text matching the CJK-ideograph entry. stream_output_gate runs its checks in
 * a fixed order and returns the first refusal reason: Latin tokens, URL counts, protected-token
 * counts, a Latin count budget, script-run counts and finally token order. The order check
 * compares the output's token sequence with one consensus sequence per candidate set, chosen by
 * vote among that set's texts, and lets hotword tokens stand in for source tokens. Protected spans
 * can be passed in so they are not recomputed; otherwise each check collects them from the sets.
 */
#include "corvane/guards/stream_gate.h"

#include <map>

#include "corvane/guards/catalogue.h"
#include "guard_text.h"

namespace corvane::guards {
namespace {

using detail::count_of;
using detail::url_counts;
using detail::valid_text;

bool holds_cjk(std::string_view text) { return detail::matches(pattern(Entry::cjk_ideograph_pattern), text); }

bool sources_hold_cjk(const std::vector<CandidateSet>& sets) {
  for (const auto& set : sets) {
    for (const auto& c : set) {
      if (!c.text.empty() && holds_cjk(valid_text(c.text))) return true;
    }
  }
  return false;
}

std::vector<std::string> keys_of(const CountMap& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& kv : m) out.push_back(kv.first);
  return out;
}

// Compact keys of the output's Latin tokens outside addresses and protected tokens, counted.
CountMap output_latin_keys(std::string_view output, const StreamSpans& spans) {
  CountMap out;
  for (const auto& token : extract_latin_tokens(output, keys_of(spans.protected_tokens))) {
    std::string k = compact_key(token);
    if (!k.empty()) ++out[k];
  }
  return out;
}

// Refuses when any source Latin key appears more often in the output than in the sources, or when
// the total shortfall exceeds the count of hotword keys the sources lacked. Sources {api:2} and
// output {api:1, redis:1}, with redis a hotword, give deficit 1 and bonus 1, so the output passes.
bool refuse_count(const CountMap& output_keys, const StreamSpans& spans, const std::set<std::string>& hot) {
  std::uint64_t bonus = 0;
  for (const auto& [k, n] : output_keys) {
    if (hot.count(k) && !spans.latin_keys.count(k)) bonus += n;
  }
  std::uint64_t deficit = 0;
  for (const auto& [k, n] : spans.latin_keys) {
    std::uint64_t t = count_of(output_keys, k);
    if (t > n) return true;
    deficit += n - t;
  }
  return deficit > bonus;
}

// The (kind, key) counts of one sequence, in the same shape as the expected counts.
std::map<ScriptRunKey, std::uint64_t> pair_counts(const std::vector<SequenceToken>& seq) {
  std::map<ScriptRunKey, std::uint64_t> out;
  for (const auto& t : seq) ++out[{t.kind, t.key}];
  return out;
}

}  // namespace

std::set<std::string> allowed_latin_keys(const StreamSpans& spans, const std::set<std::string>& hotword_keys) {
  std::set<std::string> out = hotword_keys;
  for (const auto& kv : spans.latin_keys) out.insert(kv.first);
  return out;
}

bool check_latin_tokens(const GuardContext& context, std::string_view output_in, const std::vector<CandidateSet>& sets,
                        const StreamSpans* spans) {
  // Returning false means no refusal, so sources without CJK are not checked at all.
  if (sets.empty() || !sources_hold_cjk(sets)) return false;
  std::string output = valid_text(output_in);
  bool output_cjk = holds_cjk(output);
  // An output with no CJK that matches the ASCII-letter entry is refused outright.
  if (!output_cjk && detail::matches(pattern(Entry::ascii_letter_pattern), output)) return true;
  StreamSpans computed;
  if (!spans) {
    computed = collect_protected_spans(context, sets);
    spans = &computed;
  }
  std::set<std::string> allowed = allowed_latin_keys(*spans, protected_hotword_keys(context));
  for (const auto& [url, n] : url_counts(output)) {
    // Fewer URLs are allowed here; the gate checks exact URL counts later.
    if (n > count_of(spans->urls, url)) return true;
  }
  ScriptRunCounts consensus = consensus_script_runs(sets);
  for (const auto& [k, n] : script_run_counts(output)) {
    auto it = consensus.find(k);
    // A script-run kind missing from the consensus allows zero occurrences.
    if (n > (it == consensus.end() ? 0 : it->second)) return true;
  }
  for (const auto& token : extract_latin_tokens(output, keys_of(spans->protected_tokens))) {
    std::string k = compact_key(token);
    if (!k.empty() && !allowed.count(k)) return true;
  }
  return false;
}

std::set<std::string> source_hotword_keys(const GuardContext& context, const std::vector<CandidateSet>& sets) {
  std::string joined;
  for (const auto& set : sets) {
    for (const auto& c : set) joined += c.text;
  }
  std::set<std::string> out;
  // Texts are joined with no separator, and each term is added at most once, on the first alias
  // found.
  if (joined.empty()) return out;
  for (const auto& [term, aliases] : latin_term_alias_map(context.hotwords)) {
    for (const auto& alias : aliases) {
      if (alias.empty() || joined.find(alias) == std::string::npos) continue;
      std::string k = compact_key(term);
      if (!k.empty()) out.insert(std::move(k));
      break;
    }
  }
  return out;
}

Result<std::vector<SequenceToken>> check_foreign_token_order(const GuardContext& context,
                                                             const std::vector<CandidateSet>& sets,
                                                             const StreamSpans* spans) {
  std::vector<SequenceToken> result;
  for (const auto& set : sets) {
    std::vector<std::string> texts;
    for (const auto& c : set) {
      if (!c.text.empty()) texts.push_back(valid_text(c.text));
    }
    if (texts.empty()) continue;
    std::vector<CandidateSet> alone{set};
    // Given spans are reused only when there is a single set, since they were collected over all
    // sets.
    StreamSpans z = (sets.size() == 1 && spans) ? *spans : collect_protected_spans(context, alone);
    ScriptRunCounts runs = consensus_script_runs(alone);

    std::map<ScriptRunKey, std::uint64_t> expected;
    for (const auto& [k, n] : z.latin_keys) expected[{"latin", k}] = n;
    for (const auto& [k, n] : z.protected_tokens) expected[{"protected", k}] = n;
    for (const auto& [k, n] : z.urls) expected[{"url", k}] = n;
    for (const auto& [k, n] : runs) {
      // Foreign-script runs never become sequence tokens, so counting them here would leave
      // every text that keeps them without a representative; the script stage checks them.
      if (k.first == "foreign_script") continue;
      expected[k] += n;
    }
    if (expected.empty()) continue;

    std::vector<std::vector<SequenceToken>> representatives;
    for (const auto& t : texts) {
      auto seq = token_sequence(t, z.latin_keys, z.protected_tokens, z.urls, runs, nullptr);
      // A text represents its set only if its token counts equal the expected counts exactly.
      if (pair_counts(seq) == expected) representatives.push_back(std::move(seq));
    }
    if (representatives.empty()) return Error{std::string(kOrderNoRepresentative)};

    std::map<std::vector<SequenceToken>, std::size_t> votes;
    for (const auto& r : representatives) ++votes[r];
    // Most votes wins; among equal votes the greatest sequence (the map iterates ascending).
    const std::vector<SequenceToken>* winner = nullptr;
    std::size_t best = 0;
    for (const auto& [seq, n] : votes) {
      if (n >= best) {
        best = n;
        winner = &seq;
      }
    }
    // A conflict needs more than one representative and a best vote of at most half the texts.
    // With four texts whose representatives vote A, A, B, the best is 2 and 4/2 ≥ 2 is a conflict;
    // with three texts, 1.5 < 2 lets A win. A sole representative always wins.
    if (representatives.size() > 1 && static_cast<double>(texts.size()) / 2.0 >= static_cast<double>(best)) {
      return Error{std::string(kOrderConflicting)};
    }
    // Winners of successive sets are concatenated in set order.
    result.insert(result.end(), winner->begin(), winner->end());
  }
  return result;
}

bool match_token_sequence(const std::vector<SequenceToken>& out, const std::vector<SequenceToken>& src,
                          const std::set<std::string>& hot, const std::set<std::string>& heard) {
  const std::size_t n = out.size(), m = src.size();
  std::size_t i = 0, s = 0;
  auto heard_latin = [&](const SequenceToken& t) { return t.kind == "latin" && heard.count(t.key); };
  while (i < n && s < m) {
    if (out[i] == src[s]) {
      ++i;
      ++s;
      continue;
    }
    // Only a hotword Latin token may differ from the source; any other mismatch fails.
    if (out[i].kind != "latin" || !hot.count(out[i].key)) return false;
    if (heard.count(out[i].key)) {  // the sources heard this hotword in a non-Latin form
      ++i;
      continue;
    }
    // Otherwise the hotword replaces source tokens: with rs source and ro output tokens left, it
    // takes at most rs − ro + 1 of them, stopping where the next output token reappears. Source A
    // B C against output H C lets H take A and B, and then C matches C.
    const std::size_t rs = m - s, ro = n - i;
    if (rs < ro) return false;
    if (rs == ro) {
      s += 1;
    } else if (i + 1 < n) {
      std::size_t next = std::min(s + 1 + (rs - ro), m);
      for (std::size_t p = s + 1; p <= s + (rs - ro); ++p) {
        if (src[p] == out[i + 1]) {
          next = p;
          break;
        }
      }
      s = next;
    } else {
      s = m;  // the last output token replaces all the rest
    }
    ++i;
  }
  while (i < n && heard_latin(out[i])) ++i;
  return i == n && s == m;
}

GateVerdict stream_output_gate(const GuardContext& context, std::string_view output_in,
                               const std::vector<CandidateSet>& sets, const StreamSpans* spans) {
  // Outputs for sources without CJK pass unchecked.
  if (sets.empty() || !sources_hold_cjk(sets)) return GateVerdict::passed();
  std::string output = valid_text(output_in);
  StreamSpans computed;
  if (!spans) {
    computed = collect_protected_spans(context, sets);
    spans = &computed;
  }
  const StreamSpans& s = *spans;

  if (check_latin_tokens(context, output, sets, &s)) return GateVerdict::refused("latin");

  // URL counts must now match exactly, not just stay within the sources.
  if (url_counts(output) != s.urls) return GateVerdict::refused("urls");

  for (const auto& [token, n] : s.protected_tokens) {
    if (count_token_occurrences(output, token).size() != n) return GateVerdict::refused("protected");
  }

  std::set<std::string> hot = protected_hotword_keys(context);
  if (refuse_count(output_latin_keys(output, s), s, hot)) return GateVerdict::refused("count");

  ScriptRunCounts runs = consensus_script_runs(sets);
  if (script_run_counts(output) != runs) return GateVerdict::refused("script");

  // The output sequence is built with the hotword keys, while the source sequences get none.
  auto q = token_sequence(output, s.latin_keys, s.protected_tokens, s.urls, runs, &hot);
  auto p = check_foreign_token_order(context, sets, &s);
  // An order that cannot be decided is a failure of the gate, not a refusal of the output.
  if (!p) return GateVerdict::failed(p.error().message);
  if (!match_token_sequence(q, *p, hot, source_hotword_keys(context, sets))) return GateVerdict::refused("sequence");
  return GateVerdict::passed();
}

}  // namespace corvane::guards
