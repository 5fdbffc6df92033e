// The system and user texts of each generation operation, built from the sealed templates.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/json.h"
#include "corvane/common/result.h"
#include "corvane/llm/protocol.h"
#include "corvane/worker/templates.h"

namespace corvane::worker {

// The two texts of one chat prompt; both are zeroed when released.
struct PromptTexts {
  PromptBuffer system;
  PromptBuffer user;
};

// Where builders get templates from (tests substitute a failing source).
using TemplateSource = std::optional<PromptBuffer> (*)(std::string_view name);

// Each builder fails only with its operation's error code as the message:
// "invalid_prompt_inputs", "invalid_pair_inputs", "unsupported_target_language",
// "invalid_summary_inputs", "invalid_insights_inputs".
Result<PromptTexts> build_correct_prompt(const llm::Correct& request, TemplateSource open = open_prompt_template);
Result<PromptTexts> build_correct_pair_prompt(const llm::CorrectPair& request,
                                              TemplateSource open = open_prompt_template);
Result<PromptTexts> build_selection_translate_prompt(const llm::SelectionTranslate& request,
                                                     TemplateSource open = open_prompt_template);
Result<PromptTexts> build_summary_prompt(const llm::SummarizeDialogue& request,
                                         TemplateSource open = open_prompt_template);
Result<PromptTexts> build_insights_prompt(const llm::AnalyzeInsights& request,
                                          TemplateSource open = open_prompt_template);

// A hotword term or alias made safe as one list line: no controls, fences, angle brackets
// or leading Markdown markers; trimmed; at most 80 characters.
std::string sanitize_prompt_term(std::string_view term);
// The glossary section, then the hotword section; either may be absent.
std::string build_term_sections(const std::vector<llm::HotwordHint>& hotwords,
                                const std::vector<std::string>& glossary);
// The confirmed history as fenced JSON, or empty when the context is blank.
std::string build_history_block(std::string_view context);
// Compact JSON, keys sorted, with "<" and ">" escaped so data cannot close a fence.
std::string encode_prompt_json(const json::Value& value);
// The Chinese name of an output mode.
std::string_view mode_label(std::string_view mode);

// Every occurrence of `needle` replaced by `value`, left to right; inserted text is not rescanned.
std::string replace_all(std::string_view text, std::string_view needle, std::string_view value);

}  // namespace corvane::worker
