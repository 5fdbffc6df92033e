/*
 * Routes a JSON RPC request string to a named handler in kMethods and wraps the outcome in an
 * {"ok":...} envelope. dispatch_rpc parses the request, scans the table for an exact method-name
 * match, wraps the request's params in a Params reader and calls the handler; an error Result
 * becomes an ok:false reply carrying its message. Handlers read arguments only through Params,
 * whose getters fall back to defaults instead of failing, so a missing or mistyped argument
 * reaches the engine or storage call as an empty string, false or a default count. Replies are
 * built with the record converters.
 */
#include "corvane/core/rpc.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "corvane/brand/brand.h"
#include "corvane/common/reason.h"
#include "corvane/core/download_jobs.h"
#include "corvane/core/meeting.h"
#include "corvane/core/records.h"
#include "corvane/core/rpc_request.h"

namespace corvane::core {
namespace {

// Parameters looked up only when `params` is an object; a wrong type counts as absent.
class Params {
 public:
  // Holds only a reference, so a Params must not outlive its value; in dispatch_rpc that value is
  // req->params, which lives through the handler call.
  explicit Params(const json::Value& v) : v_(v) {}

  // The fallback covers a missing key, a non-string value and params that are not an object;
  // models.download, for one, gets "pro" this way.
  std::string text(std::string_view key, std::string_view fallback = "") const {
    const json::Value* p = find(key);
    return p && p->is_string() ? p->get<std::string>() : std::string(fallback);
  }
  // Unlike text, tells an absent key from an empty string; the mirror and date arguments rely on
  // that.
  std::optional<std::string> optional_text(std::string_view key) const {
    const json::Value* p = find(key);
    if (p && p->is_string()) return p->get<std::string>();
    return std::nullopt;
  }
  // Only a JSON true counts; the string "true" or the number 1 reads as false.
  bool flag(std::string_view key) const {
    const json::Value* p = find(key);
    return p && p->is_boolean() && p->get<bool>();
  }
  std::vector<std::string> list(std::string_view key) const {
    const json::Value* p = find(key);
    // A non-array gives an empty list, and string_list_param drops any element that is not a
    // string.
    return p ? string_list_param(*p) : std::vector<std::string>{};
  }
  // Non-negative integer literal, capped at 200; anything else means 50.
  std::size_t count(std::string_view key) const {
    const json::Value* p = find(key);
    // Unsigned is checked first, so a value too big for int64_t is still capped. Examples: 500
    // gives 200, 7 gives 7, -3 gives 50.
    if (p && p->is_number_unsigned()) return static_cast<std::size_t>(std::min<uint64_t>(p->get<uint64_t>(), 200));
    if (p && p->is_number_integer() && p->get<int64_t>() >= 0)
      return static_cast<std::size_t>(std::min<int64_t>(p->get<int64_t>(), 200));
    return 50;
  }
  // Integer literal that fits a signed 64-bit value, else absent.
  std::optional<int64_t> day_span(std::string_view key) const {
    const json::Value* p = find(key);
    if (p && p->is_number_unsigned()) {
      uint64_t u = p->get<uint64_t>();
      // Example: 2^63 is unsigned but above the int64_t maximum, so it reads as absent instead of
      // wrapping negative; negative integers pass through unchanged.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
      return std::nullopt;
    }
    if (p && p->is_number_integer()) return p->get<int64_t>();
    return std::nullopt;
  }
  // Hands over the raw params, whatever their type; config.update passes this whole value to
  // update_settings.
  const json::Value& whole() const { return v_; }

 private:
  // The pointer points into v_ and is valid only while v_ is.
  const json::Value* find(std::string_view key) const {
    if (!v_.is_object()) return nullptr;
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
  }
  const json::Value& v_;
};

using Handler = Result<json::Value> (*)(Engine&, const Params&);

// JSON null when download_status has nothing to report, so the "download" key is always present.
json::Value optional_download(Engine& e) {
  auto d = download_status(e);
  return d ? download_status_to_json(*d) : json::Value(nullptr);
}

Result<json::Value> bootstrap(Engine& e, const Params& p) {
  json::Value o = json::Value::object();
  o["brand"] = brand_to_json(brand::get_brand_config());
  o["config"] = app_config_to_json(settings_snapshot(e));
  // Told once, to the page that asks: the application's own reads leave it for the page.
  if (p.flag("take_settings_notice")) {
    MutexLock lock(e.settings_mutex);
    // std::exchange reads the stored path and clears it in one step under settings_mutex, so only
    // the first flagged bootstrap sees it.
    if (e.unreadable_settings) o["unreadable_settings"] = path_text(*std::exchange(e.unreadable_settings, {}));
  }
  o["runtime"] = runtime_status_to_json(runtime_status(e));
  o["download"] = optional_download(e);
  return o;
}

Result<json::Value> config_get(Engine& e, const Params&) { return app_config_to_json(settings_snapshot(e)); }

Result<json::Value> config_update(Engine& e, const Params& p) {
  // update_settings gets the whole params value; on success the reply is the resulting
  // configuration.
  auto r = update_settings(e, p.whole());
  if (!r) return r.error();
  return app_config_to_json(*r);
}

Result<json::Value> models_status(Engine& e, const Params&) {
  json::Value o = json::Value::object();
  o["runtime"] = runtime_status_to_json(runtime_status(e));
  o["download"] = optional_download(e);
  return o;
}

Result<json::Value> models_download(Engine& e, const Params& p) {
  // The pack defaults to "pro", and an unknown id is refused before any download starts.
  auto pack = modelsync::parse_pack_id(p.text("pack", "pro"));
  if (!pack) return make_error("unknown model pack id");
  // An absent mirror passes nullopt rather than an empty string.
  auto started = start_model_download(e, *pack, p.optional_text("mirror"));
  if (!started) return started.error();
  return download_status_to_json(*started);
}

Result<json::Value> models_cancel(Engine& e, const Params&) {
  json::Value o = json::Value::object();
  o["cancelled"] = cancel_model_download(e);
  return o;
}

Result<json::Value> models_warmup(Engine& e, const Params&) {
  // Loads the runtime first, so the status returned reflects any load just done; a load failure is
  // the reply.
  if (auto st = ensure_runtime_loaded(e); !st) return st.error();
  return runtime_status_to_json(runtime_status(e));
}

// The store as the page shows it, with why learning cannot be written when it cannot.
json::Value hotword_view(Engine& e, const guards::HotwordStore& s) {
  json::Value o = hotword_store_to_json(s);
  // The save error is attached to every hotword reply while learning cannot be written, including
  // plain list calls.
  if (auto failed = storage::hotword_learning_error(*e.hotword_store)) {
    o["save_error"] = *failed;
    o["save_error_reason"] = failure_words(*failed);
  }
  return o;
}

Result<json::Value> hotword_answer(Engine& e, const storage::IoResult<guards::HotwordStore>& r) {
  // Storage errors pass through unchanged; on success the store is shown through hotword_view.
  if (!r) return r.error();
  return hotword_view(e, *r);
}

Result<json::Value> hotwords_add(Engine& e, const Params& p) {
  // A missing term reaches add_hotword as an empty string, and missing alias lists as empty lists.
  return hotword_answer(
      e, storage::add_hotword(*e.hotword_store, p.text("term"), p.list("aliases"), p.list("strict_aliases")));
}

Result<json::Value> hotwords_list(Engine& e, const Params&) {
  return hotword_view(e, storage::hotword_snapshot(*e.hotword_store));
}

Result<json::Value> hotwords_delete(Engine& e, const Params& p) {
  return hotword_answer(e, storage::remove_hotword(*e.hotword_store, p.text("term")));
}

Result<json::Value> hotwords_dismiss_candidate(Engine& e, const Params& p) {
  return hotword_answer(e, storage::dismiss_hotword_candidate(*e.hotword_store, p.text("term")));
}

struct Method {
  std::string_view name;
  Handler handler;
};

// Scanned in order with the first match winning; the names are distinct, so order does not change
// routing. The capture-less lambdas convert to the Handler function-pointer type.
const Method kMethods[] = {
    {"bootstrap", bootstrap},
    {"config.get", config_get},
    {"config.update", config_update},
    {"hotwords.add", hotwords_add},
    {"hotwords.list", hotwords_list},
    {"hotwords.delete", hotwords_delete},
    {"hotwords.dismiss_candidate", hotwords_dismiss_candidate},
    {"models.status", models_status},
    {"models.download", models_download},
    {"models.cancel", models_cancel},
    {"models.warmup", models_warmup},
    {"dialogues.list",
     [](Engine& e, const Params& p) -> Result<json::Value> {
       // Trashed dialogues are left out unless include_trashed is a JSON true.
       auto list = storage::list_dialogue_archives(e.archive_store, p.flag("include_trashed"));
       return json::Value{{"items", dialogue_list_to_json(list)}};
     }},
    {"dialogues.get",
     [](Engine& e, const Params& p) -> Result<json::Value> {
       auto a = storage::load_dialogue_archive(e.archive_store, p.text("archive_id"));
       // An archive that does not load is reported only as "dialogue not found".
       if (!a) return make_error("dialogue not found");
       return dialogue_archive_to_json(*a);
     }},
    {"dialogues.trash",
     [](Engine& e, const Params& p) -> Result<json::Value> {
       auto trashed = storage::trash_dialogue_archive(e.archive_store, p.text("archive_id"));
       if (!trashed) return trashed.error();
       return json::Value{{"trashed", *trashed}};
     }},
    {"dialogues.rename_speaker",
     [](Engine& e, const Params& p) -> Result<json::Value> {
       // The result holds an optional: an error means the write failed, while an empty optional
       // means no such archive, hence the two checks and the double dereference.
       auto a =
           storage::set_speaker_name(e.archive_store, p.text("archive_id"), p.text("speaker_id"), p.text("new_name"));
       if (!a) return a.error();
       if (!a->has_value()) return make_error("dialogue not found");
       return dialogue_archive_to_json(**a);
     }},
    {"dialogues.export_obsidian",
     [](Engine& e, const Params& p) -> Result<json::Value> {
       auto written = export_dialogue_note(e, p.text("archive_id"));
       if (!written) return written.error();
       return json::Value{{"exported_path", *written}};
     }},
    {"dialogues.analyze_insights",
     [](Engine& e, const Params& p) -> Result<json::Value> {
       // The perspective name defaults to "business" when absent.
       auto report = analyze_dialogue_insights(e, p.text("archive_id"), p.text("perspective", "business"));
       if (!report) return report.error();
       return insight_report_to_json(*report);
     }},
    {"archive.search",
     [](Engine& e, const Params& p) -> Result<json::Value> {
       // The limit comes from count, so it is 50 by default and at most 200; the date filter is
       // optional.
       auto found =
           storage::search_session_records(e.archive_store, p.text("query"), p.optional_text("date"), p.count("limit"));
       return json::Value{{"items", session_record_list_to_json(found)}};
     }},
    {"archive.move_to_private",
     [](Engine& e, const Params& p) -> Result<json::Value> {
       auto moved = storage::move_session_to_private(e.archive_store, p.text("session_id"));
       if (!moved) return moved.error();
       return json::Value{{"moved", *moved}};
     }},
    {"analytics.summary",
     [](Engine& e, const Params& p) -> Result<json::Value> {
       // An absent or oversized range_days passes nullopt; what that means is up to
       // analytics_summary.
       return analytics_summary_to_json(storage::analytics_summary(e.archive_store, p.day_span("range_days")));
     }},
    {"voiceprints.list",
     [](Engine& e, const Params&) -> Result<json::Value> {
       return json::Value{{"items", voiceprint_list_to_json(diarization::list_voiceprints(*e.voiceprint_store))}};
     }},
    {"voiceprints.delete",
     [](Engine& e, const Params& p) -> Result<json::Value> {
       auto deleted = diarization::delete_voiceprint(*e.voiceprint_store, p.text("profile_id"));
       if (!deleted) return deleted.error();
       return json::Value{{"deleted", *deleted}};
     }},
    {"voiceprints.enroll_from_dialogue",
     [](Engine& e, const Params& p) -> Result<json::Value> {
       // Every argument falls back to an empty string when missing and is passed on unchecked.
       auto profile = enroll_voiceprint_from_dialogue(e, p.text("archive_id"), p.text("speaker_id"),
                                                      p.text("display_name"), p.text("relationship_tag"));
       if (!profile) return profile.error();
       return voiceprint_summary_to_json(*profile);
     }},
};

}  // namespace

// Non-arrays give an empty list and non-string elements are skipped; for example ["a",1,"b"] gives
// {"a","b"}.
std::vector<std::string> string_list_param(const json::Value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::string write_rpc_response(const RpcResponse& r) {
  // The envelope is built by hand: data and error are added only when set. Example: ok with data
  // {"x":1} gives {"ok":true,"data":{"x":1}}.
  std::string out = r.ok ? "{\"ok\":true" : "{\"ok\":false";
  if (r.data) {
    out += ",\"data\":";
    out += json::write_compact(*r.data);
  }
  if (r.error) {
    out += ",\"error\":";
    // append_string writes the message as a JSON string, so quotes inside it stay inside the
    // value.
    json::append_string(out, *r.error);
  }
  out += '}';
  return out;
}

std::string rpc_ok(json::Value data) { return write_rpc_response({true, std::move(data), std::nullopt}); }
std::string rpc_err(std::string_view message) {
  return write_rpc_response({false, std::nullopt, std::string(message)});
}

std::string dispatch_rpc(Engine& e, std::string_view request) {
  auto req = parse_rpc_request(request);
  // A parse failure carries the parser's message after the "invalid rpc json: " prefix.
  if (!req) return rpc_err("invalid rpc json: " + req.error().message);
  for (const auto& m : kMethods) {
    if (m.name != req->method) continue;
    Params params(req->params);
    auto result = m.handler(e, params);
    if (!result) return rpc_err(result.error().message);
    // The value is moved out of the Result, so the reply JSON is not copied.
    return rpc_ok(std::move(result).value());
  }
  // Reached only when no table entry matches; the unknown name is echoed in the error.
  return rpc_err("unknown rpc method: " + req->method);
}

}  // namespace corvane::core
