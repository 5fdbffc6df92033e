// RFC 3339 text for stored records and answers, and the one stopwatch.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/common/result.h"

namespace corvane {

// An instant in UTC. `nanos` of 1e9 or more marks a leap second (shown as second 60).
struct UtcTime {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  friend bool operator==(const UtcTime&, const UtcTime&) = default;
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

UtcTime utc_now();

// "2026-01-02T03:04:05.123Z": fraction of 3, 6 or 9 digits, none when zero.
std::string format_rfc3339_z(UtcTime t);
// The same with the offset written "+00:00".
std::string format_rfc3339_offset(UtcTime t);
// Any offset accepted; the instant is kept in UTC.
Result<UtcTime> parse_rfc3339(std::string_view text);

// The UTC calendar date and clock time of an instant (a leap second shows as second 59 here).
struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
};
CivilTime civil_utc(UtcTime t);

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d);

// Time on the monotonic clock since construction.
class Stopwatch {
 public:
  // Whole milliseconds, rounded down.
  uint64_t elapsed_ms() const {
    auto d = std::chrono::steady_clock::now() - start_;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  double elapsed_s() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace corvane
