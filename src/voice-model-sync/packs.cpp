/*
 * Builds the fixed catalogue of model packs, turns free text into pack ids, and checks which pack
 * files exist under a models folder. File checks go through stat, and a top-level name may be
 * satisfied by a ".gguf" or "silero_vad.onnx" alternative before pack_install_status tallies
 * present and missing files. Memory advice reads page counts from sysconf and turns the bytes into
 * whole GiB and tier numbers. The "_from" variants take the byte count, so the advice can be
 * checked for any machine.
 */
#include "corvane/modelsync/packs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "corvane/common/utf8.h"

namespace corvane::modelsync {
namespace {

// stat follows symbolic links, so a link to a regular file counts; `size` is written only when the
// check succeeds.
bool regular_file(const fs::path& p, uint64_t* size = nullptr) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace

std::string_view pack_id_name(PackId id) {
  static constexpr std::string_view kNames[] = {"pro",     "lite",        "llm_ultra", "llm_max",
                                                "meeting", "meeting_pro", "emotion"};
  // Indexed by the enum's value, so this order must match the order of PackId's declaration.
  return kNames[static_cast<int>(id)];
}

ModelPack model_pack(PackId id) {
  // Every file gets an empty sha256, so none is verified; total_bytes is summed after the switch,
  // e.g. Meeting is 6,041,600 + 29,184,000 = 35,225,600 bytes.
  ModelPack p{id, "", "", {}, 0};
  auto f = [](const char* path, uint64_t size) { return PackFile{path, "", std::nullopt, size}; };
  switch (id) {
    case PackId::Pro:
      p.folder = "pack-pro";
      p.display_name = "主力满配基础包（ASR Pro + 4B 大脑 · 推荐 24GB+）";
      p.files = {f("asr_1.bin", 248'512'512), f("asr_2.bin", 2'464'153'600), f("asr_3.bin", 1'289'748'480),
                 f("llm_pro.bin", 2'810'183'680), f("vad.onnx", 659'456)};
      break;
    case PackId::Lite:
      p.folder = "pack-lite";
      p.display_name = "极速轻量基础包（ASR Lite + 2B 大脑 · 适合 16GB）";
      p.files = {f("asr_1.bin", 248'512'512), f("asr_2_lite.bin", 996'147'200), f("asr_3_lite.bin", 996'147'200),
                 f("llm_lite.bin", 1'625'292'800), f("vad.onnx", 659'456)};
      break;
    case PackId::LlmUltra:
      p.folder = "pack-llm-ultra";
      p.display_name = "高配稳健大脑扩展包（9B Ultra · 推荐 32GB+）";
      p.files = {f("llm_ultra.bin", 6'134'169'600)};
      break;
    case PackId::LlmMax:
      p.folder = "pack-llm-max";
      p.display_name = "旗舰深度大脑扩展包（14B Max · 推荐 48GB+）";
      p.files = {f("llm_max.bin", 9'279'897'600)};
      break;
    case PackId::Meeting:
      p.folder = "pack-meeting";
      p.display_name = "多人会议基础声纹包（仅 33 MB · 含分段 + CAM++）";
      p.files = {f("diarization/spk_seg.onnx", 6'041'600), f("diarization/spk_emb.onnx", 29'184'000)};
      break;
    case PackId::MeetingPro:
      p.folder = "pack-meeting-pro";
      p.display_name = "双模型声纹融合增强包（+28 MB · 抗情绪漂移）";
      p.files = {f("diarization/spk_emb_2.onnx", 30'208'000)};
      break;
    case PackId::Emotion:
      p.folder = "pack-emotion";
      p.display_name = "语音情绪与副语言识别包（哭泣/笑声/叹气/疲惫）";
      p.files = {f("emotion/emotion.onnx", 48'234'496), f("emotion/labels.txt", 4'096)};
      break;
  }
  for (const auto& file : p.files) p.total_bytes += file.size;
  return p;
}

std::optional<PackId> parse_pack_id(std::string_view text) {
  // Trimmed and ASCII-lowercased, so " Pack-Pro " maps to Pro; blank text gives nothing.
  std::string s(utf8::trim(text));
  if (s.empty()) return std::nullopt;
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  struct Alias {
    std::string_view text;
    PackId id;
  };
  static constexpr Alias kAliases[] = {
      {"pro", PackId::Pro},
      {"pack-pro", PackId::Pro},
      {"lite", PackId::Lite},
      {"pack-lite", PackId::Lite},
      {"ultra", PackId::LlmUltra},
      {"llm_ultra", PackId::LlmUltra},
      {"pack-llm-ultra", PackId::LlmUltra},
      {"max", PackId::LlmMax},
      {"llm_max", PackId::LlmMax},
      {"pack-llm-max", PackId::LlmMax},
      {"meeting", PackId::Meeting},
      {"diarization", PackId::Meeting},
      {"pack-meeting", PackId::Meeting},
      {"meeting_pro", PackId::MeetingPro},
      {"pack-meeting-pro", PackId::MeetingPro},
      {"emotion", PackId::Emotion},
      {"pack-emotion", PackId::Emotion},
  };
  // Only exact matches after normalising count; any other text gives nothing.
  for (const auto& a : kAliases)
    if (a.text == s) return a.id;
  return std::nullopt;
}

fs::path resolve_model_file(const fs::path& folder, std::string_view name) {
  fs::path direct = folder / std::string(name);
  if (regular_file(direct)) return direct;
  // "llm_pro.bin" falls back to "llm_pro.gguf" and "vad.onnx" to "silero_vad.onnx"; when neither
  // exists the direct path is still returned, so callers must check it themselves.
  if (name.size() >= 4) {
    std::string alt;
    if (name.ends_with(".bin")) {
      alt = std::string(name.substr(0, name.size() - 4)) + ".gguf";
    } else if (name == "vad.onnx") {
      alt = "silero_vad.onnx";
    }
    if (!alt.empty() && regular_file(folder / alt)) return folder / alt;
  }
  return direct;
}

std::optional<fs::path> installed_model_path(const fs::path& models_dir, std::string_view file_path) {
  // Only names without a "/" get the alternative spellings; "diarization/spk_seg.onnx" is looked
  // up only as the joined path.
  if (file_path.find('/') == std::string_view::npos) {
    fs::path p = resolve_model_file(models_dir, file_path);
    if (regular_file(p)) return p;
  }
  fs::path joined = models_dir / std::string(file_path);
  if (regular_file(joined)) return joined;
  return std::nullopt;
}

PackStatus pack_install_status(const fs::path& models_dir, const ModelPack& pack) {
  PackStatus s{pack.id, pack.display_name, false, 0, pack.total_bytes, {}, {}};
  for (const auto& file : pack.files) {
    uint64_t size = 0;
    auto where = installed_model_path(models_dir, file.path);
    // A zero-byte file counts as missing.
    if (where && regular_file(*where, &size) && size > 0) {
      s.present_files.push_back(file.path);
      // Saturates at the uint64 maximum instead of wrapping.
      uint64_t room = std::numeric_limits<uint64_t>::max() - s.installed_bytes;
      s.installed_bytes += size > room ? room : size;
    } else {
      s.missing_files.push_back(file.path);
    }
  }
  // Installed only when every listed file was found non-empty.
  s.installed = s.missing_files.empty();
  return s;
}

std::optional<uint64_t> physical_memory_bytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGE_SIZE);
  // An unreadable count gives nothing, which ram_gb_from reads as 16 GB and the lite advice reads
  // as true.
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

uint64_t ram_gb_from(std::optional<uint64_t> bytes) {
  if (!bytes || *bytes == 0) return 16;
  // The shift floors to whole GiB, e.g. 34,359,738,367 bytes (one byte short of 32 GiB) gives 31.
  return *bytes >> 30;
}

// The threshold is 24 GiB (24 × 2^30 bytes); an unknown amount recommends the lite tier.
bool recommend_lite_tier_from(std::optional<uint64_t> bytes) { return !bytes || *bytes < 25'769'803'776ULL; }

// With unknown memory ram_gb_from reports 16, so the tier is 0.
int recommend_llm_tier_from(std::optional<uint64_t> bytes) {
  uint64_t gb = ram_gb_from(bytes);
  if (gb >= 48) return 3;
  if (gb >= 32) return 2;
  if (gb >= 24) return 1;
  return 0;
}

uint64_t detect_ram_gb() { return ram_gb_from(physical_memory_bytes()); }
bool recommend_lite_tier() { return recommend_lite_tier_from(physical_memory_bytes()); }
int recommend_llm_tier() { return recommend_llm_tier_from(physical_memory_bytes()); }

std::string_view llm_tier_name(int tier) {
  static constexpr std::string_view kNames[] = {"lite", "pro", "ultra", "max"};
  // Any tier outside 0–3 falls back to "lite".
  return kNames[tier < 0 || tier > 3 ? 0 : tier];
}

}  // namespace corvane::modelsync
