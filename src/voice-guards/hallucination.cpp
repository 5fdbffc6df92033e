/*
 * Cleans up transcripts from several speech-recognition engines by removing text that one engine
 * produced and the others do not back up: credit or sign-off phrases, and "yeah"-style fillers
 * added around CJK speech. filter_hallucinations repairs UTF-8 and then calls
 * cross_check_engine_segments, which trims the candidates and runs compare_engine_segments. That
 * function first compares texts framed as "[transport n/m ...]" lines, segment index by segment
 * index, and then compares whole texts; afterwards, credit phrases that no other voiced engine
 * shares are stripped. A credit phrase counts as shared when another text yields the same
 * credit_phrase_category. Which engines may be dropped, trimmed or used as references depends on
 * the names in kFire, kWhisperTurbo, kWhisper and kMimo.
 */
#include "corvane/guards/hallucination.h"

#include <algorithm>
#include <functional>
#include <map>

#include "corvane/common/utf8.h"
#include "corvane/guards/catalogue.h"

namespace corvane::guards {
namespace {

constexpr std::string_view kFire = "fire";
constexpr std::string_view kWhisperTurbo = "whisper_large_v3_turbo";
constexpr std::string_view kWhisper = "whisper";
constexpr std::string_view kMimo = "mimo";

// Both names form one family: phase 1 reads the turbo segments when present, and both names are
// judged the same way in the drop rules.
bool is_whisper(std::string_view name) { return name == kWhisperTurbo || name == kWhisper; }

// Accepts space, tab, newline, ASCII , . ! ? and the code points U+3002, U+FF0C, U+FF01, U+FF1F
// and U+3001.
bool is_trim_punct(char32_t c) {
  switch (c) {
    case ' ':
    case 0x3002:
    case 0xFF0C:
    case 0xFF01:
    case 0xFF1F:
    case 0x3001:
    case ',':
    case '.':
    case '!':
    case '?':
    case '\t':
    case '\n': return true;
    default: return false;
  }
}

// Strips trimmable code points from both ends and returns a view into text, so text must outlive
// the result. Example: "，好。 " loses "，" at the front, then " " and "。" at the back, leaving "好".
std::string_view punct_trim(std::string_view text) {
  std::size_t s = 0;
  while (s < text.size()) {
    std::size_t p = s;
    if (!is_trim_punct(utf8::next(text, p))) break;
    s = p;
  }
  std::size_t e = text.size();
  while (e > s) {
    std::size_t b = e - 1;
    while (b > s && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
    std::size_t p = b;
    if (!is_trim_punct(utf8::next(text, p))) break;
    e = b;
  }
  return text.substr(s, e - s);
}

std::string_view trim(std::string_view t) { return utf8::trim(t); }

// The credit pattern runs on the linear engine, so a search cannot fail on valid text.
std::vector<Match> credit_matches(std::string_view text) {
  auto r = pattern(Entry::credit_phrase_pattern).find_all(text);
  // An engine error gives an empty list, which every caller treats as "no credit phrase here".
  return r ? std::move(r.value()) : std::vector<Match>{};
}

bool matches(Entry e, std::string_view text) {
  auto r = pattern(e).is_match(text);
  return r && *r;  // a matching error counts as no match
}

// Union of the categories of every credit match in every text. The set only records which kinds
// occur, not how often.
std::set<std::string> credit_categories(const std::vector<std::string>& texts) {
  std::set<std::string> out;
  for (const auto& t : texts) {
    for (const Match& m : credit_matches(t)) out.insert(credit_phrase_category(m.text(t)));
  }
  return out;
}

// Copies text while leaving out each match that drop accepts; rejected matches stay in place. ms
// must be in ascending order without overlaps, because each kept gap is measured from the end of
// the previous dropped match. Example: "AxB" with x dropped gives "AB".
std::string remove_matches(std::string_view text, const std::vector<Match>& ms,
                           const std::function<bool(const Match&)>& drop) {
  std::string out;
  std::size_t copied = 0;
  for (const Match& m : ms) {
    if (!drop(m)) continue;
    out.append(text.substr(copied, m.start() - copied));
    copied = m.end();
  }
  out.append(text.substr(copied));
  return out;
}

// Replaces every match by what `with` makes of it; nothing on a matching error.
std::optional<std::string> replace_each(Entry e, std::string_view text,
                                        const std::function<std::string(const Match&)>& with) {
  std::string out;
  std::size_t copied = 0;
  // for_each visits non-overlapping matches left to right, so appending the gap since `copied` and
  // then the replacement rebuilds the text in order.
  Status st = pattern(e).for_each(text, [&](const Match& m) {
    out.append(text.substr(copied, m.start() - copied));
    out += with(m);
    copied = m.end();
    return true;
  });
  // The partial output is thrown away, so a failed step leaves the caller's text untouched.
  if (!st) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// True only for text of two or more lines where every line is a transport line.
bool is_framed(std::string_view text) { return split_transport_segments(text).has_value(); }

}  // namespace

// The checks run in order: "thanks" phrases win over "subscribe" ones, which win over the domain
// check. Anything else, including an empty phrase, falls through to "yoyo". Example: a phrase
// containing both 谢谢大家 and 请不吝点赞 is "thanks".
std::string credit_phrase_category(std::string_view phrase) {
  for (std::string_view t : {"谢谢大家", "谢谢观看", "感谢观看", "感谢收看"}) {
    if (phrase.find(t) != std::string_view::npos) return "thanks";
  }
  if (phrase.find("请不吝点赞") != std::string_view::npos || phrase.find("明镜与点点栏目") != std::string_view::npos) {
    return "subscribe";
  }
  std::string lower(phrase);
  // Lowercases ASCII only; bytes of multibyte UTF-8 are never in 'A'..'Z', so they pass through
  // unchanged.
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (lower.find(kSubtitleSiteDomain) != std::string::npos) return "amara";
  return "yoyo";
}

// Credit phrases in text whose category is missing from categories, in match order, duplicates
// kept.
std::vector<std::string> unshared_credit_phrases(std::string_view text, const std::set<std::string>& categories) {
  std::vector<std::string> out;
  for (const Match& m : credit_matches(text)) {
    std::string_view phrase = m.text(text);
    if (!categories.count(credit_phrase_category(phrase))) out.emplace_back(phrase);
  }
  return out;
}

// Removes every credit match whose category matches the category of any given phrase, not just the
// exact phrases. Example: passing "谢谢观看" also removes "感谢收看", since both are "thanks".
std::string strip_credit_phrases(std::string_view text, const std::vector<std::string>& phrases) {
  if (phrases.empty()) return std::string(text);
  std::set<std::string> cats;
  for (const auto& p : phrases) cats.insert(credit_phrase_category(p));
  return remove_matches(text, credit_matches(text),
                        [&](const Match& m) { return cats.count(credit_phrase_category(m.text(text))) > 0; });
}

// True when text is empty after punctuation trimming, or when it holds nothing but credit phrases
// and punctuation and none of those phrases' categories appear in others.
bool is_hallucinated_text(std::string_view text, const std::vector<std::string>& others) {
  std::string_view t = punct_trim(text);
  if (t.empty()) return true;
  // Matches are taken on the trimmed view t, and m.text(t) below must use that same t for the
  // offsets to line up.
  std::vector<Match> ms = credit_matches(t);
  if (ms.empty()) return false;
  std::string rest = remove_matches(t, ms, [](const Match&) { return true; });
  if (!punct_trim(rest).empty()) return false;
  std::set<std::string> shared = credit_categories(others);
  for (const Match& m : ms) {
    // A single shared category clears the whole text.
    if (shared.count(credit_phrase_category(m.text(t)))) return false;
  }
  return true;
}

// Splits on '\n' and drops a '\r' at the end of each line that ends in '\n'. A trailing newline
// adds no empty line, but an empty line in the middle fails the pattern. Returns nullopt for fewer
// than two lines or for any line that is not a transport line.
std::optional<std::vector<TransportSegment>> split_transport_segments(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t s = 0;
  while (s < text.size()) {
    std::size_t nl = text.find('\n', s);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(s));
      break;
    }
    std::string_view line = text.substr(s, nl - s);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    s = nl + 1;
  }
  if (lines.size() < 2) return std::nullopt;
  const Pattern& p = pattern(Entry::transport_line_pattern);
  std::vector<TransportSegment> out;
  for (std::string_view line : lines) {
    auto m = p.find(line);
    // An engine error is treated like a line that does not match, so the whole text counts as
    // unframed.
    if (!m || !m->has_value()) return std::nullopt;
    const Match& mm = **m;
    // prefix is group 1, the bracketed header; rest is everything after it on that line.
    out.push_back({std::string(mm.group(line, 1).value_or("")), std::string(mm.group(line, 2).value_or(""))});
  }
  return out;
}

// Removes yeah/yep fillers from text only when text or another candidate contains a CJK ideograph
// and no other candidate contains yeah, yep, yes or 耶 as a word, since that would mean the word
// was really said. changed is true only when the trimmed result is non-empty and differs from the
// trimmed input.
FillerStrip strip_filler_words(std::string_view text, const std::vector<std::string>& others) {
  FillerStrip unchanged{std::string(text), false};
  if (others.empty() || trim(text).empty()) return unchanged;
  bool cjk = matches(Entry::filler_cjk_ideograph_pattern, text) ||
             std::any_of(others.begin(), others.end(),
                         [](const std::string& o) { return matches(Entry::filler_cjk_ideograph_pattern, o); });
  if (!cjk) return unchanged;
  if (std::any_of(others.begin(), others.end(),
                  [](const std::string& o) { return matches(Entry::yeah_word_pattern, o); })) {
    return unchanged;
  }
  // The steps run in order: leading fillers; fillers between a sentence end and CJK; then trailing
  // fillers after a sentence end, a comma, or a space.
  std::string t(text);
  // A step whose search hits the engine's limit is skipped: the clean-up only ever removes fillers.
  auto step = [&](Entry e, const std::function<std::string(const Match&)>& with) {
    if (auto r = replace_each(e, t, with)) t = std::move(*r);
  };
  auto nothing = [](const Match&) { return std::string(); };
  // Keeps the captured punctuation. Example: "好的。yeah" becomes "好的。" under the sentence-end rule.
  auto group1 = [&](const Match& m) { return std::string(m.group(t, 1).value_or("")); };
  auto group1_cjk_stop = [&](const Match& m) {
    std::string g(m.group(t, 1).value_or(""));
    // Example: in "我到了, yeah." the comma rule removes ", yeah" and captures ".", which is written
    // as "。", giving "我到了。".
    return g == "." ? std::string("。") : g;
  };
  step(Entry::leading_yeah_pattern, nothing);
  step(Entry::yeah_before_cjk_pattern, group1);
  step(Entry::yeah_after_sentence_end_pattern, group1);
  step(Entry::yeah_after_comma_pattern, group1_cjk_stop);
  step(Entry::yeah_after_space_pattern, group1_cjk_stop);
  std::string_view r = trim(t);
  if (!r.empty() && r != trim(text)) return {std::string(r), true};
  return unchanged;
}

// Returns the items with hallucinated parts removed, and whether anything changed. Phase 1
// compares framed texts segment index by segment index. Phase 2 drops whisper-family items that
// are hallucinated or carry unshared credits, clears filler-only outputs when there is no fire
// text, and strips fillers from unframed mimo text.
std::pair<std::vector<SegmentItem>, bool> compare_engine_segments(std::vector<SegmentItem> items) {
  bool changed = false;

  // Phase 1: segment by segment across the framed engines.
  std::map<std::string, std::vector<TransportSegment>, std::less<>> framed;
  for (const auto& it : items) {
    if (auto segs = split_transport_segments(it.text)) framed[it.engine] = std::move(*segs);
  }
  if (!framed.empty()) {
    // Runs to the longest segment list; a shorter list reads as empty at indexes it lacks.
    std::size_t n = 0;
    for (const auto& [name, segs] : framed) n = std::max(n, segs.size());
    auto segs_of = [&](std::string_view name) -> const std::vector<TransportSegment>* {
      auto it = framed.find(name);
      return it == framed.end() ? nullptr : &it->second;
    };
    const auto* F = segs_of(kFire);
    const auto* W = segs_of(kWhisperTurbo);
    if (W == nullptr) W = segs_of(kWhisper);
    const auto* M = segs_of(kMimo);
    auto rest_at = [](const std::vector<TransportSegment>* s, std::size_t k) {
      return (s != nullptr && k < s->size()) ? std::string(trim((*s)[k].rest)) : std::string();
    };
    std::set<std::size_t> drop_whisper, drop_mimo;
    std::map<std::size_t, std::string> mimo_rest;
    for (std::size_t k = 0; k < n; ++k) {
      std::string f = rest_at(F, k), w = rest_at(W, k), m = rest_at(M, k);
      // With empty f and m there are no reference categories, so any credit-only whisper segment
      // counts as hallucinated.
      bool h = !w.empty() && is_hallucinated_text(w, {f, m});
      if (h) drop_whisper.insert(k);
      // d means whisper offers nothing usable at this index.
      bool d = h || w.empty();
      if (m.empty()) continue;
      // With no fire segment: a filler-only mimo segment is dropped when whisper is unusable. When
      // whisper is usable but both it and mimo are English fillers only, both segments are
      // dropped.
      if (f.empty()) {
        if (d && matches(Entry::filler_only_pattern, m)) drop_mimo.insert(k);
        if (!d && matches(Entry::english_filler_only_pattern, m) && matches(Entry::english_filler_only_pattern, w)) {
          drop_mimo.insert(k);
          drop_whisper.insert(k);
        }
      }
      if (drop_mimo.count(k)) continue;
      std::vector<std::string> others;
      if (!f.empty()) others.push_back(f);
      // A hallucinated whisper segment must not count as evidence for keeping mimo's fillers.
      if (!w.empty() && !h) others.push_back(w);
      FillerStrip s = strip_filler_words(m, others);
      if (s.changed) mimo_rest[k] = std::move(s.text);
    }
    if (!drop_whisper.empty() || !drop_mimo.empty() || !mimo_rest.empty()) {
      changed = true;
      std::vector<SegmentItem> rebuilt;
      for (auto& it : items) {
        // Every item is parsed again. Unframed items pass through; the drop sets apply only to
        // mimo and whisper-family items, and other framed items keep all their segments.
        auto segs = split_transport_segments(it.text);
        if (!segs) {
          rebuilt.push_back(std::move(it));
          continue;
        }
        bool mimo = it.engine == kMimo;
        const std::set<std::size_t>* drop = mimo ? &drop_mimo : is_whisper(it.engine) ? &drop_whisper : nullptr;
        std::vector<TransportSegment> kept;
        for (std::size_t j = 0; j < segs->size(); ++j) {
          if (drop != nullptr && drop->count(j)) continue;
          TransportSegment seg = (*segs)[j];
          if (mimo) {
            auto r = mimo_rest.find(j);
            if (r != mimo_rest.end()) seg.rest = r->second;
          }
          kept.push_back(std::move(seg));
        }
        // An item left with no segments disappears. A single surviving segment loses its transport
        // prefix and becomes trimmed plain text, and is dropped if that text is empty.
        if (kept.empty()) continue;
        if (kept.size() == 1) {
          std::string only(trim(kept[0].rest));
          if (only.empty()) continue;
          rebuilt.push_back({it.engine, std::move(only)});
          continue;
        }
        // Two or more survivors are rejoined as prefix plus rest per line, which keeps the framed
        // format.
        std::string joined;
        for (std::size_t j = 0; j < kept.size(); ++j) {
          if (j > 0) joined += '\n';
          joined += kept[j].prefix;
          joined += kept[j].rest;
        }
        rebuilt.push_back({it.engine, std::move(joined)});
      }
      items = std::move(rebuilt);
    }
  }

  // Phase 2: whole texts.
  bool fire_present = std::any_of(items.begin(), items.end(),
                                  [](const SegmentItem& it) { return it.engine == kFire && !trim(it.text).empty(); });
  {
    // References for judging whisper come from the other engines only.
    std::vector<std::string> others;
    for (const auto& it : items) {
      if (!is_whisper(it.engine)) others.push_back(it.text);
    }
    std::set<std::string> other_cats = credit_categories(others);
    std::vector<SegmentItem> kept;
    for (auto& it : items) {
      // A whisper-family item goes when it is hallucinated, or when it has even one credit
      // category that the non-whisper texts lack.
      if (is_whisper(it.engine) &&
          (is_hallucinated_text(it.text, others) || !unshared_credit_phrases(it.text, other_cats).empty())) {
        changed = true;
        continue;
      }
      kept.push_back(std::move(it));
    }
    items = std::move(kept);
  }
  // Without fire text, a lone mimo filler, or a set of only mimo and whisper items that all
  // consist of English fillers, is treated as no speech.
  if (!fire_present && !items.empty()) {
    if (items.size() == 1 && items[0].engine == kMimo && matches(Entry::filler_only_pattern, items[0].text)) {
      items.clear();
      changed = true;
    } else if (std::any_of(items.begin(), items.end(), [](const SegmentItem& it) { return it.engine == kMimo; }) &&
               std::all_of(items.begin(), items.end(), [](const SegmentItem& it) {
                 return (it.engine == kMimo || is_whisper(it.engine)) &&
                        matches(Entry::english_filler_only_pattern, it.text);
               })) {
      items.clear();
      changed = true;
    }
  }
  if (!items.empty()) {
    std::vector<std::string> others;
    for (const auto& it : items) {
      if (it.engine != kMimo && !trim(it.text).empty()) others.push_back(it.text);
    }
    if (!others.empty()) {
      for (auto& it : items) {
        // Framed mimo text was already handled segment by segment in phase 1.
        if (it.engine != kMimo || is_framed(it.text)) continue;
        FillerStrip s = strip_filler_words(it.text, others);
        if (s.changed) {
          it.text = std::move(s.text);
          changed = true;
        }
      }
    }
  }
  return {std::move(items), changed};
}

// Trims engine and text and skips candidates where either is empty. If nothing changed, the input
// is returned untouched. Otherwise results are mapped back by trimmed engine name: a vanished
// engine gets empty text, a different text replaces the old one, and an equal text keeps the
// original untrimmed string. Candidates that share an engine all receive that engine's last
// result.
std::vector<AsrCandidate> cross_check_engine_segments(const std::vector<AsrCandidate>& candidates) {
  std::vector<SegmentItem> work;
  for (const auto& c : candidates) {
    std::string_view e = trim(c.engine), t = trim(c.text);
    if (!e.empty() && !t.empty()) work.push_back({std::string(e), std::string(t)});
  }
  if (work.empty()) return candidates;
  auto [items, changed] = compare_engine_segments(std::move(work));
  if (!changed) return candidates;
  std::map<std::string, std::string, std::less<>> by_engine;
  for (auto& it : items) by_engine[it.engine] = std::move(it.text);
  std::vector<AsrCandidate> out = candidates;
  for (auto& c : out) {
    std::string_view e = trim(c.engine), t = trim(c.text);
    if (e.empty() || t.empty()) continue;
    auto it = by_engine.find(e);
    if (it == by_engine.end())
      c.text.clear();
    else if (it->second != t)
      c.text = it->second;
  }
  return out;
}

std::vector<AsrCandidate> filter_hallucinations(const std::vector<AsrCandidate>& input) {
  // Recogniser libraries can hand back broken UTF-8; the filter works on repaired text.
  std::vector<AsrCandidate> candidates = input;
  for (auto& c : candidates) {
    if (!utf8::is_valid(c.text)) c.text = utf8::repair(c.text);
    if (!utf8::is_valid(c.engine)) c.engine = utf8::repair(c.engine);
  }
  std::vector<AsrCandidate> r = cross_check_engine_segments(candidates);
  std::vector<const AsrCandidate*> voiced;
  for (const auto& c : r) {
    if (!trim(c.text).empty()) voiced.push_back(&c);
  }
  // With fewer than two voiced candidates there is nothing to compare credits against.
  if (voiced.size() < 2) return r;
  // out is a copy, so the pointers in voiced still point into the unchanged r.
  std::vector<AsrCandidate> out = r;
  for (auto& c : out) {
    if (trim(c.text).empty() || credit_matches(c.text).empty()) continue;
    std::vector<std::string> others;
    for (const auto* v : voiced) {
      // Other candidates from the same engine do not count as independent confirmation.
      if (v->engine != c.engine) others.push_back(v->text);
    }
    std::vector<std::string> unshared = unshared_credit_phrases(c.text, credit_categories(others));
    if (unshared.empty()) continue;
    // Removes each credit whose category no other engine shares, then trims the punctuation left
    // at the ends.
    c.text = std::string(punct_trim(strip_credit_phrases(c.text, unshared)));
  }
  return out;
}

}  // namespace corvane::guards
