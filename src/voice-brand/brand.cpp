/*
 * Builds the brand configuration from a record embedded at build time. The record's bytes are
 * unscrambled into JSON text, parsed field by field into a BrandConfig, and kept for the life of
 * the process. get_brand_config parses on the first call from any thread and returns the same
 * object after that.
 */
#include "corvane/brand/brand.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "brand_record_scrambled.h"
#include "corvane/common/json.h"

namespace corvane::brand {
namespace {

Status read_seed(const json::Value& v, HotwordSeedConfig& seed) {
  if (auto st = json::expect_object(v, "struct HotwordSeedConfig"); !st) return st;
  if (auto st = json::read(v, "term", seed.term); !st) return st;
  if (auto st = json::read(v, "aliases", seed.aliases); !st) return st;
  return json::read(v, "strict_aliases", seed.strict_aliases);
}

std::string unscramble(const ::brand_record::ScrambledBlock& block) {
  std::string out(block.size, '\0');
  uint64_t state = block.seed;
  for (std::size_t i = 0; i < block.size; ++i) {
    // A 64-bit linear congruential step that wraps modulo 2^64 advances the state; each byte is
    // XORed with the low eight bits of the state shifted right by 33.
    state = state * block.multiplier + block.increment;
    out[i] = static_cast<char>(block.bytes[i] ^ static_cast<unsigned char>(state >> 33));
  }
  return out;
}

}  // namespace

Result<BrandConfig> parse_brand_config(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return v.error();
  const json::Value& o = *v;
  BrandConfig c;
  Status st = json::expect_object(o, "struct BrandConfig");
  // Each read runs only while st is still good, so the error returned is that of the first failing
  // field, in this order.
  if (st) st = json::read_required(o, "schema_version", c.schema_version);
  if (st) st = json::read_required(o, "codename", c.codename);
  if (st) st = json::read_required(o, "display_name_zh", c.display_name_zh);
  if (st) st = json::read_required(o, "display_name_en", c.display_name_en);
  if (st) st = json::read_required(o, "app_support_dir", c.app_support_dir);
  if (st) st = json::read(o, "website_url", c.website_url);
  if (st) st = json::read_required(o, "model_hf_repo", c.model_hf_repo);
  if (st) st = json::read(o, "model_mirrors", c.model_mirrors);
  if (st) st = json::read_required(o, "version", c.version);
  if (st) st = json::read_required(o, "build_number", c.build_number);
  // When hotword_seed is absent, the default seed is kept.
  if (st && o.contains("hotword_seed")) st = read_seed(o["hotword_seed"], c.hotword_seed);
  if (!st) return st.error();
  return c;
}

const BrandConfig& get_brand_config() {
  static std::once_flag once;
  static BrandConfig* record = nullptr;
  std::call_once(once, [] {
    std::string text = unscramble(::brand_record::kBrandRecord);
    auto parsed = parse_brand_config(text);
    if (!parsed) {
      // A record that does not load is a build defect; there is no fallback.
      std::fputs("embedded brand_config.json must be valid\n", stderr);
      std::abort();
    }
    // Never freed, so the returned reference stays valid until the process ends.
    record = new BrandConfig(std::move(parsed).value());
  });
  return *record;
}

}  // namespace corvane::brand
