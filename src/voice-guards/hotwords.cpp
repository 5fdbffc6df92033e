/*
 * Hotword matching and rewriting for dictation text, plus hint selection and candidate extraction.
 * Each hotword text gets a derived form (normalized text, compact key, character count, search
 * kind and lazily compiled patterns), and these forms are cached process-wide. A text is prepared
 * once into a folded copy, so literal needles can rule out a match before any regex runs.
 * `apply_hotwords` turns the store's strict aliases and the seed pairs into rules and sorts each
 * set longest alias first. It then rewrites the text with store rules before seeds, and prepares
 * the text again after every change.
 */
#include "corvane/guards/hotwords.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "corvane/common/mutex.h"
#include "corvane/common/unicode.h"
#include "corvane/common/utf8.h"
#include "corvane/guards/catalogue.h"

namespace corvane::guards {
namespace {

// Terms and aliases outside 1..80 code points get no rule and are not protected; the count is of
// characters, not bytes.
constexpr std::size_t kMaxRuleChars = 80;
// Character-class body used in lookbehind and lookahead, so a Latin run at a pattern's edge cannot
// match inside a longer ASCII or fullwidth word or number.
constexpr std::string_view kLatinNeighbour = "A-Za-z0-9Ａ-Ｚａ-ｚ０-９";

// Gives true at the first code point `is_folded_ascii_alnum` accepts; empty text gives false.
bool has_latin_foldable(std::string_view text) {
  for (std::size_t p = 0; p < text.size();) {
    if (is_folded_ascii_alnum(utf8::next(text, p))) return true;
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
  // Only code points below 0x80 are checked against `kMeta`; every other code point is copied as
  // its UTF-8 bytes.
  if (c < 0x80 && kMeta.find(static_cast<char>(c)) != std::string_view::npos) out += '\\';
  utf8::append(out, c);
}

std::string escape_pattern_text(std::string_view text) {
  std::string out;
  for (std::size_t p = 0; p < text.size();) append_escaped(out, utf8::next(text, p));
  return out;
}

// A found match tells true; no match, a compile failure and an engine error all tell false.
bool matches_anywhere(const Pattern* re, std::string_view text) {
  // A null pattern means its compile failed, because the form's `unique_ptr` was left empty.
  if (re == nullptr) return false;
  auto r = re->is_match(text);
  return r && *r;
}

// What the Latin classes of a hotword pattern see of a text: ASCII and fullwidth letters and
// digits, and the two non-ASCII case partners of ASCII letters (KELVIN SIGN, LONG S), as one
// lower-case ASCII character each; everything else as it is. A pattern's Latin run can only match
// where its lower-case ASCII form occurs in this text.
struct PreparedText {
  // A view into the caller's string, so a PreparedText must not outlive that string or survive a
  // change to it.
  std::string_view raw;
  bool valid = false;
  // Filled only for valid UTF-8; it is used only for containment checks, because its byte offsets
  // differ from `raw`'s.
  std::string folded;
};

PreparedText prepare(std::string_view text) {
  // Invalid UTF-8 returns at once with `folded` empty; `may_match` then lets every pattern
  // through.
  PreparedText t{text, utf8::is_valid(text), {}};
  if (!t.valid) return t;
  t.folded.reserve(text.size());
  for (std::size_t p = 0; p < text.size();) {
    std::size_t at = p;
    char32_t c = utf8::next(text, p);
    // Example: fullwidth "ＡＩ" (three bytes per character) becomes "ai" (one byte each), and ASCII
    // "Ai" also becomes "ai".
    if (c >= 'A' && c <= 'Z')
      t.folded += static_cast<char>(c + 32);
    else if (c >= 0xFF21 && c <= 0xFF3A)
      t.folded += static_cast<char>('a' + (c - 0xFF21));
    else if (c >= 0xFF41 && c <= 0xFF5A)
      t.folded += static_cast<char>('a' + (c - 0xFF41));
    else if (c >= 0xFF10 && c <= 0xFF19)
      t.folded += static_cast<char>('0' + (c - 0xFF10));
    else if (c == 0x212A)
      t.folded += 'k';
    else if (c == 0x17F)
      t.folded += 's';
    else
      t.folded.append(text.substr(at, p - at));
  }
  return t;
}

// Literal pieces every match of a pattern must contain: ideograph runs as written, Latin runs in
// the folded form. A missing needle proves there is no match, so the search can be skipped.
struct Needles {
  std::vector<std::string> raw;
  std::vector<std::string> folded;
};

// Every needle must occur, and the first missing one gives false; empty needle lists pass.
bool may_match(const Needles& n, const PreparedText& t) {
  if (!t.valid) return true;  // let the engine report the text
  for (const std::string& r : n.raw) {
    if (t.raw.find(r) == std::string_view::npos) return false;
  }
  for (const std::string& f : n.folded) {
    if (t.folded.find(f) == std::string::npos) return false;
  }
  return true;
}

std::string build_source(std::string_view hotword, Needles* needles);

// How `hotword_in_text` looks for a term.
enum class FindKind { never, ascii_word, pattern, substring };

// Everything derived from one hotword text. Patterns are compiled on first need and shared.
struct HotwordForm {
  std::string normalized;
  std::string compact;
  std::size_t chars = 0;
  bool latin = false;
  FindKind find = FindKind::never;

  // `call_once` builds the pattern and its needles once, even across threads. The needles come
  // from `build_source` and are set even when compile fails, in which case the pattern returned is
  // null.
  const Pattern* rule_pattern(Needles const*& needles) const {
    std::call_once(rule_once_, [&] {
      std::string source = build_source(normalized, &rule_needles_);
      auto r = Pattern::compile(source, EngineKind::look_around);
      if (r) rule_re_ = std::move(*r);
    });
    needles = &rule_needles_;
    return rule_re_.get();
  }

  const Pattern* ascii_pattern() const {
    std::call_once(ascii_once_, [&] {
      // A case-insensitive literal with ASCII-only edges, so e.g. "ai" matches in "AI, please" but
      // not inside "said".
      std::string source = "(?i)(?<![A-Za-z0-9])" + escape_pattern_text(normalized) + "(?![A-Za-z0-9])";
      auto r = Pattern::compile(source, EngineKind::look_around);
      if (r) ascii_re_ = std::move(*r);
    });
    return ascii_re_.get();
  }

 private:
  mutable std::once_flag rule_once_;
  mutable std::unique_ptr<Pattern> rule_re_;
  mutable Needles rule_needles_;
  mutable std::once_flag ascii_once_;
  mutable std::unique_ptr<Pattern> ascii_re_;
};

// Transparent hashing, together with `std::equal_to<>`, lets `table.find` take a string_view
// without building a std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Example kinds: a normalized text that `ascii_term_pattern` accepts is `ascii_word`, unless it
// has fewer than 2 characters, which gives `never`. "微信Pay" has Latin and ideographs and gets
// `pattern`, and "微信" gets `substring`. An empty normalized text stays `never`.
std::shared_ptr<const HotwordForm> make_form(std::string_view text) {
  auto f = std::make_shared<HotwordForm>();
  f->normalized = normalize_hotword_term(text);
  f->compact = compact_hotword_key(f->normalized);
  f->chars = utf8::char_count(f->normalized);
  f->latin = has_latin_foldable(f->normalized);
  if (!f->normalized.empty()) {
    auto ascii = pattern(Entry::ascii_term_pattern).is_match(f->normalized);
    if (ascii && *ascii)
      f->find = f->chars < 2 ? FindKind::never : FindKind::ascii_word;
    else if (f->latin && contains_basic_cjk_ideograph(f->normalized))
      f->find = FindKind::pattern;
    else
      f->find = FindKind::substring;
  }
  return f;
}

// Hotword texts repeat from call to call (the same store serves every dictation), so their
// derived forms and compiled patterns are kept process-wide. The results are those of building
// everything afresh; the table is emptied when it grows past its bound.
std::shared_ptr<const HotwordForm> hotword_form(std::string_view text) {
  static Mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const HotwordForm>, TextHash, std::equal_to<>> table
      GUARDED_BY(mutex);
  constexpr std::size_t kMaxForms = 16384;
  {
    MutexLock lock(mutex);
    // The lookup happens under the lock, but the form is built outside it so a slow build does not
    // block other callers.
    if (auto it = table.find(text); it != table.end()) return it->second;
  }
  auto made = make_form(text);
  MutexLock lock(mutex);
  // Clearing drops only the table's references; forms already handed out stay alive through their
  // shared_ptrs.
  if (table.size() >= kMaxForms) table.clear();
  // If two threads built the same text, `try_emplace` keeps the first one stored and both callers
  // get it.
  return table.try_emplace(std::string(text), std::move(made)).first->second;
}

bool form_in_text(const HotwordForm& f, const PreparedText& t) {
  // Empty text never matches, whatever the kind.
  if (t.raw.empty()) return false;
  switch (f.find) {
    case FindKind::never: return false;
    case FindKind::ascii_word: {
      if (t.valid) {
        std::string lower = f.normalized;
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        // A cheap prefilter: `folded` lowers both ASCII and fullwidth letters, so a miss there
        // proves that the case-insensitive ASCII pattern cannot match either.
        if (t.folded.find(lower) == std::string::npos) return false;
      }
      return matches_anywhere(f.ascii_pattern(), t.raw);
    }
    case FindKind::pattern: {
      const Needles* needles = nullptr;
      const Pattern* re = f.rule_pattern(needles);
      return may_match(*needles, t) && matches_anywhere(re, t.raw);
    }
    // A byte-exact search with no case folding or width folding.
    case FindKind::substring: return t.raw.find(f.normalized) != std::string_view::npos;
  }
  return false;
}

// One rule step over `text`: the new text, or nothing when the step leaves it as it was (no
// match, or an engine error).
std::optional<std::string> apply_rule(const HotwordForm& alias, std::string_view text, std::string_view term,
                                      const StrictAliasGuard* guard, const PreparedText* prepared);

// The guard and term point into the caller's context, which outlives the rewrite.
struct HotwordRule {
  std::shared_ptr<const HotwordForm> alias;
  // In `apply_hotwords` this points into a form held in `terms` or into `context.seed_pairs`.
  std::string_view term;
  const StrictAliasGuard* guard = nullptr;
  std::size_t alias_chars = 0;
};

// A stable sort, so aliases of equal length keep store order. A shorter alias contained in a
// longer one is applied only after the longer one.
void sort_longest_first(std::vector<HotwordRule>& rules) {
  std::stable_sort(rules.begin(), rules.end(),
                   [](const HotwordRule& a, const HotwordRule& b) { return a.alias_chars > b.alias_chars; });
}

// Words that normalize to empty are dropped. An empty not-followed-by word would otherwise satisfy
// `starts_with` at every match and keep them all.
std::vector<std::string> normalized_non_empty(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    std::string n = normalize_hotword_term(t);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

bool entry_matches(const HotwordEntry& e, const PreparedText& text) {
  // The entry's term is tried first, then each alias, all through the cached forms.
  if (form_in_text(*hotword_form(e.term), text)) return true;
  return std::any_of(e.aliases.begin(), e.aliases.end(),
                     [&](const std::string& a) { return form_in_text(*hotword_form(a), text); });
}

}  // namespace

// `select_hotword_hints` uses this key to treat case variants of one term as duplicates.
std::string hotword_key(std::string_view text) { return case_fold(normalize_hotword_term(text)); }

std::string compact_hotword_key(std::string_view text) {
  // Because of the case fold, NFKC and the removal of whitespace below, texts that differ only in
  // case, compatibility forms or spacing share one key.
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
  // The text is prepared on every call; the rewrite functions prepare once and reuse it.
  return form_in_text(*hotword_form(term), prepare(text));
}

namespace {

// Builds a pattern from the hotword. Whitespace becomes one `\s*`, which is never leading or
// doubled. An optional `\s*` also goes between an ideograph and a Latin character, so "微信Pay"
// matches "微信 Pay". For that input the body is "微信\s*[pPｐＰ][aAａＡ][yYｙＹ]" with a trailing
// lookahead, raw needles ["微信"] and folded needles ["pay"].
std::string build_source(std::string_view hotword, Needles* needles) {
  std::string s = nfkc(normalize_hotword_term(hotword));
  std::vector<std::string> pieces;
  constexpr std::string_view kSpace = "\\s*";
  enum class Run { none, ideograph, latin } run = Run::none;
  std::string current;
  auto flush = [&] {
    // A finished run goes to the raw needles if it was ideographs and to the folded needles if it
    // was Latin; any other character ends a run without adding a needle.
    if (needles && !current.empty()) (run == Run::ideograph ? needles->raw : needles->folded).push_back(current);
    current.clear();
    run = Run::none;
  };
  auto add_space = [&] {
    flush();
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
    if (prev &&
        ((is_basic_cjk_ideograph(*prev) && latin) || (is_folded_ascii_alnum(*prev) && is_basic_cjk_ideograph(c)))) {
      add_space();
    }
    std::string piece;
    if (latin) {
      std::string one;
      utf8::append(one, c);
      // NFKC of one foldable character yields its ASCII form, and its first byte is taken, e.g.
      // fullwidth 'Ｐ' gives 'P'.
      char d = nfkc(one)[0];
      if (run != Run::latin) flush();
      run = Run::latin;
      // A digit becomes its ASCII and fullwidth forms, e.g. "[1１]"; 0xFEE0 is the fixed offset
      // from ASCII to fullwidth.
      if (d >= '0' && d <= '9') {
        piece = "[";
        piece += d;
        utf8::append(piece, static_cast<char32_t>(d) + 0xFEE0);
        piece += ']';
        current += d;
      } else {
        // Setting bit 0x20 lowers an ASCII letter and clearing it raises it. "v1.0" gives
        // "[vVｖＶ][1１]\.[0０]" with folded needles "v1" and "0".
        char lower = static_cast<char>(d | 0x20);
        char upper = static_cast<char>(lower & ~0x20);
        piece = "[";
        piece += lower;
        piece += upper;
        utf8::append(piece, static_cast<char32_t>(lower) + 0xFEE0);
        utf8::append(piece, static_cast<char32_t>(upper) + 0xFEE0);
        piece += ']';
        current += lower;
      }
    } else {
      append_escaped(piece, c);
      if (is_basic_cjk_ideograph(c)) {  // ideographs have no case partners: the text must hold them as written
        if (run != Run::ideograph) flush();
        run = Run::ideograph;
        utf8::append(current, c);
      } else {
        flush();
      }
    }
    pieces.push_back(std::move(piece));
    prev = c;
  }
  flush();
  std::string body;
  // The lookbehind is added only when the first non-space character is Latin. The lookahead is
  // added only when the last one is Latin, and `first_latin` being set means there was at least
  // one.
  if (first_latin && *first_latin) body += "(?<![" + std::string(kLatinNeighbour) + "])";
  for (const std::string& piece : pieces) body += piece;
  if (first_latin && last_latin) body += "(?![" + std::string(kLatinNeighbour) + "])";
  return "(?i)" + body;
}

std::optional<std::string> apply_rule(const HotwordForm& alias, std::string_view text, std::string_view term,
                                      const StrictAliasGuard* guard, const PreparedText* prepared) {
  // An alias with nothing to find would match the empty text everywhere.
  if (alias.normalized.empty()) return std::nullopt;
  const Needles* needles = nullptr;
  const Pattern* re = alias.rule_pattern(needles);
  // An alias whose pattern failed to compile changes nothing.
  if (re == nullptr) return std::nullopt;
  // The needle check runs only when a prepared text is given.
  if (prepared && !may_match(*needles, *prepared)) return std::nullopt;
  if (!guard) {
    // Without a guard, every match is replaced by `term` as literal text.
    auto r = re->replace_all_literal(text, term);
    if (!r) return std::nullopt;  // an engine error leaves this step's text as it was
    return std::move(*r);
  }
  std::vector<std::string> not_followed = normalized_non_empty(guard->not_followed_by);
  std::vector<std::string> not_preceded = normalized_non_empty(guard->not_preceded_by);
  std::size_t window =
      guard->preceding_window && *guard->preceding_window != 0 ? static_cast<std::size_t>(*guard->preceding_window) : 8;
  std::string out;
  std::size_t copied = 0;
  // The guard reads `text`, the text as it stood before this rule, never `out`.
  Status st = re->for_each(text, [&](const Match& m) {
    // Copies the unmatched gap between the previous match and this one.
    out.append(text.substr(copied, m.start() - copied));
    copied = m.end();
    std::string_view after = text.substr(m.end());
    // A match is kept as written if the text right after it starts with any not-followed-by word.
    // Only if not, the window before it is searched for any not-preceded-by word.
    bool keep = std::any_of(not_followed.begin(), not_followed.end(),
                            [&](const std::string& f) { return after.starts_with(f); });
    if (!keep) {
      std::string_view before = text_window_before(text, m.start(), window);
      keep = std::any_of(not_preceded.begin(), not_preceded.end(),
                         [&](const std::string& p) { return before.find(p) != std::string_view::npos; });
    }
    if (keep)
      out.append(m.text(text));
    else
      out.append(term);
    // Returning true continues the scan over all matches.
    return true;
  });
  // An engine error discards the partial output, so the step changes nothing.
  if (!st) return std::nullopt;
  // Appends the tail after the last match. With no matches the guarded path returns an equal copy
  // rather than nothing.
  out.append(text.substr(copied));
  return out;
}

}  // namespace

// Null needles: the source is built without collecting literals.
std::string hotword_pattern_source(std::string_view hotword) { return build_source(hotword, nullptr); }

Result<std::unique_ptr<Pattern>> build_hotword_pattern(std::string_view hotword) {
  return Pattern::compile(hotword_pattern_source(hotword), EngineKind::look_around);
}

std::string apply_hotword_rule(std::string_view text, std::string_view alias, std::string_view term,
                               const std::optional<StrictAliasGuard>& guard) {
  PreparedText prepared = prepare(text);
  auto out = apply_rule(*hotword_form(alias), text, term, guard ? &*guard : nullptr, &prepared);
  // No change or an engine error gives back the input text.
  return out ? std::move(*out) : std::string(text);
}

std::string apply_hotwords(const HotwordContext& context, std::string_view text) {
  // Empty text returns before any rule is built.
  if (text.empty()) return {};
  std::vector<std::shared_ptr<const HotwordForm>> terms;  // keeps the rules' term texts alive
  std::unordered_set<std::string_view> claimed;           // views into forms that the rules hold
  std::vector<HotwordRule> seeds;
  for (const auto& [term, alias] : context.seed_pairs) {
    auto form = hotword_form(alias);
    // Seed aliases are claimed first, so a store alias with the same compact key never becomes a
    // rule. Seeds have no guard and no length bound, and their sort length counts the alias as
    // given.
    claimed.insert(form->compact);
    seeds.push_back({std::move(form), term, nullptr, utf8::char_count(alias)});
  }
  std::vector<HotwordRule> rules;
  if (context.enabled) {
    std::vector<std::shared_ptr<const HotwordForm>> kept;
    for (const HotwordEntry& e : context.store.active) {
      if (!e.enabled) continue;
      auto term = hotword_form(e.term);
      if (term->chars < 1 || term->chars > kMaxRuleChars) continue;
      const std::string& t = term->normalized;
      kept.clear();
      // Within one entry, aliases with equal normalized text are kept once, the first in order.
      for (const std::string& raw : e.strict_aliases) {
        auto a = hotword_form(raw);
        if (a->chars < 1 || a->chars > kMaxRuleChars) continue;
        bool seen =
            std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k->normalized == a->normalized; });
        if (!seen) kept.push_back(std::move(a));
      }
      bool used = false;
      for (auto& a : kept) {
        // Skipped: an alias already claimed by a seed or an earlier entry (the first in store
        // order wins), an alias equal to its own term, and the compact key "cloud".
        if (claimed.contains(a->compact) || a->normalized == t || a->compact == "cloud") continue;
        const StrictAliasGuard* guard = nullptr;
        if (auto it = e.strict_alias_guards.find(a->normalized); it != e.strict_alias_guards.end()) guard = &it->second;
        // `claimed` holds views into forms that `rules` or `seeds` own, so the views stay valid
        // even if the cache is cleared.
        claimed.insert(a->compact);
        std::size_t chars = a->chars;
        rules.push_back({std::move(a), t, guard, chars});
        used = true;
      }
      // A term form is kept only when some rule's `term` points into it.
      if (used) terms.push_back(std::move(term));
    }
  }
  // All store rules run before any seed, each set with its longest alias first.
  sort_longest_first(rules);
  sort_longest_first(seeds);
  std::string out(text);
  PreparedText prepared = prepare(out);
  // Each rule sees the output of the rules before it, so text one rule writes can be matched by a
  // later alias.
  auto step = [&](const HotwordRule& r) {
    if (auto next = apply_rule(*r.alias, out, r.term, r.guard, &prepared)) {
      out = std::move(*next);
      prepared = prepare(out);  // `raw` views `out`, so it is refreshed with every change
    }
  };
  for (const HotwordRule& r : rules) step(r);
  for (const HotwordRule& s : seeds) step(s);
  return out;
}

// Enabled store terms of 1..80 characters with a Latin-foldable character, normalized, in store
// order and without duplicates.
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
    // An entry with no such aliases is left out, and a later entry with the same normalized term
    // overwrites an earlier one.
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
  // Frequency counts for at most 50, and `user` entries get 20. Example: priority 10, frequency
  // 80, source "user" scores 10+50+20+120=200 when active and 170 as a candidate.
  auto score_of = [](const HotwordEntry& e, int64_t bonus) {
    return static_cast<int64_t>(e.priority) + std::min<int64_t>(e.frequency, 50) + (e.source == "user" ? 20 : 0) +
           bonus;
  };
  PreparedText prepared = prepare(text);
  std::vector<Scored> scored;
  for (const HotwordEntry& e : context.store.active) {
    if (e.enabled && !e.term.empty() && entry_matches(e, prepared)) scored.push_back({&e, score_of(e, 120), false});
  }
  for (const HotwordEntry& e : context.store.candidates) {
    // Candidates must also reach `candidate_threshold`.
    if (e.enabled && !e.term.empty() && static_cast<int64_t>(e.frequency) >= context.candidate_threshold &&
        entry_matches(e, prepared)) {
      scored.push_back({&e, score_of(e, 90), true});
    }
  }
  // The sort is stable, so at equal scores store order holds and active entries stay ahead of
  // candidates.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  // An explicit limit overrides `hint_limit`; a limit of 0 gives no hints.
  std::size_t cap = limit ? *limit : static_cast<std::size_t>(context.hint_limit);
  std::unordered_set<std::string> seen;
  for (const Scored& s : scored) {
    if (out.size() >= cap) break;
    // Only the first, highest-scoring entry for each `hotword_key` is kept.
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
  // 2..30 code points after normalizing.
  if (chars < 2 || chars > 30) return false;
  std::string folded = case_fold(n);
  // Stop words are compared after case folding, so "NULL" is rejected too.
  if (std::find(kStopWords.begin(), kStopWords.end(), folded) != kStopWords.end()) return false;
  if (std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto two_ideographs = pattern(Entry::short_cjk_term_pattern).is_match(n);
  // A match of `short_cjk_term_pattern` rejects the phrase; an engine error there leaves it
  // accepted.
  return !(two_ideographs && *two_ideographs);
}

std::vector<std::string> extract_hotword_candidates(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  struct Source {
    Entry entry;
    std::size_t group;
  };
  // Group 1 of the bracketed pattern is the phrase; the others take the whole match. A missing
  // group gives "", which the length check rejects.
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
      // Returning false ends this pattern's scan once `kMaxCandidatesPerText` is reached, and the
      // check below then skips the remaining sources.
      return out.size() < kMaxCandidatesPerText;
    });
    if (out.size() >= kMaxCandidatesPerText) break;
  }
  return out;
}

}  // namespace corvane::guards
