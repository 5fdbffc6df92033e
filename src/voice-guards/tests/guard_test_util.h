// Small builders shared by the guard tests.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "corvane/guards/guard_context.h"
#include "corvane/guards/stream_spans.h"

namespace corvane::guards::testing {

inline CandidateSet texts(std::initializer_list<const char*> ts) {
  CandidateSet set;
  int slot = 1;
  for (const char* t : ts) set.push_back({"asr_" + std::to_string(slot++), t});
  return set;
}

// The engine names of the candidates, in their order.
inline std::vector<std::string> engines(const std::vector<AsrCandidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.engine);
  return out;
}

// A guard context whose store holds one active hotword.
inline GuardContext with_hotword(std::string term, std::vector<std::string> aliases) {
  GuardContext ctx;
  HotwordEntry e;
  e.term = std::move(term);
  e.aliases = aliases;
  e.strict_aliases = std::move(aliases);
  ctx.hotwords.store.active.push_back(std::move(e));
  return ctx;
}

}  // namespace corvane::guards::testing

namespace corvane::guards {

inline void PrintTo(const SequenceToken& t, std::ostream* os) { *os << t.kind << ":" << t.key; }

inline void PrintTo(const StreamSpans& s, std::ostream* os) {
  auto map = [&](const char* name, const CountMap& m) {
    *os << name << "{";
    for (const auto& [k, n] : m) *os << k << "=" << n << " ";
    *os << "} ";
  };
  map("latin", s.latin_keys);
  map("protected", s.protected_tokens);
  map("urls", s.urls);
}

}  // namespace corvane::guards
