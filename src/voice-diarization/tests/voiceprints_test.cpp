/*
 * Tests the voiceprint store from outside, through its JSON file and its public operations. Each
 * test gets a store rooted in a fresh temporary directory that holds no file yet, so a test either
 * writes voiceprints.json itself through put or lets enrolment create it. The tests cover listing,
 * matching, enrolment and deletion, the exact text the writer produces, and the reading rules.
 * They also check that a file which cannot be read is moved aside rather than overwritten, that a
 * symlinked data directory is refused, and that concurrent enrolments lose no update.
 */
#include "corvane/diarization/voiceprints.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <thread>

#include "corvane/testing/support.h"

namespace corvane::diarization {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// A unit vector whose cosine with (1, 0) is c.
std::vector<float> at_cosine(float c) { return {c, std::sqrt(1 - c * c)}; }

// Builds the text of one profile object with an empty tag and a fixed creation time. The primary
// values go through std::to_string, so 0.7f becomes "0.700000". The secondary value is raw JSON
// text and is pasted in unchanged, which is why the default is "null".
std::string profile_json(const std::string& id, const std::string& name, const std::vector<float>& primary,
                         const std::string& secondary = "null", uint64_t samples = 1) {
  std::string p = "[";
  // Puts a comma before every element but the first, so an empty vector gives "[]".
  for (std::size_t i = 0; i < primary.size(); ++i) p += (i ? "," : "") + std::to_string(primary[i]);
  p += "]";
  return R"({"profile_id":")" + id + R"(","display_name":")" + name +
         R"(","relationship_tag":"","created_at_utc":"2026-01-01T00:00:00+00:00","sample_count":)" +
         std::to_string(samples) + R"(,"primary_embedding":)" + p + R"(,"secondary_embedding":)" + secondary + "}";
}

// Finds the copies the store moved aside, recognised by the "voiceprints.json.bad-" name prefix.
// The tests count them to see how often an unreadable file was kept.
std::vector<fs::path> set_aside_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("voiceprints.json.bad-")) out.push_back(e.path());
  }
  return out;
}

// Members are initialised in declaration order. root needs dir, and file needs root, so reordering
// these fields would build paths from members that do not exist yet.
class Voiceprints : public ::testing::Test {
 protected:
  TempDir dir{"corvane-voiceprints"};
  fs::path root = dir.path() / "data";
  // Opening only records the file path. The first test shows that no directory exists after it.
  std::unique_ptr<VoiceprintStore> store = open_voiceprint_store(root);
  fs::path file = root / "voiceprints.json";
  void put(const std::string& text) { write_file(file, text); }
};

// Reading a store with no file is not an error. Listing is empty, there is no match, and deleting
// reports false. None of the three creates the data directory.
TEST_F(Voiceprints, MissingFileIsAnEmptyStoreAndReadingCreatesNothing) {
  EXPECT_TRUE(list_voiceprints(*store).empty());
  EXPECT_FALSE(match_voiceprint(*store, {1, 0}, std::nullopt, 0.62f));
  EXPECT_EQ(delete_voiceprint(*store, "vp-00000000").value(), false);
  EXPECT_FALSE(fs::exists(root));
}

// Every case overwrites the file and lists it again. An unreadable file lists as empty, so a count
// of 0 covers both a valid file with no profiles and a rejected one. The array cases are
// positional: the file is [schema_version, profiles] and each profile lists its seven values in
// key order. A profile needs at least the first six values, up to primary_embedding, which is why
// the five-value record fails.
TEST_F(Voiceprints, FileReadingRules) {
  const std::string ok = profile_json("vp-1", "A", {1, 0});
  struct Case {
    const char* name;
    std::string text;
    std::size_t profiles;  // 0 also for an unreadable file
  } cases[] = {
      {"plain", R"({"schema_version":7,"profiles":[)" + ok + "]}", 1},
      {"no profiles key", R"({"schema_version":1})", 0},
      {"empty object (no schema_version)", "{}", 0},
      {"unknown keys skipped", R"({"x":{"a":1,"a":2},"schema_version":1,"profiles":[)" + ok + R"(],"y":null})", 1},
      {"tag may be absent",
       R"({"schema_version":1,"profiles":[{"profile_id":"p","display_name":"A","created_at_utc":"t","sample_count":1,"primary_embedding":[1]}]})",
       1},
      {"sample_count may not",
       R"({"schema_version":1,"profiles":[{"profile_id":"p","display_name":"A","created_at_utc":"t","primary_embedding":[1]}]})",
       0},
      {"records as arrays", R"([1,[["p","A","","t",2,[1,0]]]])", 1},
      {"array record too short", R"([1,[["p","A","","t",2]]])", 0},
      {"repeated key", R"({"schema_version":1,"schema_version":1})", 0},
      {"repeated profile key",
       R"({"schema_version":1,"profiles":[)" + ok.substr(0, ok.size() - 1) + R"(,"sample_count":2}]})", 0},
      {"count out of range", R"({"schema_version":4294967296})", 0},
      {"string for a number", R"({"schema_version":"1"})", 0},
      {"null for a list", R"({"schema_version":1,"profiles":null})", 0},
      {"trailing text", R"({"schema_version":1} x)", 0},
      {"not json", "schema_version: 1", 0},
  };
  for (const Case& c : cases) {
    put(c.text);
    EXPECT_EQ(list_voiceprints(*store).size(), c.profiles) << c.name;
  }
  // An empty secondary array is read as present but empty. A missing relationship_tag reads as the
  // empty string.
  put(R"({"schema_version":1,"profiles":[{"profile_id":"p","display_name":"A","created_at_utc":"t","sample_count":3,"primary_embedding":[1],"secondary_embedding":[]}]})");
  auto listed = list_voiceprints(*store);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].relationship_tag, "");
  EXPECT_EQ(listed[0].sample_count, 3u);
  EXPECT_FALSE(listed[0].has_ensemble_vector);  // an empty second vector is no ensemble vector
}

// The writer indents by two spaces and prints each float in its shortest form, so 0.1f is "0.1",
// not its longer binary expansion. -1.0 keeps its decimal point and NaN becomes null. Parsing that
// text and writing it again must give the same bytes.
TEST_F(Voiceprints, FileTextIsPrettyWithShortestFloatsAndRoundTrips) {
  VoiceprintStoreFile f;
  f.schema_version = 3;
  // Aggregate order is id, name, tag, creation time, sample count, primary, secondary.
  f.profiles.push_back(
      {"vp-0000abcd", "老王", "colleague", "2026-01-01T00:00:00+00:00", 2, {0.1f, -1.0f, NAN}, std::nullopt});
  const std::string text = voiceprint_store_file_text(f);
  EXPECT_EQ(text,
            "{\n  \"schema_version\": 3,\n  \"profiles\": [\n    {\n      \"profile_id\": \"vp-0000abcd\",\n"
            "      \"display_name\": \"老王\",\n      \"relationship_tag\": \"colleague\",\n"
            "      \"created_at_utc\": \"2026-01-01T00:00:00+00:00\",\n      \"sample_count\": 2,\n"
            "      \"primary_embedding\": [\n        0.1,\n        -1.0,\n        null\n      ],\n"
            "      \"secondary_embedding\": null\n    }\n  ]\n}\n");
  // The null a NaN became reads back, so a file this store wrote never turns unreadable.
  auto back = parse_voiceprint_store(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->schema_version, 3u);
  EXPECT_EQ(back->profiles[0].primary_embedding[0], 0.1f);
  EXPECT_TRUE(std::isnan(back->profiles[0].primary_embedding[2]));
  EXPECT_EQ(voiceprint_store_file_text(*back), text);
  // A default-built file record writes schema_version 1 and an empty profiles list.
  EXPECT_EQ(voiceprint_store_file_text(VoiceprintStoreFile{}), "{\n  \"schema_version\": 1,\n  \"profiles\": []\n}\n");
}

// Name and tag are trimmed before use. A second enrolment with the same trimmed name and the same
// primary length merges into the first profile: it keeps the id and creation time, raises the
// count, and keeps the old tag when the new tag is empty.
TEST_F(Voiceprints, EnrollingTheSameNameRefinesOneProfile) {
  auto first = enroll_voiceprint(*store, "  Alice ", " friend ", {2, 0}, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(std::regex_match(first->profile_id, std::regex("vp-[0-9a-f]{8}")));
  EXPECT_EQ(first->display_name, "Alice");
  EXPECT_EQ(first->relationship_tag, "friend");
  EXPECT_FALSE(first->has_ensemble_vector);
  EXPECT_TRUE(std::regex_match(first->created_at_utc, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")));

  auto second = enroll_voiceprint(*store, "Alice", "", {0, 1}, std::vector<float>{0, 3});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->profile_id, first->profile_id);
  EXPECT_EQ(second->sample_count, 2u);
  EXPECT_EQ(second->relationship_tag, "friend");  // an empty tag keeps the old one
  EXPECT_TRUE(second->has_ensemble_vector);
  EXPECT_EQ(second->created_at_utc, first->created_at_utc);

  auto f = load_voiceprint_store(file);
  ASSERT_EQ(f.profiles.size(), 1u);
  // The stored (1, 0) weighs 1 against the new (0, 1).
  EXPECT_FLOAT_EQ(f.profiles[0].primary_embedding[0], std::sqrt(0.5f));
  EXPECT_FLOAT_EQ(f.profiles[0].primary_embedding[1], std::sqrt(0.5f));
  // The profile had no secondary, so the normalised new one, (0, 3) → (0, 1), is stored as it is.
  EXPECT_EQ(*f.profiles[0].secondary_embedding, (std::vector<float>{0, 1}));

  // Another embedding length is another profile of the same name.
  ASSERT_TRUE(enroll_voiceprint(*store, "Alice", "", {1, 0, 0}, std::nullopt).ok());
  EXPECT_EQ(list_voiceprints(*store).size(), 2u);
}

// Worked: a count of 25 caps the weight at 20, so the blend is (0, 1) + 20·(1, 0) = (20, 1), whose
// length is √401. The stored secondary has length 2 and the new one length 3, so the new one
// replaces it instead of blending.
TEST_F(Voiceprints, RunningMeanWeightIsCappedAtTwenty) {
  put(R"({"schema_version":1,"profiles":[)" + profile_json("vp-1", "Bob", {1, 0}, "[1,0]", 25) + "]}");
  auto r = enroll_voiceprint(*store, "Bob", "", {0, 1}, std::vector<float>{1, 0, 0});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->sample_count, 26u);
  auto p = load_voiceprint_store(file).profiles[0];
  const float n = std::sqrt(401.0f);
  EXPECT_FLOAT_EQ(p.primary_embedding[0], 20 / n);
  EXPECT_FLOAT_EQ(p.primary_embedding[1], 1 / n);
  EXPECT_EQ(*p.secondary_embedding, (std::vector<float>{1, 0, 0}));  // other length: replaced

  // At 4294967295 the count stays put instead of wrapping to 0.
  put(R"({"schema_version":1,"profiles":[)" + profile_json("vp-1", "Bob", {1, 0}, "null", 4294967295) + "]}");
  EXPECT_EQ(enroll_voiceprint(*store, "Bob", "", {0, 1}, std::nullopt)->sample_count, 4294967295u);
}

// Input is checked before the file is touched. The "not json" file is neither read nor set aside,
// even though any later save would move it. A name of only whitespace trims to empty and counts as
// missing.
TEST_F(Voiceprints, EnrollRefusesMissingNameOrEmbeddingBeforeReading) {
  put("not json");
  for (auto [name, emb] : {std::pair<const char*, std::vector<float>>{" \t", {1}}, {"A", {}}}) {
    auto r = enroll_voiceprint(*store, name, "", emb, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "display_name and primary_embedding required");
  }
  EXPECT_EQ(read_file(file), "not json");
  EXPECT_TRUE(set_aside_files(root).empty());
}

TEST_F(Voiceprints, MatchScoresBlendTheSecondModelOnlyWhenItAgrees) {
  put(R"({"schema_version":1,"profiles":[)" + profile_json("vp-a", "A", at_cosine(0.7f), "[1,0]") + "]}");
  struct Case {
    std::optional<std::vector<float>> secondary;
    float threshold;
    std::optional<float> score;
  } cases[] = {
      {std::nullopt, 0.62f, 0.7f},
      {at_cosine(-0.1f), 0.62f, 0.7f},
      {at_cosine(0.4f), 0.5f, 0.565f},
      {at_cosine(0.4f), 0.6f, std::nullopt},
      {std::vector<float>{1, 0, 0}, 0.62f, 0.7f},  // another length: primary alone
      {std::vector<float>{}, 0.62f, 0.7f},
  };
  for (const Case& c : cases) {
    auto m = match_voiceprint(*store, {1, 0}, c.secondary, c.threshold);
    ASSERT_EQ(m.has_value(), c.score.has_value()) << c.threshold;
    if (m) {
      EXPECT_FLOAT_EQ(m->score, *c.score);
      EXPECT_EQ(m->profile_id, "vp-a");
    }
  }
  // An empty query never matches, even with a threshold of 0.
  EXPECT_FALSE(match_voiceprint(*store, {}, std::nullopt, 0));
  EXPECT_FALSE(match_voiceprint(*store, {-1, 0}, std::nullopt, -1));   // negative cosine is skipped
  EXPECT_FALSE(match_voiceprint(*store, {1, 0, 0}, std::nullopt, 0));  // other length
}

TEST_F(Voiceprints, LaterProfileBeatsTheBestsRoundedScore) {
  put(R"({"schema_version":1,"profiles":[)" + profile_json("vp-1", "First", at_cosine(0.7234f)) + "," +
      profile_json("vp-2", "Second", at_cosine(0.7232f)) + "," + profile_json("vp-3", "Third", at_cosine(0.7229f)) +
      "]}");
  auto m = match_voiceprint(*store, {1, 0}, std::nullopt, 0.62f);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->display_name, "Second");
  EXPECT_FLOAT_EQ(m->score, 0.723f);
}

// Two profiles share id vp-1. Deletion compares ids exactly, so "VP-1" and the absent "vp-3"
// remove nothing and leave the file byte for byte unchanged. Deleting "vp-1" removes both copies,
// keeps schema_version 9, and leaves the file readable and writable by the owner only.
TEST_F(Voiceprints, DeleteRemovesEveryCopyAndWritesOnlyWhenSomethingWent) {
  put(R"({"schema_version":9,"profiles":[)" + profile_json("vp-1", "A", {1}) + "," + profile_json("vp-2", "B", {1}) +
      "," + profile_json("vp-1", "C", {1}) + R"(],"extra":1})");
  const std::string before = read_file(file);
  EXPECT_EQ(delete_voiceprint(*store, "vp-3").value(), false);
  EXPECT_EQ(delete_voiceprint(*store, "VP-1").value(), false);
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(delete_voiceprint(*store, "vp-1").value(), true);
  auto f = load_voiceprint_store(file);
  EXPECT_EQ(f.schema_version, 9u);
  ASSERT_EQ(f.profiles.size(), 1u);
  EXPECT_EQ(f.profiles[0].display_name, "B");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A file that cannot be read is moved aside before the first save, never silently replaced.
TEST_F(Voiceprints, UnreadableFileIsSetAsideBeforeItIsReplaced) {
  // A profile missing its required fields makes the whole file unreadable.
  const std::string broken = R"({"schema_version":1,"profiles":[{"profile_id":"vp-1"}]})";
  put(broken);
  EXPECT_TRUE(list_voiceprints(*store).empty());
  EXPECT_FALSE(match_voiceprint(*store, {1}, std::nullopt, 0));
  EXPECT_EQ(read_file(file), broken);  // reading changes nothing

  // The first save moves the broken file aside and then writes a store that holds only the new
  // profile.
  ASSERT_TRUE(enroll_voiceprint(*store, "A", "", {1}, std::nullopt).ok());
  auto aside = set_aside_files(root);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), broken);
  EXPECT_EQ(list_voiceprints(*store).size(), 1u);

  // A second broken file in the same second gets its own name.
  put(broken);
  ASSERT_TRUE(enroll_voiceprint(*store, "B", "", {1}, std::nullopt).ok());
  EXPECT_EQ(set_aside_files(root).size(), 2u);
}

// The data root is a symlink to another directory. Enrolment must fail with this message and write
// nothing through the link.
TEST_F(Voiceprints, SaveRefusesSymlinks) {
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", root);
  auto r = enroll_voiceprint(*store, "A", "", {1}, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "refusing symlink directory");
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

// Four threads each enrol the same name ten times. Because each enrolment loads, changes and saves
// under the store mutex, the result is one profile with a count of exactly 40.
TEST_F(Voiceprints, ConcurrentEnrolmentsLoseNoUpdate) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) (void)enroll_voiceprint(*store, "Same", "", {1, 0}, std::nullopt);
    });
  }
  for (auto& t : threads) t.join();
  auto listed = list_voiceprints(*store);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].sample_count, 40u);
}

}  // namespace
}  // namespace corvane::diarization
