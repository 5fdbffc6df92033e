#include "corvane/llm/protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "corvane/common/json.h"

namespace corvane::llm {
namespace {

constexpr std::size_t kMaxDepth = 127;

struct Member;

// A parsed JSON value that keeps repeated keys, so the record rules can tell a repeated
// field from a repeated unknown key. Parts no field can use are kept as their kind only.
struct Node {
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t uinteger = 0;
  double real = 0;
  std::string text;  // string value, or the written form of a float
  std::vector<Node> items;
  std::vector<Member> members;
};

// One object member. Not a std::pair: clang cannot check a pair that holds the type it is in.
struct Member {
  std::string key;
  Node value;
};

// One field list per request, in the array form's order, drives the known-key check, the
// reader and the writer.
template <class R, class T>
concept Is = std::same_as<std::remove_const_t<R>, T>;
constexpr bool kRequired = true;

template <Is<LoadModel> R, class Fn>
void fields(R& r, Fn&& fn) {
  fn("model_path", r.model_path, kRequired);
  fn("n_ctx", r.n_ctx, false);
  fn("n_threads", r.n_threads, false);
  fn("n_gpu_layers", r.n_gpu_layers, false);
}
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

template <std::size_t... I>
std::vector<std::string_view> all_field_names(std::index_sequence<I...>) {
  std::vector<std::string_view> out;
  auto add = [&](auto request) {
    fields(request, [&](std::string_view name, auto&, bool) { out.push_back(name); });
  };
  (add(std::variant_alternative_t<I, WorkerRequest>{}), ...);
  return out;
}

bool is_field_name(std::string_view key) {
  static const std::vector<std::string_view> names =
      all_field_names(std::make_index_sequence<std::variant_size_v<WorkerRequest>>{});
  return key == "op" || std::find(names.begin(), names.end(), key) != names.end();
}

// Levels that can hold a usable value: 1 the request, 2 a field value, 3 a list element
// (pair, hint), 4 inside a pair or hint (texts, the alias list), 5 an alias.
bool keeps_contents(std::size_t depth, bool object) {
  if (object) return depth == 1 || depth == 3;
  return depth <= 4;
}

class RequestSax {
 public:
  bool null() { return scalar(Node{}); }
  bool boolean(bool b) {
    Node n;
    n.kind = Node::Kind::kBool;
    n.boolean = b;
    return scalar(std::move(n));
  }
  bool number_integer(int64_t v) {
    Node n;
    n.kind = Node::Kind::kInt;
    n.integer = v;
    return scalar(std::move(n));
  }
  bool number_unsigned(uint64_t v) {
    Node n;
    n.kind = Node::Kind::kUint;
    n.uinteger = v;
    return scalar(std::move(n));
  }
  bool number_float(double v, const std::string& written) {
    Node n;
    n.kind = Node::Kind::kFloat;
    n.real = v;
    n.text = written;
    return scalar(std::move(n));
  }
  bool string(std::string& s) {
    Node n;
    n.kind = Node::Kind::kString;
    n.text = std::move(s);
    return scalar(std::move(n));
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::Kind::kObject); }
  bool start_array(std::size_t) { return open(Node::Kind::kArray); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (discard_ > 0) return true;
    const std::size_t depth = stack_.size();
    bool wanted = depth == 1 ? is_field_name(k) : (k == "term" || k == "aliases");
    if (!wanted) {
      skip_next_ = true;  // a key no record knows: its value is read and dropped
      return true;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool too_deep() const { return too_deep_; }
  Node take() { return std::move(root_); }

 private:
  Node* insert(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node* parent = stack_.back();
    if (parent->kind == Node::Kind::kArray) {
      parent->items.push_back(std::move(n));
      return &parent->items.back();
    }
    parent->members.push_back(Member{std::move(pending_key_), std::move(n)});
    return &parent->members.back().value;
  }
  bool scalar(Node n) {
    if (discard_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    insert(std::move(n));
    return true;
  }
  bool open(Node::Kind kind) {
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    if (discard_ > 0) {
      ++discard_;
      return true;
    }
    if (skip_next_) {
      skip_next_ = false;
      discard_ = 1;
      return true;
    }
    Node n;
    n.kind = kind;
    Node* placed = insert(std::move(n));
    if (keeps_contents(depth_, kind == Node::Kind::kObject)) {
      stack_.push_back(placed);
    } else {
      discard_ = 1;  // the kind alone decides: nothing inside can become a field
    }
    return true;
  }
  bool close() {
    --depth_;
    if (discard_ > 0) {
      --discard_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  Node root_;
  std::vector<Node*> stack_;
  std::string pending_key_;
  std::size_t depth_ = 0;
  std::size_t discard_ = 0;
  bool skip_next_ = false;
  bool too_deep_ = false;
};

Error fail(std::string message) { return Error{std::move(message)}; }

// ---- value conversions --------------------------------------------------------------

Status to_string(const Node& n, std::string& out) {
  if (n.kind != Node::Kind::kString) return fail("expected a string");
  out = n.text;
  return {};
}

template <class I>
Status to_integer(const Node& n, I& out) {
  if (n.kind == Node::Kind::kUint) {
    if (n.uinteger > static_cast<uint64_t>(std::numeric_limits<I>::max())) return fail("integer out of range");
    out = static_cast<I>(n.uinteger);
    return {};
  }
  if (n.kind == Node::Kind::kInt) {
    if (n.integer < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        (n.integer > 0 && static_cast<uint64_t>(n.integer) > static_cast<uint64_t>(std::numeric_limits<I>::max())))
      return fail("integer out of range");
    out = static_cast<I>(n.integer);
    return {};
  }
  return fail("expected an integer");
}

Status to_f32(const Node& n, float& out) {
  switch (n.kind) {
    case Node::Kind::kUint: out = static_cast<float>(n.uinteger); return {};
    case Node::Kind::kInt: out = static_cast<float>(n.integer); return {};
    case Node::Kind::kFloat: {
      // Read the written form straight to float: going through double could round twice.
      float f = 0;
      auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), f);
      if (r.ec == std::errc() && r.ptr == n.text.data() + n.text.size()) {
        out = f;
      } else {
        out = static_cast<float>(n.real);  // beyond float range: infinity or zero, as a cast gives
      }
      return {};
    }
    default: return fail("expected a number");
  }
}

Status to_bool(const Node& n, bool& out) {
  if (n.kind != Node::Kind::kBool) return fail("expected a boolean");
  out = n.boolean;
  return {};
}

Status parse_string_list(const Node& n, std::vector<std::string>& out) {
  if (n.kind != Node::Kind::kArray) return fail("expected a list of strings");
  std::vector<std::string> list;
  list.reserve(n.items.size());
  for (const Node& e : n.items) {
    std::string s;
    if (auto st = to_string(e, s); !st) return st;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

Status parse_label_text_pairs(const Node& n, std::vector<LabeledText>& out) {
  if (n.kind != Node::Kind::kArray) return fail("expected a list of pairs");
  std::vector<LabeledText> list;
  list.reserve(n.items.size());
  for (const Node& e : n.items) {
    if (e.kind != Node::Kind::kArray || e.items.size() != 2) return fail("a pair is an array of two strings");
    LabeledText p;
    if (auto st = to_string(e.items[0], p.label); !st) return st;
    if (auto st = to_string(e.items[1], p.text); !st) return st;
    list.push_back(std::move(p));
  }
  out = std::move(list);
  return {};
}

// The first member of that name; a second one fails the record.
Result<const Node*> find_member(const std::vector<Member>& members, std::string_view name) {
  const Node* found = nullptr;
  for (const auto& [k, v] : members) {
    if (k != name) continue;
    if (found) return fail("duplicate field `" + std::string(name) + "`");
    found = &v;
  }
  return found;
}

Status parse_hotword_hint(const Node& n, HotwordHint& out) {
  HotwordHint h;
  if (n.kind == Node::Kind::kObject) {
    auto term = find_member(n.members, "term");
    if (!term) return term.error();
    if (!*term) return fail("missing field `term`");
    if (auto st = to_string(**term, h.term); !st) return st;
    auto aliases = find_member(n.members, "aliases");
    if (!aliases) return aliases.error();
    if (*aliases)
      if (auto st = parse_string_list(**aliases, h.aliases); !st) return st;
  } else if (n.kind == Node::Kind::kArray) {
    if (n.items.empty()) return fail("missing field `term`");
    if (n.items.size() > 2) return fail("a hint has at most two values");
    if (auto st = to_string(n.items[0], h.term); !st) return st;
    if (n.items.size() == 2)
      if (auto st = parse_string_list(n.items[1], h.aliases); !st) return st;
  } else {
    return fail("expected a hotword hint");
  }
  out = std::move(h);
  return {};
}

Status parse_hotword_hints(const Node& n, std::vector<HotwordHint>& out) {
  if (n.kind != Node::Kind::kArray) return fail("expected a list of hotword hints");
  std::vector<HotwordHint> list;
  list.reserve(n.items.size());
  for (const Node& e : n.items) {
    HotwordHint h;
    if (auto st = parse_hotword_hint(e, h); !st) return st;
    list.push_back(std::move(h));
  }
  out = std::move(list);
  return {};
}

Status convert(const Node& n, std::string& out) { return to_string(n, out); }
Status convert(const Node& n, uint32_t& out) { return to_integer(n, out); }
Status convert(const Node& n, int32_t& out) { return to_integer(n, out); }
Status convert(const Node& n, float& out) { return to_f32(n, out); }
Status convert(const Node& n, bool& out) { return to_bool(n, out); }
Status convert(const Node& n, std::vector<std::string>& out) { return parse_string_list(n, out); }
Status convert(const Node& n, std::vector<LabeledText>& out) { return parse_label_text_pairs(n, out); }
Status convert(const Node& n, std::vector<HotwordHint>& out) { return parse_hotword_hints(n, out); }

// Hands each field its value: by name in the object form, by position in the array form.
class FieldSource {
 public:
  static FieldSource object(const std::vector<Member>& members) {
    FieldSource s;
    s.members_ = &members;
    return s;
  }
  static FieldSource positional(const std::vector<Node>& items) {
    FieldSource s;
    s.items_ = &items;
    return s;
  }

  // Reads the next field in declaration order; an absent optional field keeps `out`.
  template <class T>
  Status field(std::string_view name, T& out, bool required = false) {
    const std::size_t position = ++index_;  // element 0 of the array is the op name
    const Node* node = nullptr;
    if (members_) {
      auto found = find_member(*members_, name);
      if (!found) return found.error();
      node = *found;
    } else if (position < items_->size()) {
      node = &(*items_)[position];
    }
    if (!node) return required ? Status(fail("missing field `" + std::string(name) + "`")) : Status();
    return convert(*node, out);
  }

  // The array form may not hold more values than the record has fields.
  Status finish() const {
    if (items_ && items_->size() > index_ + 1) return fail("too many values for the operation");
    return {};
  }

 private:
  const std::vector<Member>* members_ = nullptr;
  const std::vector<Node>* items_ = nullptr;
  std::size_t index_ = 0;
};

Status read_fields(FieldSource& src, auto& r) {
  Status st;
  fields(r, [&](std::string_view name, auto& out, bool required) {
    if (st) st = src.field(name, out, required);
  });
  return st;
}

constexpr std::array<std::string_view, 8> kOpNames = {"load_model", "health", "correct", "correct_pair",
                                                      "selection_translate", "summarize_dialogue",
                                                      "analyze_insights", "shutdown"};

template <std::size_t I = 0>
std::optional<WorkerRequest> make_variant(std::string_view op) {
  if constexpr (I < std::variant_size_v<WorkerRequest>) {
    if (kOpNames[I] == op) return WorkerRequest(std::in_place_index<I>);
    return make_variant<I + 1>(op);
  } else {
    return std::nullopt;
  }
}

Result<WorkerRequest> read_request(const Node& top) {
  const Node* op_node = nullptr;
  if (top.kind == Node::Kind::kObject) {
    auto found = find_member(top.members, "op");
    if (!found) return found.error();
    op_node = *found;
  } else if (top.kind == Node::Kind::kArray) {
    if (!top.items.empty()) op_node = &top.items[0];
  } else {
    return fail("a request is an object or an array");
  }
  if (!op_node) return fail("missing field `op`");
  if (op_node->kind != Node::Kind::kString) return fail("`op` is not a string");
  auto request = make_variant(op_node->text);
  if (!request) return fail("unknown op");
  FieldSource src =
      top.kind == Node::Kind::kObject ? FieldSource::object(top.members) : FieldSource::positional(top.items);
  Status st = std::visit([&](auto& r) { return read_fields(src, r); }, *request);
  if (!st) return st.error();
  if (auto fin = src.finish(); !fin) return fin.error();
  return std::move(*request);
}

// ---- writing -------------------------------------------------------------------------

class CompactWriter {
 public:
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

void write_fields(CompactWriter& w, const auto& r) {
  fields(r, [&](std::string_view name, const auto& value, bool) { w.field(name, value); });
}

}  // namespace

std::string_view op_name(const WorkerRequest& request) { return kOpNames[request.index()]; }

Result<WorkerRequest> parse_worker_request(std::string_view body) {
  // The generic reader would step over a byte-order mark; a request may not carry one.
  if (body.starts_with("\xEF\xBB\xBF")) return fail("byte order mark is not allowed");
  // The library's lexer ends the input at a raw NUL and would answer a request cut there.
  if (body.find('\0') != std::string_view::npos) return fail("invalid JSON");
  RequestSax sax;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(body, &sax, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return fail(sax.too_deep() ? "recursion limit exceeded" : "invalid JSON");
  return read_request(sax.take());
}

std::string write_worker_request(const WorkerRequest& request) {
  CompactWriter w(op_name(request));
  std::visit([&](const auto& r) { write_fields(w, r); }, request);
  return std::move(w).finish();
}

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
