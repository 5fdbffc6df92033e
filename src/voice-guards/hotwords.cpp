#include "corvane/guards/hotwords.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "corvane/common/utf8.h"
#include "corvane/guards/catalogue.h"

namespace corvane::guards {
namespace {

constexpr std::size_t kMaxRuleChars = 80;
constexpr std::string_view kLatinNeighbour = "A-Za-z0-9Ａ-Ｚａ-ｚ０-９";

bool is_cjk_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool has_latin_foldable(std::string_view text) {
  for (std::size_t p = 0; p < text.size();) {
    if (is_folded_ascii_alnum(utf8::next(text, p))) return true;
  }
  return false;
}

bool has_cjk_ideograph(std::string_view text) {
  for (std::size_t p = 0; p < text.size();) {
    if (is_cjk_ideograph(utf8::next(text, p))) return true;
  }
  return false;
}

bool in_rule_length(std::string_view text) {
  std::size_t n = utf8::char_count(text);
  return n >= 1 && n <= kMaxRuleChars;
}

// Every pattern metacharacter gets a backslash, so a hotword can never change what its pattern does.
void append_escaped(std::string& out, char32_t c) {
  static constexpr std::string_view kMeta = "#$&()*+-.?[\\]^{|}~";
  if (c < 0x80 && kMeta.find(static_cast<char>(c)) != std::string_view::npos) out += '\\';
  utf8::append(out, c);
}

std::string escape_pattern_text(std::string_view text) {
  std::string out;
  for (std::size_t p = 0; p < text.size();) append_escaped(out, utf8::next(text, p));
  return out;
}

// A found match tells true; no match, a compile failure and an engine error all tell false.
bool matches_anywhere(const Result<std::unique_ptr<Pattern>>& compiled, std::string_view text) {
  if (!compiled) return false;
  auto r = (*compiled)->is_match(text);
  return r && *r;
}

struct HotwordRule {
  std::string alias;
  std::string term;
  std::optional<StrictAliasGuard> guard;
  std::size_t alias_chars = 0;
};

void sort_longest_first(std::vector<HotwordRule>& rules) {
  std::stable_sort(rules.begin(), rules.end(),
                   [](const HotwordRule& a, const HotwordRule& b) { return a.alias_chars > b.alias_chars; });
}

std::vector<std::string> normalized_non_empty(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    std::string n = normalize_hotword_term(t);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

bool entry_matches(const HotwordEntry& e, std::string_view text) {
  if (hotword_in_text(e.term, text)) return true;
  return std::any_of(e.aliases.begin(), e.aliases.end(),
                     [&](const std::string& a) { return hotword_in_text(a, text); });
}

}  // namespace

std::string hotword_key(std::string_view text) { return case_fold(normalize_hotword_term(text)); }

std::string compact_hotword_key(std::string_view text) {
  std::string folded = case_fold(nfkc(normalize_hotword_term(text)));
  std::string out;
  out.reserve(folded.size());
  for (std::size_t p = 0; p < folded.size();) {
    char32_t c = utf8::next(folded, p);
    if (!utf8::is_white_space(c)) utf8::append(out, c);
  }
  return out;
}

bool hotword_in_text(std::string_view term, std::string_view text) {
  std::string n = normalize_hotword_term(term);
  if (text.empty() || n.empty()) return false;
  auto ascii = pattern(Entry::ascii_term_pattern).is_match(n);
  if (ascii && *ascii) {
    if (utf8::char_count(n) < 2) return false;  // a lone ASCII letter or digit is everywhere
    std::string source = "(?i)(?<![A-Za-z0-9])" + escape_pattern_text(n) + "(?![A-Za-z0-9])";
    return matches_anywhere(Pattern::compile(source, EngineKind::look_around), text);
  }
  if (has_cjk_ideograph(n) && has_latin_foldable(n)) return matches_anywhere(build_hotword_pattern(n), text);
  return text.find(n) != std::string_view::npos;
}

std::string hotword_pattern_source(std::string_view hotword) {
  std::string s = nfkc(normalize_hotword_term(hotword));
  std::vector<std::string> pieces;
  constexpr std::string_view kSpace = "\\s*";
  auto add_space = [&] {
    if (!pieces.empty() && pieces.back() != kSpace) pieces.emplace_back(kSpace);
  };
  std::optional<char32_t> prev;
  std::optional<bool> first_latin;
  bool last_latin = false;
  for (std::size_t p = 0; p < s.size();) {
    char32_t c = utf8::next(s, p);
    if (utf8::is_white_space(c)) {
      add_space();
      continue;
    }
    bool latin = is_folded_ascii_alnum(c);
    if (!first_latin) first_latin = latin;
    last_latin = latin;
    if (prev && ((is_cjk_ideograph(*prev) && latin) || (is_folded_ascii_alnum(*prev) && is_cjk_ideograph(c)))) {
      add_space();
    }
    std::string piece;
    if (latin) {
      std::string one;
      utf8::append(one, c);
      char d = nfkc(one)[0];
      if (d >= '0' && d <= '9') {
        piece = "[";
        piece += d;
        utf8::append(piece, static_cast<char32_t>(d) + 0xFEE0);
        piece += ']';
      } else {
        char lower = static_cast<char>(d | 0x20);
        char upper = static_cast<char>(lower & ~0x20);
        piece = "[";
        piece += lower;
        piece += upper;
        utf8::append(piece, static_cast<char32_t>(lower) + 0xFEE0);
        utf8::append(piece, static_cast<char32_t>(upper) + 0xFEE0);
        piece += ']';
      }
    } else {
      append_escaped(piece, c);
    }
    pieces.push_back(std::move(piece));
    prev = c;
  }
  std::string body;
  if (first_latin && *first_latin) body += "(?<![" + std::string(kLatinNeighbour) + "])";
  for (const std::string& piece : pieces) body += piece;
  if (first_latin && last_latin) body += "(?![" + std::string(kLatinNeighbour) + "])";
  return "(?i)" + body;
}

Result<std::unique_ptr<Pattern>> build_hotword_pattern(std::string_view hotword) {
  return Pattern::compile(hotword_pattern_source(hotword), EngineKind::look_around);
}

std::string apply_hotword_rule(std::string_view text, std::string_view alias, std::string_view term,
                               const std::optional<StrictAliasGuard>& guard) {
  // An alias with nothing to find would match the empty text everywhere.
  if (normalize_hotword_term(alias).empty()) return std::string(text);
  auto compiled = build_hotword_pattern(alias);
  if (!compiled) return std::string(text);
  const Pattern& re = **compiled;
  if (!guard) {
    auto r = re.replace_all_literal(text, term);
    return r ? std::move(*r) : std::string(text);  // an engine error leaves this step's text as it was
  }
  std::vector<std::string> not_followed = normalized_non_empty(guard->not_followed_by);
  std::vector<std::string> not_preceded = normalized_non_empty(guard->not_preceded_by);
  std::size_t window = guard->preceding_window && *guard->preceding_window != 0
                           ? static_cast<std::size_t>(*guard->preceding_window)
                           : 8;
  std::string out;
  std::size_t copied = 0;
  // The guard reads `text`, the text as it stood before this rule, never `out`.
  Status st = re.for_each(text, [&](const Match& m) {
    out.append(text.substr(copied, m.start() - copied));
    copied = m.end();
    std::string_view after = text.substr(m.end());
    bool keep = std::any_of(not_followed.begin(), not_followed.end(),
                            [&](const std::string& f) { return after.starts_with(f); });
    if (!keep) {
      std::string_view before = text_window_before(text, m.start(), window);
      keep = std::any_of(not_preceded.begin(), not_preceded.end(),
                         [&](const std::string& p) { return before.find(p) != std::string_view::npos; });
    }
    if (keep) out.append(m.text(text));
    else out.append(term);
    return true;
  });
  if (!st) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string apply_hotwords(const HotwordContext& context, std::string_view text) {
  if (text.empty()) return {};
  std::unordered_set<std::string> claimed;
  std::vector<HotwordRule> seeds;
  for (const auto& [term, alias] : context.seed_pairs) {
    claimed.insert(compact_hotword_key(alias));
    seeds.push_back({alias, term, std::nullopt, utf8::char_count(alias)});
  }
  std::vector<HotwordRule> rules;
  if (context.enabled) {
    for (const HotwordEntry& e : context.store.active) {
      if (!e.enabled) continue;
      std::string t = normalize_hotword_term(e.term);
      if (!in_rule_length(t)) continue;
      std::vector<std::string> kept;
      for (const std::string& raw : e.strict_aliases) {
        std::string a = normalize_hotword_term(raw);
        if (in_rule_length(a) && std::find(kept.begin(), kept.end(), a) == kept.end()) kept.push_back(std::move(a));
      }
      for (std::string& a : kept) {
        std::string k = compact_hotword_key(a);
        if (claimed.contains(k) || a == t || k == "cloud") continue;
        std::optional<StrictAliasGuard> guard;
        if (auto it = e.strict_alias_guards.find(a); it != e.strict_alias_guards.end()) guard = it->second;
        std::size_t chars = utf8::char_count(a);
        rules.push_back({std::move(a), t, std::move(guard), chars});
        claimed.insert(std::move(k));
      }
    }
  }
  sort_longest_first(rules);
  std::string out(text);
  for (const HotwordRule& r : rules) out = apply_hotword_rule(out, r.alias, r.term, r.guard);
  sort_longest_first(seeds);
  for (const HotwordRule& s : seeds) out = apply_hotword_rule(out, s.alias, s.term, std::nullopt);
  return out;
}

std::vector<std::string> protected_hotword_terms(const HotwordContext& context) {
  std::vector<std::string> out;
  if (!context.enabled) return out;
  for (const HotwordEntry& e : context.store.active) {
    if (!e.enabled) continue;
    std::string t = normalize_hotword_term(e.term);
    if (in_rule_length(t) && has_latin_foldable(t) && std::find(out.begin(), out.end(), t) == out.end()) {
      out.push_back(std::move(t));
    }
  }
  return out;
}

std::unordered_map<std::string, std::vector<std::string>> latin_term_alias_map(const HotwordContext& context) {
  std::unordered_map<std::string, std::vector<std::string>> out;
  if (!context.enabled) return out;
  for (const HotwordEntry& e : context.store.active) {
    if (!e.enabled) continue;
    std::string t = normalize_hotword_term(e.term);
    if (!in_rule_length(t) || !has_latin_foldable(t)) continue;
    std::vector<std::string> aliases = non_latin_alias_terms(e.strict_aliases);
    if (!aliases.empty()) out[std::move(t)] = std::move(aliases);
  }
  return out;
}

std::vector<HotwordHintItem> select_hotword_hints(const HotwordContext& context, std::string_view text,
                                                  std::optional<std::size_t> limit) {
  std::vector<HotwordHintItem> out;
  if (!context.enabled) return out;
  struct Scored {
    const HotwordEntry* entry;
    int64_t score;  // 64-bit: priority and frequency are hand-editable and may sit at the int32 limits
    bool candidate;
  };
  auto score_of = [](const HotwordEntry& e, int64_t bonus) {
    return static_cast<int64_t>(e.priority) + std::min<int64_t>(e.frequency, 50) + (e.source == "user" ? 20 : 0) +
           bonus;
  };
  std::vector<Scored> scored;
  for (const HotwordEntry& e : context.store.active) {
    if (e.enabled && !e.term.empty() && entry_matches(e, text)) scored.push_back({&e, score_of(e, 120), false});
  }
  for (const HotwordEntry& e : context.store.candidates) {
    if (e.enabled && !e.term.empty() && static_cast<int64_t>(e.frequency) >= context.candidate_threshold &&
        entry_matches(e, text)) {
      scored.push_back({&e, score_of(e, 90), true});
    }
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::size_t cap = limit ? *limit : static_cast<std::size_t>(context.hint_limit);
  std::unordered_set<std::string> seen;
  for (const Scored& s : scored) {
    if (out.size() >= cap) break;
    if (!seen.insert(hotword_key(s.entry->term)).second) continue;
    out.push_back({s.entry->term, s.entry->aliases, s.candidate ? "candidate" : s.entry->source});
  }
  return out;
}

bool accept_hotword_candidate(std::string_view phrase) {
  static constexpr std::array<std::string_view, 9> kStopWords = {"test",  "true",    "none",    "null",    "debug",
                                                                 "false", "chinese", "english", "language"};
  std::string n = normalize_hotword_term(phrase);
  std::size_t chars = utf8::char_count(n);
  if (chars < 2 || chars > 30) return false;
  std::string folded = case_fold(n);
  if (std::find(kStopWords.begin(), kStopWords.end(), folded) != kStopWords.end()) return false;
  if (std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto two_ideographs = pattern(Entry::short_cjk_term_pattern).is_match(n);
  return !(two_ideographs && *two_ideographs);
}

std::vector<std::string> extract_hotword_candidates(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  struct Source {
    Entry entry;
    std::size_t group;
  };
  static constexpr Source kSources[] = {
      {Entry::bracketed_term_pattern, 1},
      {Entry::model_name_pattern, 0},
      {Entry::english_phrase_pattern, 0},
      {Entry::chinese_name_pattern, 0},
  };
  for (const Source& src : kSources) {
    // A matching error ends that pattern's scan; what it found so far stays.
    (void)pattern(src.entry).for_each(text, [&](const Match& m) {
      std::string n = normalize_hotword_term(m.group(text, src.group).value_or(""));
      if (accept_hotword_candidate(n) && std::find(out.begin(), out.end(), n) == out.end()) {
        out.push_back(std::move(n));
      }
      return out.size() < kMaxCandidatesPerText;
    });
    if (out.size() >= kMaxCandidatesPerText) break;
  }
  return out;
}

}  // namespace corvane::guards
