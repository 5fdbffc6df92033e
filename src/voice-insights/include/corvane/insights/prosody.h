// Per-turn prosody and per-speaker baselines: every turn is judged against its own speaker's
// habits in the same dialogue. Pure functions of their arguments; nothing here fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::insights {

// One stored turn as the analysis sees it, in the dialogue's turn order.
struct InsightTurn {
  std::string speaker_id;    // "me", "remote_<n>" or "spk_<n>"
  std::string speaker_name;  // display name, the id when the dialogue names none
  std::string text;
  uint64_t index = 0;  // position in the dialogue
  float start_s = 0;   // seconds from the start of the recording
  float end_s = 0;
};

// Measurements of one turn; the six floats are rounded to two decimals.
struct TurnProsody {
  std::string speaker_id;
  std::optional<uint32_t> latency_ms;  // silence before the turn after a change of speaker
  uint64_t turn_index = 0;
  uint64_t filler_count = 0;
  uint64_t hedge_count = 0;
  float speech_rate_cps = 0;     // speech units per second of speaking time
  float pause_ratio = 0;         // share of 20 ms frames below the pause threshold
  float rms_db = 0;              // overall loudness, at least -140
  float f0_hz = 0;               // mean pitch of the voiced windows, 0 when none
  float jitter = 0;              // mean f0 change between voiced windows over mean f0
  float zero_crossing_rate = 0;  // mean share of sign changes per frame
};

// One speaker's medians over its turns, rounded to two decimals.
struct SpeakerBaseline {
  std::string speaker_id;
  std::string speaker_name;  // of the speaker's first turn
  uint64_t turn_count = 0;
  float median_latency_ms = 0;
  float median_speech_rate_cps = 0;
  float median_pause_ratio = 0;
  float median_rms_db = 0;
  float median_f0_hz = 0;
  float median_jitter = 0;
};

// One turn against its speaker's baseline; floats rounded to two decimals.
struct TurnDeviation {
  std::vector<std::string> evidence;  // Chinese evidence texts in rule order
  uint64_t turn_index = 0;
  float latency_ratio = 1;
  float speech_rate_delta_pct = 0;
  float pause_delta = 0;
  float rms_db_delta = 0;
  float f0_delta_pct = 0;
  float jitter_ratio = 1;
};

// Baselines sorted by speaker id (byte order) and one deviation per turn, in turn order.
struct SpeakerBaselines {
  std::vector<SpeakerBaseline> baselines;
  std::vector<TurnDeviation> deviations;
};

extern const std::array<std::string_view, 14> FILLER_PHRASES;
extern const std::array<std::string_view, 23> HEDGE_PHRASES;

// Non-overlapping hits of every phrase in the lower-cased text, summed over the phrases
// (each phrase counted on its own; an empty phrase counts nothing).
uint64_t count_phrase_hits(std::string_view text, std::span<const std::string_view> phrases);

// Ideographs U+4E00..U+9FFF count one each, every maximal run of ASCII letters and digits one.
uint64_t count_speech_units(std::string_view text);

// Measures one turn; fewer than 320 samples (an empty span included) means text and timing only.
TurnProsody measure_turn_prosody(const InsightTurn& turn, std::span<const float> samples,
                                 std::optional<uint32_t> latency_ms);

// Median in the total order of floats (NaNs at the ends); 0 for an empty list.
float median_f32(std::span<const float> values);

// `prosody[k]` belongs to `turns[k]`; extra entries of the longer list are ignored.
SpeakerBaselines build_speaker_baselines(std::span<const InsightTurn> turns, std::span<const TurnProsody> prosody);

// Halves away from zero, in 32-bit float: round_decimals(0.125f, 2) == 0.13f.
float round_decimals(float value, int decimals);
// The exact decimal value of `value` with `decimals` digits, ties to even, C locale ("2.5" → "2").
std::string format_fixed(float value, int decimals);

}  // namespace corvane::insights
