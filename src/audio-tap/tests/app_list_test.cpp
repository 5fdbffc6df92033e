#include <gtest/gtest.h>

#include <clocale>

#include "corvane/audio_tap/app_list.h"

namespace corvane::audio_tap {
namespace {

TEST(AppList, OneEntryPerProcessWithNameFallbacks) {
  const std::vector<ClientFacts> clients = {
      {std::nullopt, std::nullopt, "module client without a process"},
      {"100", "org.example.player", "Player"},
      {"100", std::nullopt, "Player's second connection"},
      {"200", "org.example.noname", std::nullopt},
      {"300", std::nullopt, std::nullopt},
      {"999", std::nullopt, "the helper itself"},
      {"abc", std::nullopt, "unreadable process id"},
  };
  const auto entries = app_entries(clients, 999);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].pid, 100);
  EXPECT_EQ(entries[0].bundle_id, "org.example.player");
  EXPECT_EQ(entries[0].name, "Player");
  EXPECT_EQ(entries[1].name, "org.example.noname");
  EXPECT_EQ(entries[2].name, "PID 300");
  EXPECT_EQ(entries[2].bundle_id, "");
}

TEST(AppList, SortIsCaseInsensitiveAndStable) {
  std::vector<AppEntry> entries = {{1, "", "beta"}, {2, "", "Alpha"}, {3, "", "alpha2"},
                                   {4, "", "Same"}, {5, "", "same"}, {6, "", "SAME"}};
  sort_by_name(entries);
  std::vector<int32_t> order;
  for (const auto& e : entries) order.push_back(e.pid);
  EXPECT_EQ(order, (std::vector<int32_t>{2, 3, 1, 4, 5, 6}));
}

TEST(AppList, EncodesOneLineWithSortedKeysEscapedSlashAndRawUtf8) {
  EXPECT_EQ(encode_app_list({}), "[]");
  const std::vector<AppEntry> entries = {{12, "org/x", "A/B \"q\""}, {7, "", "播放器"}};
  EXPECT_EQ(encode_app_list(entries),
            "[{\"bundle_id\":\"org\\/x\",\"name\":\"A\\/B \\\"q\\\"\",\"pid\":12},"
            "{\"bundle_id\":\"\",\"name\":\"播放器\",\"pid\":7}]");
}

}  // namespace
}  // namespace corvane::audio_tap
