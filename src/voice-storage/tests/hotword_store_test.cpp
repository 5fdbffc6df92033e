/*
 * Exercises the user hotword store through its handle. The tests cover first use writing the
 * default with the brand seed, the file text format and the reading rules, and add, remove and
 * dismiss matched by a normalised key. They also cover learning candidates from dictated text and
 * what happens to unreadable or unwritable files. Tests on HotwordStoreTest share the fixture's
 * handle and its one-thread executor. Learning shows in snapshots at once, while its file write
 * comes later, so tests that read the file first call testing_flush_hotword_learning or reset the
 * handle. Files that fail to read are set aside as user_hotwords.json.bad- siblings rather than
 * overwritten.
 */
#include "corvane/storage/hotword_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "corvane/brand/brand.h"
#include "corvane/common/json.h"
#include "corvane/testing/support.h"
#include "hotword_store_fixture.h"

namespace corvane::storage {
namespace {

using corvane::testing::read_file;
using corvane::testing::write_file;
using guards::HotwordEntry;

// Lists the siblings the store moved aside, found by the fixed name prefix. Their order follows
// directory iteration, so callers check a count or a single entry only.
std::vector<fs::path> set_aside_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("user_hotwords.json.bad-")) out.push_back(e.path());
  }
  return out;
}

// Opening leaves the disk alone; the first snapshot creates the file, and the checks before and
// after it bracket that write.
TEST_F(HotwordStoreTest, FirstUseWritesTheDefaultWithTheSeed) {
  EXPECT_FALSE(fs::exists(file()));  // opening touches nothing
  guards::HotwordStore s = hotword_snapshot(*store);
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.description.size(), 110u);
  EXPECT_TRUE(s.candidates.empty());
  const auto& seed = brand::get_brand_config().hotword_seed;
  ASSERT_EQ(s.active.size(), 1u);
  EXPECT_EQ(s.active[0].term, seed.term);
  EXPECT_EQ(s.active[0].aliases, seed.aliases);
  EXPECT_EQ(s.active[0].strict_aliases, seed.strict_aliases);
  EXPECT_EQ(s.active[0].last_seen, "");
  // The seed entry carries priority 100 and has no last_seen yet.
  EXPECT_EQ(s.active[0].priority, 100);
  std::string text = read_file(file());
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"description\": ")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_LT(text.find("\"term\""), text.find("\"aliases\""));  // entries keep record order
  EXPECT_EQ(default_hotword_source(), "user");
  // The written text parses back to exactly the snapshot, so disk and memory agree after first
  // use.
  EXPECT_EQ(parse_hotword_store(text).value(), s);
}

// The file is written straight from the record: it must stay the JSON writer's pretty text, its
// members in record order, and read back as the record, whatever the entries hold.
TEST(HotwordFileText, IsThePrettyJsonOfTheRecordInItsOrder) {
  // Covers extreme integers, escapes and control bytes, a guard with an empty key, and an entry
  // with an empty term and source. All of these must survive writing and reading back.
  guards::HotwordStore full;
  full.version = std::numeric_limits<uint32_t>::max();
  full.description = "说明 \"quoted\"\t\x01";
  full.active.push_back(
      {.term = "Kubernetes",
       .aliases = {"库伯", "a\\b\n"},
       .strict_aliases = {"K8S", "k8s"},
       .strict_alias_guards = {{"K8S", {{"版", ""}, {}, 3}}, {"k8s", {{}, {"的"}, std::nullopt}}, {"", {}}},
       .priority = std::numeric_limits<int32_t>::min(),
       .frequency = std::numeric_limits<int32_t>::max(),
       .last_seen = "2026-12-15T10:00:00+08:00",
       .enabled = false});
  full.active.push_back({.term = "", .source = ""});
  full.candidates.push_back({.term = "Gemini25", .source = "auto", .priority = 20, .frequency = 0});
  guards::HotwordStore empty;
  empty.version = 0;
  const struct {
    const char* name;
    guards::HotwordStore store;
  } cases[] = {{"every member", full}, {"nothing", empty}, {"the default", default_hotword_store()}};

  // Collects member names in file order, which json::Ordered keeps and which the order checks
  // compare.
  const auto keys = [](const json::Ordered& o) {
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
    return out;
  };
  const std::vector<std::string> store_keys{"version", "description", "active", "candidates"};
  const std::vector<std::string> entry_keys{"term",   "aliases",  "strict_aliases", "strict_alias_guards",
                                            "source", "priority", "frequency",      "last_seen",
                                            "enabled"};
  const std::vector<std::string> guard_keys{"not_followed_by", "not_preceded_by", "preceding_window"};
  for (const auto& c : cases) {
    const std::string text = hotword_store_file_text(c.store);
    const json::Ordered o = json::Ordered::parse(text);
    // The text must equal the library's own pretty print of its parse, plus a newline, so any
    // drift in hand-built spacing or member order fails here.
    EXPECT_EQ(text, json::write_pretty(o) + "\n") << c.name;
    EXPECT_EQ(keys(o), store_keys) << c.name;
    for (const char* list : {"active", "candidates"}) {
      for (const json::Ordered& e : o[list]) {
        EXPECT_EQ(keys(e), entry_keys) << c.name;
        // All three guard members appear for every guard, including the empty-key guard and those
        // with an unset window or empty lists.
        for (const auto& g : e["strict_alias_guards"]) EXPECT_EQ(keys(g), guard_keys) << c.name;
      }
    }
    auto back = parse_hotword_store(text);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(*back, c.store) << c.name;
  }
  // Invalid UTF-8 is written repaired, and the repaired record reads back as written.
  guards::HotwordStore invalid = full;
  // Invalid bytes in a term and in a guard-map key are replaced when written; the checks below
  // show the bytes they come back as.
  invalid.active[0].term = "Kube\xff\xfe";
  invalid.active[0].strict_alias_guards.emplace("\xc3", guards::StrictAliasGuard{});
  auto back = parse_hotword_store(hotword_store_file_text(invalid));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->active[0].term, "Kube\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_TRUE(back->active[0].strict_alias_guards.contains("\xef\xbf\xbd"));
  // Writing the repaired record gives the same text as writing the invalid one, so a second save
  // after repair changes nothing.
  EXPECT_EQ(hotword_store_file_text(*back), hotword_store_file_text(invalid));
}

// Duplicate keys fail anywhere in known structure but are skipped along with unknown members. A
// missing term, a negative window, a priority beyond 32 bits, a null list and trailing text also
// fail, while a null window is allowed.
TEST_F(HotwordStoreTest, ReadingRules) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  } cases[] = {
      {"minimal", "{}", true},
      {"unknown keys skipped", R"({"x":1,"active":[{"term":"a","y":[]}]})", true},
      {"key twice", R"({"version":1,"version":1})", false},
      {"nested key twice", R"({"active":[{"term":"a","term":"b"}]})", false},
      {"guard alias twice", R"({"active":[{"term":"a","strict_alias_guards":{"b":{},"b":{}}}]})", false},
      {"guard key twice",
       R"({"candidates":[{"term":"a","strict_alias_guards":{"b":{"preceding_window":1,"preceding_window":2}}}]})",
       false},
      {"key twice inside unknown members",
       R"({"x":{"k":1,"k":2},"active":[{"term":"a","y":[{"k":1,"k":2}],"strict_alias_guards":{"b":{"z":{"k":1,"k":2}}}}]})",
       true},
      {"term missing", R"({"active":[{"aliases":["a"]}]})", false},
      {"window null", R"({"active":[{"term":"a","strict_alias_guards":{"b":{"preceding_window":null}}}]})", true},
      {"window negative", R"({"active":[{"term":"a","strict_alias_guards":{"b":{"preceding_window":-1}}}]})", false},
      {"priority beyond 32 bits", R"({"active":[{"term":"a","priority":2147483648}]})", false},
      {"null list", R"({"active":null})", false},
      {"trailing text", "{} x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_hotword_store(c.text).ok(), c.ok) << c.name;
  auto guarded = parse_hotword_store(
      R"({"active":[{"term":"a","strict_alias_guards":{"b":{"not_followed_by":["版"],"preceding_window":3}}}]})");
  ASSERT_TRUE(guarded.ok());
  const auto& g = guarded->active[0].strict_alias_guards.at("b");
  EXPECT_EQ(g.not_followed_by, std::vector<std::string>{"版"});
  EXPECT_EQ(g.preceding_window, 3u);
  // Members left out take defaults on read: source becomes user and frequency 1.
  EXPECT_EQ(guarded->active[0].source, "user");
  EXPECT_EQ(guarded->active[0].frequency, 1);
}

// Runs of whitespace in the term collapse to single spaces and the ends are trimmed. Blank aliases
// are dropped, but repeated ones are kept as given.
TEST_F(HotwordStoreTest, AddNormalisesAndUpdatesByKey) {
  auto first = add_hotword(*store, "  Claude \t  Code ", {"克劳德", "克劳德", "   "}, {"扣德"});
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->active.size(), 2u);  // the new entry goes before the seed
  HotwordEntry e = first->active[0];
  EXPECT_EQ(e.term, "Claude Code");
  EXPECT_EQ(e.aliases, (std::vector<std::string>{"克劳德", "克劳德"}));
  EXPECT_EQ(e.strict_aliases, std::vector<std::string>{"扣德"});
  EXPECT_EQ(e.source, "user");
  EXPECT_FALSE(e.last_seen.empty());

  // Learn a candidate with the key, disable the entry by hand, then add again in other case.
  guards::HotwordStore s = load_hotword_store(*store);
  s.active[0].enabled = false;
  s.active[0].frequency = 9;
  // This candidate differs from the entry only in case, so it shares the entry's key and the later
  // add clears it from candidates.
  s.candidates.push_back(HotwordEntry{.term = "claude code", .source = "auto", .priority = 20});
  ASSERT_TRUE(save_hotword_store(*store, s).ok());
  ASSERT_TRUE(add_hotword(*store, "x y", {}, {}).ok());
  // Re-adding in another case matches by key: the term takes the new spelling, enabled turns back
  // on, and frequency and last_seen stay. New aliases are appended after the old ones with their
  // spaces normalised, except that one already present is not added again; duplicates already
  // stored stay.
  auto again = add_hotword(*store, "CLAUDE code", {"克劳德", " 克劳 德 "}, {"扣德", "扣 德"});
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->active.size(), 3u);
  const HotwordEntry& u = again->active[1];  // kept its position behind the newer "x y"
  EXPECT_EQ(u.term, "CLAUDE code");
  EXPECT_TRUE(u.enabled);
  EXPECT_EQ(u.frequency, 9);
  EXPECT_EQ(u.last_seen, e.last_seen);
  EXPECT_EQ(u.aliases, (std::vector<std::string>{"克劳德", "克劳德", "克劳 德"}));
  EXPECT_EQ(u.strict_aliases, (std::vector<std::string>{"扣德", "扣 德"}));
  EXPECT_TRUE(again->candidates.empty());
  // The returned store is the same as the in-memory snapshot.
  EXPECT_EQ(hotword_snapshot(*store), *again);
}

// The file is replaced by its text plus a trailing space, so any rewrite would show. A term that
// is blank after trimming, including an ideographic space, must leave it untouched while add still
// reports success.
TEST_F(HotwordStoreTest, BlankAddWritesNothing) {
  hotword_snapshot(*store);
  std::string before = read_file(file());
  fs::remove(file());
  write_file(file(), before + " ");
  auto r = add_hotword(*store, " \u3000 ", {"a"}, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(read_file(file()), before + " ");
}

// Remove and dismiss both match by normalised key. Remove drops only the active entry and leaves
// the candidate with the same key, which dismiss then drops from candidates.
TEST_F(HotwordStoreTest, RemoveAndDismissByKey) {
  guards::HotwordStore s = default_hotword_store();
  s.active.push_back(HotwordEntry{.term = "Foo  Bar"});
  s.active.push_back(HotwordEntry{.term = "keep"});
  s.candidates.push_back(HotwordEntry{.term = "FOO bar", .source = "auto"});
  s.candidates.push_back(HotwordEntry{.term = "other", .source = "auto"});
  ASSERT_TRUE(save_hotword_store(*store, s).ok());
  auto removed = remove_hotword(*store, " foo bar ");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->active.size(), 2u);
  EXPECT_EQ(removed->active.back().term, "keep");
  EXPECT_EQ(removed->candidates.size(), 2u);
  auto dismissed = dismiss_hotword_candidate(*store, "foo BAR");
  ASSERT_TRUE(dismissed.ok());
  ASSERT_EQ(dismissed->candidates.size(), 1u);
  EXPECT_EQ(dismissed->candidates[0].term, "other");
  // Nothing to remove: the file is written unchanged and the store returned.
  std::string before = read_file(file());
  auto none = remove_hotword(*store, "absent");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, *dismissed);
  EXPECT_EQ(read_file(file()), before);
}

// Replacing the file with a symlink after first use makes every write fail, and both add and
// remove report it.
TEST_F(HotwordStoreTest, WriteFailureIsReported) {
  fs::create_directories(dir.path() / "elsewhere");
  hotword_snapshot(*store);
  fs::remove(file());
  fs::create_symlink(dir.path() / "elsewhere" / "x.json", file());
  auto r = add_hotword(*store, "term", {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "refusing to overwrite symlink");
  EXPECT_FALSE(remove_hotword(*store, "term").ok());
  EXPECT_TRUE(set_aside_files(dir.path()).empty());  // a link is never moved aside
}

TEST_F(HotwordStoreTest, UnreadableFileIsKeptAsideNotLost) {
  // The repeated term key makes this text fail the reading rules, standing for a hand edit with a
  // mistake in it.
  const std::string hand_edit = R"({"active":[{"term":"Mine","term":"typo"}]})";
  write_file(file(), hand_edit);
  // Reading gives the default and leaves the file alone.
  EXPECT_EQ(hotword_snapshot(*store).active.size(), 1u);
  EXPECT_EQ(hotword_context(*store, true).store.active[0].term, brand::get_brand_config().hotword_seed.term);
  // Empty text learns nothing, so the unreadable file must still be on disk unchanged.
  learn_hotwords_from_text(*store, "", false, true);
  EXPECT_EQ(read_file(file()), hand_edit);
  // The first save moves the user's file aside before replacing it.
  auto r = add_hotword(*store, "New", {}, {});
  ASSERT_TRUE(r.ok());
  auto aside = set_aside_files(dir.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), hand_edit);
  EXPECT_EQ(hotword_snapshot(*store).active[0].term, "New");

  // Not UTF-8 and learning: set aside too.
  write_file(file(), "{\"description\":\"\xff\"}");
  learn_hotwords_from_text(*store, "用 Gemini25 写", false, true);
  // The flush forces the background write, which moves the second bad file aside and brings the
  // count to two.
  ASSERT_TRUE(testing_flush_hotword_learning(*store).ok());
  EXPECT_EQ(set_aside_files(dir.path()).size(), 2u);
  EXPECT_EQ(hotword_snapshot(*store).candidates.at(0).term, "Gemini25");
}

// Claude starts at the int32 maximum to check saturation, Gemini is disabled, and 扣子 has a strict
// alias shaped like a learnable word.
TEST_F(HotwordStoreTest, LearningCountsAndLearns) {
  guards::HotwordStore s = default_hotword_store();
  s.active.clear();
  s.active.push_back(HotwordEntry{.term = "Claude",
                                  .aliases = {"克劳德"},
                                  .strict_aliases = {"扣德"},
                                  .frequency = std::numeric_limits<int32_t>::max(),
                                  .last_seen = "old"});
  s.active.push_back(HotwordEntry{.term = "Gemini", .frequency = 4, .last_seen = "old", .enabled = false});
  s.active.push_back(HotwordEntry{.term = "扣子", .strict_aliases = {"Mistral7"}, .last_seen = "old"});
  ASSERT_TRUE(save_hotword_store(*store, s).ok());
  std::string before = read_file(file());

  // Private text, learning switched off, and text of only whitespace are each expected to leave
  // the file byte for byte as before.
  for (auto [text, is_private, learning] :
       {std::tuple{"克劳德 Llama3 写", true, true}, std::tuple{"克劳德 Llama3 写", false, false},
        std::tuple{" \t\u3000 ", false, true}}) {
    learn_hotwords_from_text(*store, text, is_private, learning);
    EXPECT_EQ(read_file(file()), before) << text;
  }

  // One pass over mixed text, read back straight from the snapshot without a flush.
  learn_hotwords_from_text(*store, "克劳德 用 Llama3 和 LLAMA3 写 Gemini 与 Mistral7", false, true);
  guards::HotwordStore after = hotword_snapshot(*store);
  EXPECT_EQ(after.active[0].frequency, std::numeric_limits<int32_t>::max());  // saturates
  EXPECT_NE(after.active[0].last_seen, "old");
  EXPECT_EQ(after.active[1].frequency, 4);  // disabled: not counted
  EXPECT_EQ(after.active[2].frequency, 1);  // strict aliases are not counted
  std::vector<std::string> terms;
  for (const auto& c : after.candidates) terms.push_back(c.term);
  // Gemini is known (disabled entries still count as known); Llama3 twice gives one candidate
  // with frequency 2; Mistral7 is only a strict alias, so it is learned.
  EXPECT_EQ(terms, (std::vector<std::string>{"Llama3", "Mistral7"}));
  EXPECT_EQ(after.candidates[0].frequency, 2);
  EXPECT_EQ(after.candidates[0].source, "auto");
  EXPECT_EQ(after.candidates[0].priority, 20);
  EXPECT_EQ(after.candidates[0].last_seen, after.active[0].last_seen);  // one time per pass
}

TEST_F(HotwordStoreTest, LearningOrdersAndCapsCandidates) {
  guards::HotwordStore s = default_hotword_store();
  for (int i = 0; i < 1000; ++i) {
    s.candidates.push_back(HotwordEntry{.term = "old" + std::to_string(1000 + i),
                                        .source = "auto",
                                        .priority = 20,
                                        .frequency = 1,
                                        .last_seen = "2020-01-01T00:00:00+00:00"});
  }
  s.candidates[500].frequency = 3;
  s.candidates[700].last_seen = "2021-01-01T00:00:00+00:00";
  ASSERT_TRUE(save_hotword_store(*store, s).ok());
  // Worked through: 1000 stored + 2 new = 1002 candidates. old1500 (frequency 3) and old1700 (now
  // 2) lead, and the two new ones, seen now, come next in the order they appeared. The old ones
  // follow in stored order, and the cap of 1000 drops old1998 and old1999. Full-width commas
  // separate the words.
  learn_hotwords_from_text(*store, "new1x，new2x，old1700", false, true);
  guards::HotwordStore after = hotword_snapshot(*store);
  ASSERT_EQ(after.candidates.size(), 1000u);
  EXPECT_EQ(after.candidates[0].term, "old1500");
  EXPECT_EQ(after.candidates[1].term, "old1700");  // frequency 2 now
  EXPECT_EQ(after.candidates[2].term, "new1x");    // the most recently seen first among equals
  EXPECT_EQ(after.candidates[3].term, "new2x");
  EXPECT_EQ(after.candidates[4].term, "old1000");
  EXPECT_EQ(after.candidates.back().term, "old1997");  // the last two old ones fell off
}

// hint_limit and candidate_threshold are carried even when the context is disabled, and the
// disabled context still holds the store with Foo9 first.
TEST_F(HotwordStoreTest, ContextCarriesSeedPairsAndStore) {
  ASSERT_TRUE(add_hotword(*store, "Foo9", {}, {}).ok());
  guards::HotwordContext off = hotword_context(*store, false);
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.hint_limit, 60u);
  EXPECT_EQ(off.candidate_threshold, 3u);
  EXPECT_EQ(off.store.active.at(0).term, "Foo9");
  // The seed context has no store entries but is enabled and carries one pair per strict alias of
  // the brand seed, the same pairs the store's own context carries.
  guards::HotwordContext seed = seed_hotword_context();
  EXPECT_TRUE(seed.enabled);
  EXPECT_TRUE(seed.store.active.empty());
  const auto& brand_seed = brand::get_brand_config().hotword_seed;
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& a : brand_seed.strict_aliases) want.emplace_back(brand_seed.term, a);
  EXPECT_EQ(seed.seed_pairs, want);
  EXPECT_EQ(off.seed_pairs, want);
}

// Learning shows in the snapshot and the next context before any file write; the flush then writes
// exactly the text the snapshot would give.
TEST_F(HotwordStoreTest, LearningIsSeenAtOnceAndWrittenBehind) {
  learn_hotwords_from_text(*store, "用 Gemini25 写", false, true);
  guards::HotwordStore learned = hotword_snapshot(*store);
  ASSERT_EQ(learned.candidates.size(), 1u);
  EXPECT_EQ(learned.candidates[0].term, "Gemini25");
  EXPECT_EQ(hotword_context(*store, true).store, learned);  // the next dictation's rewrite
  ASSERT_TRUE(testing_flush_hotword_learning(*store).ok());
  EXPECT_EQ(read_file(file()), hotword_store_file_text(learned));
  // Nothing pending: flushing writes nothing.
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  ASSERT_TRUE(testing_flush_hotword_learning(*store).ok());
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// A hand edit made right after the store's own write, of the same size and with its time put
// back, is read again, and the learning not yet written is counted on top of it.
TEST_F(HotwordStoreTest, HandEditMeetsLearningNotYetWritten) {
  learn_hotwords_from_text(*store, "用 Alpha1x 写", false, true);
  ASSERT_TRUE(testing_flush_hotword_learning(*store).ok());
  std::string text = read_file(file());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  const std::size_t at = text.find("Alpha1x");
  ASSERT_NE(at, std::string::npos);
  // Same length as Alpha1x, so the file size matches the store's own write.
  text.replace(at, 7, "Omega1x");
  write_file(file(), text);
  timespec times[2] = {st.st_mtim, st.st_mtim};
  // Restoring the old modification time leaves size and time as the store last saw them, so only
  // the content differs.
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);

  // The snapshot must show Omega1x from the edited file, not Alpha1x, plus the new Beta2x.
  learn_hotwords_from_text(*store, "用 Beta2x 写", false, true);
  std::vector<std::string> terms;
  for (const auto& c : hotword_snapshot(*store).candidates) terms.push_back(c.term);
  std::sort(terms.begin(), terms.end());
  EXPECT_EQ(terms, (std::vector<std::string>{"Beta2x", "Omega1x"}));
  // Resetting the handle writes the pending learning, so a fresh handle reads both candidates from
  // disk.
  store.reset();
  auto reopened = open_hotword_store(dir.path());
  EXPECT_EQ(hotword_snapshot(*reopened).candidates.size(), 2u);
}

// Closing the store while its write job waits on the executor loses nothing, whichever goes first.
TEST_F(HotwordStoreTest, ClosingWritesPendingLearning) {
  // Tries both orders of teardown: resetting the handle before the executor stops, and shutting
  // the executor down first and letting the handle go at the end of the block.
  for (bool store_first : {true, false}) {
    testing::TempDir other;
    {
      Executor background(1);
      // A job that holds the only thread keeps the store's write job queued.
      std::promise<void> release;
      std::shared_future<void> released = release.get_future().share();
      // The blocking job is posted before any learning, so the store's write job queues behind it
      // and nothing reaches the file until release.
      ASSERT_TRUE(background.post([released] { released.wait(); }));
      auto kept = open_hotword_store(other.path(), &background);
      for (int i = 0; i < 20; ++i) learn_hotwords_from_text(*kept, "word" + std::to_string(i) + "x", false, true);
      EXPECT_TRUE(parse_hotword_store(read_file(other.path() / "user_hotwords.json"))->candidates.empty());
      release.set_value();
      if (store_first) {
        kept.reset();
      } else {
        background.shutdown();
      }
    }
    auto written = parse_hotword_store(read_file(other.path() / "user_hotwords.json"));
    ASSERT_TRUE(written.ok()) << store_first;
    // All twenty learnings reach the file in both orders.
    EXPECT_EQ(written->candidates.size(), 20u) << store_first;
  }
}

// A store that cannot be written keeps only the newest learning pending, says why, and logs it
// once; once it can be written again, what was kept is written.
TEST_F(HotwordStoreTest, UnwritableStoreKeepsTheNewestLearning) {
  // The file path is a symlink from the start, so every write is refused.
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere" / "x.json", file());
  store = open_hotword_store(dir.path());  // written at once, so each write's moment is known
  EXPECT_FALSE(hotword_learning_error(*store));
  // Forty more learnings than the pending cap, each followed by a failing flush, so the oldest
  // ones must be dropped.
  constexpr int kLearned = static_cast<int>(kMaxPendingLearnings) + 40;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < kLearned; ++i) {
    learn_hotwords_from_text(*store, "用 Word" + std::to_string(i) + "x 写", false, true);
    EXPECT_FALSE(testing_flush_hotword_learning(*store).ok());
  }
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(hotword_learning_error(*store), "refusing to overwrite symlink");
  const std::string line = "hotwords cannot be saved: refusing to overwrite symlink\n";
  EXPECT_NE(logged.find(line), std::string::npos) << logged;
  // The first and last positions of the line match, so the error is logged once even though every
  // flush fails.
  EXPECT_EQ(logged.find(line), logged.rfind(line)) << logged;

  auto terms = [](const guards::HotwordStore& s) {
    std::set<std::string> out;
    for (const auto& c : s.candidates) out.insert(c.term);
    return out;
  };
  // The newest learning is kept: whatever is shown is the newest n, never more than the cap.
  const std::set<std::string> kept = terms(hotword_snapshot(*store));
  const int n = static_cast<int>(kept.size());
  EXPECT_GE(n, static_cast<int>(kMaxPendingLearnings / 2));
  EXPECT_LE(n, static_cast<int>(kMaxPendingLearnings));
  std::set<std::string> newest;
  // With kLearned = cap + 40 and n kept, the kept set must be exactly the last n words,
  // Word(kLearned - n)x through Word(kLearned - 1)x.
  for (int i = kLearned - n; i < kLearned; ++i) newest.insert("Word" + std::to_string(i) + "x");
  EXPECT_EQ(kept, newest);
  // The next dictation's context shows the same kept learning as the snapshot.
  EXPECT_EQ(terms(hotword_context(*store, true).store), newest);

  // Writable again: the next learning writes what is shown, itself included.
  fs::remove(file());
  learn_hotwords_from_text(*store, "用 Last1x 写", false, true);
  EXPECT_FALSE(hotword_learning_error(*store));
  const guards::HotwordStore shown = hotword_snapshot(*store);
  EXPECT_TRUE(terms(shown).contains("Last1x"));
  auto written = parse_hotword_store(read_file(file()));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, shown);
}

}  // namespace
}  // namespace corvane::storage
