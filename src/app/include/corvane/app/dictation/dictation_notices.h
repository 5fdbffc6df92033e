// The short reasons the HUD shows when a dictation comes to nothing: the user's speech must
// not vanish without a word. Silent and filtered dictations are no failure and have no notice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/app/dictation/delivery.h"

namespace corvane::app {

// Shown when the microphone does not start for a dictation.
inline constexpr char kMicrophoneCannotStart[] = "麦克风无法启动";
// What a dictation says when the microphone does not start with the input's `error`: no
// microphone (only an output's monitor) as such, anything else as kMicrophoneCannotStart. The
// permissions page says the same.
std::string microphone_start_notice(std::string_view error);
// Shown when a dictation's clipboard paste was given up: the clipboard's owner did not let it be
// saved whole in time. The core stored the text before delivery, so the history holds it.
inline constexpr char kClipboardBusyNotice[] = "剪贴板被占用，文字已存入听写历史";
// Shown when a dictation's text came back after the focus had left the program it was spoken
// into: it is not typed elsewhere, and the history holds it.
inline constexpr char kFocusChangedNotice[] = "焦点已变化，文字已存入听写历史";
// Shown when the focused program was asked to take a dictation's text over accessibility and did
// not answer in time (stopped or hung): nothing else is tried, and the history holds the text.
inline constexpr char kProgramSilentNotice[] = "当前程序未响应，文字已存入听写历史";

// Shown for a dictation whose text the demonstration models' gibberish left empty.
inline constexpr char kDemonstrationModelsNotice[] = "演示模型无法识别语音：请安装模型";
// Whether the setting `offline_tier` names the light recogniser (its pack is "lite", else "pro").
bool is_light_recogniser(std::string_view offline_tier);
// The notice for a dictation whose recogniser tier (the setting `offline_tier`) has no models.
std::string recogniser_missing_notice(std::string_view offline_tier);
// The notice for a dictation the core answered with `ok` false: its error text put in the
// user's words, naming the recogniser tier of the setting `offline_tier` when its models are
// missing; an error it does not know comes shortened after "听写失败：".
std::string dictation_failure_notice(std::string_view core_error, std::string_view offline_tier);

// The notice for a dictation whose text the note export refused or failed to write, by the
// export's code ("unsafe_inbox_subpath", "mkdir_failed: <system text>", ...).
std::string export_failure_notice(std::string_view export_error);

// The notice for a delivery that put nothing into the focused program, or nothing when it
// succeeded or had nothing to deliver. A failure's own text is shown as it is unless it is
// one of the engine's internal ones.
std::optional<std::string> delivery_failure_notice(const DeliveryOutcome& outcome);

// Why the popover's "原位替换" put nothing into the program the text was selected in, or nothing
// when it did.
std::optional<std::string> replace_failure_notice(const DeliveryOutcome& outcome);
// The first `max_scalars` Unicode scalars of the first line of `text`, with "…" when cut.
std::string shortened(std::string_view text, std::size_t max_scalars);

}  // namespace corvane::app
