#include "corvane/common/unicode.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace corvane {

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool contains_basic_cjk_ideograph(std::string_view text) {
  // U+4E00..U+9FFF are exactly the three-byte sequences E4 B8 80 .. E9 BF BF, and in valid
  // UTF-8 a three-byte lead never sits inside another sequence: a byte scan needs no decoding.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if ((b0 & 0xF0) != 0xE0) continue;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    const auto b2 = static_cast<unsigned char>(text[i + 2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) continue;
    if (is_basic_cjk_ideograph(((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu))) return true;
  }
  return false;
}

}  // namespace corvane
