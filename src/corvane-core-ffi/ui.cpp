/*
 * Decrypts the sealed index.html with the bundled key and returns its text only when it is valid
 * UTF-8.
 */
#include "corvane/core/ui.h"

#include "corvane/common/utf8.h"
#include "corvane/common/vault.h"
#include "ui_sealed.h"

namespace corvane::core {

Result<std::string> load_ui_html() {
  const vault::SealedAsset* page = ::ui::find_sealed("index.html");
  if (!page) return make_error("ui vault decryption failed");
  auto plain = vault::open(*page, ::ui::sealed_key());
  if (!plain) return make_error("ui vault decryption failed");
  if (auto bad = utf8::validation_error(*plain)) {
    // The decrypted bytes are wiped before they are rejected.
    vault::wipe(*plain);
    return make_error(*bad);
  }
  return plain;
}

}  // namespace corvane::core
