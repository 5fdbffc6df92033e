// Output modes, clean-up of recogniser and model text, and the choice of a fallback text among
// the recogniser candidates when the language model's answer cannot be used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/result.h"
#include "corvane/guards/guard_context.h"
#include "corvane/guards/orderings.h"
#include "corvane/guards/stream_spans.h"
#include "corvane/guards/types.h"

namespace corvane::guards {

inline constexpr std::string_view kNoStreamingFallback = "no supported streaming Chinese ASR fallback";

// One of the ten canonical mode names; anything unknown is "enhanced".
std::string output_mode_name(const GuardContext& context);
// Whether a canonical mode name is "stream_faithful" or "stream_polished".
bool is_streaming_mode(std::string_view canonical_mode);
// Language headers, special tokens and placeholders removed, blank runs collapsed, trimmed.
std::string clean_asr_text(std::string_view text);
// The preferred engine's cleaned text, else the longest (the later of equals); empty when none.
std::string pick_preferred_candidate(const std::vector<AsrCandidate>& candidates, std::string_view preferred);
// The dictation fallback: hotwords applied, then the streaming or the preferred choice.
Result<std::string> choose_dictation_text(const std::vector<AsrCandidate>& candidates, const GuardContext& context);
// The best-ranked candidate that passes the streaming output gate.
Result<std::string> pick_streaming_fallback(const GuardContext& context, const std::vector<AsrCandidate>& candidates);
// The candidates in streaming rank order (stable).
std::vector<AsrCandidate> rank_streaming_candidates(const GuardContext& context,
                                                    const std::vector<AsrCandidate>& candidates,
                                                    const StreamSpans& spans);
// Latin failure, coverage of the sources' protected material, off-stream-engine, length.
StreamingCandidateKey streaming_rank_key(const GuardContext& context, const std::vector<CandidateSet>& sets,
                                         const StreamSpans& spans, const AsrCandidate& candidate);

}  // namespace corvane::guards
