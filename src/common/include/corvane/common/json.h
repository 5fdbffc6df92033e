// The one strict JSON layer: reading with the record rules, writing with exact numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/common/result.h"

namespace corvane::json {

// Generic value: objects keep their keys in byte order.
using Value = nlohmann::json;
// Fixed-shape record: keys stay in declared (insertion) order.
using Ordered = nlohmann::ordered_json;

struct ParseOptions {
  std::size_t max_depth = 128;
  // Asked for a key seen twice in one object (depth 1 is the top object):
  // true fails the read, false keeps the first value. Unset: every repeat fails.
  std::function<bool(std::size_t depth, std::string_view key)> duplicate_fails;
  // Finer form, used instead of `duplicate_fails` when set: told the member keys that lead
  // to the object ("" for an array element; empty for the top object), and may keep the later value.
  // Mark keeps the key with a discarded value (`is_discarded()`) in place of both, for a reader
  // that fails a repeat only where it reads that key.
  enum class Duplicate { Fail, KeepFirst, KeepLast, Mark };
  std::function<Duplicate(std::span<const std::string> path, std::string_view key)> on_duplicate;
  // Told the written form of every float as it is read (path as for `on_duplicate`, `key` ""
  // for an array element), for a reader that converts the text itself (a float read straight
  // from its text rounds once; through the double it may round twice). false fails the read.
  std::function<bool(std::span<const std::string> path, std::string_view key, std::string_view spelling)> on_float;
  // Set: every fault but a byte-order mark and the depth limit is told with this one text, and
  // faults count in the order of the text (invalid UTF-8 met after a too-deep value reports the
  // depth), except a raw NUL, which fails anywhere before anything is read.
  std::optional<std::string> malformed_message;
};

// Whole-text read: no byte-order mark, only space/tab/LF/CR after the value, no raw control
// character (NUL included) outside strings, invalid UTF-8 refused, integers kept apart from
// floats by how they are written.
Result<Value> parse(std::string_view text, const ParseOptions& options = {});
// The text's value when it reads as a JSON object; nothing for any other value or a failed read.
std::optional<Value> parse_object(std::string_view text);

// Writers. Numbers: integers exact, floats in the shortest text that reads back
// as the same double (always with a fraction or exponent), NaN and infinity as null.
// Strings: non-ASCII raw, controls escaped, invalid UTF-8 repaired to U+FFFD.
std::string write_compact(const Value& v);
std::string write_compact(const Ordered& v);
// Two-space indent, "key": value, empty containers as [] / {}; no final newline.
std::string write_pretty(const Value& v);
std::string write_pretty(const Ordered& v);

void append_string(std::string& out, std::string_view s);
void append_double(std::string& out, double d);
// A 32-bit float in its own shortest text (0.1, not the widened 0.10000000149011612).
void append_f32(std::string& out, float f);

// A 32-bit float as a generic number: widened exactly, NaN and infinity as null.
Value from_f32(float f);
Value from_f64(double d);

// Short description of a value's kind for messages ("string \"x\"", "integer `3`", "null").
std::string describe(const Value& v);

// Typed field reads for records. A missing key leaves `out` unchanged (its default);
// a present key of the wrong type (null included) is an error with a reader message.
Status read(const Value& obj, std::string_view key, std::string& out);
Status read(const Value& obj, std::string_view key, bool& out);
Status read(const Value& obj, std::string_view key, int32_t& out);
Status read(const Value& obj, std::string_view key, uint32_t& out);
Status read(const Value& obj, std::string_view key, int64_t& out);
Status read(const Value& obj, std::string_view key, uint64_t& out);
Status read(const Value& obj, std::string_view key, double& out);
Status read(const Value& obj, std::string_view key, float& out);
Status read(const Value& obj, std::string_view key, std::vector<std::string>& out);
// Same, and a missing key is the error "missing field `key`".
template <class T>
Status read_required(const Value& obj, std::string_view key, T& out) {
  if (!obj.contains(key)) return make_error("missing field `" + std::string(key) + "`");
  return read(obj, key, out);
}
// The value itself must be an object; `expected` names the record ("struct AppConfig").
Status expect_object(const Value& v, std::string_view expected);

// Element conversions used by the field reads, exposed for lists of numbers.
Status as_string(const Value& v, std::string& out);
Status as_f32(const Value& v, float& out);
// Integers only (not 3.0), within range: for positional records.
Status as_u64(const Value& v, uint64_t& out);

}  // namespace corvane::json
