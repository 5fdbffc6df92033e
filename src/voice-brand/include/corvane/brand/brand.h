// The product record compiled into the core, loaded once per process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/result.h"

namespace corvane::brand {

// The product's own hotword; a blank term means no seed.
struct HotwordSeedConfig {
  std::string term;
  std::vector<std::string> aliases;
  std::vector<std::string> strict_aliases;
};

struct BrandConfig {
  uint32_t schema_version = 0;
  std::string codename;
  std::string display_name_zh;
  std::string display_name_en;
  std::string app_support_dir;
  std::string website_url;
  std::string model_hf_repo;
  std::vector<std::string> model_mirrors;
  std::string version;
  std::string build_number;
  HotwordSeedConfig hotword_seed;
};

// The process-wide record; the first call unscrambles and parses it exactly once.
const BrandConfig& get_brand_config();

// Reads a record text with the record rules (required keys, no repeats, no trailing text).
Result<BrandConfig> parse_brand_config(std::string_view text);

}  // namespace corvane::brand
