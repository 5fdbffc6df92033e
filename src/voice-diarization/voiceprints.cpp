/*
 * Keeps speaker voiceprints in one JSON file per store and lists, matches, enrols and deletes
 * them. One field table per record type drives both the reader, which accepts an object or a
 * positional array, and the writer, so keys and their order stay shared. List, match, enrol and
 * delete each take the store mutex and load the whole file afresh. Changes are written back
 * through write_file_atomic. A file that exists but cannot be read behaves as an empty store and
 * is moved aside before the first save replaces it. Matching uses cosine similarity, mixing in a
 * second model's score when both sides carry one.
 */
#include "corvane/diarization/voiceprints.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "corvane/common/json.h"
#include "corvane/common/random.h"
#include "corvane/common/time.h"
#include "corvane/common/utf8.h"
#include "corvane/diarization/clustering.h"
#include "corvane/storage/record_io.h"

namespace corvane::diarization {
namespace {

namespace fs = std::filesystem;
using storage::IoError;
using storage::IoErrorKind;
using storage::IoResult;
using storage::IoStatus;
using storage::detail::Need;
using Embedding = std::vector<float>;

// One table drives the reader, the array form and the writer, so the keys cannot drift apart.
template <class P, class Fn>
void for_each_field(P& p, Fn&& fn) {
  // The order here is also the position of each value in the array form, and the order of keys in
  // the written file. Everything up to the last Required entry, primary_embedding, must be present
  // in an array: here that is six of the seven values. Inserting or moving a field changes how
  // existing array-form files read.
  fn("profile_id", p.profile_id, Need::Required);
  fn("display_name", p.display_name, Need::Required);
  fn("relationship_tag", p.relationship_tag, Need::Optional);
  fn("created_at_utc", p.created_at_utc, Need::Required);
  fn("sample_count", p.sample_count, Need::Required);
  fn("primary_embedding", p.primary_embedding, Need::Required);
  fn("secondary_embedding", p.secondary_embedding, Need::Optional);
}

template <class F, class Fn>
void for_each_field_of_file(F& f, Fn&& fn) {
  // For the file itself, the array form needs one or two values: schema_version, then optionally
  // profiles.
  fn("schema_version", f.schema_version, Need::Required);
  fn("profiles", f.profiles, Need::Optional);
}

template <class R, class Fn>
void for_each(R& r, Fn&& fn) {
  // Picks the table at compile time: a profile gets the profile table, and any other record type
  // gets the file table.
  if constexpr (std::is_same_v<std::remove_const_t<R>, VoiceprintProfile>) {
    for_each_field(r, fn);
  } else {
    for_each_field_of_file(r, fn);
  }
}

// Type and range checks for strings and 32-bit counts are left to json::read. The tests show that
// "1" for a number, or a count of 4294967296, fails the read.
Status read_value(const json::Value& obj, std::string_view key, std::string& out) { return json::read(obj, key, out); }
Status read_value(const json::Value& obj, std::string_view key, uint32_t& out) { return json::read(obj, key, out); }

// A null element is what a non-finite float was written as; it reads back as NaN so the file
// this store wrote stays readable.
Status read_value(const json::Value& obj, std::string_view key, Embedding& out) {
  // The caller has already checked that the key exists.
  const json::Value& v = obj.at(key);
  if (!v.is_array()) return make_error(fmt::format("invalid type: {}, expected a sequence", json::describe(v)));
  out.clear();
  for (const json::Value& e : v) {
    // Starts as NaN, so a null element reads back as NaN. A non-number element fails the whole
    // read.
    float f = NAN;
    if (!e.is_null()) {
      if (auto st = json::as_f32(e, f); !st) return st;
    }
    out.push_back(f);
  }
  return {};
}

// Null means there is no secondary. An empty array is kept as a present but empty vector.
Status read_value(const json::Value& obj, std::string_view key, std::optional<Embedding>& out) {
  if (obj.at(key).is_null()) {
    out.reset();
    return {};
  }
  Embedding e;
  if (auto st = read_value(obj, key, e); !st) return st;
  out = std::move(e);
  return {};
}

// Declared ahead so read_record can call it for the file's profiles field; its definition in turn
// calls read_record for each profile.
Status read_value(const json::Value& obj, std::string_view key, std::vector<VoiceprintProfile>& out);

// A record given as an object, or as the array of its values in key order.
template <class R>
Result<R> read_record(const json::Value& v, std::string_view name) {
  // The first pass over a default-built probe collects the keys in table order. It also records
  // the length up to and including the last required key: 6 of 7 for a profile, 1 of 2 for the
  // file.
  std::vector<std::string> keys;
  std::size_t required_prefix = 0;
  R probe;
  for_each(probe, [&](const char* key, auto&, Need need) {
    keys.emplace_back(key);
    if (need == Need::Required) required_prefix = keys.size();
  });
  json::Value obj = json::Value::object();
  if (v.is_array()) {
    // An array must hold at least the required prefix and no more than every key. A profile array
    // of 5 or 8 values therefore fails, while 6 or 7 are accepted.
    if (v.size() < required_prefix || v.size() > keys.size()) {
      return make_error(fmt::format("invalid length {}, expected {} with {} elements", v.size(), name, keys.size()));
    }
    // Positional values are renamed into an object, so both forms share the field reading below.
    for (std::size_t i = 0; i < v.size(); ++i) obj[keys[i]] = v[i];
  } else if (v.is_object()) {
    // Object keys outside the table are never looked at, which is how unknown keys are skipped.
    obj = v;
  } else {
    return make_error(fmt::format("invalid type: {}, expected {}", json::describe(v), name));
  }
  R r;
  Status status;
  for_each(r, [&](const char* key, auto& field, Need need) {
    // The first failing field stops the loop, and its error is what gets reported.
    if (!status) return;
    if (!obj.contains(key)) {
      // A missing optional field keeps its default value: an empty tag, or no secondary.
      if (need == Need::Required) status = make_error(fmt::format("missing field `{}`", key));
      return;
    }
    status = read_value(obj, key, field);
  });
  if (!status) return status.error();
  return r;
}

Status read_value(const json::Value& obj, std::string_view key, std::vector<VoiceprintProfile>& out) {
  const json::Value& v = obj.at(key);
  // Any one bad profile fails the whole list; no partial list is returned.
  if (!v.is_array()) return make_error(fmt::format("invalid type: {}, expected a sequence", json::describe(v)));
  out.clear();
  for (const json::Value& item : v) {
    auto p = read_record<VoiceprintProfile>(item, "struct VoiceprintProfile");
    if (!p) return p.error();
    out.push_back(std::move(*p));
  }
  return {};
}

json::Ordered to_file_json(const std::string& s) { return s; }
json::Ordered to_file_json(uint32_t u) { return u; }
json::Ordered to_file_json(const Embedding& e) {
  json::Ordered a = json::Ordered::array();
  // file_f32 gives each float its written form; the tests show NaN becoming null and floats
  // printed in their shortest text.
  for (float f : e) a.push_back(storage::detail::file_f32(f));
  return a;
}
// A missing secondary is written as null, which the reader turns back into a missing one.
json::Ordered to_file_json(const std::optional<Embedding>& e) { return e ? to_file_json(*e) : json::Ordered(nullptr); }
json::Ordered to_file_json(const std::vector<VoiceprintProfile>& profiles) {
  json::Ordered a = json::Ordered::array();
  for (const auto& p : profiles) {
    json::Ordered o = json::Ordered::object();
    // Every field is written, optional ones included, in table order.
    for_each_field(p, [&](const char* key, const auto& field, Need) { o[key] = to_file_json(field); });
    a.push_back(std::move(o));
  }
  return a;
}

// A repeated key of the file or of a profile fails the read; inside members the reader does
// not know, the last value stands.
json::ParseOptions parse_options() {
  json::ParseOptions o;
  o.on_duplicate = [](std::span<const std::string> path, std::string_view) {
    using D = json::ParseOptions::Duplicate;
    if (path.empty()) return D::Fail;
    if (path.size() == 2 && (path[0] == "profiles" || path[0].empty()) && path[1].empty()) return D::Fail;
    return D::KeepLast;
  };
  return o;
}

float embedding_norm(const Embedding& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

// Cosine of two vectors of one length with usable norms; -1 otherwise.
float cosine(const Embedding& a, const Embedding& b) {
  if (a.size() != b.size()) return -1;
  const float na = embedding_norm(a), nb = embedding_norm(b);
  // The negated comparison also rejects a NaN norm. A stored embedding that read back with a null
  // element therefore scores -1 and is skipped, as is a zero vector.
  if (!(na > 1e-8f) || !(nb > 1e-8f)) return -1;
  float dot = 0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
  return dot / (na * nb);
}

// The caller decides whether the ensemble flag is set. Listing requires a non-empty secondary,
// while enrolment counts any secondary that is present.
VoiceprintSummary summary_of(const VoiceprintProfile& p, bool has_ensemble) {
  return {p.profile_id, p.display_name, p.relationship_tag, p.created_at_utc, p.sample_count, has_ensemble};
}

struct Loaded {
  VoiceprintStoreFile record;
  bool unreadable = false;  // a file is there but could not be read or parsed
};

// A missing file (ENOENT) is an empty, readable store. Any other read error, and any parse
// failure, gives an empty record marked unreadable.
Loaded load(const fs::path& path) {
  auto text = storage::read_private_file(path, kVoiceprintFileLimit);
  if (!text) {
    const bool missing = text.error().kind == IoErrorKind::Os && text.error().os_errno == ENOENT;
    return {VoiceprintStoreFile{}, !missing};
  }
  auto parsed = parse_voiceprint_store(*text);
  if (!parsed) return {VoiceprintStoreFile{}, true};
  return {std::move(*parsed), false};
}

// Writes the loaded record as the operation changed it. An existing file the load could not use
// is kept aside, never replaced by what was built from the empty store.
IoStatus save_loaded(VoiceprintStore& store, const Loaded& loaded) REQUIRES(store.mutex) {
  if (loaded.unreadable) {
    if (auto st = storage::set_aside_unreadable(store.path); !st) return st;
  }
  return save_voiceprint_store(store, loaded.record);
}

}  // namespace

// Only computes the file path; nothing on disk is created or checked here.
std::unique_ptr<VoiceprintStore> open_voiceprint_store(const fs::path& data_root) {
  auto store = std::make_unique<VoiceprintStore>();
  store->path = data_root / "voiceprints.json";
  return store;
}

// Parses with the duplicate-key policy above, then reads the result as a file record.
Result<VoiceprintStoreFile> parse_voiceprint_store(std::string_view text) {
  auto v = json::parse(text, parse_options());
  if (!v) return v.error();
  return read_record<VoiceprintStoreFile>(*v, "struct VoiceprintStoreFile");
}

// Only schema_version and profiles are written, so unknown top-level keys in a file read earlier,
// such as "extra" in the tests, do not survive a save.
std::string voiceprint_store_file_text(const VoiceprintStoreFile& record) {
  json::Ordered o = json::Ordered::object();
  for_each_field_of_file(record, [&](const char* key, const auto& field, Need) { o[key] = to_file_json(field); });
  return storage::detail::file_text(o);
}

// Drops the unreadable flag: a broken file loads as an empty record without any error.
VoiceprintStoreFile load_voiceprint_store(const fs::path& path) { return load(path).record; }

// Takes no lock. The parent directory is made private first when the path has one, and a failure
// there stops the write.
IoStatus save_voiceprint_store(VoiceprintStore& store, const VoiceprintStoreFile& record) {
  if (store.path.has_parent_path()) {
    if (auto st = storage::ensure_private_dir(store.path.parent_path()); !st) return st;
  }
  return storage::write_file_atomic(store.path, voiceprint_store_file_text(record));
}

std::vector<VoiceprintSummary> list_voiceprints(VoiceprintStore& store) {
  MutexLock lock(store.mutex);
  std::vector<VoiceprintSummary> out;
  for (const auto& p : load(store.path).record.profiles) {
    // A secondary that is present but empty does not count as an ensemble vector here.
    out.push_back(summary_of(p, p.secondary_embedding && !p.secondary_embedding->empty()));
  }
  return out;
}

IoResult<bool> delete_voiceprint(VoiceprintStore& store, std::string_view profile_id) {
  MutexLock lock(store.mutex);
  Loaded loaded = load(store.path);
  // Ids are compared exactly, and every profile with the id is removed, duplicates included.
  const auto removed =
      std::erase_if(loaded.record.profiles, [&](const VoiceprintProfile& p) { return p.profile_id == profile_id; });
  // When nothing is removed, nothing is written. An unreadable file is then neither set aside nor
  // replaced.
  if (removed == 0) return false;
  if (auto st = save_loaded(store, loaded); !st) return st.error();
  return true;
}

std::optional<VoiceprintMatch> match_voiceprint(VoiceprintStore& store, const Embedding& primary,
                                                const std::optional<Embedding>& secondary, float threshold) {
  // An empty query returns before taking the lock or reading the file.
  if (primary.empty()) return std::nullopt;
  MutexLock lock(store.mutex);
  const VoiceprintStoreFile record = load(store.path).record;
  std::optional<VoiceprintMatch> best;
  for (const auto& p : record.profiles) {
    const float cos1 = cosine(primary, p.primary_embedding);
    // A negative cosine skips the profile whatever the threshold. So do a length mismatch and an
    // unusable norm, because cosine returns -1 for them.
    if (cos1 < 0) continue;
    float score = cos1;
    // The secondary is mixed in only when the query and the profile both have one. A negative
    // secondary cosine leaves the primary score alone.
    if (secondary && !secondary->empty() && p.secondary_embedding) {
      const float cos2 = cosine(*secondary, *p.secondary_embedding);
      // Worked: a primary of 0.7 and a secondary of 0.4 give 0.385 + 0.18 = 0.565.
      if (cos2 >= 0) score = 0.55f * cos1 + 0.45f * cos2;
    }
    // Later profiles compete with the best's rounded score, as the caller sees it.
    if (score >= threshold && (!best || score > best->score)) {
      best = VoiceprintMatch{p.profile_id, p.display_name, p.relationship_tag, round_milli(score)};
    }
  }
  return best;
}

IoResult<VoiceprintSummary> enroll_voiceprint(VoiceprintStore& store, std::string_view display_name,
                                              std::string_view relationship_tag, const Embedding& primary,
                                              const std::optional<Embedding>& secondary) {
  // Name and tag are trimmed, and the input is checked before the lock and the load. Bad input
  // therefore never causes an unreadable file to be set aside.
  const std::string name(utf8::trim(display_name));
  if (primary.empty() || name.empty()) {
    return IoError{IoErrorKind::InvalidInput, 0, "display_name and primary_embedding required"};
  }
  const std::string tag(utf8::trim(relationship_tag));
  MutexLock lock(store.mutex);
  Loaded loaded = load(store.path);
  VoiceprintStoreFile& record = loaded.record;
  const Embedding p_new = l2_normalize(primary);
  const std::optional<Embedding> s_new = secondary ? std::optional(l2_normalize(*secondary)) : std::nullopt;

  // The first profile with the exact trimmed name and the same primary length is refined. A
  // different length starts a separate profile under the same name.
  auto it = std::find_if(record.profiles.begin(), record.profiles.end(), [&](const VoiceprintProfile& p) {
    return p.display_name == name && p.primary_embedding.size() == p_new.size();
  });
  VoiceprintProfile* changed = nullptr;
  if (it != record.profiles.end()) {
    // The stored vector counts as min(sample_count, 20) samples. With a count of 25 the weight is
    // 20, so the blend is fresh + 20·old, normalised.
    const float w = static_cast<float>(std::min<uint32_t>(it->sample_count, 20));
    auto blend = [w](const Embedding& fresh, const Embedding& old) {
      Embedding out(fresh.size());
      for (std::size_t i = 0; i < fresh.size(); ++i) out[i] = fresh[i] + w * old[i];
      return l2_normalize(std::move(out));
    };
    it->primary_embedding = blend(p_new, it->primary_embedding);
    if (s_new) {
      // A secondary of the same length is blended with the same weight; any other stored secondary
      // is replaced. When no new secondary is given, the old one is kept.
      if (it->secondary_embedding && it->secondary_embedding->size() == s_new->size()) {
        it->secondary_embedding = blend(*s_new, *it->secondary_embedding);
      } else {
        it->secondary_embedding = s_new;
      }
    }
    if (!tag.empty()) it->relationship_tag = tag;
    // The count stops at the 32-bit maximum instead of wrapping to 0.
    if (it->sample_count < std::numeric_limits<uint32_t>::max()) ++it->sample_count;
    changed = &*it;
  } else {
    VoiceprintProfile p;
    // The id is "vp-" followed by a random 32-bit value as eight lowercase hex digits.
    p.profile_id = "vp-" + hex_lower(thread_random_u32(), 8);
    p.display_name = name;
    p.relationship_tag = tag;
    p.created_at_utc = format_rfc3339_offset(utc_now());
    p.sample_count = 1;
    p.primary_embedding = p_new;
    p.secondary_embedding = s_new;
    record.profiles.push_back(std::move(p));
    changed = &record.profiles.back();
  }
  // The summary is built before the save, while changed still points into the record. Presence
  // alone sets the ensemble flag here.
  const VoiceprintSummary summary = summary_of(*changed, changed->secondary_embedding.has_value());
  if (auto st = save_loaded(store, loaded); !st) return st.error();
  return summary;
}

}  // namespace corvane::diarization
