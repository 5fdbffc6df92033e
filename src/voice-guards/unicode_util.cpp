/*
 * Unicode helpers built on ICU: NFKC normalisation, per-character lower-casing with a few folding
 * extras, alias filtering, a byte window that steps back by whole UTF-8 characters, and blanking
 * of byte spans. nfkc feeds is_folded_ascii_alnum, which non_latin_alias_terms applies after
 * normalize_hotword_term to drop any alias containing a character that folds to an ASCII letter or
 * digit. The NFKC normaliser comes from ICU through nfkc_instance, and the process aborts if ICU
 * cannot supply it.
 */
#include "corvane/guards/unicode_util.h"

#include <algorithm>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "corvane/common/utf8.h"
#include "corvane/guards/catalogue.h"

namespace corvane::guards {
namespace {

const icu::Normalizer2& nfkc_instance() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || n == nullptr) std::abort();  // ICU data missing: nothing can work
  return *n;
}

// Full lower-case mapping of one character, in isolation (no context rules apply).
void append_lower(std::string& out, char32_t c) {
  // ASCII is lowered directly. Other characters go through u_strToLower with the root locale,
  // which may expand one character into several code units. A failure or a result over 8 units
  // keeps the character unchanged.
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 8) {
    utf8::append(out, c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U16_NEXT(dst, i, n, cp);
    utf8::append(out, static_cast<char32_t>(cp));
  }
}

}  // namespace

// Steps back count characters (0 is treated as 1) by skipping continuation bytes, so the window
// starts on a lead byte. For "aé中" (6 bytes) with end 6 and count 2, start stops at byte 1 and
// gives "é中".
std::string_view text_window_before(std::string_view text, std::size_t end, std::size_t count) {
  end = std::min(end, text.size());
  std::size_t want = count == 0 ? 1 : count;
  std::size_t start = end;
  while (start > 0 && want > 0) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    --want;
  }
  return text.substr(start, end - start);
}

bool is_folded_ascii_alnum(char32_t c) {
  // Surrogates and out-of-range values are rejected before encoding. A non-ASCII character counts
  // only when its NFKC form is exactly one ASCII alphanumeric byte, as fullwidth U+FF21 folds to
  // "A".
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  std::string one;
  utf8::append(one, c);
  std::string folded = nfkc(one);
  if (folded.size() != 1) return false;
  char f = folded[0];
  return (f >= '0' && f <= '9') || (f >= 'A' && f <= 'Z') || (f >= 'a' && f <= 'z');
}

// Every whole character touching any half-open span becomes one space, so a covered three-byte
// character shrinks to one byte, and byte offsets after it differ from the input's.
std::string blank_out_spans(std::string_view text, const std::vector<Span>& spans) {
  if (spans.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t at = p;
    utf8::next(text, p);
    std::size_t w = p - at;
    bool covered = false;
    for (const Span& s : spans) {
      if (at < s.end && at + w > s.start) {
        covered = true;
        break;
      }
    }
    if (covered)
      out += ' ';
    else
      out.append(text.substr(at, w));
  }
  return out;
}

// Invalid input is repaired first. ß and ẞ become "ss" and final sigma becomes σ, which isolated
// lower-casing would not do, so "Straße" folds to "strasse".
std::string case_fold(std::string_view input) {
  std::string fixed = utf8::is_valid(input) ? std::string() : utf8::repair(input);
  std::string_view text = fixed.empty() ? input : std::string_view(fixed);
  std::string out;
  out.reserve(text.size());
  std::size_t p = 0;
  while (p < text.size()) {
    char32_t c = utf8::next(text, p);
    if (c == 0xDF || c == 0x1E9E)
      out += "ss";
    else if (c == 0x3C2)
      utf8::append(out, 0x3C3);
    else
      append_lower(out, c);
  }
  return out;
}

std::string normalize_hotword_term(std::string_view text) {
  std::string_view t = utf8::trim(text);
  // Trims the text and collapses each whitespace run to one space; if the replacement fails, the
  // trimmed text is returned uncollapsed.
  auto r = pattern(Entry::whitespace_run_pattern).replace_all_literal(t, " ");
  return r ? std::move(r.value()) : std::string(t);
}

std::vector<std::string> non_latin_alias_terms(const std::vector<std::string>& aliases) {
  std::vector<std::string> out;
  for (const std::string& alias : aliases) {
    std::string n = normalize_hotword_term(alias);
    std::size_t chars = utf8::char_count(n);
    // Only aliases of 1 to 80 characters after normalisation are considered.
    if (chars < 1 || chars > 80) continue;
    bool latin = false;
    // Stops at the first character that folds to an ASCII letter or digit, and such an alias is
    // dropped; "東京" is kept but "東京2" is not.
    for (std::size_t p = 0; p < n.size() && !latin;) latin = is_folded_ascii_alnum(utf8::next(n, p));
    if (!latin) out.push_back(std::move(n));
  }
  return out;
}

std::string nfkc(std::string_view text) {
  bool ascii = true;
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(text);  // ASCII is its own NFKC form
  icu::UnicodeString src =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString dst = nfkc_instance().normalize(src, status);
  // If normalisation fails, the input is returned unchanged.
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  dst.toUTF8String(out);
  return out;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
  int8_t t = u_charType(static_cast<UChar32>(c));
  // Accepts decimal digits as well as letter numbers such as Roman numerals and other numbers such
  // as superscripts.
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace corvane::guards
