/*
 * Converts between UTC times held as seconds plus nanoseconds, proleptic Gregorian dates and RFC
 * 3339 text. The two day-count functions map dates to days since 1970-01-01 and back, and
 * civil_utc builds on them for the formatter, while the parser checks each field before counting
 * days. A leap second is held as second 59 with a full second or more of nanos, and both
 * directions agree on that.
 */
#include "corvane/common/time.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

namespace corvane {

// Counts years from March so the leap day falls last and every 400-year era has 146097 days;
// 719468 is the number of days from 0000-03-01 to 1970-01-01. Example: 1970-01-01 gives y=1969,
// era 4, yoe 369, doy 306 and doe 135080, and 4*146097+135080-719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of days_from_civil. The yoe line takes out the era's leap days before dividing by 365,
// and month indexes 10 and 11 (January and February) belong to the next civil year.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

UtcTime utc_now() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t s = ns / 1'000'000'000;
  int64_t r = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 such as -1.5 s first gets a negative
  // remainder. It is moved to -2 s plus 500'000'000 nanos.
  if (r < 0) {
    r += 1'000'000'000;
    --s;
  }
  return {s, static_cast<uint32_t>(r)};
}

CivilTime civil_utc(UtcTime t) {
  int64_t days = t.seconds / 86400;
  int64_t sod = t.seconds % 86400;
  // The same floor step for days: -1 s becomes day -1 at second 86399, which prints as
  // 1969-12-31T23:59:59.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  CivilTime c{};
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  return c;
}

namespace {

std::string format(UtcTime t, std::string_view zone) {
  CivilTime c = civil_utc(t);
  int64_t y = c.year;
  uint32_t nanos = t.nanos;
  unsigned sec = c.second;
  if (nanos >= 1'000'000'000) {  // leap second
    nanos -= 1'000'000'000;
    sec += 1;
  }
  std::string out = y >= 0 ? fmt::format("{:04}", y) : fmt::format("-{:04}", -y);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, c.hour, c.minute, sec);
  // The fraction uses 3, 6 or 9 digits, whichever is shortest without losing any: 120'000'000
  // prints .120, 123'456'000 prints .123456 and 1 prints .000000001.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += zone;
  return out;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string format_rfc3339_z(UtcTime t) { return format(t, "Z"); }
std::string format_rfc3339_offset(UtcTime t) { return format(t, "+00:00"); }

Result<UtcTime> parse_rfc3339(std::string_view s) {
  auto bad = [&] { return make_error(fmt::format("invalid RFC 3339 date-time: {}", s)); };
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return bad();
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap_year = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // Second 60 is allowed for a leap second. February 29 passes the table and is refused here only
  // outside leap years.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap_year) || h > 23 || mi > 59 ||
      se > 60)
    return bad();
  std::size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    uint32_t scale = 100'000'000;
    // Digits after the ninth arrive with scale 0, so they are read but add nothing, and the
    // fraction is cut to nanoseconds.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    // An offset of +08:00 becomes 28800 seconds and is subtracted below, so 08:00 at +08:00 is
    // 00:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  if (se == 60) {  // leap second: kept as second 59 plus a full second of nanos
    se = 59;
    nanos += 1'000'000'000;
  }
  int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 +
                 se - offset;
  return UtcTime{secs, nanos};
}

}  // namespace corvane
