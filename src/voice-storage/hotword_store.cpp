#include "corvane/storage/hotword_store.h"

#include <algorithm>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "corvane/brand/brand.h"
#include "corvane/common/json.h"
#include "corvane/common/time.h"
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

// One builder for both key orders: the file keeps record order, answers sort their keys.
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

std::string now_text() { return format_rfc3339_offset(utc_now()); }

void count_up(HotwordEntry& e, const std::string& now) {
  if (e.frequency < std::numeric_limits<int32_t>::max()) ++e.frequency;  // a hand-edited maximum stays put
  e.last_seen = now;
}

struct Loaded {
  Record store;
  bool unreadable = false;  // a file exists but could not be read or parsed
};

Loaded load(HotwordStoreHandle& handle) {
  std::error_code ec;
  (void)fs::status(handle.path, ec);
  if (ec) {
    Record d = default_hotword_store();
    (void)save_hotword_store(handle, d);  // first use: a failed write is ignored, the default still serves
    return {std::move(d), false};
  }
  auto text = read_private_file(handle.path, kHotwordFileLimit);
  if (!text) return {default_hotword_store(), true};
  auto parsed = parse_hotword_store(*text);
  if (!parsed) return {default_hotword_store(), true};
  return {std::move(*parsed), false};
}

IoStatus save_loaded(HotwordStoreHandle& handle, const Loaded& loaded, const Record& store) {
  if (loaded.unreadable) {
    if (auto st = set_aside_unreadable(handle.path); !st) return st;
  }
  return save_hotword_store(handle, store);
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

IoResult<Record> remove_by_key(HotwordStoreHandle& handle, std::string_view term, bool from_candidates) {
  std::lock_guard lock(handle.mutex);
  Loaded loaded = load(handle);
  Record store = loaded.store;
  std::string key = guards::hotword_key(term);
  auto& list = from_candidates ? store.candidates : store.active;
  std::erase_if(list, [&](const HotwordEntry& e) { return guards::hotword_key(e.term) == key; });
  if (auto st = save_loaded(handle, loaded, store); !st) return st.error();
  return store;
}

}  // namespace

std::unique_ptr<HotwordStoreHandle> open_hotword_store(const fs::path& data_root) {
  auto store = std::make_unique<HotwordStoreHandle>();
  store->path = data_root / "user_hotwords.json";
  return store;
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
  return json::write_pretty(store_json<json::Ordered>(store)) + "\n";
}

json::Value hotword_store_to_value(const Record& store) { return store_json<json::Value>(store); }

Record load_hotword_store(HotwordStoreHandle& handle) { return load(handle).store; }

IoStatus save_hotword_store(HotwordStoreHandle& handle, const Record& store) {
  return write_file_atomic(handle.path, hotword_store_file_text(store));
}

Record hotword_snapshot(HotwordStoreHandle& handle) {
  std::lock_guard lock(handle.mutex);
  return load(handle).store;
}

IoResult<Record> add_hotword(HotwordStoreHandle& handle, std::string_view term, const std::vector<std::string>& aliases,
                             const std::vector<std::string>& strict_aliases) {
  std::lock_guard lock(handle.mutex);
  Loaded loaded = load(handle);
  Record store = loaded.store;
  std::string normalized = guards::normalize_hotword_term(term);
  if (normalized.empty()) return store;
  std::string key = guards::hotword_key(normalized);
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
  if (auto st = save_loaded(handle, loaded, store); !st) return st.error();
  return store;
}

IoResult<Record> remove_hotword(HotwordStoreHandle& handle, std::string_view term) {
  return remove_by_key(handle, term, false);
}

IoResult<Record> dismiss_hotword_candidate(HotwordStoreHandle& handle, std::string_view term) {
  return remove_by_key(handle, term, true);
}

void learn_hotwords_from_text(HotwordStoreHandle& handle, std::string_view text, bool is_private, bool learning_enabled) {
  if (is_private || !learning_enabled || utf8::trim(text).empty()) return;
  std::lock_guard lock(handle.mutex);
  Loaded loaded = load(handle);
  Record store = loaded.store;
  const std::string now = now_text();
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
  if (!changed) return;

  std::stable_sort(store.candidates.begin(), store.candidates.end(), [](const HotwordEntry& a, const HotwordEntry& b) {
    if (a.frequency != b.frequency) return a.frequency > b.frequency;
    return a.last_seen > b.last_seen;
  });
  if (store.candidates.size() > kMaxLearnedCandidates) store.candidates.resize(kMaxLearnedCandidates);
  (void)save_loaded(handle, loaded, store);  // learning never reports an error
}

guards::HotwordContext hotword_context(HotwordStoreHandle& handle, bool enabled) {
  guards::HotwordContext c = seed_hotword_context();
  c.enabled = enabled;
  c.store = hotword_snapshot(handle);
  return c;
}

}  // namespace corvane::storage
