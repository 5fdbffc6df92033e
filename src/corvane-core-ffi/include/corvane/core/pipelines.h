// The audio and text roads behind the C exports.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/core/engine.h"
#include "corvane/core/results.h"

namespace corvane::core {

// One utterance to delivered text (dictation.cpp).
DictationResult process_dictation(Engine& e, std::vector<float> samples, std::string mode, std::string context,
                                  bool is_private);
// The selected text in the target language (selection.cpp).
SelectionTranslateResult translate_selection(Engine& e, std::string text, std::string target_code)
    EXCLUDES(e.settings_mutex, e.runtime_mutex);
// The whole meeting answer text (meeting.cpp): {"archive":...,"ok":true,"speech_heard":...} or
// {"error":...,"ok":false}.
std::string process_meeting(Engine& e, std::span<const float> mic, std::optional<std::span<const float>> system,
                            std::string source_kind, std::string title);

}  // namespace corvane::core
