// The application's only way into libcorvane_core: every C export is called here, with the
// core's strings copied and released before the call ends. The bridge's lock guards the handle's
// life only: calls share it and run at once, as the core's interface allows; destroying takes it
// alone. What a call waits for inside the core is the core's own locks' business. The engine is
// created by the first call that needs it (or by start_engine), on that call's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/app/platform/dispatch.h"
#include "corvane/common/mutex.h"

namespace corvane::app {

// The C exports the bridge calls; `real()` is libcorvane_core itself. Tests substitute a
// scripted table for the answers the real core never gives (NULL, malformed JSON).
struct CoreApi {
  void* (*create)(const char* data_root, const char* models_dir, const char* asr_lib, const char* worker_bin,
                  const char* sherpa_lib);
  void (*destroy)(void* handle);
  char* (*dispatch_rpc_json)(void* handle, const char* request_json);
  void (*free_string)(char* s);
  char* (*get_ui_html)(void* handle);
  char* (*process_dictation_pcm)(void* handle, const float* samples, std::size_t n, const char* mode,
                                 const char* context, bool is_private);
  char* (*process_meeting_pcm)(void* handle, const float* mic, std::size_t mic_n, const float* system,
                               std::size_t system_n, const char* source_kind, const char* title);
  char* (*selection_translate)(void* handle, const char* text, const char* target_code);

  static const CoreApi& real();
};

// The five locations handed to the core at creation; absent or empty ones reach it as NULL.
struct CoreLocations {
  std::optional<std::string> data_root;
  std::optional<std::string> models_dir;
  std::optional<std::string> asr_lib_dir;
  std::optional<std::string> llm_worker_path;
  std::optional<std::string> sherpa_lib_dir;
};

// The decoded answer of a dictation.
struct DictationResult {
  bool ok = false;
  std::string text;              // the final text to deliver
  std::string session_id;        // the stored session record
  std::string mode;              // the output mode of the dictation
  bool is_private = false;       // JSON key "private"
  bool skipped_silence = false;  // no speech: nothing to deliver
  bool fallback_used = false;    // the text came from a fallback path
  std::string guard_reason;      // why a guard intervened, empty when none
  std::uint64_t asr_elapsed_ms = 0;
  std::uint64_t llm_elapsed_ms = 0;
  std::string error;         // failure message, empty on success
  std::string export_error;  // why the note export failed (its code), empty when it did not
  bool operator==(const DictationResult&) const = default;
};

// The decoded answer of a selection translation.
struct SelectionTranslateResult {
  bool ok = false;
  std::string translated;
  std::string target_code;
  std::uint64_t elapsed_ms = 0;
  std::string error;
  bool operator==(const SelectionTranslateResult&) const = default;
};

// Strict decoding: every key present with exactly its JSON type, unsigned integers only for
// the times, other keys ignored. Nothing when the text is not such a record.
std::optional<DictationResult> decode_dictation_result(std::string_view json);
std::optional<SelectionTranslateResult> decode_selection_translate_result(std::string_view json);

class CoreBridge {
 public:
  // Keeps the locations; the engine is not created yet. Locations not given are filled from
  // `private_dir` (the install's private library folder) when there is one: "asr",
  // "llm/corvane-llm-worker" and "sherpa" under it. Any thread.
  CoreBridge(const CoreApi& api, CoreLocations given, const std::optional<std::filesystem::path>& private_dir);
  // Waits for the calls under way, then destroys the engine if one was created.
  ~CoreBridge() EXCLUDES(lock_);
  CoreBridge(const CoreBridge&) = delete;
  CoreBridge& operator=(const CoreBridge&) = delete;

  // Creates the engine unless it was created already; a call made meanwhile on another thread
  // waits for it. Creation reads the settings and the models folder: never on the main thread.
  void start_engine() EXCLUDES(lock_);
  // Whether the core gave an engine (created first if need be); without one every call
  // answers its fixed text. Background thread.
  bool has_engine() EXCLUDES(lock_);

  // One RPC request {"method","params"}; answers the response text. Any thread.
  std::string dispatch_rpc(std::string_view method, const nlohmann::json& params = nlohmann::json::object())
      EXCLUDES(lock_);
  // The dictation pipeline on 16 kHz mono samples. Background thread.
  DictationResult process_dictation_pcm(std::span<const float> samples, std::string_view mode, std::string_view context,
                                        bool is_private) EXCLUDES(lock_);
  // Translates selected text into `target_code`. Background thread.
  SelectionTranslateResult selection_translate(std::string_view source_text, std::string_view target_code)
      EXCLUDES(lock_);
  // The meeting pipeline; absent `remote_samples` pass NULL and 0, present ones their pointer
  // even when empty. Answers the MeetingResult text unchanged; the memory the analysis freed goes
  // back to the system. Background thread.
  std::string process_meeting_pcm(std::span<const float> local_samples,
                                  std::optional<std::span<const float>> remote_samples, std::string_view source_kind,
                                  std::string_view title) EXCLUDES(lock_);
  // The workbench page, or nothing. Background thread: the delegate reads it once and keeps it.
  std::optional<std::string> ui_html() EXCLUDES(lock_);

 private:
  // Copies a core string (repairing invalid UTF-8) and gives it back; nothing for NULL.
  std::optional<std::string> take(char* answer) const;

  const CoreApi& api_;
  const CoreLocations locations_;
  std::once_flag created_;
  mutable SharedMutex lock_;  // shared by calls, held alone to create and to destroy
  void* handle_ GUARDED_BY(lock_) = nullptr;
};

// Runs `work(bridge)` off the main thread, then `then(owner, answer)` on the main thread while
// `owner` lives. The job holds the owner only weakly, so the owner's last reference never goes on
// the job's thread; `dispatch` outlives the job.
template <typename Owner, typename Work, typename Then>
void ask_core(platform::Dispatch& dispatch, std::weak_ptr<Owner> owner, std::shared_ptr<CoreBridge> bridge, Work work,
              Then then) {
  dispatch.post_background(
      [owner, &dispatch, bridge = std::move(bridge), work = std::move(work), then = std::move(then)]() mutable {
        auto answer = work(*bridge);
        if (owner.expired()) return;
        dispatch.post_main([owner, answer = std::move(answer), then = std::move(then)]() mutable {
          if (auto self = owner.lock()) then(*self, std::move(answer));
        });
      });
}

}  // namespace corvane::app
