// The user's settings record and its file config.json under the data root.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvane/common/json.h"
#include "corvane/common/result.h"
#include "corvane/storage/safe_file.h"

namespace corvane::storage {

inline constexpr std::size_t kConfigMaxBytes = 524'288;

struct AppConfig {
  std::string offline_tier = "pro";
  std::string llm_tier = "pro";
  bool bleed_gate_enabled = true;
  bool voiceprint_automatch_enabled = true;
  std::string default_insight_perspective = "business";
  std::string realtime_mode = "stream_polished";
  std::string workbench_theme = "focus";
  std::string dictation_hotkey = "right_option";
  std::string dictation_gesture = "hold";
  std::string private_hotkey = "left_option_tap";
  std::string selection_translate_hotkey = "ctrl+t";
  std::string selection_translate_target = "auto";
  bool selection_translate_auto_in_translate_mode = true;
  std::string input_device;
  bool hotwords_enabled = true;
  bool hotwords_learning_enabled = true;
  bool obsidian_export_enabled = false;
  std::string obsidian_vault_path;
  std::string obsidian_inbox_subdir = "VoiceInbox";
  std::string obsidian_export_layout = "daily";
  bool dialogue_recording_consent_accepted = false;
  std::vector<std::string> dialogue_custom_categories;
  bool onboarding_completed = false;

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

AppConfig default_app_config();
// Reads a generic value with the file's keys, types and defaults; unknown keys are skipped.
Result<AppConfig> app_config_from_value(const json::Value& v);
// All 23 keys in declared order (the file form).
json::Ordered app_config_to_ordered(const AppConfig& c);
// All 23 keys as a generic value (keys in byte order).
json::Value app_config_to_json(const AppConfig& c);

// Never fails: any fault of the file gives the defaults.
AppConfig load_config(const fs::path& data_root);
// As load_config, but a file there that does not read as settings is moved aside at once (as
// save_config would), so that the user can be told where it went: `unreadable` receives where
// it is now, its ".bad-" name, or config.json itself when it could not be moved.
AppConfig load_config_setting_aside(const fs::path& data_root, std::optional<fs::path>& unreadable);
// Replaces config.json whole; a file there that does not read as settings is first moved aside
// as "config.json.bad-<UTC time>", so a hand edit gone wrong is never written over.
IoStatus save_config(const fs::path& data_root, const AppConfig& c);

}  // namespace corvane::storage
