/*
 * Validates, repairs, decodes, encodes, counts and trims UTF-8 text. valid_at judges one sequence
 * against the well-formed byte ranges and, on failure, reports how long the bad run is;
 * validation_error and repair both walk the input with it. next decodes by lead byte alone, and
 * the trim functions use it to test the code points at each end.
 */
#include "corvane/common/utf8.h"

#include <fmt/format.h>

namespace corvane::utf8 {
namespace {

// Length of the valid sequence at `i`, or 0 with `bad_len` set to the maximal invalid subpart.
std::size_t valid_at(std::string_view s, std::size_t i, std::size_t& bad_len, bool* truncated = nullptr) {
  auto byte = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned b0 = byte(i);
  std::size_t n = s.size();
  bad_len = 1;
  if (b0 < 0x80) return 1;
  // The narrowed second-byte bounds refuse overlong forms after E0 and F0, surrogates after ED,
  // and values past U+10FFFF after F4.
  unsigned lo = 0x80, hi = 0xBF;
  std::size_t need;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // bad_len counts the lead plus the continuations accepted so far. So E4 B8 at the end is one
    // 2-byte subpart, while ED A0 fails at k=1 with a bad_len of 1.
    if (i + k >= n) {
      bad_len = k;
      if (truncated) *truncated = true;
      return 0;
    }
    unsigned b = byte(i + k);
    unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      bad_len = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::optional<std::string> validation_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII bytes skip the call. The first bad sequence ends the walk, so only the earliest error
    // is reported.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    bool truncated = false;
    std::size_t len = valid_at(bytes, i, bad, &truncated);
    if (len == 0) {
      if (truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
    }
    i += len;
  }
  return std::nullopt;
}

std::string repair(std::string_view bytes) {
  std::string out;
  // The reserve is only a hint: each replaced subpart becomes the encoding of kReplacement, which
  // can be longer than the bytes it replaces.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t len = valid_at(bytes, i, bad);
    if (len == 0) {
      append(out, kReplacement);
      // Advancing by the subpart alone, rather than by the lead's full length, lets the byte that
      // broke the sequence start the next one.
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Classifies by the lead byte alone: continuation bytes, 0xC0, 0xC1 and 0xF5..0xFF get length 1.
// Continuation bytes are not checked here or in next.
std::size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC2) return 2;
  return 1;
}

char32_t next(std::string_view text, std::size_t& pos) {
  auto b = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(text[pos + k]); };
  std::size_t len = sequence_length(static_cast<unsigned char>(text[pos]));
  // A lead whose sequence would run past the end is returned as that single byte's value. pos must
  // be below text.size() on entry.
  if (pos + len > text.size()) len = 1;
  char32_t cp;
  switch (len) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
  }
  pos += len;
  return cp;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode(char32_t cp) {
  std::string s;
  append(s, cp);
  return s;
}

// Counts each byte outside 0x80..0xBF, so valid text gives its code point count: a中😀 has 8 bytes
// but only 3 of them are leads.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// These are the code points with the Unicode White_Space property; U+200B is not among them.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    if (!is_white_space(next(text, pos))) return text.substr(at);
  }
  return text.substr(text.size());
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    if (!is_white_space(next(text, p))) break;
    end = start;
  }
  return text.substr(0, end);
}

// The result is a view into the input, so it stays valid only as long as text's storage does.
std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

}  // namespace corvane::utf8
