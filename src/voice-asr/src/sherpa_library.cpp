/*
 * Checks an ONNX file's top-level protobuf framing before the toolkit sees it, and checks that the
 * loaded sherpa-onnx library reports the major version that our structure copies describe.
 * inspect_onnx_model walks every top-level field through a Walker bounded by the file size. It
 * parses each metadata_props entry (field 14) into a map and requires a varint field 1 and a
 * non-empty field 7. Any bad tag, wire type or length gives nullopt. check_sherpa_version calls
 * the library's version-string function and compares the number before the first non-digit with
 * kSupportedMajorVersion.
 */
#include "corvane/asr/sherpa_library.h"

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "sherpa_abi.h"

namespace corvane::asr {
namespace {

// A protobuf reader over a bounded byte source: every length is checked against what is left.
class Walker {
 public:
  // end is an exclusive bound and pos counts bytes already taken. The underlying stream's offset
  // must equal pos, because skip seeks to pos as an absolute position.
  Walker(std::istream& in, uint64_t end, uint64_t pos = 0) : in_(in), end_(end), pos_(pos) {}
  bool done() const { return pos_ >= end_; }
  uint64_t pos() const { return pos_; }

  // Fails at the bound or when the stream runs dry. pos only advances on a byte actually read.
  bool byte(uint8_t& b) {
    if (pos_ >= end_) return false;
    char c;
    if (!in_.get(c)) return false;
    b = static_cast<uint8_t>(c);
    ++pos_;
    return true;
  }
  // Reads little-endian base-128 groups, at most ten bytes (shifts 0 to 63). For example, bytes
  // 0x96 0x01 give 0x16 | (1 << 7) = 150. A run that still has the high bit set after ten bytes
  // fails.
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b;
      if (!byte(b)) return false;
      v |= uint64_t(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  bool skip(uint64_t n) {
    // Compares against what is left, not pos_ + n, so a huge length cannot wrap around and pass.
    if (end_ - pos_ < n) return false;
    pos_ += n;
    in_.seekg(static_cast<std::streamoff>(pos_));
    return bool(in_);
  }
  bool bytes(uint64_t n, std::string& out) {
    // Refuses lengths past the bound before resizing, so a bogus length cannot make the string
    // allocate more than is left.
    if (end_ - pos_ < n) return false;
    out.resize(n);
    if (n > 0 && !in_.read(out.data(), static_cast<std::streamsize>(n))) return false;
    pos_ += n;
    return true;
  }

 private:
  std::istream& in_;
  uint64_t end_;
  uint64_t pos_;
};

// Entries larger than this (1 MiB) are skipped unread, not parsed.
constexpr uint64_t kMaxMetadataEntry = 1 << 20;

// One metadata_props entry: key (field 1) and value (field 2), both strings.
bool read_metadata_entry(const std::string& body, std::map<std::string, std::string>& out) {
  // Every field in the entry must be length-delimited. Fields other than 1 and 2 are read and
  // dropped. A missing key stores under the empty key. A repeated key within the body keeps the
  // last text, and a key seen in an earlier entry is overwritten.
  std::istringstream in(body);
  Walker w(in, body.size());
  std::string key, value;
  while (!w.done()) {
    uint64_t tag = 0, len = 0;
    if (!w.varint(tag) || (tag & 7) != 2 || !w.varint(len)) return false;
    std::string text;
    if (!w.bytes(len, text)) return false;
    if ((tag >> 3) == 1) key = std::move(text);
    if ((tag >> 3) == 2) value = std::move(text);
  }
  out[key] = value;
  return true;
}

// Returns -1 for null or a non-digit start. Otherwise it returns the leading digits: "2.0.3" gives
// 2. Accumulation stops once the value reaches 1000, so "12345" gives 1234 and cannot overflow.
int major_version(const char* text) {
  if (text == nullptr) return -1;
  int major = 0;
  const char* p = text;
  if (*p < '0' || *p > '9') return -1;
  while (*p >= '0' && *p <= '9' && major < 1000) major = major * 10 + (*p++ - '0');
  return major;
}

}  // namespace

std::optional<OnnxModelInfo> inspect_onnx_model(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<uint64_t>(in.tellg());
  in.seekg(0);
  Walker w(in, size);
  OnnxModelInfo info;
  bool has_version = false, has_graph = false;
  while (!w.done()) {
    uint64_t tag = 0, v = 0;
    // Field number 0 is invalid in protobuf and is refused.
    if (!w.varint(tag) || (tag >> 3) == 0) return std::nullopt;
    const uint64_t field = tag >> 3;
    // Handles wire types 0 (varint), 1 (fixed 8 bytes), 2 (length-delimited) and 5 (fixed 4
    // bytes). Group and unknown types end the scan with nullopt.
    switch (tag & 7) {
      case 0:
        if (!w.varint(v)) return std::nullopt;
        has_version |= field == 1;
        break;
      case 1:
        if (!w.skip(8)) return std::nullopt;
        break;
      case 2:
        if (!w.varint(v)) return std::nullopt;
        if (field == 14 && v <= kMaxMetadataEntry) {
          std::string entry;
          if (!w.bytes(v, entry) || !read_metadata_entry(entry, info.metadata)) return std::nullopt;
        } else if (!w.skip(v)) {
          return std::nullopt;
        }
        // A graph field is counted only when its length is non-zero, so an empty graph still fails
        // the final check.
        has_graph |= field == 7 && v > 0;
        break;
      case 5:
        if (!w.skip(4)) return std::nullopt;
        break;
      default: return std::nullopt;
    }
  }
  // ONNX models carry ir_version as field 1 and the graph as field 7, so a file lacking either is
  // not taken as a model.
  if (!has_version || !has_graph) return std::nullopt;
  return info;
}

Status check_sherpa_version(const LibraryHolder& library) {
  // Our structure copies describe one major version; another one is refused rather than
  // handed a configuration it would misread.
  auto version_fn = lookup_symbol(library, "SherpaOnnxGetVersionStr");
  if (!version_fn) return make_error("cannot read its version (SherpaOnnxGetVersionStr missing)");
  // A null version string reaches major_version as -1, so it is refused and shown as "(none)".
  const char* version = reinterpret_cast<sherpa::GetVersionStrFn>(*version_fn)();
  if (major_version(version) != sherpa::kSupportedMajorVersion) {
    return make_error(fmt::format("unsupported sherpa-onnx version {} (need {}.x)",
                                  version != nullptr ? version : "(none)", sherpa::kSupportedMajorVersion));
  }
  return {};
}

}  // namespace corvane::asr
