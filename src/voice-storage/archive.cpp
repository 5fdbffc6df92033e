#include "corvane/storage/archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "archive_caches.h"
#include "corvane/common/private_files.h"
#include "corvane/common/utf8.h"
#include "corvane/storage/record_io.h"

namespace corvane::storage {
namespace {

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

using detail::Need;

// The field lists, in the files' key order.
template <class R, class Fn>
void turn_fields(R& t, Fn&& fn) {
  fn("index", t.index, Need::Required);
  fn("start_s", t.start_s, Need::Required);
  fn("end_s", t.end_s, Need::Required);
  fn("speaker_id", t.speaker_id, Need::Required);
  fn("role", t.role, Need::Required);
  fn("text", t.text, Need::Required);
  fn("status", t.status, Need::Optional);
}

template <class R, class Fn>
void summary_fields(R& s, Fn&& fn) {
  fn("title", s.title, Need::Required);
  fn("description", s.description, Need::Required);
  fn("category", s.category, Need::Required);
}

template <class R, class Fn>
void archive_fields(R& a, Fn&& fn) {
  fn("archive_id", a.archive_id, Need::Required);
  fn("created_at_utc", a.created_at_utc, Need::Required);
  fn("title", a.title, Need::Required);
  fn("source_kind", a.source_kind, Need::Required);
  fn("duration_s", a.duration_s, Need::Required);
  fn("category", a.category, Need::Optional);
  fn("speaker_names", a.speaker_names, Need::Optional);
  fn("turns", a.turns, Need::Optional);
  fn("summary", a.summary, Need::Optional);
  fn("ensemble_used", a.ensemble_used, Need::Optional);
  fn("bleed_suppressed_ratio", a.bleed_suppressed_ratio, Need::Optional);
  fn("speaker_centroids", a.speaker_centroids, Need::Optional);
  fn("insights", a.insights, Need::Optional);
  fn("trashed", a.trashed, Need::Optional);
}

// The archive's writer: the shared field writes and its two nested records.
template <class Json, class F32>
struct ArchiveWriter : detail::FieldWriter<Json, F32> {
  using detail::FieldWriter<Json, F32>::operator();
  void operator()(std::string_view key, const std::vector<DialogueTurn>& turns, Need) {
    Json list = Json::array();
    for (const auto& t : turns) {
      Json o = Json::object();
      turn_fields(t, detail::FieldWriter<Json, F32>{o, this->f32});
      list.push_back(std::move(o));
    }
    this->out[std::string(key)] = std::move(list);
  }
  void operator()(std::string_view key, const std::optional<DialogueSummary>& s, Need) {
    Json o = nullptr;
    if (s) {
      o = Json::object();
      summary_fields(*s, detail::FieldWriter<Json, F32>{o, this->f32});
    }
    this->out[std::string(key)] = std::move(o);
  }
};

template <class Json, class F32>
Json archive_to(const DialogueArchive& a, F32 f32) {
  Json o = Json::object();
  archive_fields(a, ArchiveWriter<Json, F32>{{o, f32}});
  return o;
}

// Makes `folder` holding `name` with `bytes`, whole: in a hidden folder of the temporary
// pattern beside it, renamed into place. False when `folder` appeared meanwhile (nothing made).
IoResult<bool> publish_new_folder(const fs::path& folder, const std::string& name, std::string_view bytes) {
  const fs::path parent = folder.parent_path();
  if (auto st = ensure_private_dir(parent); !st) return st.error();
  const fs::path staging = corvane::temp_sibling(folder);
  std::error_code ec;
  IoStatus st = write_file_atomic(staging / name, bytes);  // which makes the staging folder first
  int err = 0;
  if (st && ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
    // Without an exclusive rename a folder is still never renamed over one that holds anything.
    if (err == EINVAL) err = ::rename(staging.c_str(), folder.c_str()) == 0 ? 0 : errno;
  }
  if (!st || err != 0) fs::remove_all(staging, ec);
  if (!st) return st.error();
  if (err == EEXIST || err == ENOTEMPTY) return false;
  if (err != 0) return os_error(err);
  (void)corvane::sync_dir(parent);
  return true;
}

}  // namespace

// The nested records' reads, found by read_object through the argument types.
namespace detail {

Status read_field(const json::Value& obj, std::string_view key, std::optional<DialogueSummary>& out, Need) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  auto s =
      read_object<DialogueSummary>(*it, "struct DialogueSummary", [](auto& r, auto&& fn) { summary_fields(r, fn); });
  if (!s) return s.error();
  out = std::move(s).value();
  return {};
}

Status read_field(const json::Value& obj, std::string_view key, std::vector<DialogueTurn>& out, Need) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_array()) return make_error("invalid type: " + json::describe(*it) + ", expected a sequence");
  for (const auto& e : *it) {
    auto t = read_object<DialogueTurn>(e, "struct DialogueTurn", [](auto& r, auto&& fn) { turn_fields(r, fn); });
    if (!t) return t.error();
    out.push_back(std::move(t).value());
  }
  return {};
}

}  // namespace detail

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
  return detail::file_text(archive_to<json::Ordered>(a, detail::FileF32{}));
}

json::Value dialogue_archive_to_value(const DialogueArchive& a) {
  return archive_to<json::Value>(a, detail::AnswerF32{});
}

Result<DialogueArchive> parse_dialogue_archive(std::string_view text) {
  auto v = json::parse(text, archive_parse_options());
  if (!v) return v.error();
  return detail::read_object<DialogueArchive>(*v, "struct DialogueArchive",
                                              [](auto& r, auto&& fn) { archive_fields(r, fn); });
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
  const std::string text = dialogue_archive_file_text(a);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    // A new dialogue's folder appears with its file in it: a quit never leaves one holding only
    // a temporary. Made meanwhile by another writer, it is written into as any other.
    if (auto made = publish_new_folder(folder, "archive.json", text); !made || *made)
      return made.ok() ? IoStatus{} : IoStatus{made.error()};
  }
  if (auto st = ensure_private_dir(folder); !st) return st;
  return write_file_atomic(folder / "archive.json", text);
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
