// Records shared by the text guards.
#pragma once

#include <string>

namespace corvane::guards {

// One recogniser result: the slot name ("asr_1".."asr_3") and its text, exactly as recognised.
struct AsrCandidate {
  std::string engine;
  std::string text;
  bool operator==(const AsrCandidate&) const = default;
};

}  // namespace corvane::guards
