#include "corvane/guards/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "corvane/common/utf8.h"
#include "pattern_internal.h"

namespace corvane::guards {
namespace {

// The White_Space property, spelled out: RE2's \s is ASCII-only and PCRE2's UCP \s adds U+180E.
constexpr std::string_view kWhiteSpaceItems =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}";
// Used for the whole class [^\S\r\n]: the White_Space items minus CR and LF.
constexpr std::string_view kWhiteSpaceNoCrLf =
    "[\\x{9}\\x{B}\\x{C}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}]";
// A Unicode word boundary; PCRE2's own \b counts circled digits as word characters and
// combining marks as not.
constexpr std::string_view kWordClass = "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";

// Returned by is_match, find and for_each before any engine sees text that is not valid UTF-8.
const Error kInvalidUtf8{"invalid utf-8 text"};

}  // namespace

namespace {

// Translation with the reason it cannot run, if any.
std::string translate(std::string_view src, EngineKind kind, std::optional<std::string>* unsupported) {
  std::string out;
  out.reserve(src.size() + 16);
  // `in_class` tracks whether the scan is inside a bracket class, because \s and a literal [ need
  // different output there.
  bool in_class = false;
  std::size_t i = 0;
  while (i < src.size()) {
    char c = src[i];
    if (c == '\\' && i + 1 < src.size()) {
      char n = src[i + 1];
      std::size_t close = std::string_view::npos;
      if (n == 'u' && i + 2 < src.size() && src[i + 2] == '{') close = src.find('}', i + 3);
      if (close != std::string_view::npos) {
        out += "\\x{";
        out += src.substr(i + 3, close - (i + 3));
        out += '}';
        i = close + 1;
        continue;
      }
      i += 2;
      switch (n) {
        // \d and \D become Unicode decimal digits, so Arabic-Indic and full-width digits match as
        // well as ASCII ones.
        case 'd': out += "\\p{Nd}"; break;
        case 'D': out += "\\P{Nd}"; break;
        case 's':
          if (in_class)
            out += kWhiteSpaceItems;
          else
            out += fmt::format("[{}]", kWhiteSpaceItems);
          break;
        case 'S':
          // Inside a class only the form [^\S\r\n] is supported; it is rewritten whole below.
          if (in_class && unsupported) *unsupported = "\\S inside a class is not supported";
          // Outside a class, \S becomes a negated White_Space class; inside one, the reason set
          // above makes compile_pattern fail.
          out += fmt::format("[^{}]", kWhiteSpaceItems);
          break;
        case 'b':
          if (kind == EngineKind::plain) {
            // RE2 has no look-around, so \b is refused for the plain engine. The look-around form
            // holds where exactly one side of the position is a word character.
            if (unsupported) *unsupported = "a Unicode word boundary needs the look-around engine";
            out += "\\b";
          } else {
            out += fmt::format("(?:(?<={0})(?!{0})|(?<!{0})(?={0}))", kWordClass);
          }
          break;
        default:
          out += '\\';
          out += n;
          break;
      }
      continue;
    }
    if (!in_class && c == '[') {
      constexpr std::string_view kNoCrLf = "[^\\S\\r\\n]";
      // The form [^\S\r\n] is detected before a class is entered and replaced whole, since the
      // class it opens would otherwise hit the \S refusal.
      if (src.substr(i).starts_with(kNoCrLf)) {
        out += kWhiteSpaceNoCrLf;
        i += kNoCrLf.size();
        continue;
      }
      in_class = true;
      out += '[';
      ++i;
      if (i < src.size() && src[i] == '^') {
        out += '^';
        ++i;
      }
      // A ] right after [ or [^ is a literal member, so it is written escaped for both engines to
      // read it that way.
      if (i < src.size() && src[i] == ']') {
        out += "\\]";
        ++i;
      }
      continue;
    }
    if (in_class && c == ']') in_class = false;
    // A [ inside a class is escaped so it stays a literal member.
    if (in_class && c == '[') {
      out += "\\[";
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

// No reason is collected here, so an unsupported construct is translated anyway and left for the
// engine to accept or reject.
std::string translate_for_engine(std::string_view src, EngineKind kind) { return translate(src, kind, nullptr); }

// The pattern without its look-around assertions and word boundaries: it matches wherever
// the full pattern does (and more), so its leftmost match start is a safe place to begin.
std::string strip_look_around(std::string_view src) {
  std::string out;
  bool in_class = false;
  std::size_t i = 0;
  auto skip_escape = [&](std::size_t at) {
    if (at + 2 < src.size() && src[at + 1] == 'u' && src[at + 2] == '{') {
      std::size_t close = src.find('}', at);
      if (close != std::string_view::npos) return close + 1;
    }
    return std::min(at + 2, src.size());
  };
  while (i < src.size()) {
    char c = src[i];
    if (c == '\\') {
      std::size_t e = skip_escape(i);
      // Only the two-character escapes \b and \B outside a class are dropped; every other escape
      // is copied whole.
      if (!in_class && e == i + 2 && (src[i + 1] == 'b' || src[i + 1] == 'B')) {
        i = e;
        continue;
      }
      out.append(src.substr(i, e - i));
      i = e;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < src.size() && src[i] == '^') out += src[i++];
      if (i < src.size() && src[i] == ']') out += src[i++];
      continue;
    }
    std::string_view rest = src.substr(i);
    // For (?<=a)b, the loop counts the opening parenthesis to depth 1, skips a, and stops after
    // the matching ), leaving just b.
    if (rest.starts_with("(?=") || rest.starts_with("(?!") || rest.starts_with("(?<=") || rest.starts_with("(?<!")) {
      // Skip the whole assertion, nested groups, classes and escapes included.
      int depth = 0;
      bool cls = false;
      std::size_t j = i;
      while (j < src.size()) {
        char d = src[j];
        if (d == '\\') {
          j = skip_escape(j);
          continue;
        }
        if (cls) {
          if (d == ']') cls = false;
          ++j;
          continue;
        }
        if (d == '[') {
          cls = true;
          ++j;
          if (j < src.size() && src[j] == '^') ++j;
          if (j < src.size() && src[j] == ']') ++j;
          continue;
        }
        if (d == '(') ++depth;
        // Parentheses inside escapes and classes were skipped above, so only real group brackets
        // change the depth.
        if (d == ')' && --depth == 0) {
          ++j;
          break;
        }
        ++j;
      }
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::optional<std::string_view> Match::group(std::string_view subject, std::size_t n) const {
  // Unset groups and indexes beyond the pattern's groups give std::nullopt; the span only means
  // something in the subject that was searched.
  if (n >= groups.size() || !groups[n]) return std::nullopt;
  return subject.substr(groups[n]->start, groups[n]->end - groups[n]->start);
}

namespace {

class Re2Pattern final : public Pattern {
 public:
  explicit Re2Pattern(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
  EngineKind engine() const override { return EngineKind::plain; }
  std::size_t group_count() const override { return static_cast<std::size_t>(re_->NumberOfCapturingGroups()); }
  std::optional<std::size_t> group_index(std::string_view name) const override {
    const auto& names = re_->NamedCapturingGroups();
    auto it = names.find(std::string(name));
    if (it == names.end()) return std::nullopt;
    return static_cast<std::size_t>(it->second);
  }

 protected:
  Result<std::optional<Match>> search(std::string_view text, std::size_t from) const override {
    // One slot for each capturing group, plus slot 0 for the whole match.
    const int n = re_->NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> sub(static_cast<std::size_t>(n));
    re2::StringPiece subject(text.data(), text.size());
    if (!re_->Match(subject, from, text.size(), re2::RE2::UNANCHORED, sub.data(), n)) {
      return std::optional<Match>{};
    }
    Match m;
    m.groups.resize(sub.size());
    for (std::size_t g = 0; g < sub.size(); ++g) {
      // A group that did not take part in the match has null data and stays unset; offsets are
      // pointer differences from the start of the text.
      if (sub[g].data() == nullptr) continue;
      std::size_t s = static_cast<std::size_t>(sub[g].data() - text.data());
      m.groups[g] = Span{s, s + sub[g].size()};
    }
    return std::optional<Match>{std::move(m)};
  }

 private:
  std::unique_ptr<re2::RE2> re_;
};

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

// Shared read-only by every search: it holds nothing but the step limit.
const pcre2_match_context* step_limited_context() {
  // Built once on first use; function-local static initialisation is thread-safe, and the context
  // is never freed, so every pattern shares it for the life of the program.
  static pcre2_match_context* ctx = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    // Caps PCRE2's internal match steps; a search that exceeds the cap returns
    // PCRE2_ERROR_MATCHLIMIT, which is reported below as an error rather than a non-match.
    pcre2_set_match_limit(c, kMatchStepLimit);
    return c;
  }();
  return ctx;
}

class Pcre2Pattern final : public Pattern {
 public:
  Pcre2Pattern(pcre2_code* code, std::unique_ptr<re2::RE2> hull) : code_(code), hull_(std::move(hull)) {
    uint32_t count = 0;
    // The capture count excludes group 0, which search adds back.
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
    groups_ = count;
  }
  EngineKind engine() const override { return EngineKind::look_around; }
  std::size_t group_count() const override { return groups_; }
  std::optional<std::size_t> group_index(std::string_view name) const override {
    std::string n(name);
    // A negative result covers unknown names and lookup errors alike.
    int idx = pcre2_substring_number_from_name(code_.get(), reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    if (idx < 0) return std::nullopt;
    return static_cast<std::size_t>(idx);
  }

 protected:
  Result<std::optional<Match>> search(std::string_view text, std::size_t from) const override {
    if (hull_) {
      // The linear engine finds where the first match can start; the interpreter starts there.
      re2::StringPiece subject(text.data(), text.size());
      re2::StringPiece whole;
      // Because the hull matches a superset, no hull match means no full match, so the interpreter
      // is skipped entirely.
      if (!hull_->Match(subject, from, text.size(), re2::RE2::UNANCHORED, &whole, 1)) {
        return std::optional<Match>{};
      }
      from = static_cast<std::size_t>(whole.data() - text.data());
    }
    // One match-data block per call keeps concurrent searches apart.
    std::unique_ptr<pcre2_match_data, MatchDataFree> md(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    if (!md) return Error{"pattern match out of memory"};
    // PCRE2_NO_UTF_CHECK relies on the entry points having validated the text before any search
    // runs.
    int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, PCRE2_NO_UTF_CHECK,
                         md.get(), const_cast<pcre2_match_context*>(step_limited_context()));
    if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Match>{};
    if (rc == PCRE2_ERROR_MATCHLIMIT) return Error{"pattern match limit exceeded"};
    if (rc < 0) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(rc, buf, sizeof buf);
      return Error{fmt::format("pattern match failed: {}", reinterpret_cast<const char*>(buf))};
    }
    // A positive rc is one more than the highest group set, so groups at or above rc, and those
    // marked PCRE2_UNSET, stay empty.
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    Match m;
    m.groups.resize(groups_ + 1);
    for (std::size_t g = 0; g <= groups_; ++g) {
      if (static_cast<int>(g) >= rc || ov[2 * g] == PCRE2_UNSET) continue;
      m.groups[g] = Span{ov[2 * g], ov[2 * g + 1]};
    }
    return std::optional<Match>{std::move(m)};
  }

 private:
  std::unique_ptr<pcre2_code, CodeFree> code_;
  std::unique_ptr<re2::RE2> hull_;  // the pattern without look-around, or null
  std::size_t groups_ = 0;
};

}  // namespace

Result<std::unique_ptr<Pattern>> Pattern::compile(std::string_view source, EngineKind kind) {
  return compile_pattern(source, kind, false);
}

Result<std::unique_ptr<Pattern>> compile_pattern(std::string_view source, EngineKind kind, bool start_hint) {
  std::optional<std::string> unsupported;
  std::string translated = translate(source, kind, &unsupported);
  // Any construct that translate refused fails the compile before either engine runs.
  if (unsupported) return Error{fmt::format("pattern does not compile: {}", *unsupported)};
  if (kind == EngineKind::plain) {
    re2::RE2::Options opts;
    // Errors come back in the Result, not through RE2's log.
    opts.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(translated, opts);
    if (!re->ok()) return Error{fmt::format("pattern does not compile: {}", re->error())};
    return std::unique_ptr<Pattern>(std::make_unique<Re2Pattern>(std::move(re)));
  }
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  // Only LF counts as a newline for ^, $ and dot.
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE offset = 0;
  // DOLLAR_ENDONLY: "$" never matches before a final line feed; ALT_CIRCUMFLEX: with (?m)
  // "^" also matches after a final line feed.
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_CIRCUMFLEX, &err, &offset, cctx);
  // The compiled code does not need the compile context, so it is freed whether or not compilation
  // succeeded.
  pcre2_compile_context_free(cctx);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    // The offset counts code units in the translated pattern, which can differ from positions in
    // `source`.
    return Error{fmt::format("pattern does not compile at {}: {}", offset, reinterpret_cast<const char*>(buf))};
  }
  std::unique_ptr<re2::RE2> hull;
  if (start_hint) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    // The source is stripped first and then translated for RE2; translate_for_engine collects no
    // reasons, and an RE2 failure simply drops the hull.
    hull = std::make_unique<re2::RE2>(translate_for_engine(strip_look_around(source), EngineKind::plain), opts);
    if (!hull->ok()) hull.reset();  // no shortcut then; the interpreter scans on its own
  }
  return std::unique_ptr<Pattern>(std::make_unique<Pcre2Pattern>(code, std::move(hull)));
}

Result<bool> Pattern::is_match(std::string_view text) const {
  if (!utf8::is_valid(text)) return kInvalidUtf8;
  auto m = search(text, 0);
  if (!m) return m.error();
  return m->has_value();
}

Result<std::optional<Match>> Pattern::find(std::string_view text, std::size_t from) const {
  if (!utf8::is_valid(text)) return kInvalidUtf8;
  // A start past the end is no match rather than an error.
  if (from > text.size()) return std::optional<Match>{};
  // A start inside a character moves on to the next character.
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return search(text, from);
}

Status Pattern::walk(std::string_view text, const std::function<bool(const Match&)>& visit) const {
  std::size_t from = 0;
  std::optional<std::size_t> last_end;
  // The loop also runs when `from` equals the text size, so an empty match at the very end can be
  // reported.
  while (from <= text.size()) {
    auto r = search(text, from);
    if (!r) return r.error();
    if (!r->has_value()) break;
    const Match& m = **r;
    // For a* on ab: the match a runs from 0 to 1, the empty match at 1 is then skipped, and the
    // empty match at 2 is reported. The next search repeats that match at the end, and the walk
    // stops.
    if (m.start() == m.end() && last_end == m.end()) {
      // An empty match right where the previous match ended is skipped, one character on.
      if (from >= text.size()) break;
      from += utf8::sequence_length(static_cast<unsigned char>(text[from]));
      continue;
    }
    // A false from `visit` stops the walk, which still returns success.
    if (!visit(m)) break;
    last_end = m.end();
    from = m.end();
  }
  return {};
}

Status Pattern::for_each(std::string_view text, const std::function<bool(const Match&)>& visit) const {
  if (!utf8::is_valid(text)) return kInvalidUtf8;
  return walk(text, visit);
}

Result<std::vector<Match>> Pattern::find_all(std::string_view text) const {
  std::vector<Match> out;
  Status st = for_each(text, [&](const Match& m) {
    out.push_back(m);
    return true;
  });
  if (!st) return st.error();
  return out;
}

Result<std::string> Pattern::replace(std::string_view text, std::string_view rep, bool expand) const {
  std::string out;
  std::size_t copied = 0;
  Status st = for_each(text, [&](const Match& m) {
    out.append(text.substr(copied, m.start() - copied));
    if (!expand) {
      out.append(rep);
    } else {
      for (std::size_t i = 0; i < rep.size();) {
        // A $ at the end of the template is copied as a literal.
        if (rep[i] != '$' || i + 1 >= rep.size()) {
          out += rep[i++];
          continue;
        }
        if (rep[i + 1] == '$') {
          out += '$';
          i += 2;
          continue;
        }
        std::string name;
        std::size_t next = i + 1;
        if (rep[next] == '{') {
          std::size_t close = rep.find('}', next);
          // An unclosed ${ copies the $ and goes on, so the brace and everything after it are
          // copied literally.
          if (close == std::string_view::npos) {
            out += rep[i++];
            continue;
          }
          name = std::string(rep.substr(next + 1, close - next - 1));
          next = close + 1;
        } else {
          // The name runs as far as letters, digits and underscores go: $1a asks for a group named
          // 1a, while ${1}a gives group 1 followed by a.
          while (next < rep.size() && (std::isalnum(static_cast<unsigned char>(rep[next])) || rep[next] == '_')) {
            name += rep[next++];
          }
          if (name.empty()) {
            out += rep[i++];
            continue;
          }
        }
        std::optional<std::size_t> g;
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
          // More than six digits never name a group, which also keeps std::stoul from overflowing.
          g = name.size() > 6 ? std::optional<std::size_t>{} : std::optional<std::size_t>{std::stoul(name)};
        } else {
          g = group_index(name);
        }
        // An unknown or unset group inserts nothing.
        if (g) {
          if (auto s = m.group(text, *g)) out.append(*s);
        }
        i = next;
      }
    }
    copied = m.end();
    return true;
  });
  if (!st) return st.error();
  out.append(text.substr(copied));
  return out;
}

Result<std::string> Pattern::replace_all_literal(std::string_view text, std::string_view replacement) const {
  return replace(text, replacement, false);
}

// $n, $name, ${…} and $$ in the template are expanded.
Result<std::string> Pattern::replace_all_template(std::string_view text, std::string_view templ) const {
  return replace(text, templ, true);
}

}  // namespace corvane::guards
