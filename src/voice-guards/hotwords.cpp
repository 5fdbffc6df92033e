#include "corvane/guards/hotwords.h"

namespace corvane::guards {

std::string hotword_key(std::string_view text) { return case_fold(normalize_hotword_term(text)); }
std::string compact_hotword_key(std::string_view) { return {}; }
bool hotword_in_text(std::string_view, std::string_view) { return false; }
std::string hotword_pattern_source(std::string_view) { return {}; }
Result<std::unique_ptr<Pattern>> build_hotword_pattern(std::string_view h) {
  return Pattern::compile(hotword_pattern_source(h), EngineKind::look_around);
}
std::string apply_hotword_rule(std::string_view text, std::string_view, std::string_view,
                               const std::optional<StrictAliasGuard>&) {
  return std::string(text);
}
std::string apply_hotwords(const HotwordContext&, std::string_view text) { return std::string(text); }
std::vector<std::string> protected_hotword_terms(const HotwordContext&) { return {}; }
std::unordered_map<std::string, std::vector<std::string>> latin_term_alias_map(const HotwordContext&) { return {}; }
std::vector<HotwordHintItem> select_hotword_hints(const HotwordContext&, std::string_view, std::optional<std::size_t>) {
  return {};
}
bool accept_hotword_candidate(std::string_view) { return false; }
std::vector<std::string> extract_hotword_candidates(std::string_view) { return {}; }

}  // namespace corvane::guards
