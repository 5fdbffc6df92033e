// Actions on a stored dialogue: analyse again, export as a note, enrol a speaker's voiceprint.
#include <fmt/format.h>

#include "corvane/common/utf8.h"
#include "corvane/core/meeting.h"
#include "corvane/core/records.h"
#include "corvane/insights/report.h"
#include "corvane/storage/obsidian_export.h"

namespace corvane::core {
namespace {

// Error texts returned to callers as they stand; make_error receives a std::string copy of each.
constexpr std::string_view kNoArchive = "未找到对应的会议档案";
constexpr std::string_view kNoVault = "请先在设置中配置 Obsidian 笔记库路径。";
constexpr std::string_view kNoCentroid = "该说话人暂无可提取的声纹特征向量（仅多人声纹分离场次支持收录）。";

// out is cleared first, and on the first element that is not a float the element's status is
// returned with out partly filled. The key must exist, since at() is used.
Status read_floats(const json::Value& obj, std::string_view key, std::vector<float>& out) {
  const auto& v = obj.at(std::string(key));
  if (!v.is_array()) return make_error(fmt::format("invalid type: {}, expected a sequence", json::describe(v)));
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    float f = 0;
    if (auto st = json::as_f32(item, f); !st) return st;
    out.push_back(f);
  }
  return {};
}

// The stored form of a speaker centroid read back; the reader's message on failure.
Result<diarization::SpeakerCentroid> read_centroid(const json::Value& v) {
  if (auto st = json::expect_object(v, "struct SpeakerCentroid"); !st) return st.error();
  diarization::SpeakerCentroid c;
  if (auto st = json::read_required(v, "speaker_index", c.speaker_index); !st) return st.error();
  // Presence is checked here because read_floats looks the key up with at(), so a missing field
  // gets its own message.
  if (!v.contains("primary_embedding")) return make_error("missing field `primary_embedding`");
  if (auto st = read_floats(v, "primary_embedding", c.primary_embedding); !st) return st.error();
  // The second embedding is optional: if it is absent or null, c.secondary_embedding stays unset.
  // Otherwise it is read into a temporary and moved in only after the read succeeds.
  if (auto it = v.find("secondary_embedding"); it != v.end() && !it->is_null()) {
    std::vector<float> second;
    if (auto st = read_floats(v, "secondary_embedding", second); !st) return st.error();
    c.secondary_embedding = std::move(second);
  }
  return c;
}

}  // namespace

// Builds the note as a title heading, an optional summary quote, then one bullet per turn. A
// speaker with no entry in speaker_names shows its raw id. For example, a turn at 12.34 s becomes
// "- **name** (12.3s): text".
std::string dialogue_note_text(const storage::DialogueArchive& a) {
  std::string note = "# " + a.title + "\n\n";
  if (a.summary) note += "> **摘要**：" + a.summary->description + "\n\n";
  for (const auto& t : a.turns) {
    auto it = a.speaker_names.find(t.speaker_id);
    const std::string& name = it == a.speaker_names.end() ? t.speaker_id : it->second;
    note += fmt::format("- **{}** ({:.1f}s): {}\n", name, t.start_s, t.text);
  }
  return note;
}

// Only a failed archive load is an error. The analysis result is written into the archive's
// insights field before the save, so a successful save keeps the latest report.
Result<insights::InsightReport> analyze_dialogue_insights(Engine& e, std::string_view archive_id,
                                                          std::string_view perspective_text) {
  auto a = storage::load_dialogue_archive(e.archive_store, archive_id);
  if (!a) return make_error(std::string(kNoArchive));
  const auto perspective = insights::parse_insight_perspective(perspective_text);
  (void)ensure_runtime_loaded(e);  // without a worker the report comes from the templates
  insights::InsightReport report = run_insights_analysis(e, *a, {}, perspective);
  a->insights = insight_report_to_json(report);
  (void)storage::save_dialogue_archive(e.archive_store, *a);  // the report is the answer even if storing fails
  return report;
}

// The vault path is checked before the archive is loaded, so a blank or whitespace-only path is
// reported even for an unknown archive id.
Result<std::string> export_dialogue_note(Engine& e, std::string_view archive_id) {
  const storage::AppConfig settings = settings_snapshot(e);
  if (utf8::trim(settings.obsidian_vault_path).empty()) return make_error(std::string(kNoVault));
  auto a = storage::load_dialogue_archive(e.archive_store, archive_id);
  if (!a) return make_error(std::string(kNoArchive));
  storage::ExportEntry entry{a->archive_id, "meeting",         a->source_kind, dialogue_note_text(*a),
                             {a->category}, a->created_at_utc, true,           false};
  auto written =
      storage::export_to_obsidian(settings.obsidian_vault_path, settings.obsidian_inbox_subdir, "note", entry);
  if (!written) return written.error();
  // The written file's path is returned with any invalid UTF-8 replaced.
  return path_text(*written);
}

// A speaker can be enrolled only if the archive stored a centroid under speaker_id. A malformed
// centroid yields "invalid centroid: " plus the reader's message. After the voiceprint is stored,
// the archive's speaker is renamed to display_name.
Result<diarization::VoiceprintSummary> enroll_voiceprint_from_dialogue(Engine& e, std::string_view archive_id,
                                                                       std::string_view speaker_id,
                                                                       std::string_view display_name,
                                                                       std::string_view relationship_tag) {
  auto a = storage::load_dialogue_archive(e.archive_store, archive_id);
  if (!a) return make_error(std::string(kNoArchive));
  auto stored = a->speaker_centroids.find(std::string(speaker_id));
  if (stored == a->speaker_centroids.end()) return make_error(std::string(kNoCentroid));
  auto centroid = read_centroid(stored->second);
  if (!centroid) return make_error(fmt::format("invalid centroid: {}", centroid.error().message));
  auto profile = diarization::enroll_voiceprint(*e.voiceprint_store, display_name, relationship_tag,
                                                centroid->primary_embedding, centroid->secondary_embedding);
  if (!profile) return profile.error();
  // The enrolment stands even when renaming the speaker in the archive fails.
  (void)storage::set_speaker_name(e.archive_store, archive_id, speaker_id, display_name);
  return std::move(profile).value();
}

}  // namespace corvane::core
