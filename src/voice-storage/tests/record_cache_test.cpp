// The record listings keep parsed files between calls and learn of changes from folder
// watches; every answer must stay what a fresh read of the folder gives, whatever happened to
// the files in between, and with the watches overflowing or not to be had at all. Only an edit
// through a name made elsewhere after the file's reading may wait for the next identity sweep.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include "corvane/storage/analytics.h"
#include "corvane/storage/archive.h"
#include "corvane/storage/session_records.h"

#include "corvane/testing/support.h"

#include "../record_cache.h"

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
                    summary_text(testing_analytics_summary_at(s, std::nullopt, now)) + "\n#\n" +
                    summary_text(testing_analytics_summary_at(s, 2, now)) + "\n#\n";
  for (const char* q : {"", "alpha", "ΣΊΣΥΦΟΣ", "record 3", "nothing at all"})
    out += records_text(search_session_records(s, q, std::nullopt, 50)) + "\n#\n";
  out += records_text(search_session_records(s, "", std::string("2025-01-01"), 3));
  return out;
}

ArchiveRecord numbered_record(int i, std::string text) {
  return ArchiveRecord{fmt::format("sess-{}", i),
                       UtcTime{1'735'700'000 + i * 7'200, 0},
                       i % 3 ? "stream_polished" : "translate_en",
                       text,
                       text.size(),
                       false,
                       false};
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
fs::path dialogue_path(const fs::path& root, int i) {
  return root / "dialogue-archives" / fmt::format("dlg-{}", i) / "archive.json";
}

void set_mtime(const fs::path& p, const timespec& t) {
  timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

timespec mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mtim;
}

// Rewrites a file in place with text of the same size, its modification time put back: only
// its change time tells, and that may not have moved when the clock has not ticked.
void edit_in_place(const fs::path& p, const std::string& text) {
  timespec before = mtime_of(p);
  write_file(p, text);
  set_mtime(p, before);
}

// A data root that is a link to the real folder, with records, dialogues and a second name of
// one record outside the store; files are old enough to be trusted by their times.
struct Corpus {
  TempDir t;
  fs::path root = t.path() / "current";
  ArchiveStore store = open_archive_store(root);

  // The sweeps' clock stands still unless a change moves it: what the watches miss must show.
  std::shared_ptr<std::atomic<int64_t>> clock = std::make_shared<std::atomic<int64_t>>(0);

  Corpus() {
    testing_set_record_sweep_clock(store, [clock = clock] { return std::chrono::nanoseconds(clock->load()); });
    fs::create_directories(t.path() / "a");
    fs::create_directory_symlink(t.path() / "a", root);
    for (int i = 0; i < 12; ++i)
      EXPECT_TRUE(save_session_record(store, numbered_record(i, fmt::format("record {} alpha", i))));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(save_dialogue_archive(store, dialogue(i, 3 + i)));
    fs::create_directories(t.path() / "elsewhere");
    fs::create_hard_link(record_path(root, 6), t.path() / "elsewhere" / "sess-6.json");
    // Files changed within the last second are always read again; let these become trusted.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }

  // A store without caches reads every file.
  ArchiveStore fresh() const { return ArchiveStore{root}; }
  void expect_same(const std::string& after) {
    EXPECT_EQ(all_answers(store), all_answers(fresh())) << "after " << after;
  }
};

struct Change {
  const char* name;
  std::function<void(Corpus&)> apply;
  // Made through a name outside the store that did not exist when the file was read: seen
  // within 10 s, at the next sweep.
  bool needs_sweep = false;
};

const std::vector<Change>& changes() {
  static const std::vector<Change> list = {
      {"nothing", [](Corpus&) {}},
      {"an edit in place of the same size and modification time",
       [](Corpus& c) {
         edit_in_place(record_path(c.root, 2), session_record_file_text(numbered_record(2, "record 2 ALPHA")));
       }},
      {"a record added",
       [](Corpus& c) { ASSERT_TRUE(save_session_record(c.store, numbered_record(40, "new alpha record"))); }},
      {"a replacement renamed over the file with its old size and time",
       [](Corpus& c) {
         fs::path p = record_path(c.root, 5), tmp = c.root / "replacement";
         timespec before = mtime_of(p);
         write_file(tmp, session_record_file_text(numbered_record(5, "record 5 omega")));
         set_mtime(tmp, before);
         fs::rename(tmp, p);
       }},
      {"a record moved in from another folder",
       [](Corpus& c) {
         write_file(c.root / "incoming.json", session_record_file_text(numbered_record(42, "moved in alpha")));
         fs::rename(c.root / "incoming.json", record_path(c.root, 42));
       }},
      {"a record rewritten in place by another process",
       [](Corpus& c) {
         const fs::path p = record_path(c.root, 4);
         const std::string text = session_record_file_text(numbered_record(4, "record 4 gamma"));
         pid_t child = ::fork();
         ASSERT_GE(child, 0);
         if (child == 0) {
           std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
           ::_exit(0);
         }
         int status = 0;
         ASSERT_EQ(::waitpid(child, &status, 0), child);
       }},
      {"a record edited through its other name elsewhere",
       [](Corpus& c) {
         edit_in_place(c.t.path() / "elsewhere" / "sess-6.json",
                       session_record_file_text(numbered_record(6, "record 6 DELTA")));
       }},
      {"a second name of a record made elsewhere",
       [](Corpus& c) { fs::create_hard_link(record_path(c.root, 0), c.t.path() / "elsewhere" / "sess-0.json"); }},
      {"that record edited through its new name, keeping its size and modification second",
       [](Corpus& c) {
         const fs::path p = c.t.path() / "elsewhere" / "sess-0.json";
         timespec before = mtime_of(p);
         write_file(p, session_record_file_text(numbered_record(0, "record 0 SIGMA")));
         before.tv_nsec = 999'999'999;  // later within the same second
         set_mtime(p, before);
       },
       true},
      {"a second name of a record made in the record folder",
       [](Corpus& c) { fs::create_hard_link(record_path(c.root, 10), record_path(c.root, 60)); }},
      {"that record edited through its new name in the folder, keeping its size and modification second",
       [](Corpus& c) {
         const fs::path p = record_path(c.root, 60);
         timespec before = mtime_of(p);
         write_file(p, session_record_file_text(numbered_record(10, "record 10 KAPPA")));
         before.tv_nsec = 999'999'999;
         set_mtime(p, before);
       }},
      {"a record removed", [](Corpus& c) { fs::remove(record_path(c.root, 7)); }},
      {"a record moved to private", [](Corpus& c) { ASSERT_TRUE(move_session_to_private(c.store, "sess-3")); }},
      {"a private record saved",
       [](Corpus& c) {
         auto r = numbered_record(41, "secret alpha");
         r.is_private = true;
         ASSERT_TRUE(save_session_record(c.store, r));
       }},
      {"a record cut by a NUL and garbage",
       [](Corpus& c) {
         write_file(record_path(c.root, 8),
                    session_record_file_text(numbered_record(8, "x")) + std::string(1, '\0') + "junk");
       }},
      {"a record replaced by a link to a readable one",
       [](Corpus& c) {
         fs::remove(record_path(c.root, 9));
         fs::create_symlink(record_path(c.root, 10), record_path(c.root, 9));
       }},
      {"a record made unreadable as text",
       [](Corpus& c) { write_file(record_path(c.root, 11), "{\"session_id\":\"\xff\"}"); }},
      {"a dialogue trashed", [](Corpus& c) { ASSERT_TRUE(trash_dialogue_archive(c.store, "dlg-1").value()); }},
      {"a dialogue's turns edited", [](Corpus& c) { ASSERT_TRUE(save_dialogue_archive(c.store, dialogue(2, 9))); }},
      {"a second name of a dialogue's file made elsewhere",
       [](Corpus& c) { fs::create_hard_link(dialogue_path(c.root, 2), c.t.path() / "elsewhere" / "dlg-2.json"); }},
      {"that dialogue edited through its new name, keeping its size and modification second",
       [](Corpus& c) {
         const fs::path p = c.t.path() / "elsewhere" / "dlg-2.json";
         timespec before = mtime_of(p);
         DialogueArchive a = dialogue(2, 9);
         a.title = "WEEKLY";
         write_file(p, dialogue_archive_file_text(a));
         before.tv_nsec = 999'999'999;
         set_mtime(p, before);
       },
       true},
      {"a dialogue edited in place",
       [](Corpus& c) {
         DialogueArchive a = dialogue(3, 6);
         a.title = "WEEKLY";
         edit_in_place(dialogue_path(c.root, 3), dialogue_archive_file_text(a));
       }},
      {"a dialogue folder made before its file",
       [](Corpus& c) { fs::create_directories(dialogue_path(c.root, 5).parent_path()); }},
      {"that dialogue's file written",
       [](Corpus& c) { write_file(dialogue_path(c.root, 5), dialogue_archive_file_text(dialogue(5, 2))); }},
      {"a dialogue folder replaced by another renamed in",
       [](Corpus& c) {
         write_file(c.root / "new-dlg" / "archive.json", dialogue_archive_file_text(dialogue(3, 1)));
         fs::remove_all(dialogue_path(c.root, 3).parent_path());
         fs::rename(c.root / "new-dlg", dialogue_path(c.root, 3).parent_path());
       }},
      {"a dialogue removed", [](Corpus& c) { fs::remove_all(dialogue_path(c.root, 0).parent_path()); }},
      {"the record folder replaced by another renamed in",
       [](Corpus& c) {
         write_file(c.root / "next" / "sess-50.json",
                    session_record_file_text(numbered_record(50, "the next folder alpha")));
         fs::rename(c.root / "output-archive", c.root / "previous");
         fs::rename(c.root / "next", c.root / "output-archive");
       }},
      {"the data root switched to a changed copy",
       [](Corpus& c) {
         fs::copy(c.t.path() / "a", c.t.path() / "b", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
         fs::remove(c.t.path() / "b" / "output-archive" / "sess-50.json");
         write_file(c.t.path() / "b" / "output-archive" / "sess-51.json",
                    session_record_file_text(numbered_record(51, "copied alpha")));
         fs::create_directory_symlink(c.t.path() / "b", c.t.path() / "next-link");
         fs::rename(c.t.path() / "next-link", c.root);
       }},
      {"the record folder removed", [](Corpus& c) { fs::remove_all(c.root / "output-archive"); }},
      {"the record folder back with one record",
       [](Corpus& c) { ASSERT_TRUE(save_session_record(c.store, numbered_record(1, "alpha again"))); }},
  };
  return list;
}

TEST(RecordCache, EveryAnswerMatchesAFreshReadAfterEachChange) {
  Corpus c;
  for (const auto& change : changes()) {
    // The cached side answers first, so it holds entries from before the change.
    all_answers(c.store);
    change.apply(c);
    if (change.needs_sweep) *c.clock += std::chrono::nanoseconds(std::chrono::seconds(10)).count();
    c.expect_same(change.name);
    c.expect_same(change.name);  // and again, now from entries made after the change
  }
}

// Watches are shared with every program of the user: a store holds its folders' watches and a
// fixed few for files that had a second name when read, however many records there are. Second
// names cost no answer a look at every file: an edit through one beyond the few watched is seen
// once the next sweep is through, its share in each answer.
TEST(RecordCache, WatchesStayFewWhateverTheNumberOfRecords) {
  TempDir t;
  const fs::path root = t.path() / "root";
  fs::create_directories(root / "output-archive");
  fs::create_directories(t.path() / "elsewhere");
  constexpr int kRecords = 20'000, kLinked = static_cast<int>(detail::kMaxFileWatches) + 40, kDialogues = 3;
  auto elsewhere = [&](int i) { return t.path() / "elsewhere" / fmt::format("{}.json", i); };
  for (int i = 0; i < kRecords; ++i)
    write_file(record_path(root, i), session_record_file_text(numbered_record(i, "alpha")));
  for (int i = 0; i < kLinked; ++i) fs::create_hard_link(record_path(root, i), elsewhere(i));
  ArchiveStore store = open_archive_store(root);
  auto clock = std::make_shared<std::atomic<int64_t>>(0);
  testing_set_record_sweep_clock(store, [clock] { return std::chrono::nanoseconds(clock->load()); });
  for (int i = 0; i < kDialogues; ++i) ASSERT_TRUE(save_dialogue_archive(store, dialogue(i, 2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the window of coarse file times

  const int before = corvane::testing::inotify_watch_count();
  EXPECT_EQ(search_session_records(store, "alpha", std::nullopt, 50).size(), 50u);
  const AnalyticsSummary summary = testing_analytics_summary_at(store, std::nullopt, UtcTime{1'736'000'000, 0});
  EXPECT_EQ(summary.total_sessions, uint64_t{kRecords});
  const int held = corvane::testing::inotify_watch_count() - before;
  EXPECT_GE(held, 2 + kDialogues);  // the watches are there at all
  EXPECT_LE(held, 2 + kDialogues + static_cast<int>(detail::kMaxFileWatches));

  // Edits through the other names, keeping size and modification time: those watched are seen
  // at once, the rest once a sweep has begun and every answer of it has checked its share.
  for (int i = 0; i < kLinked; ++i) edit_in_place(elsewhere(i), session_record_file_text(numbered_record(i, "OMEGA")));
  const auto omegas = [&] { return search_session_records(store, "omega", std::nullopt, kLinked + 1).size(); };
  EXPECT_GE(omegas(), detail::kMaxFileWatches);
  *clock += std::chrono::nanoseconds(std::chrono::seconds(10)).count();
  std::size_t seen = 0;
  for (std::size_t answer = 0; answer <= kRecords / detail::kSweepShare && seen < kLinked; ++answer) seen = omegas();
  EXPECT_EQ(seen, std::size_t{kLinked});
}

// Changes made while the event queue is full are lost to it: the overflow alone must bring
// the listing back to the files.
TEST(RecordCache, ChangesLostToAFullEventQueueAreStillSeen) {
  int queue_limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  if (queue_limit <= 0 || queue_limit > (1 << 20)) GTEST_SKIP() << "event queue limit " << queue_limit;
  Corpus c;
  all_answers(c.store);
  // Alternating names keep the kernel from folding the events into one.
  const fs::path touched[] = {record_path(c.root, 0), record_path(c.root, 1)};
  const timespec stamp = mtime_of(touched[0]);
  for (int i = 0; i <= queue_limit + 1; ++i) set_mtime(touched[i % 2], stamp);
  edit_in_place(record_path(c.root, 2), session_record_file_text(numbered_record(2, "record 2 ALPHA")));
  DialogueArchive a = dialogue(1, 4);
  a.title = "WEEKLY";
  edit_in_place(dialogue_path(c.root, 1), dialogue_archive_file_text(a));
  EXPECT_NE(all_answers(c.store).find("record 2 ALPHA"), std::string::npos);
  c.expect_same("changes lost to a full queue");
}

bool write_proc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Without watches every call checks every file, as before there were any: the exactness test
// runs again in a process whose user namespace allows no inotify instance, no watch, or only
// the two folders' watches.
TEST(RecordCache, EveryAnswerMatchesAFreshReadWithoutWatches) {
  struct Case {
    const char* name;
    const char* limit_file;
    const char* limit;
  } cases[] = {
      {"no inotify instance", "/proc/sys/user/max_inotify_instances", "0"},
      {"no watch", "/proc/sys/user/max_inotify_watches", "0"},
      {"the folders' watches only", "/proc/sys/user/max_inotify_watches", "2"},
  };
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  for (const auto& c : cases) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Root inside, mapped to the caller, so the test's files stay its own.
      const std::string uid = fmt::format("0 {} 1", ::getuid()), gid = fmt::format("0 {} 1", ::getgid());
      if (::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
      if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", uid) ||
          !write_proc("/proc/self/gid_map", gid) || !write_proc(c.limit_file, c.limit))
        ::_exit(78);
      ::execl(self, self, "--gtest_filter=RecordCache.EveryAnswerMatchesAFreshReadAfterEachChange", nullptr);
      ::_exit(79);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespaces here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
  }
}

}  // namespace
}  // namespace corvane::storage
