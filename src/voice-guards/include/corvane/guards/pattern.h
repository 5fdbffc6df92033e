// One small regular-expression interface over two engines: a linear-time one for plain
// patterns and a bounded backtracking one for patterns with look-around.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/result.h"

namespace corvane::guards {

// Byte span [start, end) into one UTF-8 text.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

enum class EngineKind {
  plain,        // no look-around, no back-references; linear in the text
  look_around,  // look-ahead, one-character look-behind; gives up after kMatchStepLimit steps
};

inline constexpr unsigned kMatchStepLimit = 1'000'000;

// One match: groups[0] is the whole match, groups[n] capture group n (absent when it took no part).
struct Match {
  std::vector<std::optional<Span>> groups;
  std::size_t start() const { return groups[0]->start; }
  std::size_t end() const { return groups[0]->end; }
  std::string_view text(std::string_view subject) const { return subject.substr(start(), end() - start()); }
  std::optional<std::string_view> group(std::string_view subject, std::size_t n) const;
};

// A compiled pattern, immutable and safe to search from any thread at once. Every search
// requires valid UTF-8 and fails with "invalid utf-8 text" otherwise; a look-around search
// that runs past the step limit fails with "pattern match limit exceeded".
class Pattern {
 public:
  virtual ~Pattern() = default;

  // Compiles `source` (the guards' notation: \u{X}, Unicode \d \s \b, (?P<name>...)).
  static Result<std::unique_ptr<Pattern>> compile(std::string_view source, EngineKind kind);

  // The engine this pattern runs on.
  virtual EngineKind engine() const = 0;
  // Number of capture groups, not counting the whole match.
  virtual std::size_t group_count() const = 0;
  // Number of the group named `name`, or nothing.
  virtual std::optional<std::size_t> group_index(std::string_view name) const = 0;

  // Whether the pattern matches anywhere in `text`.
  Result<bool> is_match(std::string_view text) const;
  // The leftmost-first match at or after byte `from`, or nothing.
  Result<std::optional<Match>> find(std::string_view text, std::size_t from = 0) const;
  // Every non-overlapping match, left to right.
  Result<std::vector<Match>> find_all(std::string_view text) const;
  // Walks the matches left to right until `visit` returns false; on an engine error the walk
  // stops there and the error is returned (matches already visited stay visited).
  Status for_each(std::string_view text, const std::function<bool(const Match&)>& visit) const;
  // Every match replaced by `replacement` taken literally.
  Result<std::string> replace_all_literal(std::string_view text, std::string_view replacement) const;
  // Every match replaced by `templ`, where $N / ${N} / ${name} stand for a group and $$ for "$".
  Result<std::string> replace_all_template(std::string_view text, std::string_view templ) const;

 protected:
  // Search without the UTF-8 check; `text` is known valid.
  virtual Result<std::optional<Match>> search(std::string_view text, std::size_t from) const = 0;

 private:
  Status walk(std::string_view text, const std::function<bool(const Match&)>& visit) const;
  Result<std::string> replace(std::string_view text, std::string_view rep, bool expand) const;
};

// The source text rewritten for an engine; exposed so tests can show what runs.
std::string translate_for_engine(std::string_view source, EngineKind kind);
// The source without look-around assertions and word boundaries (a pattern matching a superset).
std::string strip_look_around(std::string_view source);

}  // namespace corvane::guards
