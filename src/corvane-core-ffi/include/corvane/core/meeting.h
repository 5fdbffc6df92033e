// The meeting road: bleed gate, segments and speakers, recognition in chunks, summary,
// insight analysis and the saved dialogue archive; and the three actions on a stored dialogue.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane/common/json.h"
#include "corvane/common/result.h"
#include "corvane/core/engine.h"
#include "corvane/diarization/voiceprints.h"
#include "corvane/insights/report.h"
#include "corvane/storage/archive.h"

namespace corvane::core {

inline constexpr std::size_t kMeetingMinSegmentSamples = 1'600;  // a stretch must hold more than this
inline constexpr std::size_t kMeetingChunkSamples = 432'000;     // 27 s, below the recogniser's limit

// One stretch of one track before recognition: a view of the caller's samples, or of a gated
// copy of the stretch when the bleed gate changed it.
struct TurnSegment {
  std::string speaker_id;
  std::string role;
  float start_s = 0;
  float end_s = 0;
  std::span<const float> samples;
  std::shared_ptr<const std::vector<float>> gated;  // what `samples` views, when it is a copy
};

// A saved meeting, and whether the recogniser heard speech in it, recognised or not: an empty
// one was silence, or speech the models made nothing of.
struct MeetingRun {
  storage::DialogueArchive archive;
  bool speech_heard = false;
};

// Recognises, summarises, analyses and saves a meeting; the saved archive or an error text.
// The tracks are the caller's, read in place and never copied whole.
Result<MeetingRun> run_meeting(Engine& e, std::span<const float> mic, std::optional<std::span<const float>> system,
                               std::string source_kind, std::string title) EXCLUDES(e.settings_mutex, e.runtime_mutex);
// Speech windows of one track in f32 seconds: the detector's segments, else fixed 15 s windows.
std::vector<std::pair<float, float>> segment_by_vad(Engine& e, std::span<const float> samples)
    EXCLUDES(e.runtime_mutex);
// Stable sort by start time in the IEEE total order of 32-bit floats.
void sort_turn_segments(std::vector<TurnSegment>& segments);

// Asks the worker for a title, description and category; nothing without turns, worker or usable reply.
std::optional<storage::DialogueSummary> summarize_meeting(Engine& e, const storage::DialogueArchive& a)
    EXCLUDES(e.settings_mutex, e.runtime_mutex);
// Per-turn analysis plus the worker's interpretation when a worker is loaded; never fails.
// `turn_audio` is empty for stored dialogues, else parallel to the turns.
insights::InsightReport run_insights_analysis(Engine& e, const storage::DialogueArchive& a,
                                              std::span<const std::span<const float>> turn_audio,
                                              insights::InsightPerspective perspective) EXCLUDES(e.runtime_mutex);

// The actions behind "dialogues.analyze_insights", "dialogues.export_obsidian" and
// "voiceprints.enroll_from_dialogue"; errors are the fixed texts the page shows.
Result<insights::InsightReport> analyze_dialogue_insights(Engine& e, std::string_view archive_id,
                                                          std::string_view perspective);
Result<std::string> export_dialogue_note(Engine& e, std::string_view archive_id);
Result<diarization::VoiceprintSummary> enroll_voiceprint_from_dialogue(Engine& e, std::string_view archive_id,
                                                                       std::string_view speaker_id,
                                                                       std::string_view display_name,
                                                                       std::string_view relationship_tag);

// The note text of one dialogue as the vault export writes it.
std::string dialogue_note_text(const storage::DialogueArchive& a);

// For tests: the stretch [start_s, end_s) of a track (times × 16,000 truncated, negative as 0,
// capped at the track's end) as a view, as the meeting cuts it; none when it holds 1,600 samples or fewer.
std::optional<TurnSegment> testing_cut_turn_segment(std::span<const float> track, float start_s, float end_s,
                                                    const std::string& speaker_id, const std::string& role);

}  // namespace corvane::core
