#include "corvane/storage/archive.h"

#include <algorithm>

#include "corvane/common/utf8.h"
#include "record_cache.h"
#include "record_io.h"

namespace corvane::storage {
namespace {

using detail::file_f32;

constexpr std::size_t kMaxIdChars = 64;

fs::path archive_folder(const ArchiveStore& s, std::string_view archive_id) {
  return s.data_root / "dialogue-archives" / sanitize_id(archive_id);
}

// The record and its turns and summary refuse a repeated key; the maps and the opaque
// values inside keep the later member, as a map reader does.
json::ParseOptions archive_parse_options() {
  json::ParseOptions o;
  o.on_duplicate = [](std::span<const std::string> path, std::string_view) {
    using D = json::ParseOptions::Duplicate;
    if (path.empty()) return D::Fail;
    if (path.size() == 1 && path[0] == "summary") return D::Fail;
    if (path.size() == 2 && path[0] == "turns") return D::Fail;
    return D::KeepLast;
  };
  return o;
}

Result<DialogueTurn> turn_from_value(const json::Value& v) {
  if (auto st = json::expect_object(v, "struct DialogueTurn"); !st) return st.error();
  DialogueTurn t;
  Status st;
  if (st) st = json::read_required(v, "index", t.index);
  if (st) st = detail::read_required_f32_or_null(v, "start_s", t.start_s);
  if (st) st = detail::read_required_f32_or_null(v, "end_s", t.end_s);
  if (st) st = json::read_required(v, "speaker_id", t.speaker_id);
  if (st) st = json::read_required(v, "role", t.role);
  if (st) st = json::read_required(v, "text", t.text);
  if (st) st = json::read(v, "status", t.status);
  if (!st) return st.error();
  return t;
}

Status read_summary(const json::Value& obj, std::optional<DialogueSummary>& out) {
  auto it = obj.find("summary");
  if (it == obj.end() || it->is_null()) return {};
  if (auto st = json::expect_object(*it, "struct DialogueSummary"); !st) return st;
  DialogueSummary s;
  Status st;
  if (st) st = json::read_required(*it, "title", s.title);
  if (st) st = json::read_required(*it, "description", s.description);
  if (st) st = json::read_required(*it, "category", s.category);
  if (!st) return st;
  out = std::move(s);
  return {};
}

Status read_turns(const json::Value& obj, std::vector<DialogueTurn>& out) {
  auto it = obj.find("turns");
  if (it == obj.end()) return {};
  if (!it->is_array()) return make_error("invalid type: " + json::describe(*it) + ", expected a sequence");
  for (const auto& e : *it) {
    auto t = turn_from_value(e);
    if (!t) return t.error();
    out.push_back(std::move(t).value());
  }
  return {};
}

Status read_names(const json::Value& obj, std::map<std::string, std::string>& out) {
  auto it = obj.find("speaker_names");
  if (it == obj.end()) return {};
  if (!it->is_object()) return make_error("invalid type: " + json::describe(*it) + ", expected a map");
  for (auto m = it->begin(); m != it->end(); ++m) {
    std::string name;
    if (auto st = json::as_string(m.value(), name); !st) return st;
    out.emplace(m.key(), std::move(name));
  }
  return {};
}

Status read_centroids(const json::Value& obj, std::map<std::string, json::Value>& out) {
  auto it = obj.find("speaker_centroids");
  if (it == obj.end()) return {};
  if (!it->is_object()) return make_error("invalid type: " + json::describe(*it) + ", expected a map");
  for (auto m = it->begin(); m != it->end(); ++m) out.emplace(m.key(), m.value());
  return {};
}

json::Ordered turn_to_file(const DialogueTurn& t) {
  json::Ordered o = json::Ordered::object();
  o["index"] = t.index;
  o["start_s"] = file_f32(t.start_s);
  o["end_s"] = file_f32(t.end_s);
  o["speaker_id"] = t.speaker_id;
  o["role"] = t.role;
  o["text"] = t.text;
  o["status"] = t.status;
  return o;
}

}  // namespace

std::string sanitize_id(std::string_view id) {
  std::string out;
  // Byte-wise is enough: every kept character is ASCII, and ASCII bytes never occur inside
  // a multi-byte sequence, so ids that are not valid UTF-8 are handled too.
  for (char c : id) {
    if (out.size() == kMaxIdChars) break;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) out.push_back(c);
  }
  return out.empty() ? std::string("session") : out;
}

std::string dialogue_archive_file_text(const DialogueArchive& a) {
  json::Ordered o = json::Ordered::object();
  o["archive_id"] = a.archive_id;
  o["created_at_utc"] = format_rfc3339_z(a.created_at_utc);
  o["title"] = a.title;
  o["source_kind"] = a.source_kind;
  o["duration_s"] = file_f32(a.duration_s);
  o["category"] = a.category;
  json::Ordered names = json::Ordered::object();
  for (const auto& [id, name] : a.speaker_names) names[id] = name;
  o["speaker_names"] = std::move(names);
  json::Ordered turns = json::Ordered::array();
  for (const auto& t : a.turns) turns.push_back(turn_to_file(t));
  o["turns"] = std::move(turns);
  if (a.summary) {
    o["summary"] = json::Ordered{{"title", a.summary->title},
                                 {"description", a.summary->description},
                                 {"category", a.summary->category}};
  } else {
    o["summary"] = nullptr;
  }
  o["ensemble_used"] = a.ensemble_used;
  o["bleed_suppressed_ratio"] = file_f32(a.bleed_suppressed_ratio);
  json::Ordered centroids = json::Ordered::object();
  for (const auto& [id, value] : a.speaker_centroids) centroids[id] = json::Ordered(value);
  o["speaker_centroids"] = std::move(centroids);
  o["insights"] = json::Ordered(a.insights);
  o["trashed"] = a.trashed;
  return detail::file_text(o);
}

Result<DialogueArchive> parse_dialogue_archive(std::string_view text) {
  auto v = json::parse(text, archive_parse_options());
  if (!v) return v.error();
  if (auto st = json::expect_object(*v, "struct DialogueArchive"); !st) return st.error();
  DialogueArchive a;
  Status st;
  if (st) st = json::read_required(*v, "archive_id", a.archive_id);
  if (st) st = detail::read_required_time(*v, "created_at_utc", a.created_at_utc);
  if (st) st = json::read_required(*v, "title", a.title);
  if (st) st = json::read_required(*v, "source_kind", a.source_kind);
  if (st) st = detail::read_required_f32_or_null(*v, "duration_s", a.duration_s);
  if (st) st = json::read(*v, "category", a.category);
  if (st) st = read_names(*v, a.speaker_names);
  if (st) st = read_turns(*v, a.turns);
  if (st) st = read_summary(*v, a.summary);
  if (st) st = json::read(*v, "ensemble_used", a.ensemble_used);
  if (st) st = detail::read_f32_or_null(*v, "bleed_suppressed_ratio", a.bleed_suppressed_ratio);
  if (st) st = read_centroids(*v, a.speaker_centroids);
  if (st) {
    if (auto it = v->find("insights"); it != v->end()) a.insights = std::move(*it);
  }
  if (st) st = json::read(*v, "trashed", a.trashed);
  if (!st) return st.error();
  return a;
}

std::optional<DialogueArchive> load_dialogue_archive(const ArchiveStore& s, std::string_view archive_id) {
  auto text = read_private_file(archive_folder(s, archive_id) / "archive.json", kDialogueArchiveMaxBytes);
  if (!text) return std::nullopt;
  auto a = parse_dialogue_archive(*text);
  if (!a) return std::nullopt;
  return std::move(a).value();
}

IoStatus save_dialogue_archive(const ArchiveStore& s, const DialogueArchive& a) {
  fs::path folder = archive_folder(s, a.archive_id);
  if (auto st = ensure_private_dir(folder); !st) return st;
  return write_file_atomic(folder / "archive.json", dialogue_archive_file_text(a));
}

std::vector<DialogueArchive> list_dialogue_archives(const ArchiveStore& s, bool include_trashed) {
  std::vector<DialogueArchive> out;
  for (const auto& listed : detail::cached_dialogue_archives(s, include_trashed)) out.push_back(listed->archive);
  return out;
}

IoResult<bool> trash_dialogue_archive(const ArchiveStore& s, std::string_view archive_id) {
  auto a = load_dialogue_archive(s, archive_id);
  if (!a) return false;
  a->trashed = true;
  if (auto st = save_dialogue_archive(s, *a); !st) return st.error();
  return true;
}

IoResult<std::optional<DialogueArchive>> set_speaker_name(const ArchiveStore& s, std::string_view archive_id,
                                                          std::string_view speaker_id, std::string_view new_name) {
  auto a = load_dialogue_archive(s, archive_id);
  if (!a) return std::optional<DialogueArchive>();
  std::string_view name = utf8::trim(new_name);
  if (name.empty()) {
    a->speaker_names.erase(std::string(speaker_id));
  } else {
    a->speaker_names[std::string(speaker_id)] = std::string(name);
  }
  if (auto st = save_dialogue_archive(s, *a); !st) return st.error();
  return a;
}

}  // namespace corvane::storage
