/*
 * Reads and writes the fields of JSON records: floats as their shortest text, with null for values
 * that are not finite; string and JSON maps; RFC 3339 times; and the text of a record file. It
 * also lists a folder's names. Each reader returns an empty Status on success and an error Status
 * otherwise. A missing map or value field leaves `out` as it was.
 */
#include "corvane/storage/record_io.h"

#include <dirent.h>

#include <charconv>
#include <cmath>
#include <memory>

#include <fmt/format.h>

namespace corvane::storage::detail {

json::Ordered file_f32(float f) {
  // NaN or infinity becomes null, which read_f32_or_null reads back as NaN.
  if (!std::isfinite(f)) return nullptr;
  // The float's own shortest text, carried as the double it spells, so the writer prints
  // 0.1 rather than the widened 0.10000000149011612.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

Status read_f32_or_null(const json::Value& obj, std::string_view key, float& out) {
  auto it = obj.find(key);
  // An explicit null reads as NaN; a missing key is left to json::read.
  if (it != obj.end() && it->is_null()) {
    out = NAN;
    return {};
  }
  return json::read(obj, key, out);
}

Status read_required_f32_or_null(const json::Value& obj, std::string_view key, float& out) {
  // Unlike read_f32_or_null, a missing key is an error here, while null still reads as NaN.
  if (!obj.contains(key)) return make_error(fmt::format("missing field `{}`", key));
  return read_f32_or_null(obj, key, out);
}

Status read_field(const json::Value& obj, std::string_view key, std::map<std::string, std::string>& out, Need) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_object()) return make_error("invalid type: " + json::describe(*it) + ", expected a map");
  // Entries are added to `out` rather than replacing it: emplace keeps a key's earlier value, and
  // a value that is not a string stops the loop with the earlier entries already added.
  for (auto m = it->begin(); m != it->end(); ++m) {
    std::string value;
    if (auto st = json::as_string(m.value(), value); !st) return st;
    out.emplace(m.key(), std::move(value));
  }
  return {};
}

Status read_field(const json::Value& obj, std::string_view key, std::map<std::string, json::Value>& out, Need) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_object()) return make_error("invalid type: " + json::describe(*it) + ", expected a map");
  for (auto m = it->begin(); m != it->end(); ++m) out.emplace(m.key(), m.value());
  return {};
}

Status read_field(const json::Value& obj, std::string_view key, json::Value& out, Need) {
  if (auto it = obj.find(key); it != obj.end()) out = *it;
  return {};
}

Status read_required_time(const json::Value& obj, std::string_view key, UtcTime& out) {
  std::string text;
  if (auto st = json::read_required(obj, key, text); !st) return st;
  auto t = parse_rfc3339(text);
  if (!t) return t.error();
  out = *t;
  return {};
}

std::string file_text(const json::Ordered& record) {
  std::string text = json::write_pretty(record);
  // The file ends with a newline after the pretty-printed JSON.
  text.push_back('\n');
  return text;
}

std::vector<std::string> list_folder(const fs::path& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  // A folder that cannot be opened lists as empty; otherwise every kind of entry is listed,
  // unfiltered, in readdir's order.
  if (!d) return names;
  // A read error ends the listing; what was delivered so far stands.
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace corvane::storage::detail
