// A recorded or imported meeting from PCM to a saved dialogue archive.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <span>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "corvane/common/log.h"
#include "corvane/common/random.h"
#include "corvane/common/time.h"
#include "corvane/common/utf8.h"
#include "corvane/core/meeting.h"
#include "corvane/core/pipelines.h"
#include "corvane/core/records.h"
#include "corvane/diarization/bleed_gate.h"
#include "corvane/diarization/clustering.h"
#include "corvane/diarization/engine.h"
#include "corvane/guards/hallucination.h"
#include "corvane/insights/report.h"

namespace corvane::core {
namespace {

constexpr float kSampleRate = 16'000.0f;
constexpr float kFixedWindowS = 15.0f;

bool regular_file(const fs::path& p) { return asr::is_regular_file(p.string()); }

// start_s × 16,000 truncated, negative (and NaN) as 0, capped at the track's length.
std::size_t sample_at(float seconds, std::size_t n) {
  const float product = seconds * kSampleRate;
  if (!(product > 0.0f)) return 0;
  if (product >= static_cast<float>(n)) return n;
  return std::min(n, static_cast<std::size_t>(product));
}

// One track as the meeting hears it: the caller's samples, attenuated where the bleed gate says.
// Nothing of the track is copied whole: a stretch the gate changed is copied on its own.
struct Track {
  std::span<const float> samples;
  const diarization::BleedFrames* gate = nullptr;  // none: heard as given

  // The stretch [a, b) as a segment, a view of the caller's samples where the gate left it be.
  TurnSegment cut(std::size_t a, std::size_t b, float start_s, float end_s, const std::string& speaker_id,
                  const std::string& role) const {
    TurnSegment seg{speaker_id, role, start_s, end_s, samples.subspan(a, b - a), nullptr};
    if (gate && !gate->untouched(a, b)) {
      auto gated = std::make_shared<std::vector<float>>(b - a);
      gate->gate(samples, a, *gated);
      seg.samples = *gated;
      seg.gated = std::move(gated);
    }
    return seg;
  }
};

void add_segment(std::vector<TurnSegment>& out, const Track& track, float start_s, float end_s,
                 const std::string& speaker_id, const std::string& role) {
  const std::size_t n = track.samples.size();
  const std::size_t a = sample_at(start_s, n), b = sample_at(end_s, n);
  if (b <= a + kMeetingMinSegmentSamples) return;
  out.push_back(track.cut(a, b, start_s, end_s, speaker_id, role));
}

// The detector's segments of a track as windows in seconds. The track goes in blocks of whole
// detector windows, so the detector sees what one call with the whole track would show it, and
// the segments' own copies of the samples go block by block; a gated track is read through a
// block-sized gated copy.
std::vector<std::pair<float, float>> detector_windows(asr::SileroVad& detector, const Track& track) {
  std::vector<std::pair<float, float>> windows;
  auto note = [&](const std::vector<asr::VadSegment>& segments) {
    for (const auto& s : segments)
      windows.emplace_back(static_cast<float>(s.start) / kSampleRate,
                           static_cast<float>(s.start + s.samples.size()) / kSampleRate);
  };
  asr::vad_reset(detector);
  const std::span<const float> samples = track.samples;
  const std::size_t block = detector.window() * 1024;
  std::vector<float> gated;
  for (std::size_t at = 0; at < samples.size(); at += block) {
    const std::size_t n = std::min(block, samples.size() - at);
    if (track.gate == nullptr || track.gate->untouched(at, at + n)) {
      note(asr::vad_accept(detector, samples.data() + at, n));
    } else {
      gated.resize(n);
      track.gate->gate(samples, at, gated);
      note(asr::vad_accept(detector, gated.data(), n));
    }
  }
  note(asr::vad_flush(detector));
  return windows;
}

std::vector<std::pair<float, float>> track_windows(Engine& e, const Track& track) EXCLUDES(e.runtime_mutex) {
  std::vector<std::pair<float, float>> windows;
  {
    MutexLock lock(e.runtime_mutex);
    if (auto detector = e.runtime_state.detector; detector && detector->loaded())
      windows = detector_windows(*detector, track);
  }
  if (!windows.empty()) return windows;
  const float total = static_cast<float>(track.samples.size()) / kSampleRate;
  for (float x = 0.0f; total > x;) {
    const float end = std::min(x + kFixedWindowS, total);
    windows.emplace_back(x, end);
    x = end;
  }
  return windows;
}

void add_windows(Engine& e, std::vector<TurnSegment>& out, const Track& track, const std::string& speaker_id,
                 const std::string& role) {
  for (const auto& [start, end] : track_windows(e, track)) add_segment(out, track, start, end, speaker_id, role);
}

// Where the diarization models and library are; available only when all three are files.
struct DiarizationPaths {
  fs::path library, segmentation, embedding;
  std::optional<fs::path> embedding_2;
  bool available = false;
};

DiarizationPaths diarization_paths(const Engine& e) {
  DiarizationPaths p;
  p.library = asr::choose_library_path(e.sherpa_lib.string(), asr::kSpeechToolkitLibraryFile);
  p.segmentation = e.models_dir / "diarization" / "spk_seg.onnx";
  p.embedding = e.models_dir / "diarization" / "spk_emb.onnx";
  if (fs::path second = e.models_dir / "diarization" / "spk_emb_2.onnx"; regular_file(second)) p.embedding_2 = second;
  p.available = regular_file(p.library) && regular_file(p.segmentation) && regular_file(p.embedding);
  return p;
}

struct SpeakerMaps {
  std::map<std::string, std::string> names;
  std::map<std::string, json::Value> centroids;
  bool ensemble_used = false;
};

// Splits one track by speaker; an error text ends the meeting before anything is written.
Status diarize_track(Engine& e, const DiarizationPaths& paths, const Track& track, const std::string& prefix,
                     const std::string& role, bool automatch, SpeakerMaps& maps, std::vector<TurnSegment>& out) {
  auto result = diarization::run_diarization(
      paths.library.string(), paths.segmentation.string(), paths.embedding.string(),
      paths.embedding_2 ? std::optional<std::string>(paths.embedding_2->string()) : std::nullopt, track.samples,
      e.diarization_threads, std::nullopt, std::nullopt, nullptr, &e.executor);
  if (!result) return make_error(fmt::format("diarization failed: {}", result.error().message));
  auto id_of = [&](uint64_t index) { return prefix + std::to_string(index + 1); };
  for (const auto& c : result->centroids) {
    const std::string id = id_of(c.speaker_index);
    maps.centroids[id] = speaker_centroid_to_json(c);
    if (automatch) {
      if (auto match = diarization::match_voiceprint(*e.voiceprint_store, c, diarization::kVoiceprintMatchThreshold))
        maps.names[id] = match->display_name;
    }
  }
  for (const auto& s : result->segments) {
    const std::string id = id_of(s.speaker_index);
    if (!maps.names.contains(id)) maps.names[id] = diarization::speaker_display_name(id, result->speaker_count > 1);
    add_segment(out, track, s.start_s, s.end_s, id, role);
  }
  maps.ensemble_used = result->ensemble_used;
  return {};
}

// The text of one chunk: the asr_3 candidate after the hallucination filter, else the first left.
std::optional<std::string> chunk_text(const asr::EnsembleTranscript& t) {
  if (t.no_speech) return std::nullopt;
  std::vector<guards::AsrCandidate> candidates;
  for (const auto& slot : t.slots)
    if (!utf8::trim(slot.text).empty()) candidates.push_back({slot.slot, slot.text});
  const auto surviving = guards::filter_hallucinations(candidates);
  const guards::AsrCandidate* first = nullptr;
  for (const auto& c : surviving) {
    if (utf8::trim(c.text).empty()) continue;
    if (c.engine == asr::kPrimarySlot) return std::string(utf8::trim(c.text));
    if (first == nullptr) first = &c;
  }
  if (first == nullptr) return std::nullopt;
  return std::string(utf8::trim(first->text));
}

std::string default_title(UtcTime now) {
  const std::time_t t = static_cast<std::time_t>(now.seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("会议记录 {:%Y-%m-%d %H:%M}", tm);
}

}  // namespace

std::optional<TurnSegment> testing_cut_turn_segment(std::span<const float> track, float start_s, float end_s,
                                                    const std::string& speaker_id, const std::string& role) {
  std::vector<TurnSegment> out;
  add_segment(out, Track{track}, start_s, end_s, speaker_id, role);
  if (out.empty()) return std::nullopt;
  return std::move(out.front());
}

std::vector<std::pair<float, float>> segment_by_vad(Engine& e, std::span<const float> samples) {
  return track_windows(e, Track{samples});
}

void sort_turn_segments(std::vector<TurnSegment>& segments) {
  std::stable_sort(segments.begin(), segments.end(), [](const TurnSegment& a, const TurnSegment& b) {
    return diarization::total_less(a.start_s, b.start_s);
  });
}

Result<MeetingRun> run_meeting(Engine& e, std::span<const float> mic, std::optional<std::span<const float>> system,
                               std::string source_kind, std::string title) {
  if (auto st = ensure_runtime_loaded(e); !st) {
    // A failed load or tier switch keeps what already works: with a recogniser loaded the
    // meeting goes on, and the summary and analysis use the worker whenever one is running.
    MutexLock lock(e.runtime_mutex);
    if (!e.runtime_state.ensemble) return st.error();
    log_line(fmt::format("meeting goes on with the models already loaded: {}", st.error().message));
  }
  const storage::AppConfig settings = settings_snapshot(e);
  const DiarizationPaths paths = diarization_paths(e);
  const std::size_t duration_samples = std::max(mic.size(), system ? system->size() : 0);

  float bleed_ratio = 0.0f;
  diarization::BleedFrames bleed;
  Track mic_track{mic};
  if (system && !mic.empty() && settings.bleed_gate_enabled) {
    bleed = diarization::find_bleed_frames(mic, *system, 16'000);
    mic_track.gate = &bleed;
    bleed_ratio = bleed.suppressed_ratio;
  }

  SpeakerMaps maps;
  std::vector<TurnSegment> segments;
  if (system) {
    if (!mic.empty()) {
      maps.names["me"] = diarization::speaker_display_name("me", false);
      add_windows(e, segments, mic_track, "me", "caller");
    }
    if (source_kind == "online_1v1" || !paths.available) {
      maps.names["remote_1"] = diarization::speaker_display_name("remote_1", false);
      add_windows(e, segments, Track{*system}, "remote_1", "callee");
    } else if (auto st = diarize_track(e, paths, Track{*system}, "remote_", "callee",
                                       settings.voiceprint_automatch_enabled, maps, segments);
               !st) {
      return st.error();
    }
  } else if (!mic.empty()) {
    if (paths.available) {
      if (auto st = diarize_track(e, paths, mic_track, "spk_", "single", settings.voiceprint_automatch_enabled, maps,
                                  segments);
          !st)
        return st.error();
    } else {
      maps.names["spk_1"] = diarization::speaker_display_name("spk_1", false);
      add_windows(e, segments, mic_track, "spk_1", "single");
    }
  }
  sort_turn_segments(segments);

  std::vector<storage::DialogueTurn> turns;
  std::vector<TurnSegment> heard;  // parallel to the turns: their audio, for the analysis
  // Whether the recogniser's voice detector heard speech in any chunk, recognised or not: a
  // meeting saved empty says "no speech" only when it did not. A failed chunk is no silence.
  bool speech_heard = false;
  {
    MutexLock lock(e.runtime_mutex);
    // A settings change may have dropped the recogniser since loading: recognising nothing
    // would save an empty meeting that was not empty, so the meeting fails instead.
    if (!segments.empty() && !e.runtime_state.ensemble) return make_error("ASR failed: ASR ensemble is not loaded");
    for (auto& seg : segments) {
      std::string text;
      for (std::size_t at = 0; at < seg.samples.size();) {
        const std::size_t n = std::min(seg.samples.size() - at, kMeetingChunkSamples);
        auto transcript = asr::transcribe_utterance(*e.runtime_state.ensemble, seg.samples.data() + at, n);
        at += n;
        speech_heard = speech_heard || !transcript || !transcript->no_speech;
        if (!transcript) continue;  // a failing chunk is dropped; the meeting goes on
        if (auto piece = chunk_text(*transcript)) {
          if (!text.empty()) text += ' ';
          text += *piece;
        }
      }
      if (text.empty()) continue;
      turns.push_back({turns.size(), seg.start_s, seg.end_s, seg.speaker_id, seg.role, std::move(text), "ok"});
      heard.push_back(std::move(seg));
    }
  }

  storage::DialogueArchive a;
  a.archive_id = make_record_id("dlg-");
  a.created_at_utc = utc_now();
  const std::string_view trimmed_title = utf8::trim(title);
  a.title = trimmed_title.empty() ? default_title(a.created_at_utc) : std::string(trimmed_title);
  a.source_kind = std::move(source_kind);
  a.duration_s = static_cast<float>(duration_samples) / kSampleRate;
  a.category = "工作会议";
  a.speaker_names = std::move(maps.names);
  a.turns = std::move(turns);
  a.ensemble_used = maps.ensemble_used;
  a.bleed_suppressed_ratio = bleed_ratio;
  a.speaker_centroids = std::move(maps.centroids);

  if (auto summary = summarize_meeting(e, a)) {
    if (!summary->title.empty()) a.title = summary->title;
    if (!summary->category.empty()) a.category = summary->category;
    a.summary = std::move(summary);
  }
  // Without a worker the report still comes, from the rules alone.
  if (!a.turns.empty()) {
    const auto perspective = insights::parse_insight_perspective(settings.default_insight_perspective);
    std::vector<std::span<const float>> turn_audio;
    turn_audio.reserve(heard.size());
    for (const TurnSegment& seg : heard) turn_audio.push_back(seg.samples);
    a.insights = insight_report_to_json(run_insights_analysis(e, a, turn_audio, perspective));
  }
  if (auto saved = storage::save_dialogue_archive(e.archive_store, a); !saved)
    return make_error(fmt::format("failed to save dialogue archive: {}", saved.error().message));
  return MeetingRun{std::move(a), speech_heard};
}

std::string process_meeting(Engine& e, std::span<const float> mic, std::optional<std::span<const float>> system,
                            std::string source_kind, std::string title) {
  auto result = run_meeting(e, mic, system, std::move(source_kind), std::move(title));
  json::Value o = json::Value::object();
  if (result) {
    o["archive"] = dialogue_archive_to_json(result->archive);
    o["speech_heard"] = result->speech_heard;
    o["ok"] = true;
  } else {
    o["error"] = result.error().message;
    o["ok"] = false;
  }
  return json::write_compact(o);
}

}  // namespace corvane::core
