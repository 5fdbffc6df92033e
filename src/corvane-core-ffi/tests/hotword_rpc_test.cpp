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

}  // namespace
}  // namespace corvane::core
