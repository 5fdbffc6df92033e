/*
 * Extracts the host of an http or https URL along the lines of the WHATWG URL host parser, using
 * ICU's UTS #46 mapping for internationalised domains. web_url_host strips control characters,
 * checks the scheme, skips slashes, cuts out the authority, drops user info and validates the
 * port, then hands the host to parse_host. parse_host sends bracketed hosts through parse_ipv6 and
 * serialize_ipv6, and other hosts through percent decoding, domain_to_ascii and, when the last
 * label is numeric, parse_ipv4. Every failure yields nullopt, and success yields the host in
 * serialised form.
 */
#include "corvane/guards/web_url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "corvane/common/utf8.h"

namespace corvane::guards {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects c to be a hex digit; letters are lowered by setting bit 0x20 before subtracting.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
using utf8::ascii_lower;

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}
bool is_forbidden_domain_char(unsigned char c) {
  // Domains also reject C0 controls, "%" and DEL on top of the host-forbidden set.
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Each valid %XX becomes its byte, and a "%" without two hex digits after it is copied
    // literally, so "%4" stays as text.
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// IPv6 address parser; pieces in network order.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  // A leading colon must be doubled; the "::" opens the compressed run at piece 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" in one address fails.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // A piece takes at most four hex digits; a fifth digit is left in place and fails at the check
    // below.
    while (length < 4 && p < in.size() && is_ascii_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    // A dot after hex digits starts an embedded IPv4 tail, and rewinding re-reads those digits as
    // decimal. The tail fills two pieces, so it may not start beyond piece 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (p >= in.size() || !is_ascii_digit(in[p])) return std::nullopt;
        while (p < in.size() && is_ascii_digit(in[p])) {
          unsigned number = static_cast<unsigned>(in[p] - '0');
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // A colon must be followed by more input, so a trailing single colon fails.
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Pieces written after the compression point are moved to the end, leaving zeros between. "1::2"
  // stores 1 in piece 0, records compress 2 and puts 2 in piece 2; the swap then moves it to piece
  // 7, giving 1:0:0:0:0:0:0:2.
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // Finds the longest run of zero pieces, where the first run wins a tie and a run must be at
  // least 2 long because best_len starts at 1. That run prints as "::", so 1,0,0,0,0,0,0,2 becomes
  // "[1::2]".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// One IPv4 part: decimal, 0x hex or 0-led octal.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  // A "0x" prefix means hex and any other leading 0 means octal, so "0x7f" is 127 and "017" is 15;
  // a bare "0x" counts as 0.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_ascii_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    // The cap stops overflow on long digit runs while the value still exceeds every IPv4 limit.
    if (v > (uint64_t{1} << 40)) v = uint64_t{1} << 40;  // already too large; keep it bounded
  }
  return v;
}

// The dot-separated labels of a domain, an empty last one included.
std::vector<std::string_view> domain_labels(std::string_view domain) {
  std::vector<std::string_view> parts;
  std::size_t s = 0;
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i == domain.size() || domain[i] == '.') {
      parts.push_back(domain.substr(s, i - s));
      s = i + 1;
    }
  }
  return parts;
}

// One trailing dot is ignored. The host counts as numeric when its last label is all digits or
// parses as an IPv4 number, so "host.0x10" qualifies.
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = domain_labels(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = domain_labels(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 255, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
}

const UIDNA* uts46() {
  // Opened once in a static initialiser with bidi and CONTEXTJ checks and nontransitional
  // processing, so ß is kept rather than mapped to "ss". A failed open caches nullptr.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* u = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_FAILURE(status) ? nullptr : u;
  }();
  return idna;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Pure-ASCII domains without an "xn--" label are only lower-cased; everything else goes through
  // IDNA, so punycode labels are validated too.
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool has_xn = false;
  if (ascii) {
    std::size_t s = 0;
    for (std::size_t i = 0; i <= domain.size(); ++i) {
      if (i == domain.size() || domain[i] == '.') {
        std::string_view label = std::string_view(domain).substr(s, i - s);
        if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
            label[3] == '-') {
          has_xn = true;
        }
        s = i + 1;
      }
    }
  }
  std::string result;
  if (ascii && !has_xn) {
    result = domain;
    for (char& c : result) c = ascii_lower(c);
  } else {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return std::nullopt;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    // The first call uses an estimated buffer. On overflow, ICU reports the needed length in n,
    // and the call is repeated with n+1 bytes after resetting status and info, because ICU calls
    // return at once when they receive a failure status.
    std::string out(domain.size() * 4 + 64, '\0');
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      status = U_ZERO_ERROR;
      info = UIDNA_INFO_INITIALIZER;
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                 static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    // Hyphen placement and DNS lengths are not checked by web browsers' URL parsing.
    const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                             UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Any IDNA error outside the ignored set rejects the host.
    if ((info.errors & ~ignored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    result = std::move(out);
  }
  // An empty result or any forbidden byte fails; "a%zz" keeps its percent sign after decoding and
  // is rejected here.
  if (result.empty()) return std::nullopt;
  for (char c : result) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  // A bracketed host must close with "]" and hold a valid IPv6 address, which is returned in
  // compressed form.
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return serialize_ipv6(*v6);
  }
  std::string domain = percent_decode(input);
  if (!utf8::is_valid(domain)) return std::nullopt;
  if (domain.size() >= 3 && domain.compare(0, 3, "\xEF\xBB\xBF") == 0) domain.erase(0, 3);  // decode drops a BOM
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

std::optional<std::string> web_url_host(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so does every tab and newline.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string url;
  url.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  }
  std::size_t p = 0;
  // The scheme must start with a letter and, once lower-cased, be exactly http or https, so
  // "HTTPS:" is accepted.
  if (url.empty() || !is_ascii_alpha(url[0])) return std::nullopt;
  std::string scheme;
  while (p < url.size() &&
         (is_ascii_alpha(url[p]) || is_ascii_digit(url[p]) || url[p] == '+' || url[p] == '-' || url[p] == '.')) {
    scheme += ascii_lower(url[p++]);
  }
  if (p >= url.size() || url[p] != ':') return std::nullopt;
  if (scheme != "http" && scheme != "https") return std::nullopt;
  ++p;
  // Special schemes skip every slash or backslash before the authority.
  while (p < url.size() && (url[p] == '/' || url[p] == '\\')) ++p;
  std::size_t end = p;
  while (end < url.size() && url[end] != '/' && url[end] != '\\' && url[end] != '?' && url[end] != '#') ++end;
  std::string_view authority = std::string_view(url).substr(p, end - p);
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  // Colons inside brackets belong to an IPv6 literal, and the first colon outside brackets starts
  // the port.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[')
      in_brackets = true;
    else if (authority[i] == ']')
      in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = authority.substr(0, colon);
  if (host.empty()) return std::nullopt;
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    uint32_t value = 0;
    // The port may be empty; otherwise it must be all digits and at most 65535. Its value is only
    // checked, never returned.
    for (char c : port) {
      if (!is_ascii_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
  }
  return parse_host(host);
}

}  // namespace corvane::guards
