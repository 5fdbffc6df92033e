#include "corvane/storage/session_records.h"

#include <sys/stat.h>

#include <algorithm>

#include "archive_caches.h"
#include "corvane/storage/record_io.h"

namespace corvane::storage {
namespace {

fs::path record_file_name(std::string_view session_id) { return sanitize_id(session_id) + ".json"; }

IoStatus write_archive_record(const fs::path& folder, const ArchiveRecord& r) {
  if (auto st = ensure_private_dir(folder); !st) return st;
  return write_file_atomic(folder / record_file_name(r.session_id), session_record_file_text(r));
}

using detail::Need;

// The field list, in the file's key order.
template <class R, class Fn>
void record_fields(R& r, Fn&& fn) {
  fn("session_id", r.session_id, Need::Required);
  fn("created_at_utc", r.created_at_utc, Need::Required);
  fn("mode", r.mode, Need::Required);
  fn("text", r.text, Need::Required);
  fn("char_count", r.char_count, Need::Required);
  fn("private", r.is_private, Need::Required);
  fn("private_stub", r.private_stub, Need::Optional);
}

template <class Json, class F32>
Json record_to(const ArchiveRecord& r, F32 f32) {
  Json o = Json::object();
  record_fields(r, detail::FieldWriter<Json, F32>{o, f32});
  return o;
}

}  // namespace

std::string session_record_file_text(const ArchiveRecord& r) {
  return detail::file_text(record_to<json::Ordered>(r, detail::FileF32{}));
}

json::Value session_record_to_value(const ArchiveRecord& r) { return record_to<json::Value>(r, detail::AnswerF32{}); }

Result<ArchiveRecord> parse_session_record(std::string_view text) {
  // A repeated record key makes the file unreadable; the value of a key the record does not
  // have is skipped whatever it holds, repeated keys inside it included.
  json::ParseOptions options;
  options.duplicate_fails = [](std::size_t depth, std::string_view) { return depth == 1; };
  auto v = json::parse(text, options);
  if (!v) return v.error();
  return detail::read_object<ArchiveRecord>(*v, "struct ArchiveRecord",
                                            [](auto& r, auto&& fn) { record_fields(r, fn); });
}

IoStatus save_session_record(const ArchiveStore& s, const ArchiveRecord& r) {
  fs::path ordinary = s.data_root / "output-archive";
  if (!r.is_private) return write_archive_record(ordinary, r);
  if (auto st = write_archive_record(s.data_root / "Private" / "archive", r); !st) return st;
  ArchiveRecord stub;
  stub.session_id = r.session_id;
  stub.created_at_utc = r.created_at_utc;
  stub.mode = r.mode;
  stub.char_count = r.char_count;
  stub.is_private = true;
  stub.private_stub = true;
  return write_archive_record(ordinary, stub);
}

IoResult<bool> move_session_to_private(const ArchiveStore& s, std::string_view session_id) {
  fs::path path = s.data_root / "output-archive" / record_file_name(session_id);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto text = read_private_file(path, kSessionRecordMaxBytes);
  if (!text) return text.error();
  auto r = parse_session_record(*text);
  if (!r) return IoError{IoErrorKind::InvalidData, 0, r.error().message};
  if (r->private_stub) return true;
  r->is_private = true;
  r->private_stub = false;
  if (auto saved = save_session_record(s, *r); !saved) return saved.error();
  // Leftover per-session working files go too; only a real folder is removed, never
  // through a link, and a failure here does not undo the move.
  fs::path sessions = s.data_root / "sessions";
  fs::path entry = sessions / sanitize_id(session_id);
  struct stat lst;
  if (!is_symlink_path(sessions) && ::lstat(entry.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode)) {
    std::error_code ec;
    fs::remove_all(entry, ec);
  }
  return true;
}

std::vector<ArchiveRecord> list_session_records(const ArchiveStore& s) {
  std::vector<ArchiveRecord> out;
  const detail::SessionRecords records = detail::cached_session_records(s);  // held: it may be the only owner
  for (const auto& listed : *records) out.push_back(listed->record);
  return out;
}

}  // namespace corvane::storage
