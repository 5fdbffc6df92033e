// The worker's prompt templates: sealed into the program at build time, opened by name per use.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/vault.h"

namespace corvane::worker {

// Text that may hold prompt material: its whole capacity is zeroed when it is released or moved from.
class PromptBuffer {
 public:
  PromptBuffer() = default;
  explicit PromptBuffer(std::string text) : text_(std::move(text)) {}
  PromptBuffer(PromptBuffer&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  PromptBuffer& operator=(PromptBuffer&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  PromptBuffer(const PromptBuffer&) = delete;
  PromptBuffer& operator=(const PromptBuffer&) = delete;
  ~PromptBuffer() { wipe(); }

  const std::string& text() const { return text_; }
  std::string& text() { return text_; }
  // Zeroes the whole capacity and releases it.
  void wipe() {
    vault::wipe(text_);
    text_.clear();
    text_.shrink_to_fit();
  }

 private:
  std::string text_;
};

// The 25 template names.
inline constexpr std::array<std::string_view, 25> kPromptTemplateNames = {"untrusted_notice",
                                                                          "translate_common_head",
                                                                          "script_rule_en",
                                                                          "script_rule_es",
                                                                          "script_rule_fr",
                                                                          "script_rule_ja",
                                                                          "script_rule_ko",
                                                                          "script_rule_ru",
                                                                          "stream_polished_rules",
                                                                          "stream_faithful_rules",
                                                                          "faithful_rules",
                                                                          "enhanced_rules",
                                                                          "single_opener_default",
                                                                          "single_opener_faithful",
                                                                          "single_opener_translate",
                                                                          "multi_header",
                                                                          "multi_base_default",
                                                                          "multi_base_stream",
                                                                          "pair_system",
                                                                          "selection_translate",
                                                                          "dialogue_summary_base",
                                                                          "dialogue_summary_custom",
                                                                          "insight_relationship",
                                                                          "insight_general",
                                                                          "insight_business"};

// The plaintext of a template, or nothing: unknown name (exact, case-sensitive), failed tag, invalid UTF-8.
std::optional<PromptBuffer> open_prompt_template(std::string_view name);

// Opens one sealed block with the program's key (the step behind open_prompt_template).
std::optional<PromptBuffer> open_sealed_template(const vault::SealedAsset& asset);

// The sealed block of a template name, or nullptr.
const vault::SealedAsset* find_sealed_template(std::string_view name);

// Zeroes the buffer's whole capacity and releases it.
inline void wipe_prompt_buffer(PromptBuffer& buffer) { buffer.wipe(); }

}  // namespace corvane::worker
