/*
 * Tests export_to_obsidian and slugify against real folders in a temporary vault. Each export call
 * is checked for the error code it returns, the path it writes, and the file's exact text, modes
 * and name. The checks cover the order in which an export refuses its input, and agreement between
 * check_inbox_subdir and the export. They also cover the daily and per-entry layouts, concurrent
 * appends from forked processes, file-system failures, clean-up of stale temporaries and
 * home-folder expansion.
 */
#include "corvane/storage/obsidian_export.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane/testing/support.h"

namespace corvane::storage {
namespace {

using corvane::testing::EnvScope;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// Offsets from this instant choose the target file: +3600 stays in the same UTC day, while
// +16*3600 reaches 00:05:09 of the next day and +86400 or +4*86400 name later day files.
constexpr int64_t kAt = 1740816309;  // 2025-03-01T08:05:09Z

// The default text carries blanks and a trailing newline, which the written notes show trimmed as
// "hello world"; the id holds only characters slugify keeps.
ExportEntry entry(std::string text = "  hello world \n", int64_t at = kAt) {
  ExportEntry e;
  e.id = "sess-1740816309-0a1b2c";
  e.mode = "stream_polished";
  e.kind = "dictation";
  e.text = std::move(text);
  e.created_at_utc = UtcTime{at, 0};
  return e;
}

// Folds success and failure into one string, so each case needs a single EXPECT_EQ; a wrong
// success shows "ok: " and the written path instead of matching a code.
std::string error_of(const Result<fs::path>& r) { return r ? std::string("ok: ") + r->string() : r.error().message; }

TEST(ObsidianExport, ChecksComeInOrder) {
  TempDir vault;
  fs::create_directory_symlink(vault.path(), vault.path().string() + "-link");
  std::string link = vault.path().string() + "-link";
  std::string file = (vault.path() / "plain.txt").string();
  std::ofstream(file) << "x";
  // Empty text, not complete and private together: only a private check that runs first explains
  // the code "private_entry_forbidden".
  ExportEntry priv = entry("");
  priv.is_private = true;
  priv.complete = false;
  ExportEntry incomplete = entry();
  incomplete.complete = false;
  struct Case {
    const char* name;
    ExportEntry e;
    std::string vault, inbox, want;
  } cases[] = {
      {"private before empty text", priv, "", "", "private_entry_forbidden"},
      {"incomplete before blank vault", incomplete, " ", "", "incomplete_source_forbidden"},
      {"blank text", entry(" \t\u3000"), "", "", "empty_text"},
      {"blank vault", entry(), " \n", "", "vault_not_configured"},
      {"missing vault", entry(), (vault.path() / "nope").string(), "", "invalid_or_symlink_vault"},
      {"vault is a file", entry(), file, "", "invalid_or_symlink_vault"},
      {"vault is a link", entry(), link, "", "invalid_or_symlink_vault"},
      {"inbox climbs out", entry(), vault.path().string(), "../x", "unsafe_inbox_subpath"},
      {"inbox is absolute", entry(), vault.path().string(), "/tmp", "unsafe_inbox_subpath"},
      {"inbox under a link", entry(), vault.path().string(), "linked/sub", "unsafe_inbox_subpath"},
  };
  // Made after the case table but before the loop, pointing outside the vault, for the "inbox
  // under a link" case.
  fs::create_directory_symlink("/tmp", vault.path() / "linked");
  for (const auto& c : cases) EXPECT_EQ(error_of(export_to_obsidian(c.vault, c.inbox, "daily", c.e)), c.want) << c.name;
  // Several cases name a usable vault, yet each is refused before any folder is made.
  EXPECT_FALSE(fs::exists(vault.path() / "VoiceInbox")) << "a refused export writes nothing";
  // The "-link" name sits beside the vault folder rather than inside it, so it is removed here.
  fs::remove(link);
}

// The settings' check of an inbox refuses what the export refuses, in a real vault whose links
// lead out of it or back into it: a link anywhere among the parts already there, the default
// inbox's too; parts not made yet are taken, and the export then writes there. Without a vault
// folder only the path's text is looked at.
TEST(ObsidianExport, TheInboxCheckRefusesWhatTheExportRefuses) {
  TempDir vault, elsewhere;
  fs::create_directories(vault.path() / "Notes" / "Real");
  // Three kinds of link among existing parts: one leading out of the vault, one leading back into
  // it, and one to nothing; each is refused alike.
  fs::create_directory_symlink(elsewhere.path(), vault.path() / "Out");
  fs::create_directory_symlink(vault.path() / "Notes", vault.path() / "Notes" / "Back");
  fs::create_directory_symlink(elsewhere.path() / "gone", vault.path() / "Notes" / "Dangling");
  struct Case {
    const char* inbox;
    bool refused;
  } cases[] = {
      {"Out", true},
      {"Out/Voice", true},
      {" Notes/Back ", true},
      {"Notes/Back/Real", true},
      {"Notes/Dangling", true},
      {"../x", true},
      {"Notes", false},
      {"Notes/Real/New/Deeper", false},
      {"./Notes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inbox);
    // Both calls run for every case, so a refusal in one without the other fails the test.
    const Status checked = check_inbox_subdir(vault.path().string(), c.inbox);
    auto exported = export_to_obsidian(vault.path().string(), c.inbox, "daily", entry());
    EXPECT_EQ(!checked, c.refused);
    EXPECT_EQ(!exported, c.refused);
    if (c.refused) {
      EXPECT_EQ(checked.error().message, "unsafe_inbox_subpath");
      EXPECT_EQ(error_of(exported), "unsafe_inbox_subpath");
    }
  }
  // Cases through "Out" were refused, so nothing lands in the folder it leads to.
  EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "nothing is written through a link";

  // The default inbox as a link; no vault folder (yet): the text alone.
  fs::create_directory_symlink(elsewhere.path(), vault.path() / "VoiceInbox");
  // A padded vault and a blank inbox resolve to the default inbox, which is now a link and so is
  // refused.
  EXPECT_FALSE(check_inbox_subdir(" " + vault.path().string() + " ", " "));
  EXPECT_EQ(error_of(export_to_obsidian(vault.path().string(), "", "daily", entry())), "unsafe_inbox_subpath");
  // An empty, missing or linked vault gives no folder to inspect: a relative path passes and only
  // an absolute one fails.
  for (const std::string& none : {std::string(), (vault.path() / "nope").string(), (vault.path() / "Out").string()}) {
    EXPECT_TRUE(check_inbox_subdir(none, "Out/Voice")) << none;
    EXPECT_FALSE(check_inbox_subdir(none, "/abs")) << none;
  }
}

TEST(ObsidianExport, DailyNoteGetsOneHeaderAndOneEntryPerDictation) {
  TempDir vault;
  // The vault path is trimmed and a blank inbox means the default "VoiceInbox".
  auto first = export_to_obsidian("  " + vault.path().string() + " ", " \t", "daily", entry());
  ASSERT_TRUE(first) << first.error().message;
  fs::path day = vault.path() / "VoiceInbox" / "2025-03-01.md";
  EXPECT_EQ(*first, day);
  // One hour later in the same UTC day, so this entry is appended under the existing header rather
  // than starting a file.
  ExportEntry second = entry("第二条", kAt + 3600);
  second.mode = "translate_en";
  ASSERT_TRUE(export_to_obsidian(vault.path().string(), "", "Note", second)) << "Note is not note: daily";
  EXPECT_EQ(read_file(day),
            "---\ndate: \"2025-03-01\"\nsource: voice\n---\n\n# 2025-03-01\n\n"
            "## 08:05:09 UTC (stream_polished)\n\nhello world\n\n"
            "## 09:05:09 UTC (translate_en)\n\n第二条\n\n");
  // The inbox folder is created owner-only (0700) and the note owner read-write (0600).
  struct stat st;
  ASSERT_EQ(::stat((vault.path() / "VoiceInbox").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(day.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first dictation after UTC midnight starts the next file, whatever the local date.
  auto next = export_to_obsidian(vault.path().string(), "a/b", "whatever", entry("x", kAt + 16 * 3600));
  ASSERT_TRUE(next);
  // Nested inbox parts are created, and an unknown layout such as "whatever" writes the daily
  // form.
  EXPECT_EQ(*next, vault.path() / "a" / "b" / "2025-03-02.md");
  EXPECT_TRUE(read_file(*next).starts_with("---\ndate: \"2025-03-02\""));
}

TEST(ObsidianExport, NoteLayoutWritesOneNewFilePerEntry) {
  TempDir vault;
  // "note" and "single" both write one file per entry.
  for (const char* layout : {"note", "single"}) {
    ExportEntry e = entry();
    // The id "id note.x" slugifies to "id-note-x", giving the name date-time-slug:
    // 2025-03-01-080509-id-note-x.md.
    e.id = std::string("id ") + layout + ".x";
    auto r = export_to_obsidian(vault.path().string(), "Inbox", layout, e);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->filename(), std::string("2025-03-01-080509-id-") + layout + "-x.md");
    EXPECT_EQ(read_file(*r),
              "---\nsource: voice\nkind: dictation\nmode: stream_polished\n"
              "created_utc: \"2025-03-01T08:05:09+00:00\"\n---\n\nhello world\n");
  }
  ExportEntry again = entry("other text");
  again.id = "id note.x";
  // Same id and time give the same file name; the export does not overwrite, so it fails with
  // "File exists" and the first text stays.
  auto dup = export_to_obsidian(vault.path().string(), "Inbox", "note", again);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message.starts_with("write_failed: File exists")) << dup.error().message;
  EXPECT_NE(read_file(vault.path() / "Inbox" / "2025-03-01-080509-id-note-x.md").find("hello world"),
            std::string::npos);
}

// Exports of two sessions into one day note at once: every entry is there once, after one
// header.
TEST(ObsidianExport, TwoSessionsAddingToOneDayNoteLoseNothing) {
  TempDir vault;
  ASSERT_TRUE(export_to_obsidian(vault.path().string(), "", "daily", entry("first")));
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    // Each child does 50 exports and leaves with _exit, reporting failure only through its exit
    // status.
    if (children[c] == 0) {
      bool ok = true;
      for (int i = 0; i < 50; ++i)
        ok = export_to_obsidian(vault.path().string(), "", "daily", entry(fmt::format("s{}-{}", c, i))).ok() && ok;
      ::_exit(ok ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = read_file(vault.path() / "VoiceInbox" / "2025-03-01.md");
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 50; ++i) {
      // Blank lines around the text keep "s0-1" from matching inside "s0-10".
      const std::string line = fmt::format("\n\ns{}-{}\n\n", c, i);
      EXPECT_NE(text.find(line), std::string::npos) << line;
      // The first and last matches coincide, so each entry was written exactly once.
      EXPECT_EQ(text.find(line), text.rfind(line)) << line;
    }
  std::size_t headings = 0;
  for (std::size_t at = 0; (at = text.find("## 08:05:09 UTC", at)) != std::string::npos; ++at) ++headings;
  // One entry from the parent plus 2 × 50 from the children, all stamped 08:05:09: 101 headings.
  EXPECT_EQ(headings, 101u);
  EXPECT_EQ(text.find("# 2025-03-01\n"), text.rfind("# 2025-03-01\n")) << "one header";
}

TEST(ObsidianExport, FileSystemFailuresGiveTheirCodes) {
  TempDir vault, outside;
  // "taken" is a regular file, so creating "taken/sub" fails with mkdir_failed.
  std::ofstream(vault.path() / "taken") << "x";
  auto mk = export_to_obsidian(vault.path().string(), "taken/sub", "daily", entry());
  ASSERT_FALSE(mk);
  EXPECT_TRUE(mk.error().message.starts_with("mkdir_failed: ")) << mk.error().message;

  // A folder under the day note's name makes opening it fail.
  fs::create_directories(vault.path() / "VoiceInbox" / "2025-03-01.md");
  auto open = export_to_obsidian(vault.path().string(), "", "daily", entry());
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().message.starts_with("open_failed: ")) << open.error().message;

  // kAt + 86400 targets 2025-03-02.md, which is a link leading out of the vault, so the export
  // refuses it.
  fs::create_symlink(outside.path() / "d.md", vault.path() / "VoiceInbox" / "2025-03-02.md");
  EXPECT_EQ(error_of(export_to_obsidian(vault.path().string(), "", "daily", entry("x", kAt + 86400))),
            "unsafe_daily_path");
  // The id "n" at kAt gives the note name 2025-03-01-080509-n.md, placed here as a link.
  fs::create_symlink(outside.path() / "n.md", vault.path() / "VoiceInbox" / "2025-03-01-080509-n.md");
  ExportEntry n = entry();
  n.id = "n";
  EXPECT_EQ(error_of(export_to_obsidian(vault.path().string(), "", "note", n)), "unsafe_note_path");
  EXPECT_TRUE(fs::is_empty(outside.path()));

  ::mkfifo((vault.path() / "VoiceInbox" / "2025-03-05.md").c_str(), 0600);
  // kAt + 4 days names 2025-03-05.md, the FIFO made just above.
  auto fifo = export_to_obsidian(vault.path().string(), "", "daily", entry("x", kAt + 4 * 86400));
  ASSERT_FALSE(fifo) << "a FIFO under the day's name fails instead of blocking";
  EXPECT_TRUE(fifo.error().message.starts_with("open_failed: ")) << fifo.error().message;
}

// The inbox is the user's: the clean-up of killed exports takes only the temporaries an export
// names, however much another hidden file of the user's looks like one.
TEST(ObsidianExport, InboxCleanUpTakesOnlyTheExportsOwnStaleTemporaries) {
  TempDir vault;
  const fs::path inbox = vault.path() / "VoiceInbox";
  fs::create_directories(inbox);
  // Backdating by two minutes puts a file past the one-minute age at which a temporary counts as
  // stale.
  const auto two_minutes_old = [](const fs::path& p) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  };
  const char* kept[] = {
      // Named as the meeting files' temporaries once were.
      ".new-drafts",
      ".new-2024-1",
      ".new-abc123",
      ".draft.md.tmp",                    // no mark
      ".draft.md.0123456789ABCDEF.tmp",   // the mark is lower-case hex
      ".draft.md.0123456789abcde.tmp",    // fifteen digits
      ".draft.md.0123456789abcdefg.tmp",  // seventeen characters
      ".0123456789abcdef.tmp",            // no name before the mark
      "draft.md.0123456789abcdef.tmp",    // not hidden
  };
  for (const char* name : kept) {
    write_file(inbox / name, "mine");
    two_minutes_old(inbox / name);
  }
  // Matches the temporary name pattern but is a folder, so it is kept along with its contents.
  const fs::path folder = inbox / ".plans.0123456789abcdef.tmp";  // a folder: no export makes one
  fs::create_directories(folder);
  write_file(folder / "plan.md", "mine");
  two_minutes_old(folder);
  const fs::path stale = inbox / ".2025-03-01.md.0123456789abcdef.tmp";
  // Same pattern as the stale one, but recently written, so it is left alone.
  const fs::path young = inbox / ".2025-03-01.md.fedcba9876543210.tmp";
  write_file(stale, "half an entry");
  two_minutes_old(stale);
  write_file(young, "an export under way");

  // The clean-up runs as part of this export to the same inbox.
  ASSERT_TRUE(export_to_obsidian(vault.path().string(), "", "daily", entry()));
  for (const char* name : kept) EXPECT_EQ(read_file(inbox / name), "mine") << name;
  EXPECT_EQ(read_file(folder / "plan.md"), "mine");
  EXPECT_FALSE(fs::exists(stale)) << "a killed export's temporary goes a minute on";
  EXPECT_TRUE(fs::exists(young)) << "a live export's may still be written";
}

TEST(ObsidianExport, HomeFolderExpansion) {
  TempDir home;
  fs::create_directories(home.path() / "Notes");
  EnvScope h("HOME", home.path().string());
  // Surrounding blanks are trimmed, and "~/" expands through HOME, which the EnvScope sets for
  // this scope.
  auto r = export_to_obsidian("  ~/Notes  ", "", "daily", entry());
  std::string lone = error_of(export_to_obsidian("~", "", "daily", entry()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, home.path() / "Notes" / "VoiceInbox" / "2025-03-01.md");
  EXPECT_EQ(lone, "invalid_or_symlink_vault") << "a lone ~ is no home folder";
}

// The cases show that characters other than ASCII letters, digits, "-" and "_" become dashes
// without merging ("--a  b--" gives "a--b"). Outer dashes are removed and the result is cut to 48
// before trimming, so 47 x's plus "会y" ends as 47 x's. An empty result becomes "entry".
TEST(Slugify, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"sess-1-ab_C", "sess-1-ab_C"},
      {"会议记录", "entry"},
      {"---", "entry"},
      {"", "entry"},
      {"my id.v2", "my-id-v2"},
      {"--a  b--", "a--b"},
      {"会a", "a"},
      {std::string(50, 'x'), std::string(48, 'x')},
      {std::string(47, 'x') + "会y", std::string(47, 'x')},  // 48 counted before trimming
      {"a\xFF"
       "b",
       "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvane::storage
