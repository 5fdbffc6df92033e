// Generic JSON values of the records that answers carry: keys in byte order, every member present.
#pragma once

#include <vector>

#include "corvane/brand/brand.h"
#include "corvane/common/json.h"
#include "corvane/core/engine.h"
#include "corvane/guards/hotwords.h"

namespace corvane::core {

json::Value brand_to_json(const brand::BrandConfig& b);
json::Value runtime_status_to_json(const RuntimeStatus& s);
json::Value pack_list_to_json(const std::vector<modelsync::PackStatus>& packs);
json::Value download_status_to_json(const modelsync::DownloadStatus& s);
using storage::app_config_to_json;
json::Value hotword_store_to_json(const guards::HotwordStore& s);

}  // namespace corvane::core
