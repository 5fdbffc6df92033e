// The streaming output gate: may a rewritten Chinese dictation stand in for its recogniser
// candidates? Everything the sources agree on outside Chinese prose must come through, in order.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/result.h"

#include "corvane/guards/guard_context.h"
#include "corvane/guards/stream_spans.h"

namespace corvane::guards {

// The gate's answer: pass, a refusal with a reason code, or an error text of the order check.
struct GateVerdict {
  enum class Kind { pass, refused, error };
  Kind kind = Kind::pass;
  std::string text;  // the reason code ("latin", "urls", ...) or the error text; empty on pass

  static GateVerdict passed() { return {}; }
  static GateVerdict refused(std::string code) { return {Kind::refused, std::move(code)}; }
  static GateVerdict failed(std::string error) { return {Kind::error, std::move(error)}; }
  bool ok() const { return kind == Kind::pass; }
  bool operator==(const GateVerdict&) const = default;
};

inline constexpr std::string_view kOrderNoRepresentative =
    "streaming Chinese foreign token order has no representative";
inline constexpr std::string_view kOrderConflicting = "conflicting streaming Chinese foreign token order";

// The whole gate: stages latin, urls, protected, count, script, sequence; the first refusal decides.
GateVerdict stream_output_gate(const GuardContext& context, std::string_view output,
                               const std::vector<CandidateSet>& sets, const StreamSpans* spans = nullptr);
// True refuses: pure Latin, an extra address or run, or a Latin word neither sources nor hotwords know.
bool check_latin_tokens(const GuardContext& context, std::string_view output, const std::vector<CandidateSet>& sets,
                        const StreamSpans* spans = nullptr);
// The sources' Latin keys together with the hotword keys.
std::set<std::string> allowed_latin_keys(const StreamSpans& spans, const std::set<std::string>& hotword_keys);
// Hotword terms the recognisers heard in a non-Latin alias form.
std::set<std::string> source_hotword_keys(const GuardContext& context, const std::vector<CandidateSet>& sets);
// The representative foreign-token order of the sources, set by set, or an error text.
Result<std::vector<SequenceToken>> check_foreign_token_order(const GuardContext& context,
                                                             const std::vector<CandidateSet>& sets,
                                                             const StreamSpans* spans = nullptr);
// Whether the output order matches the sources', allowing hotword insertions and replacements.
bool match_token_sequence(const std::vector<SequenceToken>& out, const std::vector<SequenceToken>& src,
                          const std::set<std::string>& hotword_keys, const std::set<std::string>& source_hotword_keys);

}  // namespace corvane::guards
