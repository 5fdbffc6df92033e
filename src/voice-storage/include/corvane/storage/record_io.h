// Shared pieces of the stored record files: float and time fields, the file form, folder listing.
// For the code of a store (the voiceprint store outside this library too), not for its callers.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/json.h"
#include "corvane/common/result.h"
#include "corvane/common/time.h"
#include "corvane/storage/safe_file.h"

namespace corvane::storage::detail {

// A 32-bit float for a record file: the shortest text that reads back as the same float;
// NaN and the infinities as null.
json::Ordered file_f32(float f);
// A float field; null (what a NaN was written as) reads back as NaN so the record stays readable.
Status read_f32_or_null(const json::Value& obj, std::string_view key, float& out);
Status read_required_f32_or_null(const json::Value& obj, std::string_view key, float& out);
// An RFC 3339 text with any offset, kept in UTC.
Status read_required_time(const json::Value& obj, std::string_view key, UtcTime& out);

// One field list per record drives its reader and both its writers, the record file
// (declared key order, file_f32 floats) and the RPC answer (byte key order, json::from_f32
// floats): a record's `template <class R, class Fn> void x_fields(R& r, Fn&& fn)` calls
// fn(key, member, Need) for each field in the file's order.
enum class Need { Optional, Required };

// Field reads by the member's type; Optional leaves a missing field at its default.
template <class T>
Status read_field(const json::Value& obj, std::string_view key, T& out, Need need) {
  return need == Need::Required ? json::read_required(obj, key, out) : json::read(obj, key, out);
}
inline Status read_field(const json::Value& obj, std::string_view key, float& out, Need need) {
  return need == Need::Required ? read_required_f32_or_null(obj, key, out) : read_f32_or_null(obj, key, out);
}
inline Status read_field(const json::Value& obj, std::string_view key, UtcTime& out, Need) {
  return read_required_time(obj, key, out);
}
Status read_field(const json::Value& obj, std::string_view key, std::map<std::string, std::string>& out, Need);
Status read_field(const json::Value& obj, std::string_view key, std::map<std::string, json::Value>& out, Need);
// An opaque value, kept exactly as read.
Status read_field(const json::Value& obj, std::string_view key, json::Value& out, Need);

// Reads an object through its field list, `fields(record, fn)`; `name` names the record in
// messages ("struct DialogueTurn"). Nested records add read_field overloads in this namespace.
template <class R, class Fields>
Result<R> read_object(const json::Value& v, std::string_view name, Fields fields) {
  if (auto st = json::expect_object(v, name); !st) return st.error();
  R r;
  Status st;
  fields(r, [&](std::string_view key, auto& field, Need need) {
    if (st) st = read_field(v, key, field, need);
  });
  if (!st) return st.error();
  return r;
}

// Field writes into `out` (json::Ordered for files, json::Value for answers); `f32` writes the
// floats. Records with nested records derive and add overloads for them.
template <class Json, class F32>
struct FieldWriter {
  Json& out;
  F32 f32;
  void operator()(std::string_view key, float v, Need) { out[std::string(key)] = Json(f32(v)); }
  void operator()(std::string_view key, const UtcTime& t, Need) { out[std::string(key)] = format_rfc3339_z(t); }
  void operator()(std::string_view key, const json::Value& v, Need) { out[std::string(key)] = Json(v); }
  template <class V>
  void operator()(std::string_view key, const std::map<std::string, V>& m, Need) {
    Json o = Json::object();
    for (const auto& [k, v] : m) o[k] = Json(v);
    out[std::string(key)] = std::move(o);
  }
  // Strings, booleans, integers and string lists.
  template <class T>
  void operator()(std::string_view key, const T& v, Need) {
    out[std::string(key)] = v;
  }
};

// The two float writings.
struct FileF32 {
  json::Ordered operator()(float f) const { return file_f32(f); }
};
struct AnswerF32 {
  json::Value operator()(float f) const { return json::from_f32(f); }
};

// Pretty JSON with one final newline.
std::string file_text(const json::Ordered& record);

// Entry names of a folder in the order the file system delivers them; empty when it cannot be listed.
std::vector<std::string> list_folder(const fs::path& dir);

}  // namespace corvane::storage::detail
