/*
 * Tests analytics_summary, testing_analytics_summary_at and search_session_records on records
 * saved through the real store into a temporary data root. The fixture pins TZ to a fixed zone and
 * restores it after each test, so local day and hour placement is deterministic. The helpers
 * dictation and dialogue build and save one record each, and found returns the ids of search hits
 * in result order. Cases cover mode-to-bucket mapping, local day bucketing, peak choice, the
 * day-span cutoff with spans that overflow, search matching and limits, and agreement with
 * localtime_r in zones whose offset moves.
 */
#include "corvane/storage/analytics.h"

#include <array>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "corvane/testing/support.h"

namespace corvane::storage {
namespace {

using corvane::testing::TempDir;

// Seconds of a UTC wall-clock time.
int64_t utc(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  // The day count times 86400 plus the time of day; for example, 15:30 adds 55800 seconds.
  return days_from_civil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
}

// The zone is injected: "UTC-8" is eight hours east of UTC in POSIX terms.
class Analytics : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old zone is kept so TearDown can put it back, or unset TZ if there was none.
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    ::setenv("TZ", "UTC-8", 1);
    ::tzset();
    store = open_archive_store(root.path());
  }
  void TearDown() override {
    old_tz_ ? ::setenv("TZ", old_tz_->c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }
  void dictation(const std::string& id, int64_t at, const std::string& mode, uint64_t chars,
                 const std::string& text = "", bool is_private = false) {
    ArchiveRecord r;
    r.session_id = id;
    r.created_at_utc = UtcTime{at, 0};
    r.mode = mode;
    r.text = text;
    r.char_count = chars;
    r.is_private = is_private;
    ASSERT_TRUE(save_session_record(store, r));
  }
  void dialogue(const std::string& id, int64_t at, std::vector<std::string> texts, bool trashed = false) {
    DialogueArchive a;
    a.archive_id = id;
    a.created_at_utc = UtcTime{at, 0};
    a.trashed = trashed;
    // Each turn gets index i, times 0 to 1, speaker "s", role "r" and an empty status; only its
    // text varies.
    for (std::size_t i = 0; i < texts.size(); ++i) a.turns.push_back({i, 0, 1, "s", "r", texts[i], ""});
    ASSERT_TRUE(save_dialogue_archive(store, a));
  }
  std::vector<std::string> found(std::string_view query, std::optional<std::string> date = std::nullopt,
                                 std::size_t limit = 50) {
    std::vector<std::string> ids;
    for (const auto& r : search_session_records(store, query, date, limit)) ids.push_back(r.session_id);
    return ids;
  }

  TempDir root;
  ArchiveStore store;
  std::optional<std::string> old_tz_;
};

TEST_F(Analytics, EmptyDataRoot) {
  AnalyticsSummary s = analytics_summary(store, std::nullopt);
  EXPECT_EQ(s.total_chars + s.total_sessions + s.active_days + s.meeting_count + s.peak_chars, 0u);
  EXPECT_EQ(s.peak_date, "");
  EXPECT_TRUE(s.daily_series.empty());
  EXPECT_EQ(s.hourly_chars, (std::array<uint64_t, 24>{}));
  EXPECT_TRUE(found("").empty());
}

// Each case gets a fresh data root, so only one record exists. The second check confirms its 7
// characters land in exactly one bucket; "translate" and "" count as polished, and
// "faithful_translate_en" counts as faithful.
TEST_F(Analytics, ModesDecideTheKind) {
  struct Case {
    const char* mode;
    uint64_t AnalyticsBreakdown::*bucket;
  } cases[] = {
      {"translate_en", &AnalyticsBreakdown::translation_chars},
      {"stream_faithful", &AnalyticsBreakdown::faithful_chars},
      {"faithful_translate_en", &AnalyticsBreakdown::faithful_chars},
      {"stream_polished", &AnalyticsBreakdown::polished_chars},
      {"translate", &AnalyticsBreakdown::polished_chars},
      {"", &AnalyticsBreakdown::polished_chars},
  };
  int64_t at = utc(2025, 1, 5, 4, 0);
  for (const auto& c : cases) {
    TempDir fresh;
    store = open_archive_store(fresh.path());
    dictation("sess-1", at, c.mode, 7);
    AnalyticsSummary s = testing_analytics_summary_at(store, std::nullopt, UtcTime{at, 0});
    EXPECT_EQ(s.breakdown.*c.bucket, 7u) << c.mode;
    EXPECT_EQ(s.breakdown.faithful_chars + s.breakdown.polished_chars + s.breakdown.translation_chars, 7u) << c.mode;
  }
}

// With the offset set to UTC+8, "late" lands at local 23:30 on Jan 5, "early" at 00:10 and "meet"
// at 00:20 on Jan 6, and "empty-meet" at 09:00 on Jan 7. The trashed dialogue is left out.
TEST_F(Analytics, DaysAndHoursAreLocal) {
  // 23:30 and 00:10 local (UTC+8) fall on one UTC day but on two local days.
  dictation("late", utc(2025, 1, 5, 15, 30), "stream_polished", 10, "", true);
  dictation("early", utc(2025, 1, 5, 16, 10), "translate_en", 4);
  dialogue("meet", utc(2025, 1, 5, 16, 20), {"你好", "abc"});
  dialogue("empty-meet", utc(2025, 1, 7, 1, 0), {});
  dialogue("binned", utc(2025, 1, 5, 16, 30), {"should not count"}, true);

  AnalyticsSummary s = testing_analytics_summary_at(store, std::nullopt, UtcTime{utc(2025, 2, 1, 0, 0), 0});
  // 10 + 4 + 5 = 19. "你好abc" counts as 5 characters, so meeting text is counted by character, not
  // by UTF-8 byte.
  EXPECT_EQ(s.total_chars, 19u);
  EXPECT_EQ(s.total_sessions, 2u) << "the private dictation counts, dialogues do not";
  EXPECT_EQ(s.meeting_count, 2u);
  EXPECT_EQ(s.breakdown.meeting_chars, 5u);
  EXPECT_EQ(s.hourly_chars[23], 10u);
  EXPECT_EQ(s.hourly_chars[0], 9u);
  EXPECT_EQ(s.hourly_chars[9], 0u) << "the live dialogue without turns adds no characters";
  ASSERT_EQ(s.daily_series.size(), 3u);
  EXPECT_EQ(s.active_days, 3u);
  EXPECT_EQ(s.daily_series[0].date, "2025-01-05");
  EXPECT_EQ(s.daily_series[0].chars, 10u);
  EXPECT_EQ(s.daily_series[0].sessions, 1u);
  EXPECT_EQ(s.daily_series[1].date, "2025-01-06");
  EXPECT_EQ(s.daily_series[1].chars, 9u);
  // Daily sessions include dialogues (the dictation plus "meet"), although total_sessions does
  // not.
  EXPECT_EQ(s.daily_series[1].sessions, 2u);
  EXPECT_EQ(s.daily_series[2].date, "2025-01-07");
  EXPECT_EQ(s.daily_series[2].chars, 0u);
  EXPECT_EQ(s.daily_series[2].sessions, 1u);
  EXPECT_EQ(s.peak_date, "2025-01-05");
  EXPECT_EQ(s.peak_chars, 10u);
}

// A day with only an empty dialogue is active but has 0 characters, so it never becomes the peak.
// d2 is saved before d1 with equal characters, and the earlier date still wins.
TEST_F(Analytics, PeakTiesGoToTheEarlierDayAndZeroDaysNeverPeak) {
  dialogue("only-empty", utc(2025, 3, 1, 2, 0), {});
  AnalyticsSummary zero = testing_analytics_summary_at(store, std::nullopt, UtcTime{utc(2025, 4, 1, 0, 0), 0});
  EXPECT_EQ(zero.peak_date, "");
  EXPECT_EQ(zero.peak_chars, 0u);
  EXPECT_EQ(zero.active_days, 1u);

  dictation("d2", utc(2025, 3, 3, 2, 0), "m", 5);
  dictation("d1", utc(2025, 3, 2, 2, 0), "m", 5);
  AnalyticsSummary tie = testing_analytics_summary_at(store, std::nullopt, UtcTime{utc(2025, 4, 1, 0, 0), 0});
  EXPECT_EQ(tie.peak_date, "2025-03-02");
  EXPECT_EQ(tie.peak_chars, 5u);
}

// The cutoff is now minus span times 86400 seconds, inclusive. "edge" sits exactly on the cutoff
// and counts, "before-edge" is one second earlier and does not, and "future" counts whenever the
// cutoff is at or before now.
TEST_F(Analytics, DaySpanCountsWholeDaysBackFromNow) {
  int64_t now = utc(2025, 6, 10, 12, 0);
  dictation("edge", now - 7 * 86400, "m", 1);
  dictation("before-edge", now - 7 * 86400 - 1, "m", 10);
  dictation("future", now + 60, "m", 100);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    std::optional<int64_t> span;
    uint64_t chars;
  } cases[] = {
      {"all time", std::nullopt, 111},
      {"seven days of 24 hours", 7, 101},
      {"zero: only from now on", 0, 100},
      {"negative: cutoff in the future", -3, 0},
      {"too large to multiply: everything", kMax, 111},
      {"too small to multiply: nothing", kMin, 0},
      {"cutoff before any time stamp", kMax / 86400, 111},
      {"cutoff after any time stamp", -(kMax / 86400), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testing_analytics_summary_at(store, c.span, UtcTime{now, 0}).total_chars, c.chars) << c.name;
}

// Dates in the comments are local at UTC+8. The query is trimmed of spaces and tabs and matched by
// lower-casing; results are newest first; and the date must be an exact zero-padded local date.
TEST_F(Analytics, SearchMatchesTrimmedQueryInAnyCase) {
  dictation("s1", utc(2025, 1, 4, 16, 30), "m", 1, "Meeting with ALICE");  // local 2025-01-05 00:30
  dictation("s2", utc(2025, 1, 5, 3, 0), "m", 1, "alice again");           // local 2025-01-05 11:00
  dictation("s3", utc(2025, 1, 5, 17, 0), "m", 1, "no match here");        // local 2025-01-06 01:00
  dictation("s4", utc(2025, 1, 5, 18, 0), "m", 1, "ΟΔΟΣ Straße");
  dictation("secret", utc(2025, 1, 5, 19, 0), "m", 1, "alice in private", true);

  EXPECT_EQ(found("  Alice \t"), (std::vector<std::string>{"s2", "s1"}));
  EXPECT_EQ(found("alice", "2025-01-05"), (std::vector<std::string>{"s2", "s1"}));
  EXPECT_EQ(found("", "2025-01-06"), (std::vector<std::string>{"s4", "s3"}));
  EXPECT_TRUE(found("", "2025-1-5").empty());
  EXPECT_TRUE(found("", " 2025-01-05").empty()) << "the date is not trimmed";
  // This query ends in U+03C2, so the stored capital sigma at the word's end must lower-case to
  // the final form for s4 to match.
  EXPECT_EQ(found("\u03bf\u03b4\u03bf\u03c2"), (std::vector<std::string>{"s4"}))
      << "final sigma lower-cases in context";
  // "Straße" stays "straße" when lower-cased, so "strasse" does not find it.
  EXPECT_EQ(found("STRASSE"), (std::vector<std::string>{})) << "lower case, not case folding";
  EXPECT_EQ(found(""), (std::vector<std::string>{"s4", "s3", "s2", "s1"})) << "private never comes back";
  // A limit of 0 returns nothing even when records match.
  EXPECT_TRUE(found("alice", std::nullopt, 0).empty());
  auto hits = search_session_records(store, "ALICE", std::nullopt, 50);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].text, "Meeting with ALICE") << "texts come back unchanged";
}

TEST_F(Analytics, SearchLimitKeepsTheNewest) {
  // Times 1000 to 1009 make s9 the newest, so a limit of 3 keeps s9, s8 and s7 in that order.
  for (int i = 0; i < 10; ++i) dictation("s" + std::to_string(i), 1000 + i, "m", 1, "match");
  EXPECT_EQ(found("match", std::nullopt, 3), (std::vector<std::string>{"s9", "s8", "s7"}));
}

// Days and hours are placed as the C library places each instant, in zones whose offset moves:
// daylight saving both ways, half-hour and 45-minute offsets, a skipped day, leap seconds.
TEST_F(Analytics, DaysAndHoursMatchTheZonePlacingEachInstant) {
  // Each window is scanned for three days in 53-minute steps, so the minute within the hour keeps
  // shifting across offset changes. The two extra instants straddle the end of 2016, where the
  // "right/" zone counts a leap second.
  const int64_t windows[] = {utc(2011, 12, 29, 0, 0), utc(2016, 12, 30, 12, 0), utc(2024, 3, 9, 0, 0),
                             utc(2024, 3, 30, 0, 0),  utc(2024, 4, 5, 12, 0),   utc(2024, 10, 26, 0, 0),
                             utc(2024, 11, 2, 0, 0)};
  std::vector<int64_t> instants;
  for (int64_t start : windows)
    for (int64_t t = start; t < start + 3 * 86400; t += 53 * 60) instants.push_back(t);
  instants.push_back(utc(2016, 12, 31, 23, 59, 59));
  instants.push_back(utc(2017, 1, 1, 0, 0, 0));
  for (std::size_t i = 0; i < instants.size(); ++i)
    dictation("z" + std::to_string(i), instants[i], "stream_polished", i % 7 + 1);

  for (const char* zone : {"America/New_York", "Europe/London", "Australia/Lord_Howe", "Asia/Kathmandu", "Pacific/Apia",
                           "right/Europe/Berlin", "UTC-8"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    // Expected values come from localtime_r and strftime on the same instants. Character counts
    // vary as i % 7 + 1, so a record placed on the wrong day or hour changes the totals.
    std::map<std::string, std::pair<uint64_t, uint64_t>> days;  // date: chars, sessions
    std::array<uint64_t, 24> hours{};
    for (std::size_t i = 0; i < instants.size(); ++i) {
      std::time_t secs = static_cast<std::time_t>(instants[i]);
      std::tm tm{};
      ASSERT_TRUE(::localtime_r(&secs, &tm));
      char date[16];
      std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
      days[date].first += i % 7 + 1;
      days[date].second += 1;
      hours[static_cast<std::size_t>(std::min(tm.tm_hour, 23))] += i % 7 + 1;
    }
    // "now" is after every instant, and no span is given, so all records count.
    AnalyticsSummary s = testing_analytics_summary_at(store, std::nullopt, UtcTime{utc(2025, 1, 1, 0, 0), 0});
    std::map<std::string, std::pair<uint64_t, uint64_t>> got;
    for (const auto& d : s.daily_series) got[d.date] = {d.chars, d.sessions};
    EXPECT_EQ(got, days) << zone;
    EXPECT_EQ(std::vector<uint64_t>(s.hourly_chars.begin(), s.hourly_chars.end()),
              std::vector<uint64_t>(hours.begin(), hours.end()))
        << zone;
    // The limit of 1000 is above the number of saved records, so each local date's search count
    // must equal that day's session count.
    for (const auto& [date, counts] : days)
      EXPECT_EQ(found("", date, 1000).size(), counts.second) << zone << " " << date;
  }
}

}  // namespace
}  // namespace corvane::storage
