// The dialogue, dictation-archive and statistics methods answered through dispatch_rpc on a real engine.
#include <cmath>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane/core/records.h"
#include "rpc_fixture.h"

namespace corvane::core {
namespace {

// Helpers that build raw requests, and seed dictation records and dialogue archives under the
// fixture's root without going through the RPC layer.
class RecordsRpc : public RpcFixture {
 protected:
  // The method and params are pasted into the request text without escaping, so params must
  // already be JSON text; the default "null" sends params as null. The raw answer is returned so
  // tests can compare it byte for byte.
  std::string call(const std::string& method, const std::string& params = "null") {
    return dispatch_rpc(*engine, R"({"method":")" + method + R"(","params":)" + params + "}");
  }
  // Fails the test without stopping it unless the answer is JSON with ok true. The answer printed
  // in the failure message comes from a second call, which is made only when the check fails.
  json::Value data(const std::string& method, const std::string& params = "null") {
    auto v = json::parse(call(method, params));
    EXPECT_TRUE(v.ok());
    EXPECT_EQ((*v)["ok"], true) << method << " " << params << " -> " << call(method, params);
    return (*v)["data"];
  }
  // Written plainly (no sync) so that hundreds of records stay cheap to make.
  void raw_record(const std::string& id, int64_t seconds, const std::string& text) {
    // The record file is written straight into output-archive as <id>.json. Its char_count is
    // derived from the text so that later totals can be predicted.
    storage::ArchiveRecord r;
    r.session_id = id;
    r.created_at_utc = UtcTime{seconds, 0};
    r.mode = "stream_polished";
    r.text = text;
    r.char_count = utf8_chars(text);
    fs::create_directories(root / "output-archive");
    std::ofstream(root / "output-archive" / (id + ".json")) << storage::session_record_file_text(r);
  }
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "你好" is 6
  // bytes with 2 lead bytes, giving 2, and "Odd Match" gives 9.
  static uint64_t utf8_chars(const std::string& s) {
    uint64_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  }
  // The 120,000,000 ns part becomes ".120" in the written time, and 0.1f widens to
  // 0.10000000149011612. NAN is written as null, and the speaker names are given out of key order
  // so the sorted output can be seen.
  storage::DialogueArchive dialogue(const std::string& id, int64_t seconds) {
    storage::DialogueArchive a;
    a.archive_id = id;
    a.created_at_utc = UtcTime{seconds, 120'000'000};
    a.title = "t";
    a.source_kind = "imported_file";
    a.duration_s = 0.1f;
    a.bleed_suppressed_ratio = NAN;
    a.speaker_names = {{"spk_1", "C"}, {"me", "A"}, {"remote_1", "B"}};
    a.turns = {{0, 1.1f, 2.0f, "me", "self", "你好", ""}};
    return a;
  }
};

// Every member comes back sorted by key bytes, including the ones never set: category "",
// ensemble_used false, insights and summary null, and trashed false.
TEST_F(RecordsRpc, DialogueArchiveAnswersInByteOrderWithEveryMember) {
  auto a = dialogue("dlg-1", 1740816309);
  a.speaker_centroids["me"] = json::Value{{"speaker_index", 0}, {"secondary_embedding", nullptr}};
  ASSERT_TRUE(storage::save_dialogue_archive(engine->archive_store, a));
  EXPECT_EQ(call("dialogues.get", R"({"archive_id":"dlg-1"})"),
            R"({"ok":true,"data":{"archive_id":"dlg-1","bleed_suppressed_ratio":null,"category":"",)"
            R"("created_at_utc":"2025-03-01T08:05:09.120Z","duration_s":0.10000000149011612,"ensemble_used":false,)"
            R"("insights":null,"source_kind":"imported_file",)"
            R"("speaker_centroids":{"me":{"secondary_embedding":null,"speaker_index":0}},)"
            R"("speaker_names":{"me":"A","remote_1":"B","spk_1":"C"},"summary":null,"title":"t","trashed":false,)"
            R"("turns":[{"end_s":2.0,"index":0,"role":"self","speaker_id":"me","start_s":1.100000023841858,)"
            R"("status":"","text":"你好"}]}})");
  // An unknown id and a request with no params both give the same not-found error.
  EXPECT_EQ(call("dialogues.get", R"({"archive_id":"dlg-2"})"), R"({"ok":false,"error":"dialogue not found"})");
  EXPECT_EQ(call("dialogues.get"), R"({"ok":false,"error":"dialogue not found"})");
}

// Trashing an id that does not exist is still ok, with trashed false rather than an error.
TEST_F(RecordsRpc, DialogueListTrashAndRename) {
  ASSERT_TRUE(storage::save_dialogue_archive(engine->archive_store, dialogue("old", 100)));
  ASSERT_TRUE(storage::save_dialogue_archive(engine->archive_store, dialogue("new", 200)));
  EXPECT_EQ(call("dialogues.trash", R"({"archive_id":"missing"})"), R"({"ok":true,"data":{"trashed":false}})");
  EXPECT_EQ(call("dialogues.trash", R"({"archive_id":"old"})"), R"({"ok":true,"data":{"trashed":true}})");

  auto ids = [](const json::Value& d) {
    std::vector<std::string> out;
    for (const auto& a : d["items"]) out.push_back(a["archive_id"]);
    return out;
  };
  EXPECT_EQ(ids(data("dialogues.list")), (std::vector<std::string>{"new"}));
  // Only a JSON boolean true shows trashed archives; the string "true" counts as not asked for.
  EXPECT_EQ(ids(data("dialogues.list", R"({"include_trashed":"true"})")), (std::vector<std::string>{"new"}));
  // Listing is newest first: "new" (200 s) comes before "old" (100 s).
  EXPECT_EQ(ids(data("dialogues.list", R"({"include_trashed":true})")), (std::vector<std::string>{"new", "old"}));

  // The new name is trimmed, so " 我 " is stored as "我".
  json::Value renamed = data("dialogues.rename_speaker", R"({"archive_id":"new","speaker_id":"me","new_name":" 我 "})");
  EXPECT_EQ(renamed["speaker_names"]["me"], "我");
  EXPECT_EQ(call("dialogues.rename_speaker", R"({"archive_id":"x","speaker_id":"me","new_name":"y"})"),
            R"({"ok":false,"error":"dialogue not found"})");

  // A file error comes back as its text: the archive reads through a linked folder but is not written there.
  fs::rename(root / "dialogue-archives" / "new", root / "real");
  // Reading still works through the linked folder, but both writing methods refuse it and answer
  // with the store's error text.
  fs::create_directory_symlink(root / "real", root / "dialogue-archives" / "new");
  EXPECT_EQ(call("dialogues.trash", R"({"archive_id":"new"})"), R"({"ok":false,"error":"refusing symlink directory"})");
  EXPECT_EQ(call("dialogues.rename_speaker", R"({"archive_id":"new","speaker_id":"me","new_name":"z"})"),
            R"({"ok":false,"error":"refusing symlink directory"})");
}

// Of 205 records, the ones at odd indices 1 to 203 hold "Odd Match", which makes 102 matches.
TEST_F(RecordsRpc, ArchiveSearchLimits) {
  // The ids are zero-padded, and the times run from 1000 to 1204 s, so index order equals time
  // order.
  for (int i = 0; i < 205; ++i) raw_record(fmt::format("sess-{:03}", i), 1000 + i, i % 2 ? "Odd Match" : "even");
  struct Case {
    const char* params;
    std::size_t want;
  } cases[] = {
      {"null", 50},
      {R"({"limit":0})", 0},
      {R"({"limit":1000})", 200},
      {R"({"limit":-5})", 50},
      {R"({"limit":10.5})", 50},
      {R"({"limit":"7"})", 50},
      {R"({"query":" odd ","limit":200})", 102},
      {R"({"query":"odd","date":"1970-1-1"})", 0},
  };
  // The limit defaults to 50, a limit of 0 gives none, and 1000 is capped at 200. Negative,
  // fractional and string limits fall back to 50. The query " odd " is trimmed and matched without
  // regard to case, finding all 102. A date without zero padding finds nothing, although every
  // record lies within the first 86400 s.
  for (const auto& c : cases) EXPECT_EQ(data("archive.search", c.params)["items"].size(), c.want) << c.params;
  // The first hit for "MATCH" is sess-203, the newest match at 1203 s, and it carries private and
  // private_stub set to false.
  json::Value first = data("archive.search", R"({"query":"MATCH","limit":1})")["items"][0];
  EXPECT_EQ(json::write_compact(first),
            R"({"char_count":9,"created_at_utc":"1970-01-01T00:20:03Z","mode":"stream_polished","private":false,)"
            R"("private_stub":false,"session_id":"sess-203","text":"Odd Match"})");
}

TEST_F(RecordsRpc, MoveToPrivate) {
  raw_record("sess-1", 100, "private later");
  // A moved record leaves the search results, and an unknown id answers moved false rather than an
  // error.
  EXPECT_EQ(call("archive.move_to_private", R"({"session_id":"sess-1"})"), R"({"ok":true,"data":{"moved":true}})");
  EXPECT_EQ(call("archive.move_to_private", R"({"session_id":"nope"})"), R"({"ok":true,"data":{"moved":false}})");
  EXPECT_TRUE(data("archive.search")["items"].empty());
  // A record file holding broken JSON makes the move fail with the error text.
  std::ofstream(root / "output-archive" / "bad.json") << "{";
  std::string got = call("archive.move_to_private", R"({"session_id":"bad"})");
  EXPECT_TRUE(got.starts_with(R"({"ok":false,"error":")")) << got;
}

TEST_F(RecordsRpc, AnalyticsSummaryShapeAndDaySpan) {
  // An empty store still answers every member, with 24 hourly buckets all set to zero.
  json::Value empty = data("analytics.summary");
  EXPECT_EQ(
      json::write_compact(empty),
      R"({"active_days":0,"breakdown":{"faithful_chars":0,"meeting_chars":0,"polished_chars":0,)"
      R"("translation_chars":0},"daily_series":[],"hourly_chars":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
      R"("meeting_count":0,"peak_chars":0,"peak_date":"","total_chars":0,"total_sessions":0})");

  // The record holds 4 chars from an hour ago, and the dialogue's one turn "你好" adds 2 chars from
  // two hours ago, which is where the total of 6 comes from.
  raw_record("sess-now", utc_now().seconds - 3600, "abcd");
  ASSERT_TRUE(storage::save_dialogue_archive(engine->archive_store, dialogue("meet", utc_now().seconds - 7200)));
  struct Case {
    const char* params;
    uint64_t total;
  } cases[] = {
      {"null", 6},
      {R"({"range_days":7})", 6},
      {R"({"range_days":7.0})", 6},
      {R"({"range_days":-3})", 0},
      {R"({"range_days":0})", 0},
      {R"({"range_days":9223372036854775807})", 6},
      {R"({"range_days":-9223372036854775808})", 0},
      {R"({"range_days":9223372036854775808})", 6},
  };
  // Both items fall inside 7 days, and 7.0 is accepted as 7. Negative and zero ranges count
  // nothing. The largest int64 counts everything without overflowing, the smallest counts nothing,
  // and 2^63, which is beyond int64, is treated as a large range.
  for (const auto& c : cases) EXPECT_EQ(data("analytics.summary", c.params)["total_chars"], c.total) << c.params;
  json::Value s = data("analytics.summary");
  EXPECT_EQ(s["meeting_count"], 1);
  // meeting_count comes from the dialogue, while total_sessions counts only the one dictation
  // record.
  EXPECT_EQ(s["total_sessions"], 1);
  EXPECT_EQ(s["daily_series"][0].size(), 3u);
}

}  // namespace
}  // namespace corvane::core
