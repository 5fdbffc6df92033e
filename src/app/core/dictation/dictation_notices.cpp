/*
 * Turns the error texts of the dictation core, the microphone, the export and text delivery into
 * short Chinese notices for the user. Each function tests known prefixes or exact values in a
 * fixed order and falls back to a generic notice for anything else. The recogniser tier from
 * settings is normalised so that notices name the tier actually loaded. Successful insertions give
 * no notice at all.
 */
#include "corvane/app/dictation/dictation_notices.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "corvane/app/platform/audio_input.h"
#include "corvane/common/reason.h"
#include "corvane/common/utf8.h"

namespace corvane::app {
namespace {

// Counted in Unicode scalars, not bytes: how much of an unrecognised core error a failure notice
// keeps before the ellipsis.
constexpr std::size_t kMaxErrorScalars = 20;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The recogniser tiers by the names the settings page gives them; older stored values count
// as the tier the core loads for them, and an unknown value loads the full one.
bool light_recogniser(std::string_view offline_tier) {
  // Normalised so that " S3-Lite " becomes "s3_lite": ASCII lower-cased, white space removed
  // anywhere, hyphens made underscores. Any other value counts as the full tier.
  std::string t = utf8::ascii_lower(offline_tier);
  t.erase(std::remove_if(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c); }), t.end());
  std::replace(t.begin(), t.end(), '-', '_');
  return t == "lite" || t == "s3_lite" || t == "mac_offline_lite";
}

std::string_view recogniser_tier_name(std::string_view offline_tier) {
  return light_recogniser(offline_tier) ? "轻量" : "专业";
}

// The language-model tier whose weight file is named in the error.
std::optional<std::string_view> llm_tier_name(std::string_view error) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFiles{
      {{"llm_lite.bin", "轻量"}, {"llm_pro.bin", "专业"}, {"llm_ultra.bin", "超强"}, {"llm_max.bin", "极致"}}};
  for (const auto& [file, name] : kFiles)
    if (contains(error, file)) return name;
  return std::nullopt;
}

}  // namespace

// Keeps only the first line, then counts scalars by skipping UTF-8 continuation bytes (10xxxxxx),
// so a character is never split. With max_scalars 2, "abc" gives "ab…" while "ab" comes back
// whole, without the ellipsis.
std::string shortened(std::string_view text, std::size_t max_scalars) {
  text = text.substr(0, text.find_first_of("\r\n"));
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a scalar
    if (scalars == max_scalars) return std::string(text.substr(0, i)) + "…";
    ++scalars;
  }
  return std::string(text);
}

bool is_light_recogniser(std::string_view offline_tier) { return light_recogniser(offline_tier); }

std::string recogniser_missing_notice(std::string_view offline_tier) {
  return "识别模型未安装：" + std::string(recogniser_tier_name(offline_tier));
}

// Only the no-microphone error is shown as it stands; any other start failure becomes the one
// generic notice.
std::string microphone_start_notice(std::string_view error) {
  return error == platform::kNoMicrophone ? std::string(error) : std::string(kMicrophoneCannotStart);
}

std::string dictation_failure_notice(std::string_view core_error, std::string_view offline_tier) {
  // The core's texts as its start-up and recogniser give them.
  if (core_error.starts_with("failed to load ASR ensemble: missing weight file"))
    return recogniser_missing_notice(offline_tier);
  if (core_error.starts_with("ASR library missing") || core_error.starts_with("VAD runtime missing"))
    return "识别引擎未安装";
  // Must follow the missing-weight-file test above, which shares this prefix. Likewise "audio must
  // be" must precede plain "ASR failed".
  if (core_error.starts_with("failed to load ASR ensemble")) return "识别引擎无法加载";
  if (core_error.starts_with("LLM weight file missing")) {
    if (auto tier = llm_tier_name(core_error)) return "大模型未安装：" + std::string(*tier);
    return "大模型未安装";
  }
  if (core_error.starts_with("LLM worker binary missing")) return "大模型程序未安装";
  if (core_error.starts_with("failed to spawn isolated LLM worker")) return "大模型程序无法启动";
  if (core_error.starts_with("ASR failed: audio must be")) return "录音超过 28 秒，未能识别";
  if (core_error.starts_with("ASR failed")) return "语音识别失败";
  if (core_error == "engine not initialized") return "听写引擎未启动";
  // An empty error gets the bare notice without a colon. Anything unrecognised keeps the core's
  // own words, cut to the first line and kMaxErrorScalars scalars.
  if (core_error.empty()) return "听写失败";
  return "听写失败：" + shortened(failure_words(core_error), kMaxErrorScalars);
}

std::string export_failure_notice(std::string_view export_error) {
  return "听写未导出到 Obsidian：" + failure_words(export_error);
}

std::optional<std::string> delivery_failure_notice(const DeliveryOutcome& outcome) {
  switch (outcome.kind) {
    case DeliveryOutcome::Kind::insertedViaAX:
    case DeliveryOutcome::Kind::insertedViaPasteboard: return std::nullopt;
    case DeliveryOutcome::Kind::refusedPasswordField: return "密码输入框不接受语音输入";
    case DeliveryOutcome::Kind::failed: break;
  }
  if (outcome.error == "empty text") return std::nullopt;  // only white space was recognised
  if (outcome.error == kClipboardBusy) return kClipboardBusyNotice;
  if (outcome.error == kFocusChanged) return kFocusChangedNotice;
  if (outcome.error == kProgramSilent) return kProgramSilentNotice;
  // A paste event that could not be posted and a failure with no error text share one notice.
  if (outcome.error == "cannot post paste event" || outcome.error.empty()) return "无法把文字粘贴到当前程序";
  if (has_chinese(outcome.error)) return outcome.error;
  return "无法输入文字：" + failure_words(outcome.error);
}

// Same outcome split as delivery_failure_notice, but every unrecognised failure ends in one
// generic notice. This includes "empty text" and an empty error.
std::optional<std::string> replace_failure_notice(const DeliveryOutcome& outcome) {
  switch (outcome.kind) {
    case DeliveryOutcome::Kind::insertedViaAX:
    case DeliveryOutcome::Kind::insertedViaPasteboard: return std::nullopt;
    case DeliveryOutcome::Kind::refusedPasswordField: return "密码输入框不接受替换";
    case DeliveryOutcome::Kind::failed: break;
  }
  if (outcome.error == kFocusChanged) return "焦点已离开选中文字的程序，未替换";
  if (outcome.error == kClipboardBusy) return "剪贴板被占用，未替换";
  if (outcome.error == kProgramSilent) return "选中文字的程序未响应，未替换";
  return "无法替换到当前程序";
}

}  // namespace corvane::app
