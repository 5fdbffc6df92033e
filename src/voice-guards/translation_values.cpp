// Protected values of a translation source and the list-structure checks.
#include <algorithm>

#include "corvane/common/utf8.h"
#include "corvane/guards/catalogue.h"
#include "corvane/guards/orderings.h"
#include "corvane/guards/translation_guards.h"
#include "guard_text.h"

namespace corvane::guards {
namespace {

using detail::count_of;
using detail::each_match;
using detail::overlaps;
using detail::valid_text;

// True when s overlaps at least one span in the list; an empty list gives false, so a text without
// URLs filters nothing in the first pass.
bool overlaps_any(const Span& s, const std::vector<Span>& spans) {
  return std::any_of(spans.begin(), spans.end(), [&](const Span& x) { return overlaps(s, x); });
}

// Walks the matches; a look-around engine error ends the scan and keeps what came before.
std::size_t char_width_at(std::string_view text, std::size_t pos) {
  // Byte width of the UTF-8 character at pos, taken as the distance utf8::next moves a copy of the
  // position; a three-byte CJK character gives 3.
  std::size_t p = pos;
  utf8::next(text, p);
  return p - pos;
}

// The text after `from`, cut after its first `chars` characters.
std::string_view window_after(std::string_view text, std::size_t from, std::size_t chars) {
  // Steps one whole character at a time so the cut never splits a multi-byte character; a tail
  // shorter than chars comes back whole.
  std::size_t p = from;
  for (std::size_t i = 0; i < chars && p < text.size(); ++i) p += char_width_at(text, p);
  return text.substr(from, p - from);
}

}  // namespace

// Gathers, in order of discovery, the source terms a translation must keep: capitalised terms
// outside URLs, then brand words outside those, then, only for text with CJK ideographs, lone
// capitals and captured names, and finally hotword hints. Duplicates are kept on purpose, since
// callers count how often each term occurs.
std::vector<std::string> protected_terms(const HotwordContext& hotwords, std::string_view text_in) {
  std::string text = valid_text(text_in);
  std::vector<std::string> terms;
  std::vector<Span> urls;
  for (const auto& u : extract_urls(text)) urls.push_back({u.start, u.end});

  std::vector<Span> taken;  // spans of capitalised terms and named products
  // Capitalised terms inside a URL are skipped, so a host or path is not protected as a separate
  // term.
  each_match(Entry::capitalized_term_pattern, text, [&](const Match& m) {
    Span s{m.start(), m.end()};
    if (overlaps_any(s, urls)) return;
    terms.emplace_back(m.text(text));
    taken.push_back(s);
  });
  std::vector<Span> named;
  // Brand words are tested against the capitalised spans only, not against URLs, and are dropped
  // when they fall inside an already taken term.
  each_match(Entry::brand_word_pattern, text, [&](const Match& m) {
    Span s{m.start(), m.end()};
    if (overlaps_any(s, taken)) return;
    terms.emplace_back(m.text(text));
    named.push_back(s);
  });
  // Merged only after the brand pass, so brand matches are never checked against each other; the
  // CJK pass then excludes both kinds.
  taken.insert(taken.end(), named.begin(), named.end());

  if (detail::matches(pattern(Entry::cjk_ideograph_pattern), text)) {
    each_match(Entry::lone_capital_pattern, text, [&](const Match& m) {
      Span s{m.start(), m.end()};
      if (!overlaps_any(s, urls) && !overlaps_any(s, taken)) terms.emplace_back(m.text(text));
    });
    for (Entry e : {Entry::contact_name_pattern, Entry::list_item_name_pattern}) {
      const Pattern& p = pattern(e);
      // Dereferenced without a check, so both patterns must define a group called "name".
      std::size_t group = *p.group_index("name");
      each_match(e, text, [&](const Match& m) {
        auto name = m.group(text, group);
        // A match whose name group did not take part is skipped; the overlap test uses the whole
        // match span, not only the name.
        if (name && !overlaps_any({m.start(), m.end()}, taken)) terms.emplace_back(*name);
      });
    }
  }

  // Each hint found in the text is appended until the list holds it as often as it occurs without
  // overlap; for example, a hint occurring 3 times that earlier passes added once is pushed twice
  // more, and a count already at or above k adds nothing.
  for (const auto& hint : select_hotword_hints(hotwords, text, std::nullopt)) {
    std::string t(utf8::trim(hint.term));
    if (t.empty() || text.find(t) == std::string::npos) continue;
    std::uint64_t k = detail::count_non_overlapping(text, t);
    auto e = static_cast<std::uint64_t>(std::count(terms.begin(), terms.end(), t));
    for (; e < k; ++e) terms.push_back(t);
  }
  return terms;
}

std::uint64_t count_value_occurrences(std::string_view text_in, std::string_view value) {
  // An empty value would match at every position, so it counts as zero.
  if (value.empty()) return 0;
  std::string text = valid_text(text_in);
  // Values that are not ASCII phrases are counted as plain non-overlapping substrings; ASCII
  // phrases count only where touches_word is false for the span.
  if (!detail::matches(pattern(Entry::ascii_phrase_pattern), value)) {
    return detail::count_non_overlapping(text, value);
  }
  std::uint64_t n = 0;
  for (std::size_t p = text.find(value); p != std::string::npos;) {
    if (!touches_word(text, p, p + value.size())) ++n;
    // The search resumes one character past the previous start, not past the match, so overlapping
    // hits are tested too; "aa" in "aaa" is tried at 0 and at 1.
    std::size_t next = p + char_width_at(text, p);
    p = next < text.size() ? text.find(value, next) : std::string::npos;
  }
  return n;
}

// Returns the first kind that fits, in a fixed order. A known term wins over every pattern, and
// the temporal and version patterns are tried before quantity. The quantity pattern must cover the
// value from byte 0 to its end, and invalid UTF-8 skips that test. A separated number falls back
// to temporal, any other value with an ASCII digit is a quantity, and the rest is immutable.
std::string literal_kind(std::string_view value, const CountMap& terms) {
  if (count_of(terms, std::string(value)) > 0) return "literal";
  if (detail::matches(pattern(Entry::url_literal_pattern), value)) return "url";
  if (detail::matches(pattern(Entry::email_literal_pattern), value)) return "email";
  if (detail::matches(pattern(Entry::account_literal_pattern), value)) return "account";
  if (detail::matches(pattern(Entry::temporal_literal_pattern), value)) return "temporal";
  if (detail::matches(pattern(Entry::version_literal_pattern), value)) return "version";
  if (utf8::is_valid(value)) {
    auto q = pattern(Entry::quantity_unit_pattern).find(value);
    if (q && q->has_value() && (*q)->start() == 0 && (*q)->end() == value.size()) return "quantity";
  }
  if (detail::matches(pattern(Entry::separated_number_pattern), value)) return "temporal";
  if (std::any_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) return "quantity";
  return "immutable";
}

// Builds the groups whose relative order must survive translation. For a sequence item, all values
// form one group when there are at least two. Otherwise values are grouped by literal_kind, with
// groups ordered by each kind's first value. Groups with a single value are dropped, since one
// value has no order; kinds url, quantity, url give one group of the first and third values.
std::vector<ValueGroup> classify_literal(const std::vector<std::string>& values, const CountMap& terms, bool sequence) {
  std::vector<ValueGroup> groups;
  if (sequence) {
    if (values.size() >= 2) groups.push_back(values);
    return groups;
  }
  std::vector<std::string> kinds;  // in order of first appearance
  std::vector<ValueGroup> by_kind;
  for (const auto& v : values) {
    std::string kind = literal_kind(v, terms);
    auto it = std::find(kinds.begin(), kinds.end(), kind);
    if (it == kinds.end()) {
      kinds.push_back(kind);
      by_kind.push_back({v});
    } else {
      by_kind[static_cast<std::size_t>(it - kinds.begin())].push_back(v);
    }
  }
  for (auto& g : by_kind) {
    if (g.size() >= 2) groups.push_back(std::move(g));
  }
  return groups;
}

// True once a first-step match is followed, within the next 500 characters, by a next-step match;
// after that, later matches return at once.
bool has_sequence_markers(std::string_view text_in) {
  std::string text = valid_text(text_in);
  std::string_view view = text;
  bool found = false;
  each_match(Entry::first_step_pattern, text, [&](const Match& m) {
    if (found) return;
    std::string_view rest = view.substr(m.start());
    if (rest.starts_with("先生")) {
      // A title such as 王先生说 is no step; when the engine gives up the match still counts.
      auto title = pattern(Entry::mister_exception_pattern).is_match(rest);
      if (title && *title) return;
    }
    // The 500-character window bounds how far after the first step the next step may appear.
    if (detail::matches(pattern(Entry::next_step_pattern), window_after(view, m.end(), 500))) found = true;
  });
  return found;
}

CountMap count_texts(const std::vector<std::string>& texts) {
  CountMap out;
  // Tallies each distinct text; duplicates raise the count.
  for (const auto& t : texts) ++out[t];
  return out;
}

CountMap count_texts(std::vector<std::string>&& texts) {
  CountMap out;
  // Moves each string into its map key; the vector is cleared afterwards because its strings are
  // left moved-from.
  for (auto& t : texts) ++out[std::move(t)];
  texts.clear();
  return out;
}

// Splits the source into list items and records, for each item, how often each protected value
// occurs in it, their order, and whether it reads as a sequence. Returns nullopt when the source
// has no list markers, when ordering fails on any line, or when the counts summed over all items
// differ from values.
std::optional<std::vector<SourceListItem>> source_list_items(std::string_view source_in, const CountMap& values) {
  std::string source = valid_text(source_in);
  if (!list_markers(source)) return std::nullopt;
  CountMap total;
  std::vector<SourceListItem> items;
  for (const auto& line : list_item_lines(source)) {
    CountMap here;
    for (const auto& [v, n] : values) {
      std::uint64_t c = count_value_occurrences(line.rest, v);
      if (c == 0) continue;
      // Only values present on the line enter here, so item.values lists just those.
      here[v] = c;
      total[v] += c;
    }
    auto ordered = ordered_occurrences(line.rest, here);
    if (!ordered) return std::nullopt;
    std::vector<ListValue> listed;
    // The counts become signed ListValue numbers for sort_list_values and are converted back to
    // unsigned below.
    for (const auto& [v, c] : here) listed.push_back({v, static_cast<std::int64_t>(c)});
    sort_list_values(listed);
    SourceListItem item;
    item.marker = line.marker;
    for (auto& lv : listed) item.values.emplace_back(std::move(lv.text), static_cast<std::uint64_t>(lv.number));
    item.ordered_values = std::move(*ordered);
    item.has_sequence = has_sequence_markers(line.rest);
    items.push_back(std::move(item));
  }
  // Every protected value must lie wholly inside the item lines.
  if (total != values) return std::nullopt;
  return items;
}

// Checks a translation against the source items line by line. The item count and each marker must
// match, each protected value must occur on the same line as often as in the source, and each
// order group must reappear in the same order. The first failure returns its message, and nullopt
// means the structure held.
std::optional<std::string> check_list_structure(std::string_view translation_in, const CountMap& values,
                                                const CountMap& terms, const std::vector<SourceListItem>& items) {
  std::string translation = valid_text(translation_in);
  std::vector<ListLine> lines = list_item_lines(translation);
  if (lines.size() != items.size()) return std::string(kListStructureChanged);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SourceListItem& item = items[i];
    const ListLine& line = lines[i];
    if (line.marker != item.marker) return std::string(kListStructureChanged);
    for (const auto& kv : values) {
      std::uint64_t expected = 0;
      // A value missing from item.values expects zero, so a value that moved into this line fails
      // the count.
      for (const auto& [v, c] : item.values) {
        if (v == kv.first) expected = c;
      }
      if (count_value_occurrences(line.rest, kv.first) != expected) return std::string(kListValueMoved);
    }
    for (const auto& g : classify_literal(item.ordered_values, terms, item.has_sequence)) {
      // ordered_occurrences gets only this group's counts, and the order it finds must equal the
      // group exactly.
      auto found = ordered_occurrences(line.rest, count_texts(g));
      if (!found || *found != g) return std::string(kListOrderChanged);
    }
  }
  return std::nullopt;
}

}  // namespace corvane::guards
