// Records of the worker pipe protocol, shared by corvane-llm-worker and the core's worker client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/common/result.h"

namespace corvane::llm {

// One labelled text: on the wire a two-element array, label first.
struct LabeledText {
  std::string label;
  std::string text;
  friend bool operator==(const LabeledText&, const LabeledText&) = default;
};

// A user hotword sent with a correction: the written form and the spellings that stand for it.
struct HotwordHint {
  std::string term;
  std::vector<std::string> aliases;
  friend bool operator==(const HotwordHint&, const HotwordHint&) = default;
};

// "load_model": release any loaded model, then load this weight file.
struct LoadModel {
  std::string model_path;
  uint32_t n_ctx = 4096;
  int32_t n_threads = 4;
  int32_t n_gpu_layers = 99;
  friend bool operator==(const LoadModel&, const LoadModel&) = default;
};

// "health": is a model loaded?
struct Health {
  friend bool operator==(const Health&, const Health&) = default;
};

// "correct": correct, polish or translate the recogniser candidates for an output mode.
struct Correct {
  std::string mode;
  std::vector<LabeledText> versions;
  std::string context;
  std::vector<HotwordHint> hotwords;
  std::vector<std::string> glossary_terms;
  int32_t max_tokens = 512;
  float temperature = 0.0f;
  friend bool operator==(const Correct&, const Correct&) = default;
};

// "correct_pair": correct an earlier and a later text together.
struct CorrectPair {
  std::string mode;
  std::vector<LabeledText> previous;
  std::vector<LabeledText> following;
  std::string context;
  std::vector<HotwordHint> hotwords;
  int32_t max_tokens = 512;
  friend bool operator==(const CorrectPair&, const CorrectPair&) = default;
};

// "selection_translate": translate selected text into a target language.
struct SelectionTranslate {
  std::string source_text;
  std::string target_code;
  int32_t max_tokens = 768;
  friend bool operator==(const SelectionTranslate&, const SelectionTranslate&) = default;
};

// "summarize_dialogue": title, description and category of a dialogue transcript.
struct SummarizeDialogue {
  std::string transcript_chunk;
  std::vector<std::string> custom_categories;
  std::string call_context_json;
  bool partial = false;
  int32_t max_tokens = 2048;
  friend bool operator==(const SummarizeDialogue&, const SummarizeDialogue&) = default;
};

// "analyze_insights": interpretation of an annotated transcript from a perspective.
struct AnalyzeInsights {
  std::string perspective;
  std::string annotated_transcript;
  std::string speaker_baselines_json;
  int32_t max_tokens = 900;
  friend bool operator==(const AnalyzeInsights&, const AnalyzeInsights&) = default;
};

// "shutdown": reply, then end the worker.
struct Shutdown {
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};

// One request frame, tagged by "op"; the alternatives stand in their wire order.
using WorkerRequest = std::variant<LoadModel, Health, Correct, CorrectPair, SelectionTranslate, SummarizeDialogue,
                                   AnalyzeInsights, Shutdown>;

// The "op" name of a request.
std::string_view op_name(const WorkerRequest& request);

// Strict read of one frame body: an object tagged by "op" or the positional array form,
// then only white space. A repeated field or "op" fails, a repeated unknown key is skipped,
// containers nest at most 127 levels, integers are told from floats by how they are written,
// null is accepted nowhere. The message only helps a reader of the code; no one sees it.
Result<WorkerRequest> parse_worker_request(std::string_view body);

// Compact UTF-8 JSON with "op" first and every field written, in declaration order.
// The temperature is written in the shortest form that reads back as the same float
// (a non-finite one as null, which the worker refuses).
std::string write_worker_request(const WorkerRequest& request);

// The worker's reply: "ok", "ready", then "text" or "error" only when present.
struct WorkerResponse {
  bool ok = false;
  bool ready = false;
  std::optional<std::string> text;
  std::optional<std::string> error;
  friend bool operator==(const WorkerResponse&, const WorkerResponse&) = default;
};

// Compact JSON of a reply, keys in the order above.
std::string write_worker_response(const WorkerResponse& response);

}  // namespace corvane::llm
