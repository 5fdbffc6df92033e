// Generic JSON values of the records that answers carry: keys in byte order, every member present.
#pragma once

#include <vector>

#include "corvane/brand/brand.h"
#include "corvane/common/json.h"
#include "corvane/core/engine.h"
#include "corvane/diarization/types.h"
#include "corvane/guards/hotwords.h"
#include "corvane/insights/report.h"
#include "corvane/storage/analytics.h"
#include "corvane/storage/archive.h"
#include "corvane/storage/session_records.h"

namespace corvane::core {

json::Value brand_to_json(const brand::BrandConfig& b);
json::Value runtime_status_to_json(const RuntimeStatus& s);
json::Value pack_list_to_json(const std::vector<modelsync::PackStatus>& packs);
json::Value download_status_to_json(const modelsync::DownloadStatus& s);
using storage::app_config_to_json;
json::Value insight_report_to_json(const insights::InsightReport& r);
json::Value speaker_centroid_to_json(const diarization::SpeakerCentroid& c);
json::Value voiceprint_summary_to_json(const diarization::VoiceprintSummary& v);
json::Value voiceprint_list_to_json(const std::vector<diarization::VoiceprintSummary>& list);
// The opaque `insights` and `speaker_centroids` values are copied as stored.
json::Value dialogue_archive_to_json(const storage::DialogueArchive& a);
json::Value dialogue_list_to_json(const std::vector<storage::DialogueArchive>& list);
json::Value session_record_list_to_json(const std::vector<storage::ArchiveRecord>& list);
// `hourly_chars` always has 24 entries.
json::Value analytics_summary_to_json(const storage::AnalyticsSummary& s);
json::Value hotword_store_to_json(const guards::HotwordStore& s);

}  // namespace corvane::core
