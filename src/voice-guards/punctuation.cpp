#include "corvane/guards/punctuation.h"

#include "corvane/common/utf8.h"

namespace corvane::guards {

namespace {
// Space, tab, CR, LF, the 25 marks, the ASCII quotes and the four curly quotes: 35 characters.
constexpr std::string_view kSeparators = " \t\r\n.,!?;:，。！？；：、()[]{}（）【】《》\"'\u201C\u201D\u2018\u2019";
static_assert(kSeparators.size() == 69);
}  // namespace

bool contains_non_punctuation(std::string_view text) {
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t at = p;
    std::size_t w = utf8::sequence_length(static_cast<unsigned char>(text[at]));
    if (w == 0 || at + w > text.size()) return true;  // a broken tail is no separator
    p = at + w;
    std::string_view ch = text.substr(at, w);
    if (w == 1) {
      if (kSeparators.find(ch[0]) == std::string_view::npos || static_cast<unsigned char>(ch[0]) >= 0x80) return true;
    } else {
      // Whole characters only: the set's UTF-8 is walked character by character.
      bool found = false;
      for (std::size_t q = 0; q < kSeparators.size();) {
        std::size_t qw = utf8::sequence_length(static_cast<unsigned char>(kSeparators[q]));
        if (kSeparators.substr(q, qw) == ch) {
          found = true;
          break;
        }
        q += qw;
      }
      if (!found) return true;
    }
  }
  return false;
}

}  // namespace corvane::guards
