/*
 * Turns core status, download, insight, voiceprint, archive and analytics records into json::Value
 * trees for the RPC handlers. Most functions copy fields one to one under snake_case keys; the
 * float fields of the insight report and of speaker centroids go through json::from_f32, and pack
 * ids through modelsync::pack_id_name. List functions map each element through the matching
 * single-record function, so an empty input gives an empty JSON array. Archives, session records
 * and hotword stores are handed to the storage module's own writers, which define their JSON
 * shape.
 */
#include "corvane/core/records.h"

#include "corvane/common/time.h"

namespace corvane::core {

// Built from a brace list of key and value pairs, which forms a JSON object holding the six brand
// fields.
json::Value brand_to_json(const brand::BrandConfig& b) {
  return json::Value{
      {"build_number", b.build_number},       {"codename", b.codename}, {"display_name_en", b.display_name_en},
      {"display_name_zh", b.display_name_zh}, {"version", b.version},   {"website_url", b.website_url}};
}

// One object per pack status, in input order, each keyed by the same seven names.
json::Value pack_list_to_json(const std::vector<modelsync::PackStatus>& packs) {
  json::Value out = json::Value::array();
  for (const auto& p : packs) {
    json::Value o = json::Value::object();
    o["display_name"] = p.display_name;
    o["expected_bytes"] = p.expected_bytes;
    o["installed"] = p.installed;
    o["installed_bytes"] = p.installed_bytes;
    o["missing_files"] = p.missing_files;
    // The pack id goes out as its text name from pack_id_name, not as the enum's number.
    o["pack_id"] = std::string(modelsync::pack_id_name(p.pack_id));
    o["present_files"] = p.present_files;
    out.push_back(std::move(o));
  }
  return out;
}

// The pack list is nested under "packs" through pack_list_to_json, so it has the same shape as the
// list built there.
json::Value runtime_status_to_json(const RuntimeStatus& s) {
  json::Value o = json::Value::object();
  o["active_asr_tier"] = s.active_asr_tier;
  o["active_llm_tier"] = s.active_llm_tier;
  o["active_tier"] = s.active_tier;
  o["asr_loaded"] = s.asr_loaded;
  o["data_root"] = s.data_root;
  o["demo_models"] = s.demo_models;
  o["llm_ready"] = s.llm_ready;
  o["models_dir"] = s.models_dir;
  o["packs"] = pack_list_to_json(s.packs);
  o["ram_gb"] = s.ram_gb;
  o["recommended_llm_tier"] = s.recommended_llm_tier;
  o["recommended_tier"] = s.recommended_tier;
  o["vad_loaded"] = s.vad_loaded;
  return o;
}

// Both error fields and mirror_url are written unconditionally, so they appear even when the
// download has no error.
json::Value download_status_to_json(const modelsync::DownloadStatus& s) {
  json::Value o = json::Value::object();
  o["completed_files"] = s.completed_files;
  o["current_file"] = s.current_file;
  o["downloaded_bytes"] = s.downloaded_bytes;
  o["error_message"] = s.error_message;
  o["error_reason"] = s.error_reason;
  o["mirror_url"] = s.mirror_url;
  // The same pack_id_name conversion as in pack_list_to_json, so a download and its pack carry the
  // same id text.
  o["pack_id"] = std::string(modelsync::pack_id_name(s.pack_id));
  o["speed_bytes_per_sec"] = s.speed_bytes_per_sec;
  o["state"] = s.state;
  o["total_bytes"] = s.total_bytes;
  o["total_files"] = s.total_files;
  return o;
}

namespace {

// Converts every element through json::from_f32; used for the speaker embeddings below.
json::Value f32_list(const std::vector<float>& v) {
  json::Value out = json::Value::array();
  for (float f : v) out.push_back(json::from_f32(f));
  return out;
}

}  // namespace

// The three arrays are built first and then moved into the result object, so their contents are
// not copied a second time.
json::Value insight_report_to_json(const insights::InsightReport& r) {
  json::Value baselines = json::Value::array();
  for (const auto& b : r.baselines) {
    // One object per speaker baseline; every median is a float passed through from_f32, while
    // turn_count and the speaker fields are stored as they are.
    baselines.push_back(json::Value{{"median_f0_hz", json::from_f32(b.median_f0_hz)},
                                    {"median_jitter", json::from_f32(b.median_jitter)},
                                    {"median_latency_ms", json::from_f32(b.median_latency_ms)},
                                    {"median_pause_ratio", json::from_f32(b.median_pause_ratio)},
                                    {"median_rms_db", json::from_f32(b.median_rms_db)},
                                    {"median_speech_rate_cps", json::from_f32(b.median_speech_rate_cps)},
                                    {"speaker_id", b.speaker_id},
                                    {"speaker_name", b.speaker_name},
                                    {"turn_count", b.turn_count}});
  }
  json::Value curve = json::Value::array();
  // One point per emotion-curve entry, carrying both the emotion value and its Chinese label.
  for (const auto& p : r.emotion_curve) {
    curve.push_back(json::Value{{"arousal", json::from_f32(p.arousal)},
                                {"emotion", p.emotion},
                                {"emotion_label_zh", p.emotion_label_zh},
                                {"events", p.events},
                                {"speaker_id", p.speaker_id},
                                {"speaker_name", p.speaker_name},
                                {"timestamp_s", json::from_f32(p.timestamp_s)},
                                {"turn_index", p.turn_index},
                                {"valence", json::from_f32(p.valence)}});
  }
  json::Value signals = json::Value::array();
  for (const auto& s : r.signals) {
    // Here confidence is stored as it is, while timestamp_s goes through from_f32.
    signals.push_back(json::Value{{"acoustic_evidence", s.acoustic_evidence},
                                  {"category", s.category},
                                  {"category_label_zh", s.category_label_zh},
                                  {"confidence", s.confidence},
                                  {"quote", s.quote},
                                  {"speaker_name", s.speaker_name},
                                  {"suggested_action", s.suggested_action},
                                  {"summary", s.summary},
                                  {"timestamp_s", json::from_f32(s.timestamp_s)},
                                  {"turn_index", s.turn_index}});
  }
  return json::Value{{"baselines", std::move(baselines)},
                     {"disclaimer", r.disclaimer},
                     {"emotion_curve", std::move(curve)},
                     {"executive_summary", r.executive_summary},
                     {"generated_at_utc", r.generated_at_utc},
                     {"perspective", insights::perspective_name(r.perspective)},
                     {"perspective_label_zh", r.perspective_label_zh},
                     {"signals", std::move(signals)}};
}

// The secondary embedding is optional; when absent the key is still written, holding JSON null.
json::Value speaker_centroid_to_json(const diarization::SpeakerCentroid& c) {
  return json::Value{
      {"primary_embedding", f32_list(c.primary_embedding)},
      {"secondary_embedding", c.secondary_embedding ? f32_list(*c.secondary_embedding) : json::Value(nullptr)},
      {"speaker_index", c.speaker_index}};
}

// Carries only the has_ensemble_vector flag, never the embedding values themselves.
json::Value voiceprint_summary_to_json(const diarization::VoiceprintSummary& v) {
  return json::Value{{"created_at_utc", v.created_at_utc},           {"display_name", v.display_name},
                     {"has_ensemble_vector", v.has_ensemble_vector}, {"profile_id", v.profile_id},
                     {"relationship_tag", v.relationship_tag},       {"sample_count", v.sample_count}};
}

json::Value voiceprint_list_to_json(const std::vector<diarization::VoiceprintSummary>& list) {
  json::Value out = json::Value::array();
  for (const auto& v : list) out.push_back(voiceprint_summary_to_json(v));
  return out;
}

// A direct pass to storage, so dialogues.get and dialogues.list answer with the same archive
// shape.
json::Value dialogue_archive_to_json(const storage::DialogueArchive& a) {
  return storage::dialogue_archive_to_value(a);
}

json::Value dialogue_list_to_json(const std::vector<storage::DialogueArchive>& list) {
  json::Value out = json::Value::array();
  for (const auto& a : list) out.push_back(dialogue_archive_to_json(a));
  return out;
}

// Each session record is written by storage::session_record_to_value.
json::Value session_record_list_to_json(const std::vector<storage::ArchiveRecord>& list) {
  json::Value out = json::Value::array();
  for (const auto& r : list) out.push_back(storage::session_record_to_value(r));
  return out;
}

json::Value analytics_summary_to_json(const storage::AnalyticsSummary& s) {
  json::Value o = json::Value::object();
  o["active_days"] = s.active_days;
  // The breakdown is a nested object of four character counts, one per kind of output.
  o["breakdown"] = json::Value{{"faithful_chars", s.breakdown.faithful_chars},
                               {"meeting_chars", s.breakdown.meeting_chars},
                               {"polished_chars", s.breakdown.polished_chars},
                               {"translation_chars", s.breakdown.translation_chars}};
  json::Value days = json::Value::array();
  // One object per day in the series, in the order the summary holds them.
  for (const auto& d : s.daily_series)
    days.push_back(json::Value{{"chars", d.chars}, {"date", d.date}, {"sessions", d.sessions}});
  o["daily_series"] = std::move(days);
  // hourly_chars is stored as it stands, without conversion.
  o["hourly_chars"] = s.hourly_chars;
  o["meeting_count"] = s.meeting_count;
  o["peak_chars"] = s.peak_chars;
  o["peak_date"] = s.peak_date;
  o["total_chars"] = s.total_chars;
  o["total_sessions"] = s.total_sessions;
  return o;
}
// Delegates to storage, which decides the store's JSON shape; hotword_view in the RPC code adds
// the save-error keys on top of it.
json::Value hotword_store_to_json(const guards::HotwordStore& s) { return storage::hotword_store_to_value(s); }

}  // namespace corvane::core
