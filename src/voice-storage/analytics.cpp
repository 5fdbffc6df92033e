#include "corvane/storage/analytics.h"

#include <ctime>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "archive_caches.h"
#include "corvane/common/unicode.h"
#include "corvane/common/utf8.h"

namespace corvane::storage {
namespace {

constexpr int64_t kSecondsPerDay = 86'400;

struct LocalStamp {
  int64_t day_key = 0;  // year * 10000 + month * 100 + day: orders like the dates
  int hour = 0;
  int64_t year = 0;
  int month = 0;
  int day = 0;
  // "%Y-%m-%d"; made only when asked, as most items fall on a day already counted.
  std::string date() const { return fmt::format("{:04}-{:02}-{:02}", year, month, day); }
};

LocalStamp local_stamp(UtcTime t) {
  std::time_t secs = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  // A zone that cannot place the instant falls back to UTC rather than losing the item.
  if (!::localtime_r(&secs, &tm)) ::gmtime_r(&secs, &tm);
  LocalStamp s;
  int64_t year = int64_t{tm.tm_year} + 1900;
  s.day_key = year * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
  s.hour = std::min(tm.tm_hour, 23);
  s.year = year;
  s.month = tm.tm_mon + 1;
  s.day = tm.tm_mday;
  return s;
}

// The zone's offset at an instant (any leap-second correction included), as the C library
// places it; none where it cannot.
std::optional<int64_t> zone_offset(int64_t secs) {
  std::time_t s = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!::localtime_r(&s, &tm)) return std::nullopt;
  int64_t local = days_from_civil(int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                  static_cast<unsigned>(tm.tm_mday)) *
                      kSecondsPerDay +
                  tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return local - secs;
}

// Local stamps of many instants. Placing one costs the C library a search of the zone's rules;
// a UTC day with the same offset at both ends keeps it throughout (no zone changes its offset
// and back within a day), so its instants are placed from that offset by arithmetic.
class LocalStamps {
 public:
  LocalStamp at(UtcTime t) {
    // Far outside any calendar the C library handles: each instant placed on its own.
    if (t.seconds < -kFarSeconds || t.seconds > kFarSeconds) return local_stamp(t);
    const int64_t day = t.seconds >= 0 ? t.seconds / kSecondsPerDay : -((-t.seconds - 1) / kSecondsPerDay) - 1;
    if (day != day_) {
      day_ = day;
      auto first = zone_offset(day * kSecondsPerDay), last = zone_offset(day * kSecondsPerDay + kSecondsPerDay - 1);
      offset_ = first && last && *first == *last ? first : std::nullopt;
    }
    if (!offset_) return local_stamp(t);
    CivilTime c = civil_utc(UtcTime{t.seconds + *offset_, 0});
    LocalStamp s;
    s.day_key = c.year * 10000 + c.month * 100 + c.day;
    s.hour = static_cast<int>(c.hour);
    s.year = c.year;
    s.month = static_cast<int>(c.month);
    s.day = static_cast<int>(c.day);
    return s;
  }

 private:
  static constexpr int64_t kFarSeconds = int64_t{1} << 40;
  int64_t day_ = std::numeric_limits<int64_t>::min();
  std::optional<int64_t> offset_;
};

// Which items a day span admits. The product range_days × 86,400 and the subtraction from
// now are checked: a span too large either way admits everything (far past) or nothing
// (far future), which is what the cutoff would mean if it could be written.
struct Cutoff {
  enum Kind { All, None, From } kind = All;
  UtcTime from;
  bool admits(UtcTime t) const { return kind == All || (kind == From && t >= from); }
};

Cutoff make_cutoff(std::optional<int64_t> range_days, UtcTime now) {
  if (!range_days) return {};
  int64_t span = 0;
  int64_t start = 0;
  if (__builtin_mul_overflow(*range_days, kSecondsPerDay, &span) || __builtin_sub_overflow(now.seconds, span, &start))
    return {*range_days > 0 ? Cutoff::All : Cutoff::None, {}};
  return {Cutoff::From, UtcTime{start, now.nanos}};
}

// The days counted so far, in date order. Items come newest first, so neighbours share a day:
// the last one is kept at hand rather than looked up again.
struct Days {
  std::map<int64_t, DayEntry> by_key;
  int64_t last_key = 0;
  DayEntry* last = nullptr;

  DayEntry& at(const LocalStamp& local) {
    if (!last || local.day_key != last_key) {
      last = &by_key[local.day_key];
      last_key = local.day_key;
      if (last->date.empty()) last->date = local.date();
    }
    return *last;
  }
};

void count_item(Days& days, AnalyticsSummary& out, LocalStamps& stamps, UtcTime at, uint64_t chars) {
  LocalStamp local = stamps.at(at);
  DayEntry& day = days.at(local);
  day.chars += chars;
  day.sessions += 1;
  out.hourly_chars[static_cast<std::size_t>(local.hour)] += chars;
  out.total_chars += chars;
}

AnalyticsSummary summary_at(const ArchiveStore& s, std::optional<int64_t> range_days, UtcTime now) {
  ::tzset();  // follow a change of the system's zone between calls
  Cutoff cutoff = make_cutoff(range_days, now);
  AnalyticsSummary out;
  Days days;
  LocalStamps stamps;

  const auto records = detail::cached_session_records(s);
  for (const auto& listed : *records) {
    const ArchiveRecord& r = listed->record;
    if (!cutoff.admits(r.created_at_utc)) continue;
    uint64_t n = r.char_count;
    count_item(days, out, stamps, r.created_at_utc, n);
    if (r.mode.starts_with("translate_")) {
      out.breakdown.translation_chars += n;
    } else if (r.mode.find("faithful") != std::string::npos) {
      out.breakdown.faithful_chars += n;
    } else {
      out.breakdown.polished_chars += n;
    }
    out.total_sessions += 1;
  }

  for (const auto& listed : detail::cached_dialogue_archives(s, false)) {
    const DialogueArchive& a = listed->archive;
    if (!cutoff.admits(a.created_at_utc)) continue;
    const uint64_t n = listed->turn_chars;
    count_item(days, out, stamps, a.created_at_utc, n);
    out.meeting_count += 1;
    out.breakdown.meeting_chars += n;
  }

  out.daily_series.reserve(days.by_key.size());
  for (auto& [key, day] : days.by_key) {
    if (day.chars > out.peak_chars) {
      out.peak_chars = day.chars;
      out.peak_date = day.date;
    }
    out.daily_series.push_back(std::move(day));
  }
  out.active_days = out.daily_series.size();
  return out;
}

}  // namespace

AnalyticsSummary analytics_summary(const ArchiveStore& s, std::optional<int64_t> range_days) {
  return summary_at(s, range_days, utc_now());
}

AnalyticsSummary testing_analytics_summary_at(const ArchiveStore& s, std::optional<int64_t> range_days, UtcTime now) {
  return summary_at(s, range_days, now);
}

std::vector<ArchiveRecord> search_session_records(const ArchiveStore& s, std::string_view query,
                                                  const std::optional<std::string>& date, std::size_t limit) {
  std::vector<ArchiveRecord> out;
  if (limit == 0) return out;
  std::string needle = unicode_lower(utf8::trim(query));
  if (date) ::tzset();
  LocalStamps stamps;
  // Records come newest first, so neighbours share a day: its date is written once.
  int64_t last_day = std::numeric_limits<int64_t>::min();
  bool last_matched = false;
  const auto records = detail::cached_session_records(s);
  for (const auto& listed : *records) {
    const ArchiveRecord& r = listed->record;
    if (out.size() >= limit) break;
    if (r.is_private || r.private_stub) continue;
    if (date) {
      LocalStamp local = stamps.at(r.created_at_utc);
      if (local.day_key != last_day) {
        last_day = local.day_key;
        last_matched = local.date() == *date;
      }
      if (!last_matched) continue;
    }
    if (!needle.empty() && listed->lowered_text.find(needle) == std::string::npos) continue;
    out.push_back(r);
  }
  return out;
}

}  // namespace corvane::storage
