#include "corvane/common/unicode.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include "corvane/common/utf8.h"

namespace corvane {

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::size_t grapheme_count(std::string_view text) {
  if (text.empty()) return 0;
  // ICU reads bad UTF-8 as U+FFFD too, but where the boundaries fall around them is its own affair.
  const std::string repaired = utf8::is_valid(text) ? std::string() : utf8::repair(text);
  const std::string_view valid = repaired.empty() ? text : std::string_view(repaired);
  UErrorCode status = U_ZERO_ERROR;
  const auto close = [](UText* t) {
    if (t) utext_close(t);
  };
  std::unique_ptr<UText, decltype(close)> utext(
      utext_openUTF8(nullptr, valid.data(), static_cast<int64_t>(valid.size()), &status), close);
  std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !utext || !clusters) return utf8::char_count(valid);  // no ICU data: scalar values
  clusters->setText(utext.get(), status);
  if (U_FAILURE(status)) return utf8::char_count(valid);
  std::size_t n = 0;
  clusters->first();
  while (clusters->next() != icu::BreakIterator::DONE) ++n;
  return n;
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
