/*
 * Tests the process-wide brand record and its parser. The first test checks that concurrent first
 * callers of get_brand_config all get one shared object holding the embedded record. The second
 * test checks that parse_brand_config accepts a minimal record with an unknown key, and rejects a
 * repeated key, trailing text, missing required keys, a wrong value type and a repeated key inside
 * the hotword seed.
 */
#include "corvane/brand/brand.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::brand {
namespace {

// Eight threads race on the first call; equal addresses show that one record is shared rather than
// each caller getting its own.
TEST(Brand, EmbeddedRecordLoadsOnceForConcurrentFirstCallers) {
  std::vector<const BrandConfig*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &get_brand_config(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->app_support_dir, "Kestrune");
  EXPECT_FALSE(seen[0]->model_mirrors.empty());
}

TEST(Brand, RecordRules) {
  const std::string base = R"("schema_version":1,"codename":"c","display_name_zh":"z","display_name_en":"e",)"
                           R"("app_support_dir":"d","model_hf_repo":"r","version":"1","build_number":"2")";
  // The base holds only required keys, so this record shows that an unknown key with an array
  // value is skipped and that optional fields come back empty.
  auto minimal = parse_brand_config("{" + base + ",\"unknown\":[1]}");
  ASSERT_TRUE(minimal.ok()) << minimal.error().message;
  EXPECT_EQ(minimal->website_url, "");
  EXPECT_TRUE(minimal->model_mirrors.empty());
  EXPECT_TRUE(minimal->hotword_seed.term.empty());

  struct Case {
    const char* name;
    std::string text;
  } bad[] = {
      {"codename twice", "{" + base + ",\"codename\":\"x\"}"},
      {"trailing text", "{" + base + "} x"},
      {"missing required", R"({"schema_version":1})"},
      {"wrong type", "{" + base + ",\"model_mirrors\":\"x\"}"},
      {"seed key twice", "{" + base + R"(,"hotword_seed":{"term":"a","term":"b"}})"},
  };
  for (const auto& c : bad) EXPECT_FALSE(parse_brand_config(c.text).ok()) << c.name;
}

}  // namespace
}  // namespace corvane::brand
