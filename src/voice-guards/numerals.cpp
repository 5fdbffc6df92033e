/*
 * Rewrites Chinese numerals in a text as Arabic digits through eight ordered passes in
 * normalize_numerals, leaving a fixed list of numeral idioms untouched. Idioms are swapped for
 * indexed placeholders first and restored last, so no pass in between sees their numerals. Passes
 * 2 to 5 and 7 are catalogue pattern entries applied by replace_matches, and pass 6 is the
 * hand-written scan convert_numeral_units. The per-match conversion comes from
 * chinese_digits_to_ascii, which works digit by digit, or parse_chinese_integer, which works by
 * place value.
 */
#include "corvane/guards/numerals.h"

#include <array>
#include <functional>
#include <vector>

#include "corvane/common/utf8.h"
#include "corvane/guards/catalogue.h"

namespace corvane::guards {
namespace {

// Matched as whole substrings in pass 1; each occurrence is replaced separately, so an idiom that
// appears twice takes two placeholder indices.
constexpr std::array<std::string_view, 17> kNumeralIdioms = {
    "乱七八糟", "不三不四", "颠三倒四", "接二连三", "举一反三", "丢三落四", "朝三暮四", "低三下四", "说三道四",
    "推三阻四", "横七竖八", "七零八落", "七拼八凑", "五颜六色", "三番五次", "一五一十", "五花八门"};

// Pass 6 converts a place-value numeral followed by an ideograph only if the text after it starts
// with one of these. Order does not matter because every entry is tested.
constexpr std::array<std::string_view, 39> kNumeralUnits = {
    "人民币", "百分点", "毫秒", "分钟", "小时", "个月", "毫米", "厘米", "公里", "千米", "毫克", "千克", "公斤",
    "块钱",   "美元",   "GB",   "MB",   "KB",   "TB",   "秒",   "天",   "周",   "月",   "年",   "米",   "克",
    "斤",     "吨",     "度",   "次",   "倍",   "遍",   "页",   "行",   "条",   "章",   "节",   "版",   "元"};

// Written on both sides of a placeholder index, so the placeholder for index 1 can never be found
// inside the one for index 10 when pass 8 restores idioms.
constexpr char32_t kPlaceholderMark = 0xE000;

// 0-9 for a plain digit, -1 otherwise.
int digit_value(char32_t c) {
  switch (c) {
    case U'零':
    case U'〇': return 0;
    case U'一': return 1;
    case U'二': return 2;
    case U'三': return 3;
    case U'四': return 4;
    case U'五': return 5;
    case U'六': return 6;
    case U'七': return 7;
    case U'八': return 8;
    case U'九': return 9;
    default: return -1;
  }
}

// Only 十, 百 and 千 count, so parse_chinese_integer never exceeds 9999 and its uint32_t total cannot
// overflow.
uint32_t multiplier_value(char32_t c) {
  switch (c) {
    case U'十': return 10;
    case U'百': return 100;
    case U'千': return 1000;
    default: return 0;
  }
}

bool is_numeral_char(char32_t c) { return digit_value(c) >= 0 || multiplier_value(c) != 0; }

std::string placeholder(std::size_t n) {
  std::string out;
  utf8::append(out, kPlaceholderMark);
  out += std::to_string(n);
  utf8::append(out, kPlaceholderMark);
  return out;
}

// Every match of the entry replaced by what `render` makes of it; an engine error leaves the
// pass's input unchanged.
std::string replace_matches(Entry entry, const std::string& text,
                            const std::function<std::string(const Match&)>& render) {
  std::string out;
  std::size_t copied = 0;
  // The callback sees matches in order, so `copied` is always the end of the last match and the
  // gap before each match is copied verbatim.
  Status st = pattern(entry).for_each(text, [&](const Match& m) {
    out.append(text, copied, m.start() - copied);
    out += render(m);
    copied = m.end();
    return true;
  });
  if (!st) return text;
  out.append(text, copied);
  return out;
}

std::string replace_text(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t p = 0;
  for (std::size_t hit; (hit = text.find(from, p)) != std::string::npos; p = hit + from.size()) {
    out.append(text, p, hit - p);
    out += to;
  }
  out.append(text, p);
  return out;
}

// Byte end of the run of characters from `pos` that satisfy `keep`.
std::size_t run_end(std::string_view text, std::size_t pos, bool (*keep)(char32_t)) {
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!keep(utf8::next(text, next))) break;
    pos = next;
  }
  return pos;
}

bool is_plain_digit(char32_t c) { return digit_value(c) >= 0; }

char32_t last_char(std::string_view run) {
  std::size_t p = run.size() - 1;
  while (p > 0 && (static_cast<unsigned char>(run[p]) & 0xC0) == 0x80) --p;
  return utf8::next(run, p);
}

// Pass 6. The anchored runs of the digit-run and numeral-prefix entries are scanned by hand so the
// pass stays linear in the text.
std::string convert_numeral_units(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::optional<char32_t> prev;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    char32_t c = utf8::next(text, next);
    if (!is_numeral_char(c)) {
      out.append(text.substr(pos, next - pos));
      prev = c;
      pos = next;
      continue;
    }
    std::size_t end = run_end(text, pos, is_numeral_char);
    std::string_view run = text.substr(pos, end - pos);
    // After 第, an ordinal is copied untouched, whatever its form.
    if (prev == U'第') {
      out.append(run);
    } else {
      std::size_t digits_end = run_end(text, pos, is_plain_digit);
      std::string_view digits = text.substr(pos, digits_end - pos);
      // Two or more plain digits read digit by digit, so 二零二四 becomes 2024. Only that digit run is
      // consumed, so a multiplier after it starts the next run; 一一 is excluded and kept as
      // written.
      if (utf8::char_count(digits) >= 2 && digits != "一一") {
        run = digits;
        end = digits_end;
        out += chinese_digits_to_ascii(digits);
      } else if (run == "一" || run == "一一") {
        out.append(run);
      } else if (auto value = parse_chinese_integer(run); !value) {
        out.append(run);
      } else {
        // A parsed number converts when a listed unit follows, or when the next character lies
        // outside U+3400..U+9FFF or there is none. So 三个月 becomes 3个月, while 三人 stays because 人 is
        // an ideograph and no unit starts there.
        std::string_view rest = text.substr(end);
        bool unit = false;
        for (std::string_view u : kNumeralUnits) unit = unit || rest.starts_with(u);
        bool open = true;
        if (!rest.empty()) {
          std::size_t q = 0;
          char32_t after = utf8::next(rest, q);
          open = after < 0x3400 || after > 0x9FFF;
        }
        if (unit || open)
          out += std::to_string(*value);
        else
          out.append(run);
      }
    }
    // The last character of whatever was consumed becomes `prev`; for a digit run cut short before
    // a multiplier, this is its final digit, not the whole run's.
    prev = last_char(run);
    pos = end;
  }
  return out;
}

}  // namespace

std::string chinese_digits_to_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t p = 0; p < text.size();) {
    std::size_t at = p;
    int d = digit_value(utf8::next(text, p));
    if (d >= 0)
      out += static_cast<char>('0' + d);
    else
      out.append(text.substr(at, p - at));
  }
  return out;
}

// Place-value parse of a numeral run, or std::nullopt for empty or malformed input. For 三百五, the 3
// waits as pending, 百 adds 300, and the trailing 5 is scaled by 100/10 to 50, giving 350.
std::optional<uint32_t> parse_chinese_integer(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t total = 0;
  int pending = -1;
  uint32_t last_mult = 0;
  bool zero_flag = false;
  bool zero_skipped = false;
  std::size_t p = 0;
  while (p < text.size()) {
    char32_t c = utf8::next(text, p);
    if (pending >= 0) {
      uint32_t m = multiplier_value(c);
      // A pending digit must be followed by a multiplier smaller than the previous one, so 三三 and
      // 三百四千 are rejected.
      if (m == 0 || (last_mult != 0 && m >= last_mult)) return std::nullopt;
      total += static_cast<uint32_t>(pending) * m;
      last_mult = m;
      pending = -1;
      zero_flag = false;
      continue;
    }
    int d = digit_value(c);
    // A run of zeros is skipped and the next digit is taken with zero_flag set, so 三百零五 ends as
    // 305 rather than 350.
    if (d == 0) {
      zero_skipped = true;
      char32_t n = 0;
      bool more = false;
      while (p < text.size()) {
        n = utf8::next(text, p);
        more = true;
        if (digit_value(n) != 0) break;
        more = false;
      }
      // Zeros at the end of the text finish the number: 一百零 is 100 and 零 alone is 0.
      if (!more) return total;
      int nd = digit_value(n);
      // A zero run followed by a multiplier or any non-digit, as in 零十, is malformed.
      if (nd < 1) return std::nullopt;
      pending = nd;
      zero_flag = true;
    } else if (d > 0) {
      pending = d;
    } else if (c == U'十' && last_mult == 0 && !zero_skipped) {
      total += 10;
      last_mult = 10;
    } else {
      return std::nullopt;
    }
  }
  if (pending >= 0) {
    // A trailing digit after 百 or 千 with no zero in between takes the next lower place: 三千五 is
    // 3500, while 三十五 adds just 5.
    bool scaled = (last_mult == 100 || last_mult == 1000) && !zero_flag;
    total += static_cast<uint32_t>(pending) * (scaled ? last_mult / 10 : 1);
  }
  return total;
}

std::string normalize_numerals(std::string_view input) {
  if (input.empty()) return {};
  std::string text(input);

  // 1. Idioms become placeholders so no later pass reads their numerals.
  std::vector<std::string_view> protected_idioms;
  for (std::string_view idiom : kNumeralIdioms) {
    for (std::size_t at; (at = text.find(idiom)) != std::string::npos;) {
      text.replace(at, idiom.size(), placeholder(protected_idioms.size()));
      protected_idioms.push_back(idiom);
    }
  }

  // 2. 幺 next to a numeral reads as one, judged against the text before this pass.
  text = replace_matches(Entry::yao_pattern, text, [](const Match&) { return std::string("1"); });

  // 3. Years written digit by digit.
  text = replace_matches(Entry::chinese_year_pattern, text,
                         [&](const Match& m) { return chinese_digits_to_ascii(*m.group(text, 1)) + "年"; });

  // 4. Single digits joined by 点.
  text = replace_matches(Entry::dotted_chinese_digits_pattern, text,
                         [&](const Match& m) { return chinese_digits_to_ascii(m.text(text)); });

  // 5. Decimals with three or more fraction digits.
  text = replace_matches(Entry::chinese_decimal_pattern, text, [&](const Match& m) {
    // The lambdas index `text`, which still holds this pass's input: the assignment happens only
    // after replace_matches returns, so group offsets stay valid.
    return chinese_digits_to_ascii(*m.group(text, 1)) + "." + chinese_digits_to_ascii(*m.group(text, 2));
  });

  // 6. Digit runs and numbers before units or at a break.
  text = convert_numeral_units(text);

  // 7. Three or more Arabic groups joined by 点 read as a dotted sequence.
  text = replace_matches(Entry::dotted_arabic_digits_pattern, text,
                         [&](const Match& m) { return replace_text(std::string(m.text(text)), "点", "."); });

  // 8. Idioms back.
  for (std::size_t n = 0; n < protected_idioms.size(); ++n) {
    text = replace_text(text, placeholder(n), protected_idioms[n]);
  }
  return text;
}

}  // namespace corvane::guards
