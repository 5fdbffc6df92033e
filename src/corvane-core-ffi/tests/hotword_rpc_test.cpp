/*
 * Exercises the hotword RPC methods through RpcFixture's engine: adding, listing, deleting and
 * dismissing terms, how strict-alias guards read from the store are written back, how a file error
 * becomes the answer, and the phrase length limit on adding. Some tests write user_hotwords.json
 * under the fixture root directly, setting up state the RPCs then read.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "rpc_fixture.h"

namespace corvane::core {
namespace {

using HotwordRpc = RpcFixture;

TEST_F(HotwordRpc, AddListDeleteDismiss) {
  // The term has extra blanks, the aliases mix strings with a number and null, and strict_aliases
  // is a string instead of an array; the answer shows the blanks folded, non-strings dropped and
  // the bad strict list read as empty.
  json::Value added = answer(
      R"({"method":"hotwords.add","params":{"term":" Claude  Code ","aliases":["a",1,null,"b"],"strict_aliases":"x"}})");
  ASSERT_EQ(added["ok"], true) << added.dump();
  const json::Value& data = added["data"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  // Keys of the answer and of each entry come back in sorted order.
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "candidates", "description", "version"}));
  const json::Value& entry = data["active"][0];
  keys.clear();
  for (const auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"aliases", "enabled", "frequency", "last_seen", "priority", "source",
                                            "strict_alias_guards", "strict_aliases", "term"}));
  EXPECT_EQ(entry["term"], "Claude Code");
  EXPECT_EQ(entry["aliases"], (json::Value{"a", "b"}));
  EXPECT_EQ(entry["strict_aliases"], json::Value::array());

  EXPECT_EQ(answer(R"({"method":"hotwords.list"})")["data"], data);
  // Delete matches the stored term regardless of case.
  json::Value deleted = answer(R"({"method":"hotwords.delete","params":{"term":"claude code"}})");
  ASSERT_EQ(deleted["ok"], true);
  EXPECT_EQ(deleted["data"]["active"].size(), data["active"].size() - 1);
  // Dismissing an unknown candidate still succeeds.
  EXPECT_EQ(answer(R"({"method":"hotwords.dismiss_candidate","params":{"term":"none"}})")["ok"], true);
}

TEST_F(HotwordRpc, GuardsAreWrittenWithANullWindow) {
  fs::create_directories(root);
  std::string file =
      R"({"active":[{"term":"T","strict_alias_guards":{"b":{"not_preceded_by":["不"]},"a":{"preceding_window":2}}}]})";
  FILE* f = std::fopen((root / "user_hotwords.json").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(file.c_str(), f);
  std::fclose(f);
  EXPECT_EQ(json::write_compact(answer(R"({"method":"hotwords.list"})")["data"]["active"][0]["strict_alias_guards"]),
            R"({"a":{"not_followed_by":[],"not_preceded_by":[],"preceding_window":2},)"
            R"("b":{"not_followed_by":[],"not_preceded_by":["不"],"preceding_window":null}})");
}

TEST_F(HotwordRpc, FileErrorIsTheAnswer) {
  // The first list creates the store file, which is then replaced by a dangling symlink.
  answer(R"({"method":"hotwords.list"})");
  fs::remove(root / "user_hotwords.json");
  fs::create_symlink(root / "nowhere.json", root / "user_hotwords.json");
  // Saving will not write through the symlink, and that error's text becomes the answer's error.
  EXPECT_EQ(dispatch_rpc(*engine, R"({"method":"hotwords.add","params":{"term":"x"}})"),
            R"({"ok":false,"error":"refusing to overwrite symlink"})");
}

// A term or an alias is a phrase: at most 64 characters as a reader counts them (not bytes, not
// code points) once its blanks are folded; a longer one is refused in the term's words and the
// store is left as it was, while a longer one already in the file stays.
TEST_F(HotwordRpc, ATermOrAliasLongerThanAPhraseIsRefusedWhenAdded) {
  const auto add = [&](const std::string& term, const std::vector<std::string>& aliases,
                       const std::vector<std::string>& strict) {
    json::Value params{{"term", term}, {"aliases", json::Value::array()}, {"strict_aliases", json::Value::array()}};
    for (const auto& a : aliases) params["aliases"].push_back(a);
    for (const auto& a : strict) params["strict_aliases"].push_back(a);
    return answer(json::write_compact(json::Value{{"method", "hotwords.add"}, {"params", params}}));
  };
  const auto times = [](const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // 64 Han characters take 192 bytes but are still within the limit, since characters are counted,
  // not bytes.
  const std::string han = times("词", 64);
  // A 100-character term already in the file is kept and listed, even though adding it would be
  // refused.
  const std::string hand_edited(100, 'h');
  fs::create_directories(root);
  corvane::testing::write_file(root / "user_hotwords.json", R"({"active":[{"term":")" + hand_edited + R"("}]})");
  const struct {
    const char* name;
    std::string term;
    std::vector<std::string> aliases, strict;
    bool taken;
  } cases[] = {
      {"64 characters of three bytes each", han, {}, {}, true},
      {"blanks fold to one", "  " + std::string(32, 'a') + "   " + std::string(31, 'b') + " ", {}, {}, true},
      {"40 letters with combining accents are 40", times("é", 40), {times("ö", 64)}, {}, true},
      {"an emoji joined by ZWJ is one", times("👨‍💻", 64), {}, {}, true},
      {"65 characters", han + "词", {}, {}, false},
      {"20,000 characters", std::string(20000, 'x'), {}, {}, false},
      {"65 accented letters", times("é", 65), {}, {}, false},
      {"an alias of 5,000 characters", "Tauri", {"taori", std::string(5000, 'a')}, {}, false},
      {"a strict alias of 65 characters", "Tauri", {}, {han + "词"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Snapshots the file before each add, so a refused add can be shown to leave it unchanged byte
    // for byte.
    const std::string stored = corvane::testing::read_file(root / "user_hotwords.json");
    const json::Value r = add(c.term, c.aliases, c.strict);
    EXPECT_EQ(r["ok"], c.taken) << r.dump();
    if (c.taken) continue;
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("hotword too long")) << r.dump();
    EXPECT_EQ(corvane::testing::read_file(root / "user_hotwords.json"), stored) << "nothing written";
  }
  const json::Value list = answer(R"({"method":"hotwords.list"})")["data"]["active"];
  // The four accepted terms plus the hand-edited entry, which now sits last.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[4]["term"], hand_edited);
}

}  // namespace
}  // namespace corvane::core
