/*
 * Converts worker requests between JSON frame bodies and the WorkerRequest variant, and writes
 * replies. Each request type has one `fields` function that lists its fields in array-form order,
 * each with a required flag. Both the reader (FieldSource through read_fields) and the writer
 * (CompactWriter through write_fields) walk that same list, so editing a list changes both
 * directions at once. parse_worker_request runs json::parse with hooks that mark repeated keys and
 * record how each top-level float was written. read_request then picks the variant by "op" and
 * fills its fields in order, stopping at the first failure.
 */
#include "corvane/llm/protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include "corvane/common/json.h"

namespace corvane::llm {
namespace {

// Handed to the parser as its nesting limit; nothing in this file checks depth again.
constexpr std::size_t kMaxDepth = 127;

using json::Value;

// One field list per request, in the array form's order, drives the reader and the writer.
template <class R, class T>
concept Is = std::same_as<std::remove_const_t<R>, T>;
// Third argument of each `fn` call: true makes an absent field fail with "missing field", false
// leaves the default set in the request struct.
constexpr bool kRequired = true;

// The order of these calls is the wire order: in the array form the first field listed sits at
// element 1, after the op name, and the writer emits fields in this order too.
template <Is<LoadModel> R, class Fn>
void fields(R& r, Fn&& fn) {
  fn("model_path", r.model_path, kRequired);
  fn("n_ctx", r.n_ctx, false);
  fn("n_threads", r.n_threads, false);
  fn("n_gpu_layers", r.n_gpu_layers, false);
}
// Health and Shutdown list no fields, so their array form may hold only the op name, and their
// object form only "op" besides unknown keys.
template <class R, class Fn>
requires Is<R, Health> || Is<R, Shutdown>
void fields(R&, Fn&&) {}
template <Is<Correct> R, class Fn>
void fields(R& r, Fn&& fn) {
  fn("mode", r.mode, kRequired);
  fn("versions", r.versions, kRequired);
  fn("context", r.context, false);
  fn("hotwords", r.hotwords, false);
  fn("glossary_terms", r.glossary_terms, false);
  fn("max_tokens", r.max_tokens, false);
  fn("temperature", r.temperature, false);
}
template <Is<CorrectPair> R, class Fn>
void fields(R& r, Fn&& fn) {
  fn("mode", r.mode, kRequired);
  fn("previous", r.previous, kRequired);
  fn("following", r.following, kRequired);
  fn("context", r.context, false);
  fn("hotwords", r.hotwords, false);
  fn("max_tokens", r.max_tokens, false);
}
template <Is<SelectionTranslate> R, class Fn>
void fields(R& r, Fn&& fn) {
  fn("source_text", r.source_text, kRequired);
  fn("target_code", r.target_code, kRequired);
  fn("max_tokens", r.max_tokens, false);
}
template <Is<SummarizeDialogue> R, class Fn>
void fields(R& r, Fn&& fn) {
  fn("transcript_chunk", r.transcript_chunk, kRequired);
  fn("custom_categories", r.custom_categories, false);
  fn("call_context_json", r.call_context_json, false);
  fn("partial", r.partial, false);
  fn("max_tokens", r.max_tokens, false);
}
template <Is<AnalyzeInsights> R, class Fn>
void fields(R& r, Fn&& fn) {
  fn("perspective", r.perspective, kRequired);
  fn("annotated_transcript", r.annotated_transcript, kRequired);
  fn("speaker_baselines_json", r.speaker_baselines_json, false);
  fn("max_tokens", r.max_tokens, false);
}

// The returned Error is what every failing Status and Result in this file carries; the message
// text is not part of the protocol.
Error fail(std::string message) { return Error{std::move(message)}; }

// ---- value conversions --------------------------------------------------------------

// The written form of each float in the request itself, in the order read (member key, or ""
// in the array form), so a float field is read from its digits.
using FloatSpellings = std::vector<std::pair<std::string, std::string>>;

// Only a JSON string passes; a number or boolean is never turned into text.
Status to_string(const Value& n, std::string& out) {
  if (!n.is_string()) return fail("expected a string");
  out = n.get_ref<const std::string&>();
  return {};
}

// Only integer-typed JSON numbers pass, so 4.0 fails as "expected an integer". Unsigned values are
// checked against I's maximum. Signed values are checked against the minimum and, when positive,
// against the maximum in uint64 so signed and unsigned are never mixed. Example: for int32_t,
// 2147483648 arrives unsigned and fails; for uint32_t, -1 is below the minimum 0 and fails.
template <class I>
Status to_integer(const Value& n, I& out) {
  if (n.is_number_unsigned()) {
    const auto u = n.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return fail("integer out of range");
    out = static_cast<I>(u);
    return {};
  }
  if (n.is_number_integer()) {
    const auto i = n.get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<I>::max())))
      return fail("integer out of range");
    out = static_cast<I>(i);
    return {};
  }
  return fail("expected an integer");
}

// Integers are cast to float. A float is parsed again from its recorded spelling so "0.1" becomes
// the nearest float to 0.1. An empty spelling, a spelling that is not fully consumed, or one out
// of float range falls back to the double value.
Status to_f32(const Value& n, std::string_view spelling, float& out) {
  if (n.is_number_unsigned()) {
    out = static_cast<float>(n.get<uint64_t>());
  } else if (n.is_number_integer()) {
    out = static_cast<float>(n.get<int64_t>());
  } else if (n.is_number_float()) {
    // Read the written form straight to float: going through double could round twice.
    float f = 0;
    auto r = std::from_chars(spelling.data(), spelling.data() + spelling.size(), f);
    if (!spelling.empty() && r.ec == std::errc() && r.ptr == spelling.data() + spelling.size()) {
      out = f;
    } else {
      out = static_cast<float>(n.get<double>());  // beyond float range: infinity or zero, as a cast gives
    }
  } else {
    return fail("expected a number");
  }
  return {};
}

Status to_bool(const Value& n, bool& out) {
  if (!n.is_boolean()) return fail("expected a boolean");
  out = n.get<bool>();
  return {};
}

// The list is built in a local and assigned only at the end, so a bad element leaves `out`
// unchanged; the pair and hint lists below follow the same rule.
Status parse_string_list(const Value& n, std::vector<std::string>& out) {
  if (!n.is_array()) return fail("expected a list of strings");
  std::vector<std::string> list;
  list.reserve(n.size());
  for (const Value& e : n) {
    std::string s;
    if (auto st = to_string(e, s); !st) return st;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

// Each element must be exactly a two-element array of strings, label first, as in ["asr_1","x"]; a
// third element or a number fails the whole list.
Status parse_label_text_pairs(const Value& n, std::vector<LabeledText>& out) {
  if (!n.is_array()) return fail("expected a list of pairs");
  std::vector<LabeledText> list;
  list.reserve(n.size());
  for (const Value& e : n) {
    if (!e.is_array() || e.size() != 2) return fail("a pair is an array of two strings");
    LabeledText p;
    if (auto st = to_string(e[0], p.label); !st) return st;
    if (auto st = to_string(e[1], p.text); !st) return st;
    list.push_back(std::move(p));
  }
  out = std::move(list);
  return {};
}

// The member of that name; one given twice (marked while reading) fails the record.
Result<const Value*> find_member(const Value& object, std::string_view name) {
  auto it = object.find(name);
  // An absent member is a success holding nullptr, so each caller decides whether absence is an
  // error.
  if (it == object.end()) return static_cast<const Value*>(nullptr);
  // The parser's Mark hook leaves a repeated key as a discarded value. Looking that key up is what
  // turns a repeat into an error, so repeats of keys nobody reads never fail.
  if (it->is_discarded()) return fail("duplicate field `" + std::string(name) + "`");
  return &*it;
}

// Two forms are accepted. The object form needs "term", may have "aliases", and ignores other
// keys. The array form is [term] or [term, aliases]. Either way `out` is assigned only after every
// part has converted.
Status parse_hotword_hint(const Value& n, HotwordHint& out) {
  HotwordHint h;
  if (n.is_object()) {
    auto term = find_member(n, "term");
    if (!term) return term.error();
    if (!*term) return fail("missing field `term`");
    if (auto st = to_string(**term, h.term); !st) return st;
    auto aliases = find_member(n, "aliases");
    if (!aliases) return aliases.error();
    if (*aliases)
      if (auto st = parse_string_list(**aliases, h.aliases); !st) return st;
  } else if (n.is_array()) {
    if (n.empty()) return fail("missing field `term`");
    if (n.size() > 2) return fail("a hint has at most two values");
    if (auto st = to_string(n[0], h.term); !st) return st;
    if (n.size() == 2)
      if (auto st = parse_string_list(n[1], h.aliases); !st) return st;
  } else {
    return fail("expected a hotword hint");
  }
  out = std::move(h);
  return {};
}

Status parse_hotword_hints(const Value& n, std::vector<HotwordHint>& out) {
  if (!n.is_array()) return fail("expected a list of hotword hints");
  std::vector<HotwordHint> list;
  list.reserve(n.size());
  for (const Value& e : n) {
    HotwordHint h;
    if (auto st = parse_hotword_hint(e, h); !st) return st;
    list.push_back(std::move(h));
  }
  out = std::move(list);
  return {};
}

// Overloads are picked by the field's declared type inside FieldSource::field. A field of a new
// type needs an overload here and a CompactWriter::field overload. A float bypasses these because
// it needs its spelling.
Status convert(const Value& n, std::string& out) { return to_string(n, out); }
Status convert(const Value& n, uint32_t& out) { return to_integer(n, out); }
Status convert(const Value& n, int32_t& out) { return to_integer(n, out); }
Status convert(const Value& n, bool& out) { return to_bool(n, out); }
Status convert(const Value& n, std::vector<std::string>& out) { return parse_string_list(n, out); }
Status convert(const Value& n, std::vector<LabeledText>& out) { return parse_label_text_pairs(n, out); }
Status convert(const Value& n, std::vector<HotwordHint>& out) { return parse_hotword_hints(n, out); }

// Hands each field its value: by name in the object form, by position in the array form.
class FieldSource {
 public:
  // Only references are kept, so the parsed tree and the spellings must outlive the source;
  // read_request owns neither and uses the source only inside its own call.
  FieldSource(const Value& top, const FloatSpellings& floats) : top_(top), floats_(floats) {}

  // Reads the next field in declaration order; an absent optional field keeps `out`.
  template <class T>
  Status field(std::string_view name, T& out, bool required = false) {
    // The counter advances for every field asked for, in both forms and even when the field is
    // absent, so the position stays aligned with the field list.
    const std::size_t position = ++index_;  // element 0 of the array is the op name
    const Value* node = nullptr;
    if (top_.is_object()) {
      auto found = find_member(top_, name);
      if (!found) return found.error();
      node = *found;
    } else if (position < top_.size()) {
      node = &top_[position];
    }
    if (!node) return required ? Status(fail("missing field `" + std::string(name) + "`")) : Status();
    if constexpr (std::is_same_v<T, float>) {
      return to_f32(*node, spelling(name, position), out);
    } else {
      return convert(*node, out);
    }
  }

  // The array form may not hold more values than the record has fields.
  Status finish() const {
    // `index_` now equals the number of fields, so the array may hold at most that many plus the
    // op. Example: SelectionTranslate has 3 fields, so a 5-element array fails here.
    if (top_.is_array() && top_.size() > index_ + 1) return fail("too many values for the operation");
    return {};
  }

 private:
  // In the object form the first spelling recorded under this key is returned; a repeated key has
  // already failed in find_member. An empty result makes to_f32 fall back to the double value.
  std::string_view spelling(std::string_view name, std::size_t position) const {
    if (top_.is_object()) {
      for (const auto& [key, text] : floats_)
        if (key == name) return text;
      return {};
    }
    // The array form's floats were told in order: count those before this element.
    const auto before =
        static_cast<std::size_t>(std::count_if(top_.begin(), top_.begin() + static_cast<std::ptrdiff_t>(position),
                                               [](const Value& e) { return e.is_number_float(); }));
    // Example: in ["correct","m",[],"",[],[],512,0.1] the temperature is at position 7 with no
    // float before it, so it takes floats_[0].
    return before < floats_.size() ? std::string_view(floats_[before].second) : std::string_view();
  }

  const Value& top_;
  const FloatSpellings& floats_;
  std::size_t index_ = 0;
};

// The callback still runs for every field, but after the first failure it no longer calls the
// source, so the first error is the one returned.
Status read_fields(FieldSource& src, auto& r) {
  Status st;
  fields(r, [&](std::string_view name, auto& out, bool required) {
    if (st) st = src.field(name, out, required);
  });
  return st;
}

constexpr std::array<std::string_view, 8> kOpNames = {
    "load_model",         "health",           "correct", "correct_pair", "selection_translate",
    "summarize_dialogue", "analyze_insights", "shutdown"};

// Compile-time recursion over the alternatives, default-constructing the one whose name matches,
// so its fields start at the struct defaults. Example: "correct" matches at index 2; a name not
// listed gives nullopt.
template <std::size_t I = 0>
std::optional<WorkerRequest> make_variant(std::string_view op) {
  if constexpr (I < std::variant_size_v<WorkerRequest>) {
    if (kOpNames[I] == op) return WorkerRequest(std::in_place_index<I>);
    return make_variant<I + 1>(op);
  } else {
    return std::nullopt;
  }
}

// The op comes from the "op" member or from element 0. An empty array or an object without "op"
// fails as a missing op; a scalar or string at the top fails before that.
Result<WorkerRequest> read_request(const Value& top, const FloatSpellings& floats) {
  const Value* op_node = nullptr;
  if (top.is_object()) {
    auto found = find_member(top, "op");
    if (!found) return found.error();
    op_node = *found;
  } else if (top.is_array()) {
    if (!top.empty()) op_node = &top[0];
  } else {
    return fail("a request is an object or an array");
  }
  if (!op_node) return fail("missing field `op`");
  if (!op_node->is_string()) return fail("`op` is not a string");
  auto request = make_variant(op_node->get_ref<const std::string&>());
  if (!request) return fail("unknown op");
  FieldSource src(top, floats);
  Status st = std::visit([&](auto& r) { return read_fields(src, r); }, *request);
  if (!st) return st.error();
  // Extra array values are checked only after every field has read cleanly.
  if (auto fin = src.finish(); !fin) return fin.error();
  return std::move(*request);
}

// ---- writing -------------------------------------------------------------------------

class CompactWriter {
 public:
  // The buffer opens with the op. Every later field comes in through `key`, which puts the
  // separating comma first, and `finish` closes the brace.
  explicit CompactWriter(std::string_view op) {
    out_ += "{\"op\":";
    json::append_string(out_, op);
  }
  void field(std::string_view name, const std::string& v) { json::append_string(key(name), v); }
  void field(std::string_view name, int32_t v) { integer(key(name), v); }
  void field(std::string_view name, uint32_t v) { integer(key(name), v); }
  void field(std::string_view name, bool v) { key(name) += v ? "true" : "false"; }
  void field(std::string_view name, float v) { json::append_f32(key(name), v); }
  void field(std::string_view name, const std::vector<std::string>& v) { strings(key(name), v); }
  void field(std::string_view name, const std::vector<LabeledText>& v) {
    std::string& o = key(name);
    o.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) o.push_back(',');
      o.push_back('[');
      json::append_string(o, v[i].label);
      o.push_back(',');
      json::append_string(o, v[i].text);
      o.push_back(']');
    }
    o.push_back(']');
  }
  // Hints are always written in object form with "aliases" present, even when empty, which
  // parse_hotword_hint accepts.
  void field(std::string_view name, const std::vector<HotwordHint>& v) {
    std::string& o = key(name);
    o.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) o.push_back(',');
      o += "{\"term\":";
      json::append_string(o, v[i].term);
      o += ",\"aliases\":";
      strings(o, v[i].aliases);
      o.push_back('}');
    }
    o.push_back(']');
  }
  // The rvalue qualifier makes callers move the writer, so the buffer is handed over once and the
  // writer is not reused.
  std::string finish() && {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  std::string& key(std::string_view name) {
    out_.push_back(',');
    json::append_string(out_, name);
    out_.push_back(':');
    return out_;
  }
  // 16 bytes hold any int32_t or uint32_t in decimal, the longest being the 11 characters of
  // -2147483648.
  template <class I>
  static void integer(std::string& o, I v) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    o.append(buf, r.ptr);
  }
  static void strings(std::string& o, const std::vector<std::string>& v) {
    o.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) o.push_back(',');
      json::append_string(o, v[i]);
    }
    o.push_back(']');
  }
  std::string out_;
};

// The required flag is ignored here: every field is written, defaults included.
void write_fields(CompactWriter& w, const auto& r) {
  fields(r, [&](std::string_view name, const auto& value, bool) { w.field(name, value); });
}

}  // namespace

// The variant index is the position in kOpNames, so no lookup by type is needed.
std::string_view op_name(const WorkerRequest& request) { return kOpNames[request.index()]; }

Result<WorkerRequest> parse_worker_request(std::string_view body) {
  // Filled by the on_float hook while json::parse runs, then read by read_request, so it must live
  // through both calls.
  FloatSpellings floats;
  json::ParseOptions options;
  options.max_depth = kMaxDepth;
  options.malformed_message = "invalid JSON";
  // A repeat fails only where the record reads that key: unknown keys and other ops' fields may repeat.
  options.on_duplicate = [](std::span<const std::string>, std::string_view) {
    return json::ParseOptions::Duplicate::Mark;
  };
  options.on_float = [&](std::span<const std::string> path, std::string_view key, std::string_view spelling) {
    if (path.empty()) floats.emplace_back(key, spelling);  // only the request's own members are fields
    return true;
  };
  auto top = json::parse(body, options);
  // Malformed JSON, excess nesting and trailing text all end here with the parser's error.
  if (!top) return top.error();
  return read_request(*top, floats);
}

std::string write_worker_request(const WorkerRequest& request) {
  CompactWriter w(op_name(request));
  std::visit([&](const auto& r) { write_fields(w, r); }, request);
  return std::move(w).finish();
}

// "ok" and "ready" are always written, each as a fixed literal; "text" and "error" are added only
// when set, in that order.
std::string write_worker_response(const WorkerResponse& response) {
  std::string out;
  out.reserve(128);
  out += response.ok ? "{\"ok\":true" : "{\"ok\":false";
  out += response.ready ? ",\"ready\":true" : ",\"ready\":false";
  if (response.text) {
    out += ",\"text\":";
    json::append_string(out, *response.text);
  }
  if (response.error) {
    out += ",\"error\":";
    json::append_string(out, *response.error);
  }
  out.push_back('}');
  return out;
}

}  // namespace corvane::llm
