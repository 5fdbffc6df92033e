// Pattern compilation options private to the guards library.
#pragma once

#include <memory>
#include <string_view>

#include "corvane/guards/pattern.h"

namespace corvane::guards {

// As Pattern::compile; with `start_hint`, a look-around pattern also gets a linear-time
// pre-scan (the pattern stripped of its assertions) that finds where a match can start.
Result<std::unique_ptr<Pattern>> compile_pattern(std::string_view source, EngineKind kind, bool start_hint);

}  // namespace corvane::guards
