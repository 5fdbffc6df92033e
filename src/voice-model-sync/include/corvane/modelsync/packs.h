// The catalogue of model packs, what of them is installed, and memory advice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::modelsync {

namespace fs = std::filesystem;

enum class PackId : uint8_t { Pro = 0, Lite, LlmUltra, LlmMax, Meeting, MeetingPro, Emotion };
inline constexpr int kPackCount = 7;

struct PackFile {
  std::string path;    // relative to the models folder, "/" inside
  std::string sha256;  // lower-case hex, empty: not verified
  std::optional<std::string> url_override;
  uint64_t size = 0;
};

struct ModelPack {
  PackId id;
  std::string folder;  // the pack's folder inside the model repository
  std::string display_name;
  std::vector<PackFile> files;  // download order
  uint64_t total_bytes = 0;
};

struct PackStatus {
  PackId pack_id;
  std::string display_name;
  bool installed = false;
  uint64_t installed_bytes = 0;
  uint64_t expected_bytes = 0;
  std::vector<std::string> missing_files;
  std::vector<std::string> present_files;
};

// "pro", "lite", "llm_ultra", "llm_max", "meeting", "meeting_pro", "emotion".
std::string_view pack_id_name(PackId id);
ModelPack model_pack(PackId id);
std::optional<PackId> parse_pack_id(std::string_view text);

// The folder joined with the name, or its ".gguf" / "silero_vad.onnx" stand-in when only that exists.
fs::path resolve_model_file(const fs::path& folder, std::string_view name);
std::optional<fs::path> installed_model_path(const fs::path& models_dir, std::string_view file_path);
PackStatus pack_install_status(const fs::path& models_dir, const ModelPack& pack);

// Physical memory in bytes, or nothing when it cannot be read.
std::optional<uint64_t> physical_memory_bytes();
// The advice takes the byte count so it can be checked for any machine.
uint64_t ram_gb_from(std::optional<uint64_t> bytes);
bool recommend_lite_tier_from(std::optional<uint64_t> bytes);
int recommend_llm_tier_from(std::optional<uint64_t> bytes);  // 0 lite, 1 pro, 2 ultra, 3 max
uint64_t detect_ram_gb();
bool recommend_lite_tier();
int recommend_llm_tier();
std::string_view llm_tier_name(int tier);

}  // namespace corvane::modelsync
