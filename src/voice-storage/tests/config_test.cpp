/*
 * Checks that loading settings gives the full defaults for any file that does not read cleanly,
 * that a partial file keeps defaults for the keys it lacks, and that saving writes every key once,
 * in record order, with no unknown keys. A file that cannot be read is moved aside to a
 * config.json.bad- sibling, either on save or on a load that sets it aside, with one line on
 * standard error. A file that cannot move, such as a folder, is answered where it is. Each case
 * works in its own TempDir, so no file carries over from one case to the next.
 */
#include "corvane/storage/config.h"

#include <fstream>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/testing/support.h"

namespace corvane::storage {
namespace {

using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// Each text is one way a file can fail to read as settings, and each must give the whole default
// record, never a partly filled one. The oversized case is valid JSON, an object of
// kConfigMaxBytes spaces, two bytes over the limit, so it fails on size alone. Duplicate keys fail
// even when the key is unknown and would otherwise be skipped.
TEST(Config, DamagedFilesGiveDefaults) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"null", "null"},
      {"oversized", "{" + std::string(kConfigMaxBytes, ' ') + "}"},
      {"key twice", R"({"offline_tier":"lite","offline_tier":"pro"})"},
      {"unknown key twice", R"({"llm_tier":"max","extra":1,"extra":2})"},
      {"null value", R"({"hotwords_enabled":null})"},
      {"wrong type", R"({"bleed_gate_enabled":"yes"})"},
      {"trailing", R"({} x)"},
  };
  for (const auto& c : cases) {
    TempDir t;
    write_file(t.path() / "config.json", c.text);
    // The case name goes into the failure message, so a failing case can be told apart inside the
    // loop.
    EXPECT_EQ(load_config(t.path()), default_app_config()) << c.name;
  }
}

// Unknown keys are skipped on load, even when their nested objects repeat a key, unlike the
// top-level duplicates that fail above. The result equals a default-constructed AppConfig with
// only llm_tier changed.
TEST(Config, PartialFileKeepsDefaultsAndSaveWritesAllKeysOnce) {
  TempDir t;
  write_file(t.path() / "config.json", R"({"llm_tier":"max","unknown":{"x":1,"x":[{"y":1,"y":2}]}})");
  AppConfig c = load_config(t.path());
  EXPECT_EQ(c.llm_tier, "max");
  AppConfig want;
  want.llm_tier = "max";
  EXPECT_EQ(c, want);

  // Non-ASCII text and an embedded quote test the writer's escaping; the comparison after loading
  // back shows that both survive the round trip.
  c.dialogue_custom_categories = {"客户拜访", "a\"b"};
  ASSERT_TRUE(save_config(t.path(), c).ok());
  std::string text = *read_private_file(t.path() / "config.json", kConfigMaxBytes);
  // Pins the exact pretty format: two-space indent, keys in record order starting with
  // offline_tier, each on its own line.
  EXPECT_TRUE(text.starts_with("{\n  \"offline_tier\": \"pro\",\n  \"llm_tier\": \"max\",\n"));
  EXPECT_NE(text.find("\"客户拜访\""), std::string::npos);
  // Unknown keys read from the old file are not carried into the saved one.
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_TRUE(text.ends_with("  \"onboarding_completed\": false\n}\n"));
  EXPECT_EQ(load_config(t.path()), c);
  // One member per AppConfig field, twenty-three in all, so adding a field means changing this
  // count.
  EXPECT_EQ(app_config_to_json(c).size(), 23u);

  // An empty list is still written, as [], so every key appears even when its value is empty.
  AppConfig empty_list;
  ASSERT_TRUE(save_config(t.path(), empty_list).ok());
  text = *read_private_file(t.path() / "config.json", kConfigMaxBytes);
  EXPECT_NE(text.find("  \"dialogue_custom_categories\": [],\n"), std::string::npos);
}

// A save never writes over settings it could not read: the old bytes move aside once, with one
// line on standard error; a missing or readable file is simply replaced.
TEST(Config, SaveKeepsAnUnreadableFileAside) {
  // A hand edit cut short; these exact bytes must come back from the aside file.
  const std::string damaged = R"({"realtime_mode": "translate_en", garbage)";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: no file
    bool kept;
  } cases[] = {
      {"hand edit cut short", damaged, true},
      {"oversized", "{" + std::string(kConfigMaxBytes, ' ') + "}", true},
      {"readable", R"({"llm_tier":"max"})", false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir t;
    if (c.before) write_file(t.path() / "config.json", *c.before);
    AppConfig settings = load_config(t.path());
    // Changing one field makes each save write new content, and the final load is checked against
    // these settings.
    settings.workbench_theme = "night";
    ::testing::internal::CaptureStderr();
    // Saving twice shows that the move aside happens only once. By the second save, the file in
    // place is the one just written and reads fine, so a second aside file or a second stderr line
    // would fail the counts below.
    ASSERT_TRUE(save_config(t.path(), settings).ok()) << c.name;
    ASSERT_TRUE(save_config(t.path(), settings).ok()) << c.name;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(load_config(t.path()), settings) << c.name;

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(t.path()))
      if (entry.path().filename().string().starts_with("config.json.bad-")) aside.push_back(entry.path());
    // Exactly one aside file for damaged or oversized input, and none for a readable or missing
    // one.
    ASSERT_EQ(aside.size(), c.kept ? 1u : 0u) << c.name;
    if (!c.kept) {
      EXPECT_EQ(said, "") << c.name;
      continue;
    }
    EXPECT_EQ(read_file(aside[0]), *c.before) << c.name;
    EXPECT_EQ(said, "corvane: settings file " + (t.path() / "config.json").string() +
                        " could not be read; it is kept as " + aside[0].string() + "\n")
        << c.name;
  }
}

// Read at the start, a file that does not read as settings moves aside at once and its new
// place is answered, for the user to be told; one that cannot move is answered where it is.
TEST(Config, LoadingSetsAnUnreadableFileAsideAndSaysWhere) {
  const std::string damaged = R"({"realtime_mode": "translate_en", garbage)";
  enum class Where { nowhere, aside, in_place };
  const struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
    bool folder;                      // config.json is a folder
    Where answered;
  } cases[] = {
      {"hand edit cut short", damaged, false, Where::aside},
      {"readable", R"({"llm_tier":"max"})", false, Where::nowhere},
      {"missing", std::nullopt, false, Where::nowhere},
      {"a folder cannot be moved aside", std::nullopt, true, Where::in_place},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path file = t.path() / "config.json";
    if (c.file) write_file(file, *c.file);
    // A folder named config.json cannot be read as settings or moved aside, so it is answered at
    // its own path.
    if (c.folder) fs::create_directories(file);
    std::optional<fs::path> unreadable;
    ::testing::internal::CaptureStderr();
    const AppConfig settings = load_config_setting_aside(t.path(), unreadable);
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Only a readable file gives its own settings; every other case, a missing file included,
    // gives the defaults. load_config serves as the reference for the readable case.
    EXPECT_EQ(settings, c.answered == Where::nowhere && c.file ? load_config(t.path()) : default_app_config());
    switch (c.answered) {
      case Where::nowhere: EXPECT_FALSE(unreadable); break;
      case Where::in_place: EXPECT_EQ(unreadable, file); break;
      case Where::aside:
        ASSERT_TRUE(unreadable);
        EXPECT_TRUE(unreadable->filename().string().starts_with("config.json.bad-")) << *unreadable;
        EXPECT_EQ(unreadable->parent_path(), t.path());
        EXPECT_EQ(read_file(*unreadable), damaged);
        // After the move nothing is left at config.json, so the next save writes a fresh file.
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(said, "corvane: settings file " + file.string() + " could not be read; it is kept as " +
                            unreadable->string() + "\n");
        break;
    }
  }
}

// The error text names what was expected: the record name when the value is not an object, and the
// field's type when a member has the wrong type.
TEST(Config, ValueReaderNamesTheRecord) {
  auto r = app_config_from_value(json::Value::array());
  EXPECT_EQ(r.error().message, "invalid type: sequence, expected struct AppConfig");
  auto t = app_config_from_value(json::Value{{"bleed_gate_enabled", "x"}});
  EXPECT_EQ(t.error().message, "invalid type: string \"x\", expected a boolean");
}

// A data root that is a symlink to a directory is refused, even though here it points back at the
// same folder.
TEST(Config, SaveRefusesSymlinkedRoot) {
  TempDir t;
  fs::create_directory_symlink(t.path(), t.path() / "root");
  EXPECT_EQ(save_config(t.path() / "root", AppConfig{}).error().message, "refusing symlink directory");
}

}  // namespace
}  // namespace corvane::storage
