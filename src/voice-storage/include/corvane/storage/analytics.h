// Usage statistics and history search, computed from the stored files on every call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/time.h"
#include "corvane/storage/archive.h"
#include "corvane/storage/session_records.h"

namespace corvane::storage {

// One local day that got at least one dictation record or dialogue.
struct DayEntry {
  std::string date;  // "%Y-%m-%d", local time
  uint64_t chars = 0;
  uint64_t sessions = 0;  // dictation records plus dialogues
};

struct AnalyticsBreakdown {
  uint64_t faithful_chars = 0;
  uint64_t polished_chars = 0;
  uint64_t translation_chars = 0;
  uint64_t meeting_chars = 0;
};

struct AnalyticsSummary {
  uint64_t total_chars = 0;
  uint64_t total_sessions = 0;  // dictation records only
  uint64_t active_days = 0;
  uint64_t meeting_count = 0;
  std::string peak_date;  // empty when no day has more than 0 characters
  uint64_t peak_chars = 0;
  std::vector<DayEntry> daily_series;  // oldest day first
  std::array<uint64_t, 24> hourly_chars{};
  AnalyticsBreakdown breakdown;
};

// Counts dictation records and live dialogues made at or after now − range_days days
// (everything when absent), by day and hour of the local time zone.
AnalyticsSummary analytics_summary(const ArchiveStore& s, std::optional<int64_t> range_days);

// Ordinary dictation records whose lower-cased text contains the trimmed, lower-cased query
// and, when a date is given, whose local day is exactly that "%Y-%m-%d" text; newest first.
std::vector<ArchiveRecord> search_session_records(const ArchiveStore& s, std::string_view query,
                                                  const std::optional<std::string>& date, std::size_t limit);

// For tests: analytics_summary at a given instant instead of the current time.
AnalyticsSummary testing_analytics_summary_at(const ArchiveStore& s, std::optional<int64_t> range_days, UtcTime now);

}  // namespace corvane::storage
