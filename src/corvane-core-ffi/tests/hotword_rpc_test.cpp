#include <cstdlib>

#include <gtest/gtest.h>

#include "rpc_fixture.h"

namespace corvane::core {
namespace {

using HotwordRpc = RpcFixture;

TEST_F(HotwordRpc, AddListDeleteDismiss) {
  json::Value added = answer(
      R"({"method":"hotwords.add","params":{"term":" Claude  Code ","aliases":["a",1,null,"b"],"strict_aliases":"x"}})");
  ASSERT_EQ(added["ok"], true) << added.dump();
  const json::Value& data = added["data"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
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
  json::Value deleted = answer(R"({"method":"hotwords.delete","params":{"term":"claude code"}})");
  ASSERT_EQ(deleted["ok"], true);
  EXPECT_EQ(deleted["data"]["active"].size(), data["active"].size() - 1);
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
  answer(R"({"method":"hotwords.list"})");
  fs::remove(root / "user_hotwords.json");
  fs::create_symlink(root / "nowhere.json", root / "user_hotwords.json");
  EXPECT_EQ(dispatch_rpc(*engine, R"({"method":"hotwords.add","params":{"term":"x"}})"),
            R"({"ok":false,"error":"refusing to overwrite symlink"})");
}

// A term is a phrase: at most 64 characters (not bytes) once its blanks are folded; a longer one
// is refused and the store is left as it was, while a longer one already in the file stays.
TEST_F(HotwordRpc, ATermLongerThanAPhraseIsRefusedWhenAdded) {
  const auto add = [&](const std::string& term) {
    return answer(json::write_compact(json::Value{{"method", "hotwords.add"}, {"params", {{"term", term}}}}));
  };
  std::string han;
  for (int i = 0; i < 64; ++i) han += "词";
  const std::string hand_edited(100, 'h');
  fs::create_directories(root);
  corvane::testing::write_file(root / "user_hotwords.json", R"({"active":[{"term":")" + hand_edited + R"("}]})");
  const struct {
    std::string term;
    bool taken;
  } cases[] = {
      {han, true},                                                               // 64 characters of three bytes each
      {"  " + std::string(32, 'a') + "   " + std::string(31, 'b') + " ", true},  // blanks fold to one
      {han + "词", false},
      {std::string(20000, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term.substr(0, 20));
    const std::string stored = corvane::testing::read_file(root / "user_hotwords.json");
    const json::Value r = add(c.term);
    EXPECT_EQ(r["ok"], c.taken) << r.dump();
    if (c.taken) continue;
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("hotword too long")) << r.dump();
    EXPECT_EQ(corvane::testing::read_file(root / "user_hotwords.json"), stored) << "nothing written";
  }
  const json::Value list = answer(R"({"method":"hotwords.list"})")["data"]["active"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]["term"], hand_edited);
}

}  // namespace
}  // namespace corvane::core
