/*
 * Tests the JSON layer end to end. It covers parse's strict refusals and its ParseOptions hooks
 * for floats, duplicate keys, depth and a single malformed-text message. It checks write_compact
 * and write_pretty on numbers, key order and escapes, and the messages of the typed read helpers.
 * Expected messages are fixed strings, so a changed parser message must be changed here too.
 */
#include "corvane/common/json.h"

#include <cmath>

#include <gtest/gtest.h>

namespace corvane::json {
namespace {

using namespace std::string_literals;

// Every case must fail; the NUL cases use the s suffix so the NUL stays inside the string instead
// of ending the literal.
TEST(JsonParse, RefusesWhatStrictRecordsRefuse) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"repeated key", R"({"a":1,"a":2})"},
      {"repeated key deep", R"({"x":{"a":1,"a":1}})"},
      {"byte order mark", "\xEF\xBB\xBF{}"},
      {"trailing text", "{} x"},
      {"two values", "{}{}"},
      {"invalid utf-8 in string", "{\"a\":\"\xFF\"}"},
      {"empty", ""},
      {"too deep", std::string(129, '[') + std::string(129, ']')},
      // A raw NUL used to end the input: what followed it was never looked at.
      {"NUL after the value", "{}\0"s},
      {"NUL and garbage after the value", "{\"a\":1}\0garbage"s},
      {"NUL in white space", "{\"a\": \0 1}"s},
      {"NUL inside a string", "{\"a\":\"x\0y\"}"s},
      {"raw control after the value", "{}\x01"},
      {"raw control before the value", "\x1f{}"},
      {"vertical tab as white space", "{}\x0b"},
      {"form feed as white space", "\x0c{}"},
      {"DEL after the value", "{}\x7f"},
  };
  // The case name follows each failure so the accepted input is identified.
  for (const auto& c : cases) EXPECT_FALSE(parse(c.text).ok()) << c.name;
}

TEST(JsonParse, AcceptsWhiteSpaceAfterValueAndKeepsNumberKinds) {
  // Trailing spaces, tabs and line ends are accepted; 1.0 and 1e2 count as floats even though
  // their values are whole.
  auto v = parse("{\"i\":1,\"n\":-2,\"f\":1.0,\"e\":1e2} \t\r\n");
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_TRUE((*v)["n"].is_number_integer());
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_TRUE((*v)["e"].is_number_float());
  // 128 nested arrays is accepted, while the refusal cases show 129 is not.
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')).ok());
}

TEST(JsonParse, ReportsEveryFloatSpellingWithItsPath) {
  ParseOptions o;
  std::vector<std::string> seen;
  // The path holds one entry per enclosing container, empty for an array element, so 2.50 in
  // list's object reports list//deep; integers such as n are not reported.
  o.on_float = [&](std::span<const std::string> path, std::string_view key, std::string_view spelling) {
    std::string where;
    for (const auto& p : path) where += p + "/";
    seen.push_back(where + std::string(key) + "=" + std::string(spelling));
    // Returning false refuses that float and with it the whole parse.
    return spelling != "6.5";
  };
  auto v = parse(R"({"t":0.10,"n":1,"list":[1e-3,{"deep":2.50}]})", o);
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(seen, (std::vector<std::string>{"t=0.10", "list/=1e-3", "list//deep=2.50"}));
  EXPECT_FALSE(parse(R"([1.0,6.5])", o).ok()) << "a refused float fails the read";
  seen.clear();
  EXPECT_TRUE(parse("3.25", o).ok());
  // A bare top-level float has both an empty path and an empty key.
  EXPECT_EQ(seen, (std::vector<std::string>{"=3.25"}));
}

TEST(JsonParse, DuplicatePolicyCanKeepFirstValue) {
  ParseOptions o;
  // Only op duplicates fail; other keys keep their first value, so x stays {"deep":[1]}.
  o.duplicate_fails = [](std::size_t depth, std::string_view key) { return key == "op"; };
  auto v = parse(R"({"x":{"deep":[1]},"x":{"other":2},"y":1})", o);
  ASSERT_TRUE(v.ok()) << v.error().message;
  // Generic objects write their keys in byte order.
  EXPECT_EQ(write_compact(*v), R"({"x":{"deep":[1]},"y":1})");
  EXPECT_FALSE(parse(R"({"op":"a","op":"b"})", o).ok());
}

TEST(JsonParse, DuplicatePolicyByPathCanKeepLaterValue) {
  ParseOptions o;
  std::vector<std::string> seen;
  o.on_duplicate = [&](std::span<const std::string> path, std::string_view key) {
    std::string where;
    for (const auto& p : path) where += p + "/";
    seen.push_back(where + std::string(key));
    // An empty path is the top level, which fails; under keep the first value stays, elsewhere the
    // last.
    if (path.empty()) return ParseOptions::Duplicate::Fail;
    return path[0] == "keep" ? ParseOptions::Duplicate::KeepFirst : ParseOptions::Duplicate::KeepLast;
  };
  auto v = parse(
      R"({"map":{"a":1,"a":{"n":[1]},"b":2},"list":[{"z":1,"z":2}],"keep":{"k":1,"k":[2]},"skip":{"q":{"r":1}}})", o);
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(write_compact(*v), R"({"keep":{"k":1},"list":[{"z":2}],"map":{"a":{"n":[1]},"b":2},"skip":{"q":{"r":1}}})");
  // Duplicates are reported in text order; skip has none and is never reported.
  EXPECT_EQ(seen, (std::vector<std::string>{"map/a", "list//z", "keep/k"}));
  EXPECT_FALSE(parse(R"({"top":1,"top":2})", o).ok());
}

TEST(JsonParse, DuplicatePolicyCanMarkTheKey) {
  ParseOptions o;
  o.on_duplicate = [](std::span<const std::string>, std::string_view) { return ParseOptions::Duplicate::Mark; };
  // Mark keeps a duplicated key as a single entry flagged discarded, whatever the types of its
  // values.
  auto v = parse(R"({"a":1,"a":[2],"a":3,"b":{"c":1,"c":2},"d":[{"e":1.5,"e":1}]})", o);
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_TRUE((*v)["a"].is_discarded());
  EXPECT_TRUE((*v)["b"]["c"].is_discarded());
  EXPECT_TRUE((*v)["d"][0]["e"].is_discarded());
  // b holds one c, not two.
  EXPECT_EQ((*v)["b"].size(), 1u);
}

TEST(JsonParse, OneMalformedTextFaultsInTextOrder) {
  ParseOptions o;
  // Each case pins the message with malformed_message set and, where it differs, with only the
  // depth limit.
  o.max_depth = 3;
  o.malformed_message = "bad";
  struct Case {
    const char* name;
    std::string text;
    const char* want;               // with the option
    const char* without = nullptr;  // without it, where the text differs
  } cases[] = {
      {"byte order mark", "\xEF\xBB\xBF{}", "byte order mark is not allowed"},
      {"too deep", "[[[[]]]]", "recursion limit exceeded"},
      {"too deep, then a bad byte", "[[[[\"\xFF\"]]]]", "recursion limit exceeded",
       "invalid utf-8 sequence of 1 bytes from index 5"},
      {"a bad byte, then too deep", "[\"\xFF\",[[[]]]]", "bad", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"too deep, then a NUL", "[[[[\0"s, "bad", "recursion limit exceeded"},
      {"NUL after the value", "[]\0"s, "bad"},
      {"syntax", "[1,]", "bad"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text, o);
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error().message, c.want) << c.name;
    if (!c.without) continue;
    ParseOptions plain;
    plain.max_depth = 3;
    auto p = parse(c.text, plain);
    ASSERT_FALSE(p.ok()) << c.name;
    // Without the option, a bad byte's message gives its offset: after four brackets and a quote,
    // the byte is at index 5.
    EXPECT_EQ(p.error().message, c.without) << c.name;
  }
  // Exactly three levels with trailing white space still parses under the same options.
  EXPECT_TRUE(parse("[[[1.5]]] \r\n", o).ok());
}

TEST(JsonWrite, NumbersAreExactAndNonFiniteIsNull) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {from_f32(0.1f), "0.10000000149011612"},
      {from_f64(0.1), "0.1"},
      {from_f64(1.0), "1.0"},
      {from_f64(1e300), "1e+300"},
      {from_f32(NAN), "null"},
      {from_f64(INFINITY), "null"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
  };
  // from_f32 writes the float's exact double value, so 0.1f shows all its digits; whole doubles
  // keep .0, NaN and infinity become null, and both 64-bit extremes print exactly.
  for (const auto& c : cases) EXPECT_EQ(write_compact(c.v), c.want);
}

TEST(JsonWrite, GenericKeysInByteOrderAndRecordsInDeclaredOrder) {
  Value g = Value::object();
  g["ok"] = true;
  g["Z"] = 1;
  g["\xC3\xA9"] = 2;  // é sorts after ASCII
  g["archive"] = Value::object();
  // Z (0x5A) sorts before any lower-case letter.
  EXPECT_EQ(write_compact(g), "{\"Z\":1,\"archive\":{},\"ok\":true,\"\xC3\xA9\":2}");
  Ordered o;
  o["ok"] = false;
  o["error"] = "x";
  // Ordered keeps insertion order.
  EXPECT_EQ(write_compact(o), R"({"ok":false,"error":"x"})");
}

TEST(JsonWrite, StringsEscapeControlsKeepUnicodeAndRepairBadBytes) {
  Value v = std::string("a\"\\\n\x01\x7f中");
  EXPECT_EQ(write_compact(v), "\"a\\\"\\\\\\n\\u0001\x7f中\"");
  // A byte that is not valid UTF-8 becomes the three bytes of U+FFFD.
  EXPECT_EQ(write_compact(Value(std::string("x\xFFy"))), "\"x\xEF\xBF\xBDy\"");
}

TEST(JsonWrite, PrettyUsesTwoSpacesAndInlineEmptyContainers) {
  Ordered o;
  o["a"] = 1;
  o["list"] = Ordered::array({"x", "y"});
  o["empty"] = Ordered::array();
  o["obj"] = Ordered::object();
  // Empty arrays and objects stay on one line.
  EXPECT_EQ(write_pretty(o),
            "{\n  \"a\": 1,\n  \"list\": [\n    \"x\",\n    \"y\"\n  ],\n  \"empty\": [],\n  \"obj\": {}\n}");
}

TEST(JsonRead, TypedFieldsReportReaderMessages) {
  auto v = parse(R"({"b":"yes","u":-1,"n":null,"s":3,"l":["a",1],"f":2})");
  ASSERT_TRUE(v.ok());
  bool b = true;
  // Each message names the type and value found and the type expected.
  EXPECT_EQ(read(*v, "b", b).error().message, "invalid type: string \"yes\", expected a boolean");
  uint32_t u = 0;
  EXPECT_EQ(read(*v, "u", u).error().message, "invalid value: integer `-1`, expected u32");
  std::string s;
  EXPECT_EQ(read(*v, "n", s).error().message, "invalid type: null, expected a string");
  EXPECT_EQ(read(*v, "s", s).error().message, "invalid type: integer `3`, expected a string");
  std::vector<std::string> l;
  // A list that mixes a string and a number fails as a list of strings.
  EXPECT_FALSE(read(*v, "l", l).ok());
  float f = 0;
  // An integer is accepted for a float field.
  EXPECT_TRUE(read(*v, "f", f).ok());
  EXPECT_EQ(f, 2.0f);
  // An absent field is accepted by read but refused by read_required.
  EXPECT_TRUE(read(*v, "absent", s).ok());
  EXPECT_EQ(read_required(*v, "absent", s).error().message, "missing field `absent`");
  EXPECT_EQ(expect_object(Value(nullptr), "struct AppConfig").error().message,
            "invalid type: null, expected struct AppConfig");
}

}  // namespace
}  // namespace corvane::json
