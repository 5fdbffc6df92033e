#include "corvane/app/core_bridge.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <mutex>

#include "corvane/common/json.h"
#include "corvane/common/utf8.h"
#include "corvane_core.h"

namespace corvane::app {
namespace {

constexpr char kRpcEncodeFailed[] = R"({"ok":false,"error":"failed to encode rpc json"})";
constexpr char kRpcNoEngine[] = R"({"ok":false,"error":"engine not initialized"})";
constexpr char kRpcNullAnswer[] = R"({"ok":false,"error":"empty rpc response"})";
constexpr char kNoEngine[] = "engine not initialized";
constexpr char kNullAnswer[] = "null response";
constexpr char kMeetingNoEngine[] = R"({"ok":false,"error":"engine not initialized"})";
constexpr char kMeetingNullAnswer[] = R"({"ok":false,"error":"null response"})";
constexpr char kDecodeFailure[] = "decode failure";

// A dictation or translation the core did not answer: every field empty but the error.
template <class R>
R failed(const char* error) {
  R r;
  r.error = error;
  return r;
}

// Absent or empty becomes NULL; no trimming here (the core trims paths itself).
const char* c_path(const std::optional<std::string>& s) { return s && !s->empty() ? s->c_str() : nullptr; }

CoreLocations filled(CoreLocations given, const std::optional<std::filesystem::path>& private_dir) {
  if (private_dir) {
    if (!given.asr_lib_dir) given.asr_lib_dir = (*private_dir / "asr").string();
    if (!given.llm_worker_path) given.llm_worker_path = (*private_dir / "llm" / "corvane-llm-worker").string();
    if (!given.sherpa_lib_dir) given.sherpa_lib_dir = (*private_dir / "sherpa").string();
  }
  return given;
}

// glibc raises its mmap threshold to the size of each large block freed (up to 32 MB) and its
// trim threshold to twice that. After one import had freed its large blocks, the next one's came
// from the arena of the thread that ran it, and up to 64 MB at that arena's top stayed resident:
// malloc_trim gives back only the main arena's top. A second import left 56-63 MB more than the
// first. Fixed thresholds keep a block of a megabyte and more in a mapping of its own, unmapped
// when freed, and a thread's arena trimmed whenever 4 MB lie free at its top.
void fix_allocator_thresholds() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
  });
#endif
}

}  // namespace

const CoreApi& CoreApi::real() {
  static const CoreApi api{vc_create,
                           vc_destroy,
                           vc_dispatch_rpc_json,
                           vc_free_string,
                           vc_get_ui_html,
                           vc_process_dictation_pcm,
                           vc_process_meeting_pcm,
                           vc_selection_translate};
  return api;
}

std::optional<DictationResult> decode_dictation_result(std::string_view text) {
  auto obj = json::parse_object(text);
  if (!obj) return std::nullopt;
  DictationResult r;
  // Every key present with exactly its type: no null, no coercion, no float for the times.
  using json::read_required;
  if (read_required(*obj, "ok", r.ok) && read_required(*obj, "text", r.text) &&
      read_required(*obj, "session_id", r.session_id) && read_required(*obj, "mode", r.mode) &&
      read_required(*obj, "private", r.is_private) && read_required(*obj, "skipped_silence", r.skipped_silence) &&
      read_required(*obj, "fallback_used", r.fallback_used) && read_required(*obj, "guard_reason", r.guard_reason) &&
      read_required(*obj, "asr_elapsed_ms", r.asr_elapsed_ms) &&
      read_required(*obj, "llm_elapsed_ms", r.llm_elapsed_ms) && read_required(*obj, "error", r.error) &&
      json::read(*obj, "export_error", r.export_error))
    return r;
  return std::nullopt;
}

std::optional<SelectionTranslateResult> decode_selection_translate_result(std::string_view text) {
  auto obj = json::parse_object(text);
  if (!obj) return std::nullopt;
  SelectionTranslateResult r;
  using json::read_required;
  if (read_required(*obj, "ok", r.ok) && read_required(*obj, "translated", r.translated) &&
      read_required(*obj, "target_code", r.target_code) && read_required(*obj, "elapsed_ms", r.elapsed_ms) &&
      read_required(*obj, "error", r.error))
    return r;
  return std::nullopt;
}

CoreBridge::CoreBridge(const CoreApi& api, CoreLocations given, const std::optional<std::filesystem::path>& private_dir)
    : api_(api), locations_(filled(std::move(given), private_dir)) {}

void CoreBridge::start_engine() {
  std::call_once(created_, [this] {
    fix_allocator_thresholds();
    const CoreLocations& l = locations_;
    void* handle = api_.create(c_path(l.data_root), c_path(l.models_dir), c_path(l.asr_lib_dir),
                               c_path(l.llm_worker_path), c_path(l.sherpa_lib_dir));
    WriterLock guard(lock_);
    handle_ = handle;
  });
}

CoreBridge::~CoreBridge() {
  WriterLock guard(lock_);
  if (handle_) api_.destroy(handle_);
  handle_ = nullptr;
}

bool CoreBridge::has_engine() {
  start_engine();
  ReaderLock guard(lock_);
  return handle_ != nullptr;
}

std::optional<std::string> CoreBridge::take(char* answer) const {
  if (!answer) return std::nullopt;
  std::string copy = utf8::repair(answer);
  api_.free_string(answer);
  return copy;
}

std::string CoreBridge::dispatch_rpc(std::string_view method, const nlohmann::json& params) {
  std::string request;
  try {
    nlohmann::json body = nlohmann::json::object();
    body["method"] = std::string(method);
    body["params"] = params.is_null() ? nlohmann::json::object() : params;
    request = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (...) {
    return kRpcEncodeFailed;  // invalid UTF-8 in the method or params: the core is not asked
  }
  start_engine();
  ReaderLock guard(lock_);
  if (!handle_) return kRpcNoEngine;
  return take(api_.dispatch_rpc_json(handle_, request.c_str())).value_or(kRpcNullAnswer);
}

DictationResult CoreBridge::process_dictation_pcm(std::span<const float> samples, std::string_view mode,
                                                  std::string_view context, bool is_private) {
  std::optional<std::string> answer;
  {
    const std::string mode_c(mode), context_c(context);
    start_engine();
    ReaderLock guard(lock_);
    if (!handle_) return failed<DictationResult>(kNoEngine);
    answer = take(api_.process_dictation_pcm(handle_, samples.data(), samples.size(), mode_c.c_str(), context_c.c_str(),
                                             is_private));
  }
  if (!answer) return failed<DictationResult>(kNullAnswer);
  if (auto r = decode_dictation_result(*answer)) return *r;
  DictationResult undecoded = failed<DictationResult>(kDecodeFailure);
  undecoded.mode = std::string(mode);
  undecoded.is_private = is_private;
  return undecoded;
}

SelectionTranslateResult CoreBridge::selection_translate(std::string_view source_text, std::string_view target_code) {
  std::optional<std::string> answer;
  {
    const std::string text_c(source_text), target_c(target_code);
    start_engine();
    ReaderLock guard(lock_);
    if (!handle_) return failed<SelectionTranslateResult>(kNoEngine);
    answer = take(api_.selection_translate(handle_, text_c.c_str(), target_c.c_str()));
  }
  if (!answer) return failed<SelectionTranslateResult>(kNullAnswer);
  if (auto r = decode_selection_translate_result(*answer)) return *r;
  SelectionTranslateResult undecoded = failed<SelectionTranslateResult>(kDecodeFailure);
  undecoded.target_code = std::string(target_code);
  return undecoded;
}

std::string CoreBridge::process_meeting_pcm(std::span<const float> local_samples,
                                            std::optional<std::span<const float>> remote_samples,
                                            std::string_view source_kind, std::string_view title) {
  const std::string kind_c(source_kind), title_c(title);
  // A present but empty track still passes a pointer: the core then treats it as absent.
  static const float kEmptyTrack = 0.0f;
  const float* system = nullptr;
  std::size_t system_n = 0;
  if (remote_samples) {
    system = remote_samples->empty() ? &kEmptyTrack : remote_samples->data();
    system_n = remote_samples->size();
  }
  std::string answer;
  {
    start_engine();
    ReaderLock guard(lock_);
    if (!handle_) return kMeetingNoEngine;
    answer = take(api_.process_meeting_pcm(handle_, local_samples.data(), local_samples.size(), system, system_n,
                                           kind_c.c_str(), title_c.c_str()))
                 .value_or(kMeetingNullAnswer);
  }
  // A meeting's analysis frees a hundred MB and more in blocks scattered between what the engine
  // keeps, in the arenas of the threads that ran it; the allocator holds them resident for
  // those threads. They go back here, so the tray after an import holds what it held before.
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
  return answer;
}

std::optional<std::string> CoreBridge::ui_html() {
  start_engine();
  ReaderLock guard(lock_);
  if (!handle_) return std::nullopt;
  return take(api_.get_ui_html(handle_));
}

}  // namespace corvane::app
