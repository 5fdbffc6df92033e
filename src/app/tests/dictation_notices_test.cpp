#include <gtest/gtest.h>

#include "corvane/app/dictation/dictation_notices.h"

namespace corvane::app {
namespace {

// The core's texts as its start-up, recogniser and bridge give them, in the user's words.
TEST(DictationNotices, CoreErrorsBecomeShortReasons) {
  struct Case {
    const char* error;
    const char* tier;
    const char* notice;
  } cases[] = {
      {"failed to load ASR ensemble: missing weight file: /home/u/models/asr_2_lite.bin", "lite",
       "识别模型未安装：轻量"},
      {"failed to load ASR ensemble: missing weight file: /m/asr_2.bin", "pro", "识别模型未安装：专业"},
      // Stored older spellings and unknown values name the tier the core loads for them.
      {"failed to load ASR ensemble: missing weight file: /m/vad.onnx", " S3-Lite ", "识别模型未安装：轻量"},
      {"failed to load ASR ensemble: missing weight file: /m/asr_1.bin", "mac_offline", "识别模型未安装：专业"},
      {"failed to load ASR ensemble: missing weight file: /m/asr_1.bin", "", "识别模型未安装：专业"},
      {"ASR library missing at /opt/corvane/lib/corvane/asr/libcrispasr.so", "lite", "识别引擎未安装"},
      {"VAD runtime missing at libsherpa-onnx-c-api.so", "pro", "识别引擎未安装"},
      {"failed to load ASR ensemble: missing symbol `crispasr_session_open` in libcrispasr", "pro", "识别引擎无法加载"},
      {"LLM weight file missing: /m/llm_ultra.bin", "pro", "大模型未安装：超强"},
      {"LLM weight file missing: /m/llm_lite.bin", "lite", "大模型未安装：轻量"},
      {"LLM weight file missing: /m/other.gguf", "pro", "大模型未安装"},
      {"LLM worker binary missing at /x/corvane-llm-worker", "pro", "大模型程序未安装"},
      {"failed to spawn isolated LLM worker: exec failed", "pro", "大模型程序无法启动"},
      {"ASR failed: audio must be non-empty 16kHz mono PCM (max 28s per natural utterance)", "pro",
       "录音超过 28 秒，未能识别"},
      {"ASR failed: asr_1: crispasr transcribe returned null; asr_2: crispasr transcribe returned null", "pro",
       "语音识别失败"},
      {"engine not initialized", "pro", "听写引擎未启动"},
      {"", "pro", "听写失败"},
      // Anything else is shown in words, cut to its first twenty characters of its first line.
      {"decode failure", "pro", "听写失败：意外错误（详情见日志）"},
      {"failed to write record: No space left on device (os error 28)", "pro", "听写失败：磁盘空间不足"},
      {"磁盘已满，无法写入听写记录文件，请清理空间后重试一次\nsecond line", "pro",
       "听写失败：磁盘已满，无法写入听写记录文件，请清理空…"},
  };
  for (const auto& c : cases) EXPECT_EQ(dictation_failure_notice(c.error, c.tier), c.notice) << c.error;
}

TEST(DictationNotices, DeliveryFailuresSayWhyAndSuccessesSayNothing) {
  using Kind = DeliveryOutcome::Kind;
  struct Case {
    DeliveryOutcome outcome;
    std::optional<std::string> notice;
  } cases[] = {
      {{Kind::insertedViaAX, {}}, std::nullopt},
      {{Kind::insertedViaPasteboard, {}}, std::nullopt},
      {{Kind::failed, "empty text"}, std::nullopt},  // nothing but white space was heard
      {{Kind::refusedPasswordField, {}}, "密码输入框不接受语音输入"},
      {{Kind::failed, "cannot post paste event"}, "无法把文字粘贴到当前程序"},
      {{Kind::failed, {}}, "无法把文字粘贴到当前程序"},
      // A failure that brings its own words keeps them; the system's are said in words.
      {{Kind::failed, "剪贴板被占用，文字已存入听写历史"}, "剪贴板被占用，文字已存入听写历史"},
      {{Kind::failed, "Permission denied"}, "无法输入文字：没有权限"},
  };
  for (const auto& c : cases) EXPECT_EQ(delivery_failure_notice(c.outcome), c.notice) << c.outcome.error;
}

// The replacement says above the popover why the translation is not in the program; each
// failure a delivery can give has its own words.
TEST(DictationNotices, ReplaceFailuresSayWhy) {
  using Kind = DeliveryOutcome::Kind;
  struct Case {
    DeliveryOutcome outcome;
    std::optional<std::string> notice;
  } cases[] = {
      {{Kind::insertedViaAX, {}}, std::nullopt},
      {{Kind::insertedViaPasteboard, {}}, std::nullopt},
      {{Kind::refusedPasswordField, {}}, "密码输入框不接受替换"},
      {{Kind::failed, kFocusChanged}, "焦点已离开选中文字的程序，未替换"},
      {{Kind::failed, kClipboardBusy}, "剪贴板被占用，未替换"},
      {{Kind::failed, kProgramSilent}, "选中文字的程序未响应，未替换"},
      {{Kind::failed, "cannot post paste event"}, "无法替换到当前程序"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_failure_notice(c.outcome), c.notice) << c.outcome.error;
  EXPECT_EQ(delivery_failure_notice({Kind::failed, kProgramSilent}), kProgramSilentNotice);
}

TEST(DictationNotices, ShorteningCountsCharactersNotBytes) {
  struct Case {
    const char* text;
    std::size_t max;
    const char* want;
  } cases[] = {
      {"abc", 3, "abc"},     {"abcd", 3, "abc…"}, {"识别失败", 4, "识别失败"},        {"识别失败了", 4, "识别失败…"},
      {"一\r\n二", 4, "一"}, {"", 2, ""},         {"🙂🙂🙂", 2, "🙂🙂…"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortened(c.text, c.max), c.want) << c.text;
}

}  // namespace
}  // namespace corvane::app
