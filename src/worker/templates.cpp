/*
 * Looks up a sealed prompt template by name and opens it with the prompts key. The text is
 * returned in a PromptBuffer only if it decrypts and is valid UTF-8. A missing name, a failed open
 * or invalid text each give an empty optional.
 */
#include "corvane/worker/templates.h"

#include "corvane/common/utf8.h"
#include "prompts_sealed.h"

namespace corvane::worker {

const vault::SealedAsset* find_sealed_template(std::string_view name) { return prompts::find_sealed(name); }

std::optional<PromptBuffer> open_sealed_template(const vault::SealedAsset& asset) {
  auto plain = vault::open(asset, prompts::sealed_key());
  if (!plain) return std::nullopt;
  PromptBuffer buffer(std::move(*plain));
  if (!utf8::is_valid(buffer.text())) return std::nullopt;  // the buffer wipes itself
  return buffer;
}

std::optional<PromptBuffer> open_prompt_template(std::string_view name) {
  const vault::SealedAsset* asset = find_sealed_template(name);
  if (!asset) return std::nullopt;
  return open_sealed_template(*asset);
}

}  // namespace corvane::worker
