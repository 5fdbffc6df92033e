// Every store replaces its files whole: a writer killed at any instant or stopped by a full
// disk leaves the previous or the next version, never a torn one, and its leftovers go.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include "corvane/storage/archive.h"
#include "corvane/storage/config.h"
#include "corvane/storage/hotword_store.h"
#include "corvane/storage/obsidian_export.h"
#include "corvane/storage/session_records.h"

#include "corvane/testing/support.h"

namespace corvane::storage {
namespace {

using corvane::testing::TempDir;
using corvane::testing::write_file;

// One store: writes its version `i` of one file, and tells whether a file text is a whole version.
struct StoreCase {
  const char* name;
  fs::path file;  // relative to the data root
  std::function<IoStatus(const fs::path& root, int i)> write;
  std::function<bool(std::string_view text)> whole;
};

IoStatus plain(IoResult<guards::HotwordStore> r) {
  if (!r) return r.error();
  return {};
}

std::vector<StoreCase> store_cases() {
  return {
      {"settings", "config.json",
       [](const fs::path& root, int i) {
         AppConfig c = default_app_config();
         c.obsidian_vault_path = fmt::format("/vault/{}", i);
         c.input_device = std::string(static_cast<std::size_t>(i % 40) * 25, 'd') + fmt::format("#{}", i);
         return save_config(root, c);
       },
       [](std::string_view text) {
         auto v = json::parse(text);
         if (!v) return false;
         auto c = app_config_from_value(*v);
         if (!c) return false;
         auto n = c->obsidian_vault_path.substr(7);
         return c->input_device.ends_with("#" + n) &&
                c->input_device.size() == (std::stoul(n) % 40) * 25 + 1 + n.size();
       }},
      {"hotwords", "user_hotwords.json",
       [](const fs::path& root, int i) {
         auto h = open_hotword_store(root);
         return plain(add_hotword(*h, fmt::format("Term{}", i), {fmt::format("alias {}", i)}, {}));
       },
       [](std::string_view text) { return parse_hotword_store(text).ok(); }},
      {"dialogue archive", "dialogue-archives/dlg-1/archive.json",
       [](const fs::path& root, int i) {
         DialogueArchive a;
         a.archive_id = "dlg-1";
         a.title = std::to_string(i);
         a.source_kind = "microphone";
         for (int t = 0; t < i % 60; ++t)
           a.turns.push_back({static_cast<uint64_t>(t), 0.f, 1.f, "me", "speaker", std::string(40, 'w'), ""});
         return save_dialogue_archive(ArchiveStore{root}, a);
       },
       [](std::string_view text) {
         auto a = parse_dialogue_archive(text);
         return a.ok() && a->turns.size() == std::stoul(a->title) % 60;
       }},
      {"session record", "output-archive/sess-1.json",
       [](const fs::path& root, int i) {
         std::string text(static_cast<std::size_t>(i % 50) * 40, 'a');
         return save_session_record(ArchiveStore{root}, ArchiveRecord{"sess-1", utc_now(), "stream_polished", text,
                                                                      text.size(), false, false});
       },
       [](std::string_view text) {
         auto r = parse_session_record(text);
         return r.ok() && r->text.size() == r->char_count;
       }},
  };
}

void expect_written(const IoStatus& st, const char* name) { ASSERT_TRUE(st) << name << ": " << st.error().message; }

std::vector<fs::path> temp_siblings(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path());
  return out;
}

void age(const fs::path& p, int seconds) {
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  timespec t = st.st_mtim;
  t.tv_sec -= seconds;
  timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(CrashConsistency, KilledWritersLeaveAWholeFileAndStaleLeftoversGo) {
  std::mt19937 rng(7);
  for (const auto& c : store_cases()) {
    TempDir t;
    const fs::path file = t.path() / c.file;
    expect_written(c.write(t.path(), 0), c.name);
    for (int kill = 0; kill < 15; ++kill) {
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        for (int i = 1;; ++i) (void)c.write(t.path(), kill * 100'000 + i);
      }
      ::usleep(2'000 + rng() % 20'000);
      ::kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
      EXPECT_TRUE(c.whole(corvane::testing::read_file(file))) << c.name << " torn after kill " << kill;
    }
    // What the killed writers left is young: a live writer's file looks the same, so it stays.
    auto left = temp_siblings(file.parent_path());
    expect_written(c.write(t.path(), 1), c.name);
    EXPECT_EQ(temp_siblings(file.parent_path()).size(), left.size()) << c.name;
    // A minute on, the next write of the store removes them.
    for (const auto& p : left) age(p, 61);
    expect_written(c.write(t.path(), 2), c.name);
    EXPECT_TRUE(temp_siblings(file.parent_path()).empty()) << c.name << ": " << left.size() << " left behind";
  }
}

// Runs `write(i)` for i = 1, 2, ... in a child process killed after a random while, `kills`
// times over.
void kill_writers(int kills, const std::function<void(int)>& write) {
  std::mt19937 rng(11);
  for (int kill = 0; kill < kills; ++kill) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 1;; ++i) write(kill * 100'000 + i);
    }
    ::usleep(2'000 + rng() % 20'000);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
}

std::vector<fs::path> visible_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (!e.path().filename().string().starts_with(".")) out.push_back(e.path());
  return out;
}

// An export killed at any instant leaves every note in the vault whole or absent: each note of
// the note layout holds its whole entry, and the day note a header and whole entries. Entries
// are large, so a write can be cut inside one.
TEST(CrashConsistency, KilledExportsLeaveNoPartialNote) {
  const std::string body(512 * 1024, 'w');
  for (const char* layout : {"note", "daily"}) {
    SCOPED_TRACE(layout);
    TempDir vault;
    const auto write = [&](int i) {
      ExportEntry e{fmt::format("sess-{}", i), "stream_polished", "dictation", body, {}, UtcTime{1740816309, 0}};
      (void)export_to_obsidian(vault.path().string(), "VoiceInbox", layout, e);
    };
    write(0);  // at least one note, however slowly the disk flushes
    kill_writers(10, write);
    const auto notes = visible_in(vault.path() / "VoiceInbox");
    ASSERT_FALSE(notes.empty());
    for (const fs::path& note : notes) {
      const std::string text = corvane::testing::read_file(note);
      if (std::string_view(layout) == "note") {
        EXPECT_TRUE(text.starts_with("---\nsource: voice\n") && text.ends_with("---\n\n" + body + "\n"))
            << note << " holds " << text.size() << " bytes";
        continue;
      }
      const std::string header = "---\ndate: \"2025-03-01\"\nsource: voice\n---\n\n# 2025-03-01\n\n";
      const std::string entry = "## 08:05:09 UTC (stream_polished)\n\n" + body + "\n\n";
      ASSERT_TRUE(text.starts_with(header)) << text.size();
      EXPECT_EQ((text.size() - header.size()) % entry.size(), 0u) << "a torn entry";
      EXPECT_EQ(text.substr(header.size(), entry.size()), entry);
    }
  }
}

// A new dialogue's writer killed at any instant leaves no folder without its whole archive; what
// it left hidden goes at the next start once a minute old.
TEST(CrashConsistency, KilledNewDialoguesLeaveNoFolderWithoutItsArchive) {
  TempDir t;
  const auto write = [&](int i) {
    DialogueArchive a;
    a.archive_id = fmt::format("dlg-{}", i);
    a.title = "t";
    a.source_kind = "microphone";
    for (int n = 0; n < 400; ++n)
      a.turns.push_back({static_cast<uint64_t>(n), 0.f, 1.f, "me", "speaker", std::string(200, 'w'), ""});
    (void)save_dialogue_archive(ArchiveStore{t.path()}, a);
  };
  write(0);
  kill_writers(10, write);
  const fs::path folder = t.path() / "dialogue-archives";
  const auto dialogues = visible_in(folder);
  ASSERT_FALSE(dialogues.empty());
  for (const fs::path& d : dialogues) {
    auto text = read_private_file(d / "archive.json", kDialogueArchiveMaxBytes);
    ASSERT_TRUE(text) << d;
    EXPECT_TRUE(parse_dialogue_archive(*text).ok()) << d;
  }
  EXPECT_EQ(list_dialogue_archives(open_archive_store(t.path()), true).size(), dialogues.size())
      << "a folder being written is not a dialogue";

  // Leftovers of the data root's writers: young ones stay at a start, a minute old they go.
  write_file(t.path() / ".config.json.0123456789abcdef.tmp", "x");
  write_file(t.path() / "output-archive" / ".sess-1.json.0123456789abcdef.tmp", "x");
  std::vector<fs::path> left = temp_siblings(folder);
  left.push_back(t.path() / ".config.json.0123456789abcdef.tmp");
  left.push_back(t.path() / "output-archive" / ".sess-1.json.0123456789abcdef.tmp");
  (void)open_archive_store(t.path());
  for (const fs::path& p : left) EXPECT_TRUE(fs::exists(p)) << p;
  for (const fs::path& p : left) age(p, 61);
  (void)open_archive_store(t.path());
  for (const fs::path& p : left) EXPECT_FALSE(fs::exists(p)) << p;
}

// Learning is written behind the dictation's answer: a learner killed at any instant leaves a
// whole file holding its learning up to some point, never a later one without an earlier one.
TEST(CrashConsistency, KilledLearnerLosesOnlyItsLatestLearning) {
  std::mt19937 rng(11);
  for (int kill = 0; kill < 8; ++kill) {
    TempDir t;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      auto h = open_hotword_store(t.path());
      for (int i = 0; i < 900; ++i) {
        learn_hotwords_from_text(*h, fmt::format("w{}x", i), false, true);
        char answered = 1;  // the dictation has its answer
        (void)!::write(pipe_fds[1], &answered, 1);
      }
      for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    const int kill_after = 20 + static_cast<int>(rng() % 600);
    int answered = 0;
    char buf[256];
    while (answered < kill_after) {
      ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0);
      answered += static_cast<int>(n);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) answered += static_cast<int>(n);
    ::close(pipe_fds[0]);

    auto written = parse_hotword_store(corvane::testing::read_file(t.path() / "user_hotwords.json"));
    ASSERT_TRUE(written.ok()) << "torn after kill " << kill;
    std::set<std::string> terms;
    for (const auto& c : written->candidates) terms.insert(c.term);
    const int kept = static_cast<int>(terms.size());
    EXPECT_LE(kept, answered);
    for (int i = 0; i < kept; ++i)
      EXPECT_TRUE(terms.contains(fmt::format("w{}x", i))) << "w" << i << " lost, " << kept << " kept";
  }
}

TEST(CrashConsistency, FullDiskAnswersTheErrorAndKeepsTheOldFile) {
  for (const auto& c : store_cases()) {
    TempDir t;
    const fs::path file = t.path() / c.file;
    expect_written(c.write(t.path(), 1), c.name);
    const std::string before = corvane::testing::read_file(file);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The write past the limit fails with EFBIG instead of the signal ending the process.
      ::signal(SIGXFSZ, SIG_IGN);
      rlim_t limit = before.size() + 8;
      struct rlimit rl {
        limit, limit
      };
      ::setrlimit(RLIMIT_FSIZE, &rl);
      auto st = c.write(t.path(), 49);
      std::string said = st ? "written" : st.error().message;
      (void)!::write(pipe_fds[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string said;
    char buf[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(said, "File too large (os error 27)") << c.name;
    EXPECT_EQ(corvane::testing::read_file(file), before) << c.name;
    EXPECT_TRUE(temp_siblings(file.parent_path()).empty()) << c.name;
  }
}

TEST(StaleTemporarySiblings, OnlyOurOldLeftoversGo) {
  TempDir t;
  const fs::path dir = t.path() / "folder";
  struct Case {
    const char* name;
    int age_s;
    bool removed;
  } cases[] = {
      {".config.json.0123456789abcdef.tmp", 61, true},
      {".other-file.json.fedcba9876543210.tmp", 3600, true},    // any file's leftover in the folder
      {".config.json.0123456789abcdef.tmp.keep", 3600, false},  // not our pattern
      {".config.json.0123456789ABCDEF.tmp", 3600, false},
      {".config.json.0123456789abcde.tmp", 3600, false},
      {"config.json.0123456789abcdef.tmp", 3600, false},
      {".config.json.aaaaaaaaaaaaaaaa.tmp", 30, false},  // a live writer's file
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, "x");
    age(dir / c.name, c.age_s);
  }
  ASSERT_TRUE(write_file_atomic(dir / "config.json", "{}"));
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name;
}

}  // namespace
}  // namespace corvane::storage
