// The hallucination filter: drops subtitle credits and filler-only segments that only one
// recogniser heard. Pure functions; every list keeps its length, order and engine names.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/guards/types.h"

namespace corvane::guards {

// Engine name and text, both trimmed, of one candidate in the segment pass.
struct SegmentItem {
  std::string engine;
  std::string text;
  bool operator==(const SegmentItem&) const = default;
};

// One line of a transport-framed text: the bracketed frame and the rest of the line.
struct TransportSegment {
  std::string prefix;
  std::string rest;
  bool operator==(const TransportSegment&) const = default;
};

// A text after the filler clean-up, and whether it changed.
struct FillerStrip {
  std::string text;
  bool changed = false;
};

// The filter: the segment pass, then every credit phrase that no other engine shares is cut.
std::vector<AsrCandidate> filter_hallucinations(const std::vector<AsrCandidate>& candidates);
// The segment pass over the candidates; engines other than fire/whisper/mimo are left alone.
std::vector<AsrCandidate> cross_check_engine_segments(const std::vector<AsrCandidate>& candidates);
// Both phases of the segment comparison; the flag tells whether anything changed.
std::pair<std::vector<SegmentItem>, bool> compare_engine_segments(std::vector<SegmentItem> items);
// The segments of a transport-framed text (two or more framed lines), or nothing.
std::optional<std::vector<TransportSegment>> split_transport_segments(std::string_view text);
// Whether the text is nothing but credit phrases that no other text shares (or is empty).
bool is_hallucinated_text(std::string_view text, const std::vector<std::string>& others);
// English yeah/yep fillers removed around Chinese text, unless the other texts say "yes" too.
FillerStrip strip_filler_words(std::string_view text, const std::vector<std::string>& others);
// The credit phrases of the text, in order, whose category is not in `categories`.
std::vector<std::string> unshared_credit_phrases(std::string_view text, const std::set<std::string>& categories);
// The text without every credit phrase of the same category as one of `phrases`.
std::string strip_credit_phrases(std::string_view text, const std::vector<std::string>& phrases);
// "thanks", "subscribe", "amara" or "yoyo".
std::string credit_phrase_category(std::string_view phrase);

}  // namespace corvane::guards
