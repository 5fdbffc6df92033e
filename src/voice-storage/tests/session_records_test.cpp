/*
 * Tests for the session archive: saving, listing, parsing and moving dictation records under a
 * data root. Ordinary records sit in output-archive/<id>.json; a private record's full copy goes
 * to Private/archive/<id>.json, and output-archive keeps only a stub with empty text but the
 * original char_count. The record helper builds fixtures, and files_holding_outside_private scans
 * the whole tree to prove private text never leaks out of Private. The failure tests fix the write
 * order: the private copy is written first, and if it is refused no stub is written.
 */
#include "corvane/storage/session_records.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane/testing/support.h"

namespace corvane::storage {
namespace {

using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// char_count is fixed at 3 whatever the text, so tests can check that stubs keep the stored count
// rather than recounting it.
ArchiveRecord record(std::string id, int64_t seconds, std::string text, bool is_private = false) {
  ArchiveRecord r;
  r.session_id = std::move(id);
  // Seconds since the epoch; 100 becomes 1970-01-01T00:01:40Z in the saved JSON.
  r.created_at_utc = UtcTime{seconds, 0};
  r.mode = "stream_polished";
  r.char_count = 3;
  r.text = std::move(text);
  r.is_private = is_private;
  return r;
}

// Every file under the data root outside Private that holds `needle`.
std::vector<std::string> files_holding_outside_private(const fs::path& root, const std::string& needle) {
  std::vector<std::string> hits;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Any folder named Private, at any depth, is skipped together with everything beneath it.
    if (it->path().filename() == "Private") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && read_file(it->path()).find(needle) != std::string::npos)
      hits.push_back(it->path().string());
  }
  return hits;
}

TEST(SessionRecords, PrivateDictationLeavesItsTextOnlyInPrivate) {
  TempDir root;
  auto store = open_archive_store(root.path());
  ASSERT_TRUE(save_session_record(store, record("sess-1-abcdef", 100, "秘密文本", true)));

  // Pins the exact layout: key order, two-space indent, trailing newline, and private_stub false
  // in the full private copy.
  std::string whole = read_file(root.path() / "Private" / "archive" / "sess-1-abcdef.json");
  EXPECT_EQ(whole,
            "{\n  \"session_id\": \"sess-1-abcdef\",\n  \"created_at_utc\": \"1970-01-01T00:01:40Z\",\n"
            "  \"mode\": \"stream_polished\",\n  \"text\": \"秘密文本\",\n  \"char_count\": 3,\n"
            "  \"private\": true,\n  \"private_stub\": false\n}\n");
  // The stub outside Private has empty text but keeps char_count 3 and sets both private flags.
  auto stub = parse_session_record(read_file(root.path() / "output-archive" / "sess-1-abcdef.json"));
  ASSERT_TRUE(stub);
  EXPECT_EQ(stub->text, "");
  EXPECT_EQ(stub->char_count, 3u);
  EXPECT_TRUE(stub->is_private && stub->private_stub);
  EXPECT_TRUE(files_holding_outside_private(root.path(), "秘密").empty());

  struct stat st;
  ASSERT_EQ(::stat((root.path() / "Private" / "archive").c_str(), &st), 0);
  // The private archive folder is created with mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SessionRecords, InvalidUtf8TextAndModeAreWrittenRepaired) {
  TempDir root;
  auto store = open_archive_store(root.path());
  ArchiveRecord r = record("sess-\xFF-1", 100, "ok\xC3(\xFF", false);
  r.mode = "stream\xE2\x82";
  ASSERT_TRUE(save_session_record(store, r));
  auto list = list_session_records(store);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].text, "ok\uFFFD(\uFFFD");
  EXPECT_EQ(list[0].mode, "stream\uFFFD");
  EXPECT_TRUE(fs::exists(root.path() / "output-archive" / "sess--1.json"));
}

TEST(SessionRecords, ListSkipsWhatIsNotARecordAndHidesPrivateText) {
  TempDir root;
  auto store = open_archive_store(root.path());
  // A missing archive folder gives an empty list, not an error.
  EXPECT_TRUE(list_session_records(store).empty()) << "no folder yet";
  ASSERT_TRUE(save_session_record(store, record("a", 100, "plain")));
  fs::path dir = root.path() / "output-archive";
  std::string body = read_file(dir / "a.json");
  // Skipped: the upper-case extension, the dotted temporary, a folder named like a record, broken
  // JSON, a record without the private flag, a symlink, and a duplicated key.
  write_file(dir / "upper.JSON", body);
  write_file(dir / ".a.json.1234.tmp", body);
  fs::create_directories(dir / "folder.json");
  write_file(dir / "broken.json", "{");
  write_file(dir / "noflag.json",
             R"({"session_id":"noflag","created_at_utc":"2025-01-01T00:00:00Z","mode":"m","text":"t","char_count":1})");
  // Written by hand with the private flag but its text still in place.
  write_file(
      dir / "leaky.json",
      R"({"session_id":"leaky","created_at_utc":"2025-01-01T00:00:00+08:00","mode":"m","text":"secret","char_count":6,"private":true})");
  fs::create_symlink(dir / "a.json", dir / "link.json");
  write_file(
      dir / "twice.json",
      R"({"session_id":"twice","created_at_utc":"2025-01-01T00:00:00Z","mode":"m","mode":"n","text":"t","char_count":1,"private":false})");
  // A member this record does not know is skipped whole, a repeated key inside it too.
  write_file(
      dir / "future.json",
      R"({"session_id":"future","created_at_utc":"1970-01-01T00:00:50Z","mode":"m","text":"t","char_count":1,"private":false,"extra":{"k":1,"k":2}})");

  auto list = list_session_records(store);
  // Newest first: leaky (2025), a (100 s), future (50 s).
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].session_id, "leaky");
  EXPECT_EQ(list[0].text, "");
  EXPECT_TRUE(list[0].is_private && list[0].private_stub);
  EXPECT_EQ(list[0].char_count, 6u);
  EXPECT_EQ(list[1].session_id, "a");
  EXPECT_EQ(list[2].session_id, "future");

  auto moved = move_session_to_private(store, "noflag");
  ASSERT_FALSE(moved) << "an unreadable record is an error, not a missing one";
  EXPECT_EQ(moved.error().kind, IoErrorKind::InvalidData);
  EXPECT_NE(moved.error().message.find("private"), std::string::npos) << moved.error().message;
  // Refusing a symlinked record yields a falsey result, not success.
  EXPECT_FALSE(move_session_to_private(store, "link")) << "a linked record is refused";
}

TEST(SessionRecords, ListIsNewestFirstAndStableForEqualTimes) {
  TempDir root;
  auto store = open_archive_store(root.path());
  for (const char* id : {"p", "q", "r", "s"}) ASSERT_TRUE(save_session_record(store, record(id, 100, id)));
  ASSERT_TRUE(save_session_record(store, record("newer", 200, "n")));
  std::vector<std::string> folder_order;
  // Directory iteration order is captured so the four equal-time records can be checked to keep it
  // after sorting.
  for (const auto& e : fs::directory_iterator(root.path() / "output-archive"))
    if (e.path().stem() != "newer") folder_order.push_back(e.path().stem().string());
  auto list = list_session_records(store);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].session_id, "newer");
  for (std::size_t i = 0; i < folder_order.size(); ++i) EXPECT_EQ(list[i + 1].session_id, folder_order[i]);
}

TEST(SessionRecords, MoveToPrivate) {
  TempDir root;
  auto store = open_archive_store(root.path());
  auto absent = move_session_to_private(store, "missing");
  // An unknown id is not an error; the call succeeds with false.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  ASSERT_TRUE(save_session_record(store, record("sess-2", 100, "later private")));
  fs::create_directories(root.path() / "sessions" / "sess-2" / "chunks");
  write_file(root.path() / "sessions" / "sess-2" / "chunks" / "a.wav", "x");
  auto moved = move_session_to_private(store, "sess-2");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  // The session's working folder, chunks included, is removed once the record is private.
  EXPECT_FALSE(fs::exists(root.path() / "sessions" / "sess-2"));
  EXPECT_TRUE(files_holding_outside_private(root.path(), "later private").empty());
  EXPECT_NE(read_file(root.path() / "Private" / "archive" / "sess-2.json").find("later private"), std::string::npos);

  // A stub answers true and nothing is rewritten.
  fs::path stub = root.path() / "output-archive" / "sess-2.json";
  auto before = fs::last_write_time(stub);
  std::string before_text = read_file(stub);
  ASSERT_TRUE(*move_session_to_private(store, "sess-2"));
  // Unchanged modification time and content show a stub is recognised and not rewritten.
  EXPECT_EQ(fs::last_write_time(stub), before);
  EXPECT_EQ(read_file(stub), before_text);
}

TEST(SessionRecords, MoveNeverDeletesThroughALinkedSessionsFolder) {
  TempDir root, outside;
  auto store = open_archive_store(root.path());
  ASSERT_TRUE(save_session_record(store, record("sess-3", 100, "x")));
  fs::create_directories(outside.path() / "sess-3");
  write_file(outside.path() / "sess-3" / "keep.txt", "keep");
  fs::create_directory_symlink(outside.path(), root.path() / "sessions");
  ASSERT_TRUE(*move_session_to_private(store, "sess-3"));
  // With sessions being a link to another tree, the move still succeeds but removes nothing
  // through the link.
  EXPECT_TRUE(fs::exists(outside.path() / "sess-3" / "keep.txt"));
}

TEST(SessionRecords, FailedStubKeepsPrivateCopyAndOldRecord) {
  TempDir root, outside;
  auto store = open_archive_store(root.path());
  ASSERT_TRUE(save_session_record(store, record("sess-4", 100, "v1")));
  fs::path ordinary = root.path() / "output-archive" / "sess-4.json";
  std::string old = read_file(ordinary);
  fs::path target = outside.path() / "t.json";
  write_file(target, "target");
  // The real record is set aside so it can be restored for the second half.
  fs::rename(ordinary, outside.path() / "saved.json");
  fs::create_symlink(target, ordinary);

  auto st = save_session_record(store, record("sess-4", 100, "v2 private", true));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "refusing to overwrite symlink");
  EXPECT_TRUE(fs::exists(root.path() / "Private" / "archive" / "sess-4.json"));
  // The private copy was written before the stub failed, and the link's target was not
  // overwritten.
  EXPECT_EQ(read_file(target), "target");

  // A refused private copy writes no stub at all.
  fs::remove(ordinary);
  fs::rename(outside.path() / "saved.json", ordinary);
  fs::remove_all(root.path() / "Private" / "archive");
  // Replacing Private/archive with a directory link makes the private copy itself fail.
  fs::create_directory_symlink(outside.path(), root.path() / "Private" / "archive");
  st = save_session_record(store, record("sess-4", 100, "v3 private", true));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "refusing symlink directory");
  // The private copy failed, so the old ordinary record is left exactly as it was.
  EXPECT_EQ(read_file(ordinary), old);
}

}  // namespace
}  // namespace corvane::storage
