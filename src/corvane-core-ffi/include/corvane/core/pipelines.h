// The audio and text roads behind the C exports.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvane/core/engine.h"
#include "corvane/core/results.h"

namespace corvane::core {

// "sess-"/"dlg-" ids: prefix, Unix seconds, "-", six hex digits of a per-thread random value.
std::string make_record_id(std::string_view prefix);

DictationResult process_dictation(Engine& e, std::vector<float> samples, std::string mode, std::string context,
                                  bool is_private);
SelectionTranslateResult translate_selection(Engine& e, std::string text, std::string target_code);
// The whole meeting answer text: {"archive":...,"ok":true} or {"error":...,"ok":false}.
std::string process_meeting(Engine& e, std::vector<float> mic, std::optional<std::vector<float>> system,
                            std::string source_kind, std::string title);

// Releases the engine's parts in declaration order (the worker is shut down, a download runs on).
void destroy_engine(Engine* e);

}  // namespace corvane::core
