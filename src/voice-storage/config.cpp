#include "corvane/storage/config.h"

#include <cerrno>

#include <fmt/format.h>

#include "corvane/common/log.h"

namespace corvane::storage {
namespace {

// One table drives reading and both writers so the 23 keys cannot drift apart.
template <class Fn>
void for_each_field(AppConfig& c, Fn&& fn) {
  fn("offline_tier", c.offline_tier);
  fn("llm_tier", c.llm_tier);
  fn("bleed_gate_enabled", c.bleed_gate_enabled);
  fn("voiceprint_automatch_enabled", c.voiceprint_automatch_enabled);
  fn("default_insight_perspective", c.default_insight_perspective);
  fn("realtime_mode", c.realtime_mode);
  fn("workbench_theme", c.workbench_theme);
  fn("dictation_hotkey", c.dictation_hotkey);
  fn("dictation_gesture", c.dictation_gesture);
  fn("private_hotkey", c.private_hotkey);
  fn("selection_translate_hotkey", c.selection_translate_hotkey);
  fn("selection_translate_target", c.selection_translate_target);
  fn("selection_translate_auto_in_translate_mode", c.selection_translate_auto_in_translate_mode);
  fn("input_device", c.input_device);
  fn("hotwords_enabled", c.hotwords_enabled);
  fn("hotwords_learning_enabled", c.hotwords_learning_enabled);
  fn("obsidian_export_enabled", c.obsidian_export_enabled);
  fn("obsidian_vault_path", c.obsidian_vault_path);
  fn("obsidian_inbox_subdir", c.obsidian_inbox_subdir);
  fn("obsidian_export_layout", c.obsidian_export_layout);
  fn("dialogue_recording_consent_accepted", c.dialogue_recording_consent_accepted);
  fn("dialogue_custom_categories", c.dialogue_custom_categories);
  fn("onboarding_completed", c.onboarding_completed);
}

}  // namespace

AppConfig default_app_config() { return AppConfig{}; }

Result<AppConfig> app_config_from_value(const json::Value& v) {
  if (auto st = json::expect_object(v, "struct AppConfig"); !st) return st.error();
  AppConfig c;
  Status status;
  for_each_field(c, [&](const char* key, auto& field) {
    if (status) status = json::read(v, key, field);
  });
  if (!status) return status.error();
  return c;
}

json::Ordered app_config_to_ordered(const AppConfig& config) {
  json::Ordered o = json::Ordered::object();
  AppConfig c = config;
  for_each_field(c, [&](const char* key, const auto& field) { o[key] = field; });
  return o;
}

json::Value app_config_to_json(const AppConfig& config) {
  json::Value o = json::Value::object();
  AppConfig c = config;
  for_each_field(c, [&](const char* key, const auto& field) { o[key] = field; });
  return o;
}

namespace {

// What config.json holds: `present` when something is there, `config` when it reads as settings.
struct ConfigFile {
  bool present = false;
  std::optional<AppConfig> config;
};

ConfigFile read_config_file(const fs::path& file) {
  auto text = read_private_file(file, kConfigMaxBytes);
  if (!text) return {!(text.error().kind == IoErrorKind::Os && text.error().os_errno == ENOENT), std::nullopt};
  // A repeated settings key makes the file unreadable; the value of a key the record does not
  // have is skipped whatever it holds, repeated keys inside it included.
  json::ParseOptions options;
  options.duplicate_fails = [](std::size_t depth, std::string_view) { return depth == 1; };
  auto v = json::parse(*text, options);
  if (!v) return {true, std::nullopt};
  auto c = app_config_from_value(*v);
  if (!c) return {true, std::nullopt};
  return {true, std::move(c).value()};
}

// Moves an unreadable settings file aside and says so in the log: its new name, or none when
// there was nothing to move (a link, a folder).
IoResult<std::optional<fs::path>> keep_unreadable(const fs::path& file) {
  fs::path kept;
  if (auto st = set_aside_unreadable(file, &kept); !st) return st.error();
  if (kept.empty()) return std::optional<fs::path>();
  log_line(fmt::format("settings file {} could not be read; it is kept as {}", file.string(), kept.string()));
  return std::optional<fs::path>(std::move(kept));
}

}  // namespace

AppConfig load_config(const fs::path& data_root) {
  ConfigFile f = read_config_file(data_root / "config.json");
  return f.config ? std::move(*f.config) : default_app_config();
}

AppConfig load_config_setting_aside(const fs::path& data_root, std::optional<fs::path>& unreadable) {
  const fs::path file = data_root / "config.json";
  ConfigFile f = read_config_file(file);
  if (f.config) return std::move(*f.config);
  if (f.present) {
    // Not moved (a read-only folder, a link): it is still where it was.
    auto kept = keep_unreadable(file);
    unreadable = kept && *kept ? **kept : file;
  }
  return default_app_config();
}

IoStatus save_config(const fs::path& data_root, const AppConfig& c) {
  if (is_symlink_path(data_root)) return IoError{IoErrorKind::PermissionDenied, 0, "refusing symlink directory"};
  if (auto st = ensure_private_dir(data_root); !st) return st;
  const fs::path file = data_root / "config.json";
  // A file that does not read holds the user's hand edits: it is kept beside the new one rather
  // than replaced by settings that were built from the defaults.
  if (ConfigFile old = read_config_file(file); old.present && !old.config) {
    if (auto kept = keep_unreadable(file); !kept) return kept.error();
  }
  std::string text = json::write_pretty(app_config_to_ordered(c));
  text.push_back('\n');
  return write_file_atomic(file, text);
}

}  // namespace corvane::storage
