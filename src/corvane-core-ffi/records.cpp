#include "corvane/core/records.h"

namespace corvane::core {

json::Value brand_to_json(const brand::BrandConfig& b) {
  return json::Value{{"build_number", b.build_number},   {"codename", b.codename},
                     {"display_name_en", b.display_name_en}, {"display_name_zh", b.display_name_zh},
                     {"version", b.version},             {"website_url", b.website_url}};
}

json::Value pack_list_to_json(const std::vector<modelsync::PackStatus>& packs) {
  json::Value out = json::Value::array();
  for (const auto& p : packs) {
    json::Value o = json::Value::object();
    o["display_name"] = p.display_name;
    o["expected_bytes"] = p.expected_bytes;
    o["installed"] = p.installed;
    o["installed_bytes"] = p.installed_bytes;
    o["missing_files"] = p.missing_files;
    o["pack_id"] = std::string(modelsync::pack_id_name(p.pack_id));
    o["present_files"] = p.present_files;
    out.push_back(std::move(o));
  }
  return out;
}

json::Value runtime_status_to_json(const RuntimeStatus& s) {
  json::Value o = json::Value::object();
  o["active_asr_tier"] = s.active_asr_tier;
  o["active_llm_tier"] = s.active_llm_tier;
  o["active_tier"] = s.active_tier;
  o["asr_loaded"] = s.asr_loaded;
  o["llm_ready"] = s.llm_ready;
  o["models_dir"] = s.models_dir;
  o["packs"] = pack_list_to_json(s.packs);
  o["ram_gb"] = s.ram_gb;
  o["recommended_llm_tier"] = s.recommended_llm_tier;
  o["recommended_tier"] = s.recommended_tier;
  o["vad_loaded"] = s.vad_loaded;
  return o;
}

json::Value download_status_to_json(const modelsync::DownloadStatus& s) {
  json::Value o = json::Value::object();
  o["completed_files"] = s.completed_files;
  o["current_file"] = s.current_file;
  o["downloaded_bytes"] = s.downloaded_bytes;
  o["error_message"] = s.error_message;
  o["mirror_url"] = s.mirror_url;
  o["pack_id"] = std::string(modelsync::pack_id_name(s.pack_id));
  o["speed_bytes_per_sec"] = s.speed_bytes_per_sec;
  o["state"] = s.state;
  o["total_bytes"] = s.total_bytes;
  o["total_files"] = s.total_files;
  return o;
}

json::Value hotword_store_to_json(const guards::HotwordStore& s) { return storage::hotword_store_to_value(s); }

}  // namespace corvane::core
