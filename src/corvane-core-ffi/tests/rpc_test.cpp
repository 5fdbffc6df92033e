/*
 * Drives dispatch_rpc and rpc_answer on the fixture's fresh engine to fix how requests are read
 * and refused, how the bootstrap and settings answers are built, and how the envelope writer
 * formats its output. A request may be an object with method and params, or an array holding the
 * method and then optional params. Settings changes made through config.update are checked in the
 * answer and again in the file that storage::load_config reads back. A second engine over a
 * damaged settings file covers the notice that is given once. Voiceprints are enrolled straight
 * into the engine's store and then read back through the RPC methods.
 */
#include "rpc_fixture.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "corvane/storage/config.h"

namespace corvane::core {
namespace {

// Returns the data member of an answer and records a failure when ok is not true.
class Rpc : public RpcFixture {
 protected:
  json::Value data_of(std::string_view request) {
    json::Value v = answer(request);
    EXPECT_EQ(v["ok"], true) << request;
    return v["data"];
  }
};

// Only the start of each answer is compared, so parser messages that go on with more text still
// match.
TEST_F(Rpc, RefusalsAnswerExactly) {
  struct Case {
    const char* request;
    const char* answer_prefix;
  } cases[] = {
      {"", R"({"ok":false,"error":"invalid rpc json: )"},
      {"{}", R"({"ok":false,"error":"invalid rpc json: missing field `method`"})"},
      {R"({"params":{}})", R"({"ok":false,"error":"invalid rpc json: missing field `method`"})"},
      {R"({"method":"bootstrap","method":"bootstrap"})", R"({"ok":false,"error":"invalid rpc json: duplicate)"},
      {R"({"method":"bootstrap","params":1,"params":2})", R"({"ok":false,"error":"invalid rpc json: duplicate)"},
      {R"({"method":"config.update","params":{"llm_tier":"max","llm_tier":"lite"}})",
       R"({"ok":false,"error":"invalid rpc json: duplicate)"},
      {R"(["config.update",{"llm_tier":"max","llm_tier":"lite"}])",
       R"({"ok":false,"error":"invalid rpc json: duplicate)"},
      {R"({"method":1})", R"({"ok":false,"error":"invalid rpc json: invalid type: integer `1`, expected a string"})"},
      {"[]", R"({"ok":false,"error":"invalid rpc json: invalid length 0)"},
      {R"(["bootstrap",null,3])", R"({"ok":false,"error":"invalid rpc json: invalid length 3)"},
      {R"({"method":"bootstrap"} x)", R"({"ok":false,"error":"invalid rpc json: )"},
      {"{\"method\":\"bootstrap\"}\f", R"({"ok":false,"error":"invalid rpc json: )"},
      {"{\"method\":\"\xFF\"}", R"({"ok":false,"error":"invalid rpc json: invalid utf-8)"},
      {R"({"method":"Bootstrap"})", R"({"ok":false,"error":"unknown rpc method: Bootstrap"})"},
      {R"({"method":" bootstrap"})", R"({"ok":false,"error":"unknown rpc method:  bootstrap"})"},
      {R"({"method":"models.download","params":{"pack":""}})", R"({"ok":false,"error":"unknown model pack id"})"},
      {R"({"method":"models.download","params":{"pack":"nope"}})", R"({"ok":false,"error":"unknown model pack id"})"},
  };
  // The cases show several rules. Duplicate keys are refused at the top level and inside params,
  // in both the object and array forms. The array form takes one or two elements. Trailing text,
  // including a form feed, is refused. Method names are matched exactly, including case and
  // spaces.
  for (const auto& c : cases) {
    std::string got = dispatch_rpc(*engine, c.request);
    EXPECT_TRUE(got.starts_with(c.answer_prefix)) << c.request << " -> " << got;
  }
}

TEST_F(Rpc, BootstrapFormsAndMemberOrder) {
  // An unknown member is ignored even when it is repeated, so the object form answers the same as
  // both array forms.
  std::string object = dispatch_rpc(*engine, R"({"method":"bootstrap","extra":{"any":[1]},"extra":2})");
  EXPECT_EQ(object, dispatch_rpc(*engine, R"(["bootstrap"])"));
  // Tab, CR and LF around the array are accepted, unlike the form feed in the refusal cases.
  EXPECT_EQ(object, dispatch_rpc(*engine, "\t[\"bootstrap\", null]\r\n "));
  // A skipped member is skipped whatever it holds, repeated keys inside it included.
  EXPECT_EQ(object, dispatch_rpc(*engine, R"({"extra":{"a":1,"a":[{"b":1,"b":2}]},"method":"bootstrap"})"));
  ASSERT_TRUE(object.starts_with(R"({"ok":true,"data":{"brand":{"build_number":)")) << object;
  // The member positions in the raw text give their order: brand, then config, then a null
  // download, then runtime.
  auto brand = object.find("\"brand\""), config = object.find("\"config\""),
       download = object.find("\"download\":null"), runtime = object.find("\"runtime\"");
  EXPECT_LT(brand, config);
  EXPECT_LT(config, download);
  EXPECT_LT(download, runtime);
  json::Value d = data_of(R"({"method":"bootstrap"})");
  // The fixture's engine was given no models or libraries, so nothing is loaded, yet all 7 packs
  // and 23 settings are listed.
  EXPECT_EQ(d["runtime"]["packs"].size(), 7u);
  EXPECT_EQ(d["runtime"]["asr_loaded"], false);
  EXPECT_EQ(d["runtime"]["llm_ready"], false);
  EXPECT_EQ(d["config"].size(), 23u);
}

TEST_F(Rpc, ConfigUpdateMergesKnownKeysAndSavesEvenWithoutChanges) {
  // Known keys are merged and saved to disk, while the unknown key is dropped from the answer.
  json::Value d = data_of(R"({"method":"config.update","params":{"llm_tier":"max","new_key":true}})");
  EXPECT_EQ(d["llm_tier"], "max");
  EXPECT_FALSE(d.contains("new_key"));
  EXPECT_EQ(storage::load_config(root).llm_tier, "max");
  EXPECT_EQ(data_of(R"({"method":"config.get"})"), d);

  // Params that are not an object change nothing, but the settings file is still written again
  // after being removed.
  for (const char* params : {"null", "[1]", "\"x\""}) {
    fs::remove(root / "config.json");
    json::Value same = data_of(std::string(R"({"method":"config.update","params":)") + params + "}");
    EXPECT_EQ(same, d);
    EXPECT_TRUE(fs::exists(root / "config.json")) << params;
  }

  // A value of the wrong type is refused, and neither the file nor the engine's settings change;
  // bleed_gate_enabled stays at its default of true.
  std::string refused = dispatch_rpc(*engine, R"({"method":"config.update","params":{"bleed_gate_enabled":"no"}})");
  EXPECT_EQ(refused, R"({"ok":false,"error":"invalid type: string \"no\", expected a boolean"})");
  EXPECT_EQ(storage::load_config(root).bleed_gate_enabled, true);
  EXPECT_EQ(data_of(R"({"method":"config.get"})")["bleed_gate_enabled"], true);
}

// A hand edit that broke the settings file starts the engine on the defaults, the broken file
// kept beside instead of written over by the first change; the first page to ask is told where it
// is, once, and the application's own reads leave that word for the page.
TEST_F(Rpc, ADamagedSettingsFileIsKeptAsideAndToldOnce) {
  const std::string damaged = R"({"realtime_mode": "translate_en", "obsidian_vault_path": "/notes", garbage)";
  const fs::path data = root / "damaged";
  corvane::testing::write_file(data / "config.json", damaged);
  auto e = create_engine(data.string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // The damaged file's realtime_mode is ignored, and the engine uses the default stream_polished
  // instead.
  EXPECT_EQ(rpc_answer(*e, R"({"method":"config.get"})")["data"]["realtime_mode"], "stream_polished");
  // A bootstrap without take_settings_notice neither shows the notice nor uses it up.
  EXPECT_FALSE(rpc_answer(*e, R"({"method":"bootstrap"})")["data"].contains("unreadable_settings"));
  const std::string take = R"({"method":"bootstrap","params":{"take_settings_notice":true}})";
  const json::Value told = rpc_answer(*e, take)["data"];
  ASSERT_TRUE(told.contains("unreadable_settings")) << told.dump();
  // The damaged text is kept beside config.json under the config.json.bad- prefix, unchanged.
  const fs::path kept = told["unreadable_settings"].get<std::string>();
  EXPECT_EQ(kept.parent_path(), data);
  EXPECT_TRUE(kept.filename().string().starts_with("config.json.bad-")) << kept;
  EXPECT_EQ(corvane::testing::read_file(kept), damaged);
  // A second request with the flag no longer carries the notice.
  EXPECT_FALSE(rpc_answer(*e, take)["data"].contains("unreadable_settings")) << "told once";

  // The first change writes a new config.json, and exactly one kept copy remains, still holding
  // the damaged text.
  json::Value updated = rpc_answer(*e, R"({"method":"config.update","params":{"workbench_theme":"night"}})");
  ASSERT_EQ(updated["ok"], true) << updated.dump();
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(data))
    if (entry.path().filename().string().starts_with("config.json.bad-")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(corvane::testing::read_file(aside[0]), damaged);
  EXPECT_EQ(storage::load_config(data).workbench_theme, "night");
}

// The page lists and deletes through the engine's own store.
TEST_F(Rpc, VoiceprintsListAndDelete) {
  // On an empty store, deleting an unknown id answers deleted false and does not create
  // voiceprints.json.
  EXPECT_EQ(data_of(R"({"method":"voiceprints.list"})"), json::Value::parse(R"({"items":[]})"));
  EXPECT_EQ(data_of(R"({"method":"voiceprints.delete","params":{"profile_id":"vp-1"}})"),
            json::Value::parse(R"({"deleted":false})"));
  EXPECT_FALSE(fs::exists(root / "voiceprints.json"));

  // The voiceprint is enrolled directly into the engine's store with two vectors, which the list
  // shows as has_ensemble_vector true and sample_count 1.
  auto enrolled =
      diarization::enroll_voiceprint(*engine->voiceprint_store, "老王", "colleague", {1, 0}, std::vector<float>{0, 1});
  ASSERT_TRUE(enrolled.ok());
  const std::string id = enrolled->profile_id;
  json::Value items = data_of(R"({"method":"voiceprints.list"})")["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["profile_id"], id);
  EXPECT_EQ(items[0]["display_name"], "老王");
  EXPECT_EQ(items[0]["has_ensemble_vector"], true);
  EXPECT_EQ(items[0]["sample_count"], 1);

  EXPECT_EQ(data_of(R"({"method":"voiceprints.delete","params":{"profile_id":")" + id + "\"}}")["deleted"], true);
  EXPECT_EQ(data_of(R"({"method":"voiceprints.list"})")["items"].size(), 0u);
}

// "models.download" is left out: bare, it would start a real download; its refusals above show it is known.
TEST_F(Rpc, EveryMethodIsRecognised) {
  for (const char* m : {"hotwords.add", "hotwords.list", "hotwords.delete", "hotwords.dismiss_candidate",
                        "models.status", "models.cancel", "models.warmup", "dialogues.list", "dialogues.get",
                        "dialogues.trash", "dialogues.rename_speaker", "dialogues.export_obsidian",
                        "dialogues.analyze_insights", "archive.search", "archive.move_to_private", "analytics.summary",
                        "voiceprints.list", "voiceprints.delete", "voiceprints.enroll_from_dialogue"}) {
    // Each method is sent bare with no params; any answer is accepted except "unknown rpc method".
    std::string got = dispatch_rpc(*engine, std::string(R"({"method":")") + m + "\"}");
    EXPECT_EQ(got.find("unknown rpc method"), std::string::npos) << got;
  }
}

// rpc_ok writes data keys sorted, and rpc_err escapes quotes and newlines. string_list_param keeps
// only the string elements, in order, and gives an empty list for anything that is not an array.
TEST(RpcWriter, EnvelopeOrderAndEscaping) {
  EXPECT_EQ(rpc_ok(json::Value{{"b", 1}, {"a", "x"}}), R"({"ok":true,"data":{"a":"x","b":1}})");
  EXPECT_EQ(rpc_err("bad \"x\"\n"), R"({"ok":false,"error":"bad \"x\"\n"})");
  json::Value list = json::Value::array({"a", 1, nullptr, "b", json::Value::object()});
  EXPECT_EQ(string_list_param(list), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(string_list_param(json::Value("a")).empty());
}

}  // namespace
}  // namespace corvane::core
