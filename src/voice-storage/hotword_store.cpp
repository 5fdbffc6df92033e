#include "corvane/storage/hotword_store.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "corvane/brand/brand.h"
#include "corvane/common/json.h"
#include "corvane/common/log.h"
#include "corvane/common/mutex.h"
#include "corvane/common/time.h"
#include "corvane/common/unicode.h"
#include "corvane/common/utf8.h"

namespace corvane::storage {
namespace {

using guards::HotwordEntry;
using guards::StrictAliasGuard;
using Record = guards::HotwordStore;

constexpr std::string_view kDefaultDescription =
    "个人热词表:active 为已启用词,candidates 为自动候选词。可手动编辑 term/aliases/enabled。";

bool blank(std::string_view s) { return utf8::trim(s).empty(); }

Status read_guard(const json::Value& v, StrictAliasGuard& g) {
  if (auto st = json::expect_object(v, "struct StrictAliasGuard"); !st) return st;
  if (auto st = json::read(v, "not_followed_by", g.not_followed_by); !st) return st;
  if (auto st = json::read(v, "not_preceded_by", g.not_preceded_by); !st) return st;
  if (auto it = v.find("preceding_window"); it != v.end() && !it->is_null()) {
    uint64_t w = 0;
    if (auto st = json::read(v, "preceding_window", w); !st) return st;
    g.preceding_window = w;
  }
  return {};
}

Status read_entry(const json::Value& v, HotwordEntry& e) {
  if (auto st = json::expect_object(v, "struct HotwordEntry"); !st) return st;
  if (auto st = json::read_required(v, "term", e.term); !st) return st;
  if (auto st = json::read(v, "aliases", e.aliases); !st) return st;
  if (auto st = json::read(v, "strict_aliases", e.strict_aliases); !st) return st;
  if (auto it = v.find("strict_alias_guards"); it != v.end()) {
    if (auto st = json::expect_object(*it, "a map"); !st) return st;
    for (const auto& [alias, gv] : it->items()) {
      StrictAliasGuard g;
      if (auto st = read_guard(gv, g); !st) return st;
      e.strict_alias_guards.emplace(alias, std::move(g));
    }
  }
  if (auto st = json::read(v, "source", e.source); !st) return st;
  if (auto st = json::read(v, "priority", e.priority); !st) return st;
  if (auto st = json::read(v, "frequency", e.frequency); !st) return st;
  if (auto st = json::read(v, "last_seen", e.last_seen); !st) return st;
  return json::read(v, "enabled", e.enabled);
}

Status read_entries(const json::Value& obj, std::string_view key, std::vector<HotwordEntry>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_array()) return make_error(fmt::format("invalid type: {}, expected a sequence", json::describe(*it)));
  for (const json::Value& item : *it) {
    HotwordEntry e;
    if (auto st = read_entry(item, e); !st) return st;
    out.push_back(std::move(e));
  }
  return {};
}

// A repeated key of the store, of an entry, of the guard map or of a guard makes the file
// invalid; a member the reader does not know is ignored whatever it holds.
json::ParseOptions hotword_parse_options() {
  json::ParseOptions o;
  o.on_duplicate = [](std::span<const std::string> path, std::string_view) {
    using D = json::ParseOptions::Duplicate;
    if (path.empty()) return D::Fail;
    bool in_entry = (path[0] == "active" || path[0] == "candidates") && path.size() >= 2 && path[1].empty();
    if (in_entry && (path.size() == 2 || (path[2] == "strict_alias_guards" && path.size() <= 4))) return D::Fail;
    return D::KeepLast;
  };
  return o;
}

// The answers' builder; the file's text is written straight from the record below.
template <class J>
J guard_json(const StrictAliasGuard& g) {
  J o = J::object();
  o["not_followed_by"] = g.not_followed_by;
  o["not_preceded_by"] = g.not_preceded_by;
  o["preceding_window"] = g.preceding_window ? J(*g.preceding_window) : J(nullptr);
  return o;
}

template <class J>
J entry_json(const HotwordEntry& e) {
  J guards = J::object();
  for (const auto& [alias, g] : e.strict_alias_guards) guards[alias] = guard_json<J>(g);
  J o = J::object();
  o["term"] = e.term;
  o["aliases"] = e.aliases;
  o["strict_aliases"] = e.strict_aliases;
  o["strict_alias_guards"] = std::move(guards);
  o["source"] = e.source;
  o["priority"] = e.priority;
  o["frequency"] = e.frequency;
  o["last_seen"] = e.last_seen;
  o["enabled"] = e.enabled;
  return o;
}

template <class J>
J store_json(const Record& s) {
  auto list = [](const std::vector<HotwordEntry>& entries) {
    J a = J::array();
    for (const HotwordEntry& e : entries) a.push_back(entry_json<J>(e));
    return a;
  };
  J o = J::object();
  o["version"] = s.version;
  o["description"] = s.description;
  o["active"] = list(s.active);
  o["candidates"] = list(s.candidates);
  return o;
}

// The file's text, as json::write_pretty writes the members in record order. Learning rewrites
// the whole file each time, and building a JSON tree of every entry first cost most of a rewrite.
class FileText {
 public:
  explicit FileText(std::size_t entries) { out_.reserve(512 + entries * 320); }

  std::string take(const Record& s) {
    open('{');
    member("version");
    append_integer(s.version);
    member("description");
    json::append_string(out_, s.description);
    member("active");
    entries(s.active);
    member("candidates");
    entries(s.candidates);
    close('}');
    out_ += '\n';
    return std::move(out_);
  }

 private:
  void entries(const std::vector<HotwordEntry>& list) {
    if (list.empty()) {
      out_ += "[]";
      return;
    }
    open('[');
    for (const HotwordEntry& e : list) {
      item();
      entry(e);
    }
    close(']');
  }

  void entry(const HotwordEntry& e) {
    open('{');
    member("term");
    json::append_string(out_, e.term);
    member("aliases");
    strings(e.aliases);
    member("strict_aliases");
    strings(e.strict_aliases);
    member("strict_alias_guards");
    if (e.strict_alias_guards.empty()) {
      out_ += "{}";
    } else {
      open('{');
      for (const auto& [alias, g] : e.strict_alias_guards) {
        item();
        json::append_string(out_, alias);
        out_ += ": ";
        guard(g);
      }
      close('}');
    }
    member("source");
    json::append_string(out_, e.source);
    member("priority");
    append_integer(e.priority);
    member("frequency");
    append_integer(e.frequency);
    member("last_seen");
    json::append_string(out_, e.last_seen);
    member("enabled");
    out_ += e.enabled ? "true" : "false";
    close('}');
  }

  void guard(const StrictAliasGuard& g) {
    open('{');
    member("not_followed_by");
    strings(g.not_followed_by);
    member("not_preceded_by");
    strings(g.not_preceded_by);
    member("preceding_window");
    if (g.preceding_window) {
      append_integer(*g.preceding_window);
    } else {
      out_ += "null";
    }
    close('}');
  }

  void strings(const std::vector<std::string>& list) {
    if (list.empty()) {
      out_ += "[]";
      return;
    }
    open('[');
    for (const std::string& s : list) {
      item();
      json::append_string(out_, s);
    }
    close(']');
  }

  template <class I>
  void append_integer(I v) {
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }

  // A container opened at the current depth; its first item or member follows without a comma.
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    newline();
    out_ += bracket;
    first_ = false;
  }
  void item() {
    if (!first_) out_ += ',';
    first_ = false;
    newline();
  }
  void member(std::string_view key) {
    item();
    out_ += '"';
    out_ += key;
    out_ += "\": ";
  }
  void newline() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }

  std::string out_;
  int depth_ = 0;
  bool first_ = true;
};

std::string now_text() { return format_rfc3339_offset(utc_now()); }

void count_up(HotwordEntry& e, const std::string& now) {
  if (e.frequency < std::numeric_limits<int32_t>::max()) ++e.frequency;  // a hand-edited maximum stays put
  e.last_seen = now;
}

// A file changed within this long of its reading may change again without its times moving
// (file times tick coarsely), so its bytes are compared rather than its times trusted.
constexpr int64_t kRacyWindowNs = 1'000'000'000;

int64_t now_ns() {
  UtcTime t = utc_now();
  return t.seconds * 1'000'000'000 + t.nanos;
}

// What the file held when this handle last read or wrote it.
struct FileSeen {
  bool exists = false;
  FileIdentity identity;
  std::string text;
  int64_t checked_at = 0;  // when that reading or writing began
};

// True when the file still holds what `seen` says; its bytes are read only when its times
// cannot tell.
bool file_unchanged(const fs::path& path, FileSeen& seen) {
  if (!seen.exists) return false;
  auto id = regular_file_identity_at(AT_FDCWD, path.c_str());
  if (!id) return false;
  if (*id == seen.identity && id->ctime_ns < seen.checked_at - kRacyWindowNs) return true;
  const int64_t before = now_ns();
  FileIdentity read_id;
  auto text = read_private_file(path, kHotwordFileLimit, &read_id);
  if (!text || *text != seen.text) return false;
  seen.identity = read_id;
  seen.checked_at = before;
  return true;
}

IoResult<FileSeen> write_record(const fs::path& path, const Record& store) {
  FileSeen seen{true, {}, hotword_store_file_text(store), now_ns()};
  if (auto st = write_file_atomic(path, seen.text); !st) return st.error();
  auto id = regular_file_identity_at(AT_FDCWD, path.c_str());
  if (!id) return FileSeen{};  // gone already: read again next time
  seen.identity = *id;
  return seen;
}

struct Loaded {
  Record store;
  bool unreadable = false;  // a file exists but could not be read or parsed
};

Loaded load(const fs::path& path, FileSeen& seen) {
  seen = FileSeen{};
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) {
    Record d = default_hotword_store();
    // First use: a failed write is ignored, the default still serves.
    if (auto written = write_record(path, d)) seen = std::move(*written);
    return {std::move(d), false};
  }
  const int64_t before = now_ns();
  FileIdentity id;
  auto text = read_private_file(path, kHotwordFileLimit, &id);
  if (!text) return {default_hotword_store(), true};
  auto parsed = parse_hotword_store(*text);
  seen = FileSeen{true, id, std::move(*text), before};
  if (!parsed) return {default_hotword_store(), true};
  return {std::move(*parsed), false};
}

// Counts what a dictation's text shows into the record; false when nothing changed.
bool learn_into(Record& store, std::string_view text, const std::string& now) {
  bool changed = false;
  for (HotwordEntry& e : store.active) {
    if (!e.enabled) continue;
    auto seen = [&](const std::string& s) { return !s.empty() && text.find(s) != std::string_view::npos; };
    if (seen(e.term) || std::any_of(e.aliases.begin(), e.aliases.end(), seen)) {
      count_up(e, now);
      changed = true;
    }
  }

  std::unordered_set<std::string> known;
  for (const HotwordEntry& e : store.active) {
    known.insert(guards::hotword_key(e.term));
    for (const std::string& a : e.aliases) known.insert(guards::hotword_key(a));
  }
  std::unordered_map<std::string, std::size_t> by_key;
  for (std::size_t i = 0; i < store.candidates.size(); ++i) by_key[guards::hotword_key(store.candidates[i].term)] = i;

  for (std::string& phrase : guards::extract_hotword_candidates(text)) {
    if (!guards::accept_hotword_candidate(phrase)) continue;
    std::string key = guards::hotword_key(phrase);
    if (known.contains(key)) continue;
    if (auto it = by_key.find(key); it != by_key.end()) {
      count_up(store.candidates[it->second], now);
    } else {
      HotwordEntry e;
      e.term = std::move(phrase);
      e.source = "auto";
      e.priority = 20;
      e.frequency = 1;
      e.last_seen = now;
      by_key.emplace(std::move(key), store.candidates.size());
      store.candidates.push_back(std::move(e));
    }
    changed = true;
  }
  if (!changed) return false;

  std::stable_sort(store.candidates.begin(), store.candidates.end(), [](const HotwordEntry& a, const HotwordEntry& b) {
    if (a.frequency != b.frequency) return a.frequency > b.frequency;
    return a.last_seen > b.last_seen;
  });
  if (store.candidates.size() > kMaxLearnedCandidates) store.candidates.resize(kMaxLearnedCandidates);
  return true;
}

// One learning not yet in the file, kept to be counted again on a record read anew.
struct Learned {
  std::string text;
  std::string now;
};

Record replayed(Record store, const std::deque<Learned>& pending) {
  for (const Learned& l : pending) (void)learn_into(store, l.text, l.now);
  return store;
}

std::vector<std::string> normalized_non_empty(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    std::string n = guards::normalize_hotword_term(t);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

void append_missing(std::vector<std::string>& into, const std::vector<std::string>& given) {
  for (std::string& n : normalized_non_empty(given)) {
    if (std::find(into.begin(), into.end(), n) == into.end()) into.push_back(std::move(n));
  }
}

}  // namespace

struct HotwordStoreHandle::State {
  Mutex write_mutex ACQUIRED_BEFORE(mutex);   // one write of the file at a time
  Mutex mutex;                                // everything below
  bool loaded GUARDED_BY(mutex) = false;      // `base` follows the file as it is now
  bool have_base GUARDED_BY(mutex) = false;   // `base` was read at least once
  Record base GUARDED_BY(mutex);              // the record in the file; the default when missing or unreadable
  bool unreadable GUARDED_BY(mutex) = false;  // the file could not be read: set aside before the next write
  FileSeen seen GUARDED_BY(mutex);
  Record current GUARDED_BY(mutex);                             // `base` with `pending` learned
  std::deque<Learned> pending GUARDED_BY(mutex);                // in the order learned, at most kMaxPendingLearnings
  std::optional<std::string> learning_error GUARDED_BY(mutex);  // why the last write of learning failed
  bool writing GUARDED_BY(mutex) = false;                       // a write of ours is replacing the file
  uint64_t learned GUARDED_BY(mutex) = 0;                       // learnings counted so far
  uint64_t attempted GUARDED_BY(mutex) = 0;                     // `learned` when the background write last began
  bool job_queued GUARDED_BY(mutex) = false;                    // a write job of this handle is queued or running
  bool closing GUARDED_BY(mutex) = false;                       // the handle is going: learning is written at once
  std::condition_variable job_done;
};

namespace {

using State = HotwordStoreHandle::State;

// Brings the state up to the file: a change made outside this handle is read and the pending
// learning counted again on it.
void refresh(State& s, const fs::path& path) REQUIRES(s.mutex) {
  if (s.writing) return;  // the file is ours and being replaced
  if (s.loaded && file_unchanged(path, s.seen)) return;
  Loaded l = load(path, s.seen);
  // A file that reads as it did (an unreadable one reads as the default every time) leaves the
  // learning counted on it as it is: counting it again on every call is what grows without end.
  const bool same = s.have_base && l.unreadable == s.unreadable && l.store == s.base;
  s.loaded = s.have_base = true;
  if (same) return;
  s.base = std::move(l.store);
  s.unreadable = l.unreadable;
  s.current = replayed(s.base, s.pending);
}

enum class WriteKind {
  Learning,  // what is pending, if anything
  Edit,      // an edit of the record as it is now
  Replace,   // a whole record given by the caller, written as it is
};

// Writes `make(current)` with the learning counted so far; learning that comes meanwhile stays
// pending on top of what was written. The state lock is not held while the disk works.
IoResult<Record> write_now(HotwordStoreHandle& h, WriteKind kind, const std::function<Record(const Record&)>& make)
    EXCLUDES(h.state->write_mutex, h.state->mutex) {
  State& s = *h.state;
  MutexLock write_lock(s.write_mutex);
  MutexLock lock(s.mutex);
  // Nothing learned: no file is touched, not even the default written.
  if (kind == WriteKind::Learning && s.pending.empty()) return s.current;
  if (kind != WriteKind::Replace) refresh(s, h.path);
  Record store = make(s.current);
  // What this write carries: the newest learnings, counted from the back as older ones may be
  // dropped from the front while the disk works.
  const std::size_t counted = s.pending.size();
  const uint64_t learned_at_start = s.learned;
  const bool set_aside = kind != WriteKind::Replace && s.unreadable;
  s.writing = true;
  lock.unlock();

  IoResult<FileSeen> written = IoError{};
  if (auto st = set_aside ? set_aside_unreadable(h.path) : IoStatus{}; st) {
    written = write_record(h.path, store);
  } else {
    written = st.error();
  }

  lock.lock();
  s.writing = false;
  if (!written) {
    s.loaded = false;  // the file is what it was, or set aside: read again, the pending learning on it
    if (kind == WriteKind::Learning) {
      if (!s.learning_error) log_line(fmt::format("hotwords cannot be saved: {}", written.error().message));
      s.learning_error = written.error().message;
    }
    return written.error();
  }
  s.seen = std::move(*written);
  s.base = store;
  s.unreadable = false;
  s.learning_error.reset();
  // Learnings made during the write stay pending; the ones it carried are in the file now.
  const std::size_t newer = std::min<std::size_t>(s.pending.size(), s.learned - learned_at_start);
  const std::size_t written_count = std::min(counted, s.pending.size() - newer);
  s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(written_count));
  s.current = replayed(s.base, s.pending);
  return store;
}

// Writes the learning not yet in the file, waiting for a write under way.
IoStatus write_pending(HotwordStoreHandle& h) EXCLUDES(h.state->write_mutex, h.state->mutex) {
  auto written = write_now(h, WriteKind::Learning, [](const Record& now) { return now; });
  if (!written) return written.error();
  return {};
}

// The executor's job: writes learning until none is left that no write has begun with.
void write_learning_job(HotwordStoreHandle* h) EXCLUDES(h->state->write_mutex, h->state->mutex) {
  State& s = *h->state;
  MutexLock lock(s.mutex);
  while (s.attempted != s.learned) {
    s.attempted = s.learned;
    lock.unlock();
    // Learning never reports an error: what failed stays pending, and the next learning retries.
    (void)write_pending(*h);
    lock.lock();
  }
  s.job_queued = false;
  // Under the lock: once it is released the handle may be gone.
  s.job_done.notify_all();
}

// True when a write job will write the pending learning; `s` is the handle's state.
bool write_job_queued(HotwordStoreHandle& h, State& s) REQUIRES(s.mutex) {
  if (s.job_queued) return true;
  if (s.closing || h.executor == nullptr) return false;
  if (!h.executor->post([handle = &h] { write_learning_job(handle); })) return false;
  s.job_queued = true;
  return true;
}

IoResult<Record> remove_by_key(HotwordStoreHandle& handle, std::string_view term, bool from_candidates) {
  const std::string key = guards::hotword_key(term);
  return write_now(handle, WriteKind::Edit, [&](const Record& now) {
    Record store = now;
    auto& list = from_candidates ? store.candidates : store.active;
    std::erase_if(list, [&](const HotwordEntry& e) { return guards::hotword_key(e.term) == key; });
    return store;
  });
}

}  // namespace

HotwordStoreHandle::HotwordStoreHandle(fs::path file, Executor* background)
    : path(std::move(file)), executor(background), state(std::make_unique<State>()) {}

HotwordStoreHandle::~HotwordStoreHandle() {
  {
    MutexLock lock(state->mutex);
    state->closing = true;
    while (state->job_queued) state->mutex.wait(state->job_done);
  }
  (void)write_pending(*this);  // a destructor has no one to tell
}

std::unique_ptr<HotwordStoreHandle> open_hotword_store(const fs::path& data_root, Executor* executor) {
  return std::make_unique<HotwordStoreHandle>(data_root / "user_hotwords.json", executor);
}

Record default_hotword_store() {
  Record s;
  s.version = 1;
  s.description = std::string(kDefaultDescription);
  const brand::HotwordSeedConfig& seed = brand::get_brand_config().hotword_seed;
  if (!blank(seed.term)) {
    HotwordEntry e;
    e.term = seed.term;
    e.aliases = seed.aliases;
    e.strict_aliases = seed.strict_aliases;
    s.active.push_back(std::move(e));
  }
  return s;
}

guards::HotwordContext seed_hotword_context() {
  guards::HotwordContext c;
  const brand::HotwordSeedConfig& seed = brand::get_brand_config().hotword_seed;
  if (!blank(seed.term)) {
    for (const std::string& alias : seed.strict_aliases) {
      if (!blank(alias)) c.seed_pairs.emplace_back(seed.term, alias);
    }
  }
  c.store = Record{};
  c.hint_limit = guards::kDefaultHintLimit;
  c.candidate_threshold = guards::kCandidateThreshold;
  c.enabled = true;
  return c;
}

std::string default_hotword_source() { return "user"; }

Result<Record> parse_hotword_store(std::string_view text) {
  auto v = json::parse(text, hotword_parse_options());
  if (!v) return v.error();
  if (auto st = json::expect_object(*v, "struct HotwordStore"); !st) return st.error();
  Record s;
  if (auto st = json::read(*v, "version", s.version); !st) return st.error();
  if (auto st = json::read(*v, "description", s.description); !st) return st.error();
  if (auto st = read_entries(*v, "active", s.active); !st) return st.error();
  if (auto st = read_entries(*v, "candidates", s.candidates); !st) return st.error();
  return s;
}

std::string hotword_store_file_text(const Record& store) {
  return FileText(store.active.size() + store.candidates.size()).take(store);
}

json::Value hotword_store_to_value(const Record& store) { return store_json<json::Value>(store); }

Record load_hotword_store(HotwordStoreHandle& handle) { return hotword_snapshot(handle); }

IoStatus save_hotword_store(HotwordStoreHandle& handle, const Record& store) {
  auto written = write_now(handle, WriteKind::Replace, [&](const Record&) { return store; });
  if (!written) return written.error();
  return {};
}

Record hotword_snapshot(HotwordStoreHandle& handle) {
  State& s = *handle.state;
  MutexLock lock(s.mutex);
  refresh(s, handle.path);
  return s.current;
}

IoResult<Record> add_hotword(HotwordStoreHandle& handle, std::string_view term, const std::vector<std::string>& aliases,
                             const std::vector<std::string>& strict_aliases) {
  std::string normalized = guards::normalize_hotword_term(term);
  if (normalized.empty()) return hotword_snapshot(handle);
  // An alias is spoken and matched as the term is, so it is held to the same length.
  std::vector<std::string_view> texts{normalized};
  for (const auto* list : {&aliases, &strict_aliases}) texts.insert(texts.end(), list->begin(), list->end());
  for (std::string_view text : texts)
    if (const std::size_t chars = grapheme_count(guards::normalize_hotword_term(text)); chars > kMaxHotwordTermChars)
      return IoError{IoErrorKind::InvalidInput, 0,
                     fmt::format("hotword too long: {} characters, at most {}", chars, kMaxHotwordTermChars)};
  std::string key = guards::hotword_key(normalized);
  return write_now(handle, WriteKind::Edit, [&](const Record& now) {
    Record store = now;
    auto same_key = [&](const HotwordEntry& e) { return guards::hotword_key(e.term) == key; };
    std::erase_if(store.candidates, same_key);
    if (auto it = std::find_if(store.active.begin(), store.active.end(), same_key); it != store.active.end()) {
      it->term = normalized;
      it->enabled = true;
      append_missing(it->aliases, aliases);
      append_missing(it->strict_aliases, strict_aliases);
    } else {
      HotwordEntry e;
      e.term = normalized;
      e.aliases = normalized_non_empty(aliases);
      e.strict_aliases = normalized_non_empty(strict_aliases);
      e.source = "user";
      e.priority = 100;
      e.frequency = 1;
      e.last_seen = now_text();
      e.enabled = true;
      store.active.insert(store.active.begin(), std::move(e));
    }
    return store;
  });
}

IoResult<Record> remove_hotword(HotwordStoreHandle& handle, std::string_view term) {
  return remove_by_key(handle, term, false);
}

IoResult<Record> dismiss_hotword_candidate(HotwordStoreHandle& handle, std::string_view term) {
  return remove_by_key(handle, term, true);
}

void learn_hotwords_from_text(HotwordStoreHandle& handle, std::string_view text, bool is_private,
                              bool learning_enabled) {
  if (is_private || !learning_enabled || utf8::trim(text).empty()) return;
  State& s = *handle.state;
  {
    MutexLock lock(s.mutex);
    refresh(s, handle.path);
    std::string now = now_text();
    if (!learn_into(s.current, text, now)) return;
    s.pending.push_back({std::string(text), std::move(now)});
    ++s.learned;
    if (s.pending.size() > kMaxPendingLearnings) {
      // The newest learning wins. The older half goes at once, so the record shown, which is
      // what a later write would keep, is counted again only once in that many learnings.
      s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(kMaxPendingLearnings / 2));
      s.current = replayed(s.base, s.pending);
    }
    if (write_job_queued(handle, s)) return;
  }
  (void)write_pending(handle);  // learning never reports an error
}

std::optional<std::string> hotword_learning_error(HotwordStoreHandle& handle) {
  State& s = *handle.state;
  MutexLock lock(s.mutex);
  return s.learning_error;
}

IoStatus testing_flush_hotword_learning(HotwordStoreHandle& handle) { return write_pending(handle); }

guards::HotwordContext hotword_context(HotwordStoreHandle& handle, bool enabled) {
  guards::HotwordContext c = seed_hotword_context();
  c.enabled = enabled;
  c.store = hotword_snapshot(handle);
  return c;
}

}  // namespace corvane::storage
