// libFuzzer over every reader of the stored files (settings, hotwords, dialogue archives,
// session records): any bytes are read or refused, never a crash, and whatever was read
// writes back to a file that reads again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "corvane/storage/archive.h"
#include "corvane/storage/config.h"
#include "corvane/storage/hotword_store.h"
#include "corvane/storage/session_records.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane::storage;

// Settings are only read from their file, so the bytes go through one (removed at exit).
struct SettingsRoot {
  fs::path path;
  SettingsRoot() {
    // In memory where there is such a folder: a disk file rewritten per input is flushed each time.
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "corvane-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~SettingsRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) std::fprintf(stderr, "clean-up failed: cannot remove %s: %s\n", path.c_str(), ec.message().c_str());
  }
};

const fs::path& settings_root() {
  static const SettingsRoot root;
  return root.path;
}

void check_settings(std::string_view bytes) {
  std::ofstream(settings_root() / "config.json", std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
  AppConfig c = load_config(settings_root());
  if (!app_config_from_value(app_config_to_json(c))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_settings(text);
  if (auto h = parse_hotword_store(text); h && !parse_hotword_store(hotword_store_file_text(*h))) std::abort();
  if (auto a = parse_dialogue_archive(text); a && !parse_dialogue_archive(dialogue_archive_file_text(*a))) std::abort();
  if (auto r = parse_session_record(text); r && !parse_session_record(session_record_file_text(*r))) std::abort();
  return 0;
}
