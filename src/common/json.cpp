/*
 * Parses JSON text into Value trees under stricter rules than the library's defaults, writes trees
 * back out as compact or indented text, and reads typed fields out of parsed objects. parse
 * screens the text for a byte order mark, NUL bytes and bad UTF-8, then drives the library's SAX
 * parser with a StrictBuilder, which builds the tree itself so it can cap nesting depth, settle
 * repeated keys and let a caller veto floats. The writers share one recursive dump over both Value
 * and Ordered, and the readers share as_integer's range checks and type_error's message format.
 */
#include "corvane/common/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "corvane/common/utf8.h"

namespace corvane::json {
namespace {

// SAX consumer that builds the tree while enforcing depth and repeated-key rules.
class StrictBuilder {
 public:
  // Keeps a reference to the options, so they must outlive the builder; parse keeps both on its
  // own stack.
  explicit StrictBuilder(const ParseOptions& o) : opts_(o) {}

  bool null() { return scalar(Value(nullptr)); }
  bool boolean(bool b) { return scalar(Value(b)); }
  bool number_integer(Value::number_integer_t v) { return scalar(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return scalar(Value(v)); }
  // The float hook gets the keys of the open containers below the root, the member name (an empty
  // view inside an array) and the number as written; it is skipped for values that will be
  // dropped. Returning false ends the parse with "float refused".
  bool number_float(Value::number_float_t v, const std::string& written) {
    if (opts_.on_float && discard_ == 0 && !discard_next_) {
      const bool in_array = !stack_.empty() && stack_.back()->is_array();
      if (!opts_.on_float(std::span<const std::string>(path_).subspan(stack_.empty() ? 0 : 1),
                          in_array ? std::string_view() : std::string_view(pending_key_), written))
        return fail("float refused");
    }
    return scalar(Value(v));
  }
  bool string(std::string& s) { return scalar(Value(std::move(s))); }
  bool binary(Value::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Inside a dropped subtree keys are ignored. A repeated key is settled by on_duplicate when set;
  // otherwise duplicate_fails, given the nesting depth, may turn the default failure into keeping
  // the first value.
  bool key(std::string& k) {
    if (discard_ > 0) return true;
    Value* obj = stack_.back();
    if (obj->contains(k)) {
      using Duplicate = ParseOptions::Duplicate;
      Duplicate d = Duplicate::Fail;
      if (opts_.on_duplicate) {
        d = opts_.on_duplicate(std::span<const std::string>(path_).subspan(1), k);
      } else if (opts_.duplicate_fails && !opts_.duplicate_fails(stack_.size(), k)) {
        d = Duplicate::KeepFirst;
      }
      if (d == Duplicate::Fail) return fail(fmt::format("duplicate field `{}`", k));
      // KeepFirst leaves the earlier member and Mark replaces it with a discarded value; both drop
      // the coming value through discard_next_ and leave pending_key_ as it was.
      if (d == Duplicate::KeepFirst || d == Duplicate::Mark) {
        if (d == Duplicate::Mark) (*obj)[k] = Value(Value::value_t::discarded);
        discard_next_ = true;  // keep the first value (or the mark), drop this one
        return true;
      }
      // Any other choice erases the earlier member, so the coming value is inserted under the key
      // in its place.
      obj->erase(k);
    }
    pending_key_ = std::move(k);
    return true;
  }
  // Strips the library's "[json.exception...] " prefix from its message and records it only if no
  // error was recorded yet, so a builder failure reported earlier wins.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    if (auto p = what.find("] "); p != std::string_view::npos && what.starts_with("[json.exception"))
      what.remove_prefix(p + 2);
    if (error_.empty()) error_ = std::string(what);
    return false;
  }

  // Moves the root out, so it is meant to be called once, after a successful parse.
  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }
  bool too_deep() const { return too_deep_; }

 private:
  bool tracks_path() const { return opts_.on_duplicate || opts_.on_float; }
  bool fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }
  // Places a value in the innermost open container and returns its address for stack_. Object
  // members use pending_key_, set by the preceding key event; emplace does not overwrite, which is
  // why key() erases a member it wants replaced.
  Value* insert(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    auto [it, inserted] = parent->get_ref<Value::object_t&>().emplace(std::move(pending_key_), std::move(v));
    return &it->second;
  }
  bool scalar(Value v) {
    if (discard_ > 0) return true;
    if (discard_next_) {
      discard_next_ = false;
      return true;
    }
    insert(std::move(v));
    return true;
  }
  bool open(Value container) {
    // depth_ counts every open container, dropped ones too, so a dropped subtree cannot nest past
    // max_depth either.
    if (++depth_ > opts_.max_depth) {
      too_deep_ = true;
      return fail("recursion limit exceeded");
    }
    if (discard_ > 0) {
      ++discard_;
      return true;
    }
    // A container that is the dropped duplicate starts a subtree whose open levels discard_
    // counts: for {"b":[1]} it goes 1, 2, back to 1, then 0, and nothing inside is inserted.
    if (discard_next_) {
      discard_next_ = false;
      discard_ = 1;
      return true;
    }
    // The root and array elements push an empty entry so that path_ stays in step with stack_.
    if (tracks_path()) {
      const bool in_object = !stack_.empty() && stack_.back()->is_object();
      path_.push_back(in_object ? pending_key_ : std::string());
    }
    stack_.push_back(insert(std::move(container)));
    return true;
  }
  bool close() {
    --depth_;
    if (discard_ > 0) {
      --discard_;
      return true;
    }
    stack_.pop_back();
    if (tracks_path()) path_.pop_back();
    return true;
  }

  const ParseOptions& opts_;
  Value root_;
  // Pointers into root_'s tree; they stay valid because only the innermost container grows while
  // it is open.
  std::vector<Value*> stack_;
  std::vector<std::string> path_;  // member keys of the open containers, kept only for the callbacks
  std::string pending_key_;
  std::size_t depth_ = 0;
  // Open levels of the subtree being dropped; zero when nothing is being dropped.
  std::size_t discard_ = 0;
  // Set after a duplicate key so that the next value, scalar or container, is dropped.
  bool discard_next_ = false;
  bool too_deep_ = false;
  std::string error_;
};

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

template <class I>
void append_integer(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void newline(std::string& out, int indent, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

// Recursive writer for both tree types. indent 0 writes everything on one line; otherwise each
// element or member starts a new line indented indent * (level + 1) spaces and the closing bracket
// goes back to the parent's level. Empty containers are always [] or {}, and any type not listed,
// null included, is written as null.
template <class J>
void dump(const J& v, std::string& out, int indent, int level) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case value_t::number_integer: append_integer(out, v.template get<int64_t>()); return;
    case value_t::number_unsigned: append_integer(out, v.template get<uint64_t>()); return;
    case value_t::number_float: append_double(out, v.template get<double>()); return;
    case value_t::string: append_string(out, v.template get_ref<const std::string&>()); return;
    case value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(out, indent, level + 1);
        dump(e, out, indent, level + 1);
      }
      if (indent) newline(out, indent, level);
      out.push_back(']');
      return;
    }
    case value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(out, indent, level + 1);
        append_string(out, it.key());
        out += indent ? ": " : ":";
        dump(it.value(), out, indent, level + 1);
      }
      if (indent) newline(out, indent, level);
      out.push_back('}');
      return;
    }
    default: out += "null"; return;
  }
}

Status type_error(const Value& v, std::string_view expected) {
  return make_error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

template <class I>
Status as_integer(const Value& v, I& out, std::string_view name) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
      return make_error(fmt::format("invalid value: integer `{}`, expected {}", u, name));
    out = static_cast<I>(u);
    return {};
  }
  if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (s < 0) return make_error(fmt::format("invalid value: integer `{}`, expected {}", s, name));
      if (static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return make_error(fmt::format("invalid value: integer `{}`, expected {}", s, name));
    } else {
      if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          s > static_cast<int64_t>(std::numeric_limits<I>::max()))
        return make_error(fmt::format("invalid value: integer `{}`, expected {}", s, name));
    }
    out = static_cast<I>(s);
    return {};
  }
  return type_error(v, name);
}

// A missing key succeeds and leaves out unchanged, so callers preset their defaults.
template <class I>
Status read_integer(const Value& obj, std::string_view key, I& out, std::string_view name) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return as_integer(*it, out, name);
}

}  // namespace

// With malformed_message set, every failure except the depth limit reports that one text;
// otherwise the UTF-8 validator's message or the builder's first error is returned.
Result<Value> parse(std::string_view text, const ParseOptions& options) {
  if (text.starts_with("\xEF\xBB\xBF")) return make_error("byte order mark is not allowed");
  const auto& malformed = options.malformed_message;
  if (malformed) {
    // The library's lexer takes a raw NUL for the end of the input.
    if (text.find('\0') != std::string_view::npos) return make_error(*malformed);
  } else if (auto bad = utf8::validation_error(text)) {
    return make_error(*bad);
  }
  StrictBuilder b(options);
  bool ok = false;
  try {
    // The two flags ask for strict parsing, so nothing may follow the value, and keep comments as
    // errors.
    ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return make_error(malformed ? *malformed : std::string(e.what()));
  }
  if (!ok) {
    // The lexer refuses invalid UTF-8 itself where it meets it, so one text covers that too.
    if (malformed && !b.too_deep()) return make_error(*malformed);
    return make_error(b.error().empty() ? std::string("invalid JSON") : b.error());
  }
  // The library's lexer takes a raw NUL for the end of the input, so a value followed by a NUL
  // and anything at all reads as whole; every other raw control character already fails there.
  if (text.find('\0') != std::string_view::npos)
    return make_error(
        "syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input");
  return b.take();
}

// A parse error and a non-object root both give nullopt, so the reason is not passed on.
std::optional<Value> parse_object(std::string_view text) {
  auto v = parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v).value();
}

std::string write_compact(const Value& v) {
  std::string out;
  dump(v, out, 0, 0);
  return out;
}
std::string write_compact(const Ordered& v) {
  std::string out;
  dump(v, out, 0, 0);
  return out;
}
std::string write_pretty(const Value& v) {
  std::string out;
  dump(v, out, 2, 0);
  return out;
}
std::string write_pretty(const Ordered& v) {
  std::string out;
  dump(v, out, 2, 0);
  return out;
}

// Text that is not valid UTF-8 is escaped from utf8::repair's result instead of as given.
void append_string(std::string& out, std::string_view s) {
  if (utf8::is_valid(s)) {
    append_escaped(out, s);
  } else {
    append_escaped(out, utf8::repair(s));
  }
}

namespace {

// Writes the shortest text to_chars gives for v; infinities and NaN become null, which JSON has in
// place of them. For example, 1.0 comes out as "1" and then gets ".0" appended.
template <class F>
void append_shortest(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  out += s;
  // Keep a float a float for readers that tell integers from floats by their text.
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

void append_double(std::string& out, double d) { append_shortest(out, d); }
void append_f32(std::string& out, float f) { append_shortest(out, f); }

// The float is widened to double first, and non-finite values become null as in from_f64.
Value from_f32(float f) { return from_f64(static_cast<double>(f)); }
Value from_f64(double d) { return std::isfinite(d) ? Value(d) : Value(nullptr); }

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Value::value_t::number_float: {
      std::string s;
      append_double(s, v.get<double>());
      return fmt::format("floating point `{}`", s);
    }
    case Value::value_t::string: {
      std::string s;
      append_string(s, v.get_ref<const std::string&>());
      return "string " + s;
    }
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

Status as_string(const Value& v, std::string& out) {
  if (!v.is_string()) return type_error(v, "a string");
  out = v.get<std::string>();
  return {};
}

Status as_u64(const Value& v, uint64_t& out) { return as_integer(v, out, "u64"); }

Status as_f32(const Value& v, float& out) {
  if (!v.is_number()) return type_error(v, "f32");
  out = static_cast<float>(v.get<double>());
  return {};
}

Status read(const Value& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return as_string(*it, out);
}

Status read(const Value& obj, std::string_view key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_boolean()) return type_error(*it, "a boolean");
  out = it->get<bool>();
  return {};
}

Status read(const Value& obj, std::string_view key, int32_t& out) { return read_integer(obj, key, out, "i32"); }
Status read(const Value& obj, std::string_view key, uint32_t& out) { return read_integer(obj, key, out, "u32"); }
Status read(const Value& obj, std::string_view key, int64_t& out) { return read_integer(obj, key, out, "i64"); }
Status read(const Value& obj, std::string_view key, uint64_t& out) { return read_integer(obj, key, out, "u64"); }

Status read(const Value& obj, std::string_view key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_number()) return type_error(*it, "f64");
  out = it->get<double>();
  return {};
}

Status read(const Value& obj, std::string_view key, float& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return as_f32(*it, out);
}

// All or nothing: out is replaced only once every element has read as a string.
Status read(const Value& obj, std::string_view key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_array()) return type_error(*it, "a sequence");
  std::vector<std::string> items;
  items.reserve(it->size());
  for (const auto& e : *it) {
    std::string s;
    if (auto st = as_string(e, s); !st) return st;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return {};
}

Status expect_object(const Value& v, std::string_view expected) {
  if (!v.is_object()) return type_error(v, expected);
  return {};
}

}  // namespace corvane::json
