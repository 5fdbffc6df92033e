// Build-time sealing of assets into generated C++ sources.
//
//   corvane_seal aes-gcm  --namespace NS --key-file F --out-cpp OUT.cpp --out-h OUT.h [--exact-size N]
//                         [--compact lines] name=path...
//   corvane_seal scramble --namespace NS --symbol SYM --out-cpp OUT.cpp --out-h OUT.h input
//
// aes-gcm: the key is made once per build folder (never committed) and split into two XOR shares;
// every asset gets a fresh nonce. --exact-size pads each plaintext with trailing white space to N
// bytes and fails when one is larger. --compact lines stores each asset without its lines' leading
// blanks, its blank lines, the lines that hold only a "//" comment and the "/* */" comments that
// fill whole lines: a page keeps its comments and spacing in the source, not in the fixed size it
// is stored in (its script has no text spanning lines). scramble: XOR with a 64-bit
// LCG stream (obfuscation only).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "corvane_seal: " << msg << "\n";
  std::exit(1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out || !(out << data)) die("cannot write " + path);
}

// The text without leading blanks on its lines and without lines that are only a "//" comment.
std::string compact_lines(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t first = text.find_first_not_of(" \t", start);
    if (first > end) first = end;
    if (text.compare(first, 2, "/*") == 0) {
      // A block comment that ends its last line goes whole; one with code after it stays.
      const std::size_t close = text.find("*/", first + 2);
      const std::size_t after = close == std::string::npos ? close : close + 2;
      if (after != std::string::npos && (after == text.size() || text[after] == '\n')) {
        start = after + 1;
        continue;
      }
    }
    const bool drop = first == end || text.compare(first, 2, "//") == 0;
    if (!drop) out.append(text, first, end - first).append(end < text.size() ? "\n" : "");
    start = end + 1;
  }
  return out;
}

std::vector<unsigned char> random_bytes(std::size_t n) {
  std::vector<unsigned char> v(n);
  if (RAND_bytes(v.data(), static_cast<int>(n)) != 1) die("no random bytes");
  return v;
}

std::string c_array(const std::string& name, const unsigned char* p, std::size_t n) {
  std::string out = "alignas(16) const unsigned char " + name + "[" + std::to_string(n ? n : 1) + "] = {";
  char buf[8];
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 24 == 0) out += "\n ";
    std::snprintf(buf, sizeof buf, "%u,", p[i]);
    out += buf;
  }
  if (n == 0) out += "0";
  out += "\n};\n";
  return out;
}

std::vector<unsigned char> load_or_make_key(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string k((std::istreambuf_iterator<char>(in)), {});
    if (k.size() == 32) return {k.begin(), k.end()};
  }
  auto key = random_bytes(32);
  write_file(path, std::string(key.begin(), key.end()));
  return key;
}

int seal_aes(const std::map<std::string, std::string>& opt, const std::vector<std::string>& assets) {
  const std::string ns = opt.at("--namespace");
  auto key = load_or_make_key(opt.at("--key-file"));
  auto share_a = random_bytes(32);
  std::vector<unsigned char> share_b(32);
  for (int i = 0; i < 32; ++i) share_b[i] = key[i] ^ share_a[i];
  long exact = opt.count("--exact-size") ? std::stol(opt.at("--exact-size")) : -1;

  std::string cpp = "// Generated at build time. Do not edit.\n#include \"" + opt.at("--out-h-name") +
                    "\"\n\nnamespace " + ns + " {\nnamespace {\n";
  cpp += c_array("kShareA", share_a.data(), 32) + c_array("kShareB", share_b.data(), 32);
  std::string table;
  int idx = 0;
  for (const auto& spec : assets) {
    auto eq = spec.find('=');
    if (eq == std::string::npos) die("asset must be name=path: " + spec);
    std::string name = spec.substr(0, eq);
    std::string plain = read_file(spec.substr(eq + 1));
    if (opt.count("--compact")) {
      if (opt.at("--compact") != "lines") die("--compact takes only \"lines\"");
      plain = compact_lines(plain);
    }
    if (exact >= 0) {
      if (static_cast<long>(plain.size()) > exact)
        die(name + " is " + std::to_string(plain.size()) + " bytes, more than its fixed " + std::to_string(exact));
      plain.append(static_cast<std::size_t>(exact) - plain.size(), ' ');
      if (exact > 0) plain.back() = '\n';
    }
    auto nonce = random_bytes(12);
    std::vector<unsigned char> sealed(plain.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx, sealed.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + plain.size()) != 1)
      die("encryption failed");
    EVP_CIPHER_CTX_free(ctx);
    std::string id = std::to_string(idx++);
    cpp += c_array("kSealed" + id, sealed.data(), sealed.size());
    cpp += c_array("kNonce" + id, nonce.data(), 12);
    table += "    {\"" + name + "\", kSealed" + id + ", " + std::to_string(sealed.size()) + ", kNonce" + id + "},\n";
  }
  cpp += "const corvane::vault::SealedAsset kAssets[] = {\n" + table + "};\n}  // namespace\n\n";
  cpp +=
      "const corvane::vault::SealedAsset* find_sealed(std::string_view name) {\n"
      "  for (const auto& a : kAssets)\n    if (a.name == name) return &a;\n  return nullptr;\n}\n\n"
      "corvane::vault::KeyShares sealed_key() { return {kShareA, kShareB}; }\n\n"
      "std::size_t sealed_count() { return sizeof kAssets / sizeof kAssets[0]; }\n}  // namespace " +
      ns + "\n";
  std::string h =
      "// Generated at build time. Do not edit.\n#pragma once\n#include <cstddef>\n#include <string_view>\n"
      "#include \"corvane/common/vault.h\"\n\nnamespace " +
      ns +
      " {\n// The sealed asset of that name, or nullptr.\nconst corvane::vault::SealedAsset* "
      "find_sealed(std::string_view name);\ncorvane::vault::KeyShares sealed_key();\n"
      "std::size_t sealed_count();\n}  // namespace " +
      ns + "\n";
  write_file(opt.at("--out-cpp"), cpp);
  write_file(opt.at("--out-h"), h);
  return 0;
}

int scramble(const std::map<std::string, std::string>& opt, const std::vector<std::string>& inputs) {
  if (inputs.size() != 1) die("scramble takes one input");
  const std::string ns = opt.at("--namespace"), sym = opt.at("--symbol");
  std::string plain = read_file(inputs[0]);
  auto seed_bytes = random_bytes(24);
  uint64_t c[3];
  for (int i = 0; i < 3; ++i) {
    c[i] = 0;
    for (int k = 0; k < 8; ++k) c[i] = (c[i] << 8) | seed_bytes[i * 8 + k];
  }
  uint64_t seed = c[0], mul = (c[1] & ~uint64_t{3}) | 1 | 4, inc = c[2] | 1;  // full-period LCG
  std::vector<unsigned char> out(plain.size());
  uint64_t state = seed;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    state = state * mul + inc;
    out[i] = static_cast<unsigned char>(plain[i]) ^ static_cast<unsigned char>(state >> 33);
  }
  auto u64 = [](uint64_t v) { return std::to_string(v) + "ULL"; };
  std::string cpp = "// Generated at build time. Do not edit.\n#include \"" + opt.at("--out-h-name") +
                    "\"\n\nnamespace " + ns + " {\nnamespace {\n" + c_array("kBytes", out.data(), out.size()) +
                    "}  // namespace\n\nconst ScrambledBlock " + sym + " = {kBytes, " + std::to_string(out.size()) +
                    ", " + u64(seed) + ", " + u64(mul) + ", " + u64(inc) + "};\n}  // namespace " + ns + "\n";
  std::string h =
      "// Generated at build time. Do not edit.\n#pragma once\n#include <cstddef>\n#include <cstdint>\n\n"
      "namespace " +
      ns +
      " {\nstruct ScrambledBlock {\n  const unsigned char* bytes;\n  std::size_t size;\n  uint64_t seed, "
      "multiplier, increment;\n};\nextern const ScrambledBlock " +
      sym + ";\n}  // namespace " + ns + "\n";
  write_file(opt.at("--out-cpp"), cpp);
  write_file(opt.at("--out-h"), h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: corvane_seal aes-gcm|scramble options...");
  std::string mode = argv[1];
  std::map<std::string, std::string> opt;
  std::vector<std::string> rest;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0) {
      if (i + 1 >= argc) die("missing value for " + a);
      opt[a] = argv[++i];
    } else {
      rest.push_back(a);
    }
  }
  for (const char* k : {"--namespace", "--out-cpp", "--out-h"})
    if (!opt.count(k)) die(std::string("missing ") + k);
  std::string h = opt["--out-h"];
  opt["--out-h-name"] = h.substr(h.find_last_of('/') + 1);
  if (mode == "aes-gcm") {
    if (!opt.count("--key-file")) die("missing --key-file");
    return seal_aes(opt, rest);
  }
  if (mode == "scramble") {
    if (!opt.count("--symbol")) die("missing --symbol");
    return scramble(opt, rest);
  }
  die("unknown mode " + mode);
}
