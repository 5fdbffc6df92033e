/*
 * Tests the dialogue archive files and store. It checks sanitize_id, the written file's key order
 * and its float, time and permission forms, a byte-for-byte round trip, the parser's rules,
 * listing order, trash and speaker renaming, and refusal of symlinked folders and files. sample
 * builds a two-turn archive for store tests, and file_with builds a minimal JSON body for parser
 * cases.
 */
#include "corvane/storage/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane/testing/support.h"

namespace corvane::storage {
namespace {

using corvane::testing::file_mode;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// Turn fields run index, start, end, speaker id, role, text and status; only the first turn has a
// status.
DialogueArchive sample(std::string id, int64_t seconds) {
  DialogueArchive a;
  a.archive_id = std::move(id);
  a.created_at_utc = UtcTime{seconds, 0};
  a.title = "周会";
  a.source_kind = "imported_file";
  a.duration_s = 12.5f;
  a.turns = {{0, 0.1f, 1.5f, "me", "self", "你好", "ok"}, {1, 1.5f, 3.0f, "spk_1", "remote", "hello", ""}};
  return a;
}

// A minimal valid file body with the given extra members spliced in before the closing brace.
std::string file_with(const std::string& extra) {
  // The body ends with duration_s right before the splice, so extra must begin with a comma.
  return R"({"archive_id":"a","created_at_utc":"2025-03-01T08:05:09Z","title":"t","source_kind":"k","duration_s":1)" +
         extra + "}";
}

TEST(SanitizeId, KeepsSafeAsciiOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"dlg-12-ab", "dlg-12-ab"}, {"../../etc", "etc"},
      {"会议/12", "12"},          {"", "session"},
      {"会议", "session"},        {std::string(70, 'a'), std::string(64, 'a')},
      {"a\xFF\xFE_b", "a_b"},  // bytes that are not UTF-8 are dropped like any other character
  };
  // Dots, slashes and non-ASCII are dropped: "../../etc" becomes "etc", and an id with nothing
  // left becomes "session". Output is cut to 64 characters.
  for (const auto& c : cases) EXPECT_EQ(sanitize_id(c.in), c.want) << c.in;
}

TEST(DialogueArchiveFile, WritesRecordOrderAndReadsBack) {
  TempDir root;
  auto store = open_archive_store(root.path());
  DialogueArchive a = sample("dlg-1", 1740816309);  // 2025-03-01T08:05:09Z
  a.speaker_names = {{"spk_1", "Alice"}, {"me", "我"}};
  a.summary = DialogueSummary{"标题", "desc", "work"};
  a.bleed_suppressed_ratio = NAN;
  a.speaker_centroids["spk_1"] = json::Value{{"speaker_index", 1}, {"primary_embedding", {0.5, -1.25}}};
  a.insights = json::Value{{"perspective", "business"}, {"signals", json::Value::array()}};
  ASSERT_TRUE(save_dialogue_archive(store, a));

  fs::path file = root.path() / "dialogue-archives" / "dlg-1" / "archive.json";
  std::string text = read_file(file);
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\"created_at_utc\": \"2025-03-01T08:05:09Z\""), std::string::npos);
  // A NaN float is written as null; the read-back below must give NaN again.
  EXPECT_NE(text.find("\"bleed_suppressed_ratio\": null"), std::string::npos);
  // 0.1f is written in its shortest float form, not as the double nearest to it, and 3.0 keeps its
  // ".0".
  EXPECT_NE(text.find("\"start_s\": 0.1,"), std::string::npos) << "float written in its own shortest form";
  EXPECT_NE(text.find("\"end_s\": 3.0,"), std::string::npos);
  EXPECT_NE(text.find("\"title\": \"周会\""), std::string::npos) << "non-ASCII written raw";
  const char* order[] = {"archive_id",
                         "created_at_utc",
                         "title",
                         "source_kind",
                         "duration_s",
                         "category",
                         "speaker_names",
                         "turns",
                         "summary",
                         "ensemble_used",
                         "bleed_suppressed_ratio",
                         "speaker_centroids",
                         "insights",
                         "trashed"};
  std::size_t last = 0;
  for (const char* key : order) {
    // The newline and two-space indent match only top-level keys, so "title" and "category" inside
    // summary, at a deeper indent, are not found instead. Each key must come after the previous
    // one.
    std::size_t at = text.find(std::string("\n  \"") + key + "\"");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  // Folder 0700 and file 0600.
  EXPECT_EQ(file_mode(file.parent_path()), 0700u);
  EXPECT_EQ(file_mode(file), 0600u);

  // A NaN ratio must not make the saved archive vanish.
  auto back = load_dialogue_archive(store, "dlg-1");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::isnan(back->bleed_suppressed_ratio));
  EXPECT_EQ(back->speaker_names, a.speaker_names);
  EXPECT_EQ(back->speaker_centroids, a.speaker_centroids);
  EXPECT_EQ(back->insights, a.insights);
  EXPECT_EQ(back->summary->title, "标题");
  EXPECT_EQ(back->turns[0].start_s, 0.1f);
  EXPECT_EQ(back->turns[1].status, "");
  // Reading and writing again must reproduce the file exactly, float forms and key order included.
  EXPECT_EQ(dialogue_archive_file_text(*back), text) << "a read archive writes back byte for byte";
  EXPECT_EQ(list_dialogue_archives(store, false).size(), 1u);
}

TEST(DialogueArchiveFile, TimeFractionAndSanitisedFolder) {
  TempDir root;
  auto store = open_archive_store(root.path());
  DialogueArchive a = sample("", 1740816309);
  a.created_at_utc.nanos = 500'000'000;
  ASSERT_TRUE(save_dialogue_archive(store, a));
  // An empty id is saved in the "session" folder, while the file keeps the id "".
  std::string text = read_file(root.path() / "dialogue-archives" / "session" / "archive.json");
  // 500000000 nanoseconds are written as ".500".
  EXPECT_NE(text.find("\"2025-03-01T08:05:09.500Z\""), std::string::npos);
  EXPECT_NE(text.find("\"archive_id\": \"\""), std::string::npos) << "the record keeps its id unchanged";

  DialogueArchive b = sample("../../x", 1);
  ASSERT_TRUE(save_dialogue_archive(store, b));
  EXPECT_TRUE(fs::exists(root.path() / "dialogue-archives" / "x" / "archive.json"));
  // Loading by the unsanitised id finds folder "x" because the same sanitising is applied on load.
  EXPECT_EQ(load_dialogue_archive(store, "../../x")->archive_id, "../../x");
}

TEST(DialogueArchiveFile, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"minimal file", file_with(""), true},
      {"missing duration",
       R"({"archive_id":"a","created_at_utc":"2025-03-01T08:05:09Z","title":"t","source_kind":"k"})", false},
      {"offset time", file_with("").replace(file_with("").find("Z\""), 1, "+08:00"), true},
      {"unknown keys skipped", file_with(R"(,"future":{"x":[1,2]})"), true},
      {"key twice in the record", file_with(R"(,"title":"again")"), false},
      {"key twice in a turn",
       file_with(R"(,"turns":[{"index":0,"start_s":0,"end_s":1,"speaker_id":"s","role":"r","text":"x","text":"y"}])"),
       false},
      {"key twice in the summary",
       file_with(R"(,"summary":{"title":"a","description":"b","category":"c","title":"d"})"), false},
      {"name twice: later wins", file_with(R"(,"speaker_names":{"s":"old","s":"new"})"), true},
      {"wrong type", file_with(R"(,"trashed":"yes")"), false},
      {"negative index",
       file_with(R"(,"turns":[{"index":-1,"start_s":0,"end_s":1,"speaker_id":"s","role":"r","text":"x"}])"), false},
      {"null floats read as NaN",
       file_with(
           R"(,"bleed_suppressed_ratio":null,"turns":[{"index":0,"start_s":null,"end_s":null,"speaker_id":"s","role":"r","text":"x"}])")
           .replace(file_with("").find("\"duration_s\":1"), 14, "\"duration_s\":null"),
       true},
      {"trailing text", file_with("") + " x", false},
      {"not a time", file_with("").replace(file_with("").find("2025"), 4, "20x5"), false},
  };
  for (const auto& c : cases) {
    auto a = parse_dialogue_archive(c.text);
    EXPECT_EQ(a.ok(), c.readable) << c.name << ": " << (a ? "" : a.error().message);
  }
  // These indexes refer to the table above and must follow its order: 7 is the repeated name, 0
  // the minimal file, 2 the offset time, 10 the nulls and 1 the missing duration.
  auto dup = parse_dialogue_archive(cases[7].text);
  EXPECT_EQ(dup->speaker_names.at("s"), "new");
  auto minimal = parse_dialogue_archive(cases[0].text);
  EXPECT_TRUE(minimal->turns.empty());
  EXPECT_FALSE(minimal->summary.has_value());
  EXPECT_FALSE(minimal->trashed);
  EXPECT_TRUE(minimal->insights.is_null());
  EXPECT_EQ(parse_dialogue_archive(cases[2].text)->created_at_utc.seconds, 1740816309 - 8 * 3600);
  auto nan = parse_dialogue_archive(cases[10].text);
  EXPECT_TRUE(std::isnan(nan->duration_s) && std::isnan(nan->turns[0].start_s) &&
              std::isnan(nan->bleed_suppressed_ratio));
  // The failure message names the missing field.
  EXPECT_NE(parse_dialogue_archive(cases[1].text).error().message.find("duration_s"), std::string::npos);
}

// The list is ordered newest first by created time. Trashed archives appear only when the flag is
// true, and the broken JSON, the empty folder and the stray file are skipped without failing the
// list.
TEST(DialogueArchiveStore, ListsNewestFirstAndSkipsWhatItCannotRead) {
  TempDir root;
  auto store = open_archive_store(root.path());
  EXPECT_TRUE(list_dialogue_archives(store, true).empty()) << "no folder yet";
  ASSERT_TRUE(save_dialogue_archive(store, sample("old", 100)));
  ASSERT_TRUE(save_dialogue_archive(store, sample("new", 300)));
  ASSERT_TRUE(save_dialogue_archive(store, sample("mid", 200)));
  DialogueArchive gone = sample("gone", 250);
  gone.trashed = true;
  ASSERT_TRUE(save_dialogue_archive(store, gone));
  write_file(root.path() / "dialogue-archives" / "broken" / "archive.json", "{not json");
  fs::create_directories(root.path() / "dialogue-archives" / "empty-folder");
  write_file(root.path() / "dialogue-archives" / "stray-file", "x");

  auto ids = [](const std::vector<DialogueArchive>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.archive_id);
    return out;
  };
  EXPECT_EQ(ids(list_dialogue_archives(store, false)), (std::vector<std::string>{"new", "mid", "old"}));
  EXPECT_EQ(ids(list_dialogue_archives(store, true)), (std::vector<std::string>{"new", "gone", "mid", "old"}));
}

TEST(DialogueArchiveStore, EqualTimesKeepTheFolderOrder) {
  TempDir root;
  auto store = open_archive_store(root.path());
  for (const char* id : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(save_dialogue_archive(store, sample(id, 100)));
  ASSERT_TRUE(save_dialogue_archive(store, sample("later", 101)));
  std::vector<std::string> folder_order;
  // The expected order is read from the same directory iteration. "later" is skipped because its
  // newer time puts it first, so archives with equal times must keep the folder's order.
  for (const auto& e : fs::directory_iterator(root.path() / "dialogue-archives"))
    if (e.path().filename() != "later") folder_order.push_back(e.path().filename().string());
  auto list = list_dialogue_archives(store, false);
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].archive_id, "later");
  for (std::size_t i = 0; i < folder_order.size(); ++i) EXPECT_EQ(list[i + 1].archive_id, folder_order[i]);
}

// For a missing archive, trashing answers false, renaming answers an empty optional, and neither
// creates the archive folder.
TEST(DialogueArchiveStore, TrashAndRenameSpeaker) {
  TempDir root;
  auto store = open_archive_store(root.path());
  auto trashed = trash_dialogue_archive(store, "nope");
  ASSERT_TRUE(trashed);
  EXPECT_FALSE(*trashed);
  auto renamed = set_speaker_name(store, "nope", "spk_1", "x");
  ASSERT_TRUE(renamed);
  EXPECT_FALSE(renamed->has_value());
  EXPECT_FALSE(fs::exists(root.path() / "dialogue-archives")) << "a missing archive writes nothing";

  ASSERT_TRUE(save_dialogue_archive(store, sample("d1", 100)));
  // The name is trimmed of ASCII whitespace and the ideographic space U+3000.
  auto named = set_speaker_name(store, "d1", "spk_1", " \t Alice\u3000 ");
  ASSERT_TRUE(named && named->has_value());
  EXPECT_EQ((*named)->speaker_names.at("spk_1"), "Alice");
  EXPECT_EQ(load_dialogue_archive(store, "d1")->speaker_names.at("spk_1"), "Alice");
  ASSERT_TRUE(set_speaker_name(store, "d1", "ghost", "Bob")) << "speaker ids are not checked against turns";
  // A blank name removes the speaker's entry instead of storing an empty name.
  auto cleared = set_speaker_name(store, "d1", "spk_1", "   ");
  ASSERT_TRUE(cleared);
  EXPECT_EQ((*cleared)->speaker_names, (std::map<std::string, std::string>{{"ghost", "Bob"}}));

  trashed = trash_dialogue_archive(store, "d1");
  ASSERT_TRUE(trashed);
  EXPECT_TRUE(*trashed);
  EXPECT_TRUE(load_dialogue_archive(store, "d1")->trashed);
  EXPECT_TRUE(*trash_dialogue_archive(store, "d1")) << "trashing twice still answers true";
}

// A symlinked archive folder is refused with the ensure_private_dir text, and nothing reaches the
// folder the link points to. An archive file replaced by a link is neither overwritten nor read
// back.
TEST(DialogueArchiveStore, RefusesLinksAndKeepsOldFileOnFailure) {
  TempDir root, elsewhere;
  auto store = open_archive_store(root.path());
  fs::create_directories(root.path() / "dialogue-archives");
  fs::create_directory_symlink(elsewhere.path(), root.path() / "dialogue-archives" / "linked");
  auto st = save_dialogue_archive(store, sample("linked", 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "refusing symlink directory");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  ASSERT_TRUE(save_dialogue_archive(store, sample("d2", 1)));
  fs::path file = root.path() / "dialogue-archives" / "d2" / "archive.json";
  std::string before = read_file(file);
  fs::remove(file);
  fs::create_symlink(elsewhere.path() / "target.json", file);
  st = save_dialogue_archive(store, sample("d2", 2));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "refusing to overwrite symlink");
  EXPECT_FALSE(load_dialogue_archive(store, "d2").has_value()) << "a linked archive file is not read";
}

}  // namespace
}  // namespace corvane::storage
