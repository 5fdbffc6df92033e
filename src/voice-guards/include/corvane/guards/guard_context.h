// What the dictation pipeline hands the text guards for one dictation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/guards/hotwords.h"

namespace corvane::guards {

// The source tag of the on-device recognisers, under which the streaming engine is favoured.
inline constexpr std::string_view kOfflineSourceTag = "mac_offline";

// Built fresh for each dictation; the guards other than candidate choice read only `hotwords`.
struct GuardContext {
  std::string mode;                          // the output mode text as received
  std::string source_tag;                    // "mac_offline"
  std::string preferred_engine;              // "asr_3"
  HotwordContext hotwords;                   // snapshot taken at the start of the dictation
  std::optional<std::string> stream_engine;  // the favoured streaming recogniser, "asr_3"
};

}  // namespace corvane::guards
