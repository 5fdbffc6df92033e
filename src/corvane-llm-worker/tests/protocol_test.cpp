/*
 * Pins down parse_worker_request, write_worker_request and write_worker_response with table-driven
 * cases. It covers bodies that must be refused, bodies that must read to a given WorkerRequest
 * with defaults filled in, float spellings that must round to one exact float, and the exact error
 * message for the first fault. Requests come in two forms: a JSON object keyed by "op", or a
 * positional array whose first element is the op name. The writer cases check the exact compact
 * text and then parse it back, so the writer and the reader must agree.
 */
#include "corvane/llm/protocol.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace corvane::llm {
namespace {

using namespace std::string_literals;

// Gives levels opening brackets then as many closing ones, e.g. nested_arrays(3) is "[[[]]]". As
// the value of "x" inside the outer object it makes levels + 1 levels in all, so 126 gives the 127
// accepted below and 127 gives the 128 refused.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Only ok() is checked here, not which error, so each row passes whatever fault the parser reports
// first.
TEST(ParseWorkerRequest, RefusesMalformedBodies) {
  struct Case {
    const char* name;
    std::string body;
  };
  // The rows cover: case-sensitive, single, string-typed op; duplicate known fields, even before
  // op; pairs that are not exactly two strings; integers that must be plain digits within the
  // field's width (u32 up to 4294967295, i32 from -2147483648 to 2147483647); wrong types,
  // including null for an optional field; hint shapes; any byte outside one JSON value (BOM, NUL,
  // trailing text, raw control bytes); invalid UTF-8; positional arrays of the wrong length; and
  // 128 or more nesting levels even inside an ignored value.
  const Case cases[] = {
      {"op name in other case", R"({"op":"Health"})"},
      {"op given twice", R"({"op":"health","op":"health"})"},
      {"op missing", R"({"mode":"a"})"},
      {"op not a string", R"({"op":1})"},
      {"field given twice", R"({"op":"correct","mode":"a","mode":"b","versions":[]})"},
      {"field given twice before op", R"({"mode":"a","mode":"b","op":"correct","versions":[]})"},
      {"pair of three", R"({"op":"correct","mode":"m","versions":[["a","b","c"]]})"},
      {"pair of one", R"({"op":"correct","mode":"m","versions":[["a"]]})"},
      {"pair as object", R"({"op":"correct","mode":"m","versions":[{"label":"a","text":"b"}]})"},
      {"required field missing", R"({"op":"analyze_insights","perspective":"general"})"},
      {"u32 written as float", R"({"op":"load_model","model_path":"m","n_ctx":4096.0})"},
      {"u32 with exponent", R"({"op":"load_model","model_path":"m","n_ctx":4e3})"},
      {"u32 negative", R"({"op":"load_model","model_path":"m","n_ctx":-1})"},
      {"u32 too large", R"({"op":"load_model","model_path":"m","n_ctx":4294967296})"},
      {"i32 too large", R"({"op":"selection_translate","source_text":"t","target_code":"en","max_tokens":2147483648})"},
      {"i32 too small",
       R"({"op":"selection_translate","source_text":"t","target_code":"en","max_tokens":-2147483649})"},
      {"float as string", R"({"op":"correct","mode":"m","versions":[],"temperature":"0.2"})"},
      {"null for an optional field", R"({"op":"correct","mode":"m","versions":[],"context":null})"},
      {"bool as number", R"({"op":"summarize_dialogue","transcript_chunk":"t","partial":0})"},
      {"hint without term", R"({"op":"correct","mode":"m","versions":[],"hotwords":[{"aliases":["y"]}]})"},
      {"hint term twice", R"({"op":"correct","mode":"m","versions":[],"hotwords":[{"term":"a","term":"b"}]})"},
      {"hint array of three", R"({"op":"correct","mode":"m","versions":[],"hotwords":[["a",[],"x"]]})"},
      {"alias not a string", R"({"op":"correct","mode":"m","versions":[],"hotwords":[{"term":"a","aliases":[1]}]})"},
      {"trailing letter", "{\"op\":\"health\"}x"},
      {"second object", R"({"op":"health"}{"op":"health"})"},
      {"byte order mark", "\xEF\xBB\xBF{\"op\":\"health\"}"},
      {"trailing comma", R"({"op":"health",})"},
      {"leading zero", R"({"op":"load_model","model_path":"m","n_ctx":04096})"},
      {"raw control character", "{\"op\":\"correct\",\"mode\":\"a\tb\",\"versions\":[]}"},
      {"NUL after the request", "{\"op\":\"health\"}\0"s},
      {"NUL then another request", "{\"op\":\"health\"}\0{\"op\":\"shutdown\"}"s},
      {"NUL before the request", "\0{\"op\":\"health\"}"s},
      {"raw control outside strings", "{\"op\":\"health\"}\x01"},
      {"raw escape outside strings", "\x1b{\"op\":\"health\"}"},
      {"invalid UTF-8 in a string", "{\"op\":\"correct\",\"mode\":\"\xff\",\"versions\":[]}"},
      {"scalar body", R"("health")"},
      {"empty body", ""},
      {"white space only", " \r\n"},
      {"empty array", "[]"},
      {"positional extra value", R"(["health",1])"},
      {"positional too many", R"(["selection_translate","t","en",5,6])"},
      {"positional required missing", R"(["selection_translate","t"])"},
      {"128 levels in a skipped value", "{\"op\":\"health\",\"x\":" + nested_arrays(127) + "}"},
      {"200 levels in a skipped value", "{\"op\":\"health\",\"x\":" + nested_arrays(200) + "}"},
  };
  // The case name is streamed into the failure output so a failing row can be told apart inside
  // the loop.
  for (const Case& c : cases) EXPECT_FALSE(parse_worker_request(c.body).ok()) << c.name;
}

// Each body must parse and equal a request built in C++ with only the listed fields set, so the op
// structs' member defaults are the expected values of every omitted field.
TEST(ParseWorkerRequest, ReadsBothFormsWithDefaults) {
  struct Case {
    const char* name;
    std::string body;
    WorkerRequest want;
  };
  // Only mode and versions are set; each version is a label/text pair, matching the two-element
  // arrays in the body.
  Correct minimal_correct;
  minimal_correct.mode = "faithful";
  minimal_correct.versions = {{"asr_1", "text"}};
  Correct empty_versions;
  empty_versions.mode = "faithful";
  // Copies of empty_versions, so each hint case differs from it only in hotwords; a hint is a term
  // plus aliases, empty when the body gives none.
  Correct hint_object = empty_versions, hint_array = empty_versions, hint_with_aliases = empty_versions;
  hint_object.hotwords = {{"X", {}}};
  hint_array.hotwords = {{"X", {}}};
  hint_with_aliases.hotwords = {{"X", {"x1", "x2"}}};
  // The JSON integer 1 for temperature must read as the float 1.0f.
  Correct float_temperature = empty_versions;
  float_temperature.temperature = 1.0f;
  // Equal to empty_versions: the unknown key "q", repeated with different values, must leave no
  // trace.
  Correct repeated_unknown = empty_versions;
  SummarizeDialogue summary;
  summary.transcript_chunk = "text";
  AnalyzeInsights insights;
  insights.perspective = "general";
  insights.annotated_transcript = "text";
  // Brace form leaves max_tokens at the struct default, which the body also omits.
  SelectionTranslate translate{"text", "zh"};
  SelectionTranslate positional_translate{"text", "en"};
  // A negative max_tokens is accepted and kept as is.
  SelectionTranslate negative_budget{"t", "en", -5};
  // Field order is model_path, n_ctx, n_threads, n_gpu_layers, as the writer case shows; the body
  // gives only n_ctx 0, so 4 and 99 must be the defaults of the other two.
  LoadModel zero_ctx{"m", 0, 4, 99};
  // Extremes of each integer field; the i32 minimum is written as -2147483647 - 1 because the
  // literal 2147483648 does not fit in int.
  LoadModel full_load{"/m.gguf", 4294967295u, -2147483647 - 1, 2147483647};
  // previous and following are separate pair lists; the positional case gives them as the third
  // and fourth elements after op and mode.
  CorrectPair pair;
  pair.mode = "m";
  pair.previous = {{"a", "1"}};
  pair.following = {{"b", "2"}, {"c", "3"}};

  // Keys may come in any order, op included. Keys the op does not read are skipped unchecked, even
  // when repeated or named like another op's fields, and so are repeated keys nested in skipped
  // values. CR, LF and space may follow the object, and 127 levels in total are still accepted.
  const Case cases[] = {
      {"health", R"({"op":"health"})", Health{}},
      {"unknown key and op last", R"({"x":[1,{"y":null}],"op":"shutdown"})", Shutdown{}},
      {"correct defaults", R"({"mode":"faithful","versions":[["asr_1","text"]],"op":"correct"})", minimal_correct},
      {"empty versions are read", R"({"op":"correct","mode":"faithful","versions":[]})", empty_versions},
      {"translate default budget", R"({"op":"selection_translate","source_text":"text","target_code":"zh"})",
       translate},
      {"summary defaults", R"({"op":"summarize_dialogue","transcript_chunk":"text"})", summary},
      {"insights defaults", R"({"op":"analyze_insights","perspective":"general","annotated_transcript":"text"})",
       insights},
      {"n_ctx zero", R"({"op":"load_model","model_path":"m","n_ctx":0})", zero_ctx},
      {"integer limits",
       R"({"op":"load_model","model_path":"/m.gguf","n_ctx":4294967295,"n_threads":-2147483648,"n_gpu_layers":2147483647})",
       full_load},
      {"negative budget", R"({"op":"selection_translate","source_text":"t","target_code":"en","max_tokens":-5})",
       negative_budget},
      {"integer temperature", R"({"op":"correct","mode":"faithful","versions":[],"temperature":1})", float_temperature},
      {"hint object without aliases", R"({"op":"correct","mode":"faithful","versions":[],"hotwords":[{"term":"X"}]})",
       hint_object},
      {"hint as array", R"({"op":"correct","mode":"faithful","versions":[],"hotwords":[["X"]]})", hint_array},
      {"hint array with aliases", R"({"op":"correct","mode":"faithful","versions":[],"hotwords":[["X",["x1","x2"]]]})",
       hint_with_aliases},
      {"hint unknown key repeated",
       R"({"op":"correct","mode":"faithful","versions":[],"hotwords":[{"z":1,"term":"X","z":2}]})", hint_object},
      {"unknown key repeated", R"({"op":"correct","q":1,"mode":"faithful","q":[2],"versions":[]})", repeated_unknown},
      {"other op's field repeated", R"({"op":"health","mode":1,"mode":2})", Health{}},
      {"CR LF after the object", "{\"op\":\"health\"}\r\n", Health{}},
      {"space CR LF after the object", "{\"op\":\"health\"} \r\n", Health{}},
      {"positional translate", R"(["selection_translate","text","en"])", positional_translate},
      {"positional health", R"(["health"])", Health{}},
      {"positional pair", R"(["correct_pair","m",[["a","1"]],[["b","2"],["c","3"]]])", pair},
      {"20 levels in a skipped value", "{\"op\":\"health\",\"x\":" + nested_arrays(20) + "}", Health{}},
      {"127 levels in all", "{\"op\":\"health\",\"x\":" + nested_arrays(126) + "}", Health{}},
      {"repeated keys deep in a skipped value", R"({"op":"health","x":{"a":1,"a":2}})", Health{}},
      {"repeated keys in an unread hint member",
       R"({"op":"correct","mode":"faithful","versions":[],"hotwords":[{"term":"X","z":{"a":1,"a":2}}]})", hint_object},
      {"repeated field of an op not asked",
       R"({"op":"health","hotwords":[{"term":"a","term":"b"}],"temperature":1.5,"temperature":2})", Health{}},
  };
  for (const Case& c : cases) {
    auto r = parse_worker_request(c.body);
    // ASSERT rather than EXPECT because *r on the next line is only valid after a successful
    // parse; the parser's message shows why a row failed.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// temperature must be rounded from the decimal text straight to float. Going through double first
// rounds twice and can land on a different float. Each spelling is tried in both the object and
// the positional form.
TEST(ParseWorkerRequest, FloatsRoundOnceToSinglePrecision) {
  struct Case {
    const char* spelling;
    float want;
  };
  // Read as a double, the fourth spelling becomes exactly 1 + 2^-24, halfway between 1.0f and the
  // next float, and ties-to-even would give 1.0f. The full decimal lies just above halfway, so the
  // upper float is required. 1e39 is above float's maximum of about 3.4e38 and must read as
  // infinity, not as an error.
  const Case cases[] = {
      {"0.1", 0.1f},
      {"1e-1", 0.1f},
      {"1.0000000000000001", 1.0f},
      // Halfway between two floats as a double, but just above it in full: must round up.
      {"1.000000059604644775390625001", 1.00000011920928955078125f},
      {"18446744073709551616", 18446744073709551616.0f},  // too large for 64 bits: read as a float
      {"1e39", std::numeric_limits<float>::infinity()},
  };
  for (const Case& c : cases) {
    const std::string spelling = c.spelling;
    // Positional Correct order is op, mode, versions, context, hotwords, glossary_terms,
    // max_tokens, temperature, so the spelling fills the eighth slot.
    for (const std::string& body : {R"({"op":"correct","mode":"m","versions":[],"temperature":)" + spelling + "}",
                                    R"(["correct","m",[],"",[],[],512,)" + spelling + "]"}) {
      auto r = parse_worker_request(body);
      ASSERT_TRUE(r.ok()) << body << ": " << r.error().message;
      // std::get throws bad_variant_access if the body read as another op, which also fails the
      // test.
      EXPECT_EQ(std::get<Correct>(*r).temperature, c.want) << body;
    }
  }
}

// Checks the exact message text. With several faults in one body, the one met first in reading
// order is reported: a bad byte before excess depth gives "invalid JSON", excess depth before a
// bad byte gives the recursion message. A NUL gives "invalid JSON" even after excess depth.
TEST(ParseWorkerRequest, ErrorTextsNameTheFirstFault) {
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  };
  // The outer object plus 127 opening brackets is 128 levels, left open so each row appends its
  // own ending.
  const std::string too_deep = "{\"op\":\"health\",\"x\":" + std::string(127, '[');
  // A duplicate field is named in backquotes and reported once however often it repeats. An
  // earlier type error wins over a later duplicate. An integer outside 64 bits gives "expected an
  // integer"; one inside 64 bits but outside the field's width gives "integer out of range".
  const Case cases[] = {
      {"byte order mark", "\xEF\xBB\xBF{\"op\":\"health\"}", "byte order mark is not allowed"},
      {"128 levels", too_deep + std::string(127, ']') + "}", "recursion limit exceeded"},
      {"128 levels, then a bad byte", too_deep + "\"\xff\"" + std::string(127, ']') + "}", "recursion limit exceeded"},
      {"a bad byte, then 128 levels", "{\"op\":\"health\",\"y\":\"\xff\",\"x\":" + std::string(127, '['),
       "invalid JSON"},
      {"128 levels, then a NUL", too_deep + "\0"s, "invalid JSON"},
      {"NUL after the value", "{\"op\":\"health\"}\0"s, "invalid JSON"},
      {"trailing text", "{\"op\":\"health\"} x", "invalid JSON"},
      {"field given twice", R"({"op":"correct","mode":"a","mode":"b","versions":[]})", "duplicate field `mode`"},
      {"field given three times", R"({"op":"correct","mode":"a","mode":"b","mode":"c","versions":[]})",
       "duplicate field `mode`"},
      {"float field given twice", R"({"op":"correct","mode":"m","versions":[],"temperature":0.1,"temperature":0.2})",
       "duplicate field `temperature`"},
      {"hint term twice", R"({"op":"correct","mode":"m","versions":[],"hotwords":[{"term":"a","term":"b"}]})",
       "duplicate field `term`"},
      {"earlier field fault first", R"({"op":"correct","mode":1,"versions":[],"hotwords":[{"term":"a","term":"b"}]})",
       "expected a string"},
      {"earlier hint fault first",
       R"({"op":"correct","mode":"m","versions":[],"hotwords":[{"term":1},{"term":"a","term":"b"}]})",
       "expected a string"},
      {"integer beyond 64 bits", R"({"op":"load_model","model_path":"m","n_ctx":18446744073709551616})",
       "expected an integer"},
      {"integer below 64 bits",
       R"({"op":"selection_translate","source_text":"t","target_code":"en","max_tokens":-9223372036854775809})",
       "expected an integer"},
      {"u32 too large", R"({"op":"load_model","model_path":"m","n_ctx":4294967296})", "integer out of range"},
      {"alias nested too far", R"({"op":"correct","mode":"m","versions":[],"hotwords":[["a",[["b"]]]]})",
       "expected a string"},
      {"object for a list", R"({"op":"correct","mode":"m","versions":{"a":1,"a":2}})", "expected a list of pairs"},
  };
  for (const Case& c : cases) {
    auto r = parse_worker_request(c.body);
    // ASSERT_FALSE guards r.error(), which is only valid for a failed parse.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
}

// The writer puts op first, then every field of the op in a fixed order, defaults included (empty
// context and lists, max_tokens 512, temperature 0.0), with no spaces. Each written body must
// parse back to an equal request.
TEST(WriteWorkerRequest, CompactOpFirstEveryField) {
  struct Case {
    const char* name;
    WorkerRequest request;
    std::string want;
  };
  Correct correct;
  correct.mode = "faithful";
  correct.versions = {{"asr_1", "text"}};
  correct.context = "text";
  Correct escaped;
  escaped.mode = "m";
  escaped.versions = {{"a", "say \"hi\"\\ \n\x01/é\x7f"}};
  // A hint is written as an object with "term" and "aliases", with non-ASCII text left unescaped.
  escaped.hotwords = {{"蓝图", {"兰图"}}};
  escaped.glossary_terms = {"g"};
  escaped.max_tokens = -3;
  // Expected as 0.2, not the longer decimal of the float's double value, and it must read back as
  // the same float.
  escaped.temperature = 0.2f;
  // Field order is transcript_chunk, custom_categories, call_context_json, partial, max_tokens, as
  // the expected text shows.
  SummarizeDialogue summary{"t", {"a"}, "{}", true, 400};
  const Case cases[] = {
      {"health", Health{}, R"({"op":"health"})"},
      {"correct", correct,
       R"({"op":"correct","mode":"faithful","versions":[["asr_1","text"]],"context":"text","hotwords":[],"glossary_terms":[],"max_tokens":512,"temperature":0.0})"},
      {"escapes and hints", escaped,
       "{\"op\":\"correct\",\"mode\":\"m\",\"versions\":[[\"a\",\"say \\\"hi\\\"\\\\ \\n\\u0001/é\x7f\"]],"
       "\"context\":\"\",\"hotwords\":[{\"term\":\"蓝图\",\"aliases\":[\"兰图\"]}],\"glossary_terms\":[\"g\"],"
       "\"max_tokens\":-3,\"temperature\":0.2}"},
      {"load model", LoadModel{"/x/llm_pro.bin", 4096, 4, 99},
       R"({"op":"load_model","model_path":"/x/llm_pro.bin","n_ctx":4096,"n_threads":4,"n_gpu_layers":99})"},
      {"summary", summary,
       R"({"op":"summarize_dialogue","transcript_chunk":"t","custom_categories":["a"],"call_context_json":"{}","partial":true,"max_tokens":400})"},
      {"pair", CorrectPair{"m", {}, {{"b", "2"}}, "", {}, 512},
       R"({"op":"correct_pair","mode":"m","previous":[],"following":[["b","2"]],"context":"","hotwords":[],"max_tokens":512})"},
      {"translate", SelectionTranslate{"s", "en", 512},
       R"({"op":"selection_translate","source_text":"s","target_code":"en","max_tokens":512})"},
      {"insights", AnalyzeInsights{"general", "x", "[]", 900},
       R"({"op":"analyze_insights","perspective":"general","annotated_transcript":"x","speaker_baselines_json":"[]","max_tokens":900})"},
      {"shutdown", Shutdown{}, R"({"op":"shutdown"})"},
  };
  for (const Case& c : cases) {
    std::string body = write_worker_request(c.request);
    EXPECT_EQ(body, c.want) << c.name;
    // Round trip: every written form must be accepted by the parser and compare equal to the
    // request it came from.
    auto back = parse_worker_request(body);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(*back, c.request) << c.name << ": written form does not read back";
  }
}

TEST(WriteWorkerResponse, KeysInOrderAndEscaped) {
  // Field order is ok, ready, text, error; ok and ready are always written, while text and error
  // are left out when empty.
  EXPECT_EQ(write_worker_response({true, false, {}, {}}), R"({"ok":true,"ready":false})");
  EXPECT_EQ(write_worker_response({false, false, {}, "model_not_loaded"}),
            R"({"ok":false,"ready":false,"error":"model_not_loaded"})");
  // Responses use the same escaper as requests: the quote and newline are escaped, and non-ASCII
  // text and DEL are written raw.
  EXPECT_EQ(write_worker_response({true, true, "a\"b\nc中\x7f", {}}),
            "{\"ok\":true,\"ready\":true,\"text\":\"a\\\"b\\nc中\x7f\"}");
}

}  // namespace
}  // namespace corvane::llm
