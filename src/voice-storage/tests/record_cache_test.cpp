// The record listings keep parsed files between calls; every answer must stay what a fresh
// read of the folder gives, whatever happened to the files in between.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "corvane/storage/analytics.h"
#include "corvane/storage/archive.h"
#include "corvane/storage/session_records.h"
#include <gtest/gtest.h>

#include "corvane/testing/support.h"

namespace corvane::storage {
namespace {

using corvane::testing::TempDir;
using corvane::testing::write_file;

std::string records_text(const std::vector<ArchiveRecord>& list) {
  std::string out;
  for (const auto& r : list) out += session_record_file_text(r);
  return out;
}

std::string archives_text(const std::vector<DialogueArchive>& list) {
  std::string out;
  for (const auto& a : list) out += dialogue_archive_file_text(a);
  return out;
}

std::string summary_text(const AnalyticsSummary& s) {
  std::string out = fmt::format("{} {} {} {} {} {} | {} {} {} {} |", s.total_chars, s.total_sessions, s.active_days,
                                s.meeting_count, s.peak_date, s.peak_chars, s.breakdown.faithful_chars,
                                s.breakdown.polished_chars, s.breakdown.translation_chars, s.breakdown.meeting_chars);
  for (const auto& d : s.daily_series) out += fmt::format(" {}:{}:{}", d.date, d.chars, d.sessions);
  for (auto h : s.hourly_chars) out += fmt::format(" {}", h);
  return out;
}

// Every answer the listings give, as one text.
std::string all_answers(const ArchiveStore& s) {
  const UtcTime now{1'736'000'000, 0};
  std::string out = records_text(list_session_records(s)) + "\n#\n" + archives_text(list_dialogue_archives(s, false)) +
                    "\n#\n" + archives_text(list_dialogue_archives(s, true)) + "\n#\n" +
                    summary_text(analytics_summary_at(s, std::nullopt, now)) + "\n#\n" +
                    summary_text(analytics_summary_at(s, 2, now)) + "\n#\n";
  for (const char* q : {"", "alpha", "ΣΊΣΥΦΟΣ", "record 3", "nothing at all"})
    out += records_text(search_session_records(s, q, std::nullopt, 50)) + "\n#\n";
  out += records_text(search_session_records(s, "", std::string("2025-01-01"), 3));
  return out;
}

ArchiveRecord record(int i, std::string text) {
  return ArchiveRecord{fmt::format("sess-{}", i), UtcTime{1'735'700'000 + i * 7'200, 0},
                       i % 3 ? "stream_polished" : "translate_en", text, text.size(), false, false};
}

DialogueArchive dialogue(int i, int turns) {
  DialogueArchive a;
  a.archive_id = fmt::format("dlg-{}", i);
  a.created_at_utc = UtcTime{1'735'710'000 + i * 9'000, 0};
  a.title = "weekly";
  a.source_kind = "microphone";
  for (int t = 0; t < turns; ++t)
    a.turns.push_back({static_cast<uint64_t>(t), 1.f * t, 1.f * t + 1, "me", "speaker", fmt::format("turn {}", t), ""});
  return a;
}

fs::path record_path(const fs::path& root, int i) { return root / "output-archive" / fmt::format("sess-{}.json", i); }

void set_mtime(const fs::path& p, const timespec& t) {
  timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

timespec mtime_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mtim;
}

TEST(RecordCache, EveryAnswerMatchesAFreshReadAfterEachChange) {
  TempDir t;
  const fs::path root = t.path();
  const ArchiveStore store{root};
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(save_session_record(store, record(i, fmt::format("record {} alpha", i))));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(save_dialogue_archive(store, dialogue(i, 3 + i)));
  // Files changed within the last second are always read again; let these become trusted.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  int round = 0;
  // A fresh spelling of the same folder has no cache entries yet: it is read from the files.
  auto fresh = [&] {
    std::string alias = root.string();
    for (int k = 0; k <= round; ++k) alias += "/.";
    ++round;
    return ArchiveStore{alias};
  };
  auto expect_same = [&](const char* after) {
    std::string cached = all_answers(store);
    EXPECT_EQ(cached, all_answers(fresh())) << "after " << after;
  };

  struct Change {
    const char* name;
    std::function<void()> apply;
  } changes[] = {
      {"nothing", [] {}},
      {"an edit in place of the same size and modification time",
       [&] {
         fs::path p = record_path(root, 2);
         timespec before = mtime_of(p);
         write_file(p, session_record_file_text(record(2, "record 2 ALPHA")));
         set_mtime(p, before);
       }},
      {"a record added", [&] { ASSERT_TRUE(save_session_record(store, record(40, "new alpha record"))); }},
      {"a replacement renamed over the file with its old size and time",
       [&] {
         fs::path p = record_path(root, 5), tmp = root / "replacement";
         timespec before = mtime_of(p);
         write_file(tmp, session_record_file_text(record(5, "record 5 omega")));
         set_mtime(tmp, before);
         fs::rename(tmp, p);
       }},
      {"a record removed", [&] { fs::remove(record_path(root, 7)); }},
      {"a record moved to private", [&] { ASSERT_TRUE(move_session_to_private(store, "sess-3")); }},
      {"a private record saved", [&] {
         auto r = record(41, "secret alpha");
         r.is_private = true;
         ASSERT_TRUE(save_session_record(store, r));
       }},
      {"a record cut by a NUL and garbage",
       [&] { write_file(record_path(root, 8), session_record_file_text(record(8, "x")) + std::string(1, '\0') + "junk"); }},
      {"a record replaced by a link to a readable one",
       [&] {
         fs::remove(record_path(root, 9));
         fs::create_symlink(record_path(root, 10), record_path(root, 9));
       }},
      {"a record made unreadable as text", [&] { write_file(record_path(root, 11), "{\"session_id\":\"\xff\"}"); }},
      {"a dialogue trashed", [&] { ASSERT_TRUE(trash_dialogue_archive(store, "dlg-1").value()); }},
      {"a dialogue's turns edited", [&] { ASSERT_TRUE(save_dialogue_archive(store, dialogue(2, 9))); }},
      {"a dialogue removed", [&] { fs::remove_all(root / "dialogue-archives" / "dlg-0"); }},
      {"the record folder removed", [&] { fs::remove_all(root / "output-archive"); }},
      {"the record folder back with one record", [&] { ASSERT_TRUE(save_session_record(store, record(1, "alpha again"))); }},
  };
  for (const auto& c : changes) {
    // The cached side answers first, so it holds entries from before the change.
    all_answers(store);
    c.apply();
    expect_same(c.name);
    expect_same(c.name);  // and again, now from entries made after the change
  }
}

}  // namespace
}  // namespace corvane::storage
