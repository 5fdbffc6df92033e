// The eight exports. No exception crosses this boundary.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/common/json.h"
#include "corvane/common/utf8.h"
#include "corvane/common/vault.h"
#include "corvane/core/engine.h"
#include "corvane/core/pipelines.h"
#include "corvane/core/results.h"
#include "corvane/core/rpc.h"
#include "corvane/core/ui.h"
#include "corvane_core.h"

namespace {

using corvane::core::Engine;

// The answer of every text-returning export given a null handle; vc_get_ui_html answers a null
// pointer instead.
constexpr char kNullHandle[] = R"({"ok":false,"error":"null handle"})";
// What dictation, meeting and translation answer when their work throws; unlike the RPC export's
// fallback, it carries no error text.
constexpr char kFallback[] = R"({"ok":false})";

// Path arguments: NULL or blank after trimming means "not given".
std::optional<std::string> c_string_arg(const char* s) {
  if (!s) return std::nullopt;
  // The argument is repaired before trimming, and only the trimmed copy is returned, so a path of
  // spaces reaches the engine as "not given".
  std::string text = corvane::utf8::repair(s);
  std::string trimmed(corvane::utf8::trim(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Every other string argument: NULL reads as empty, taken unchanged.
std::string text_arg(const char* s) { return s ? corvane::utf8::repair(s) : std::string(); }

std::vector<float> pcm_arg(const float* p, size_t n) {
  // An owned copy, since process_dictation takes its samples by value; a null pointer or zero
  // count gives an empty vector.
  if (!p || n == 0) return {};
  return std::vector<float>(p, p + n);
}

std::span<const float> pcm_span(const float* p, size_t n) {
  // Only borrows: the view stays valid while the caller's buffer does, which is for the length of
  // the export call.
  if (!p || n == 0) return {};
  return {p, n};
}

// NUL bytes are dropped so the caller's string ends where the text does.
char* to_c_string(std::string_view text) {
  // Allocated with malloc to match vc_free_string's free; sized for the whole text, so dropped
  // NULs only leave bytes unused, e.g. "a\0b" takes 4 bytes and holds "ab".
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  // A failed allocation reaches the caller as a null pointer.
  if (!out) return nullptr;
  std::size_t k = 0;
  for (char c : text)
    if (c != '\0') out[k++] = c;
  out[k] = '\0';
  return out;
}

template <class Fn>
char* guarded(const char* fallback, Fn&& fn) {
  try {
    // A throw from fn or from writing its answer gives the fallback text instead; a failed
    // allocation gives null either way.
    return to_c_string(fn());
  } catch (...) {
    return to_c_string(fallback);
  }
}

}  // namespace

extern "C" {

void* vc_create(const char* data_root, const char* models_dir, const char* asr_lib, const char* worker_bin,
                const char* sherpa_lib) {
  try {
    // Each path is optional; release hands the engine to the caller, who must give it back through
    // vc_destroy.
    return corvane::core::create_engine(c_string_arg(data_root), c_string_arg(models_dir), c_string_arg(asr_lib),
                                        c_string_arg(worker_bin), c_string_arg(sherpa_lib))
        .release();
  } catch (...) {
    std::abort();  // only allocation can fail here, and there is no handle to answer with
  }
}

void vc_destroy(void* handle) {
  if (!handle) return;
  try {
    corvane::core::destroy_engine(static_cast<Engine*>(handle));
  } catch (...) {
  }
}

char* vc_dispatch_rpc_json(void* handle, const char* request_json) {
  // text_arg turns a NULL request into the empty string, so dispatch_rpc still answers with its
  // own error text.
  if (!handle) return to_c_string(kNullHandle);
  return guarded(R"({"ok":false,"error":"internal error"})",
                 [&] { return corvane::core::dispatch_rpc(*static_cast<Engine*>(handle), text_arg(request_json)); });
}

// Meant for strings these exports returned; free accepts a null pointer.
void vc_free_string(char* s) { std::free(s); }

char* vc_get_ui_html(void* handle) {
  if (!handle) return nullptr;
  try {
    auto page = corvane::core::load_ui_html();
    // Which error occurred is not reported: any failure answers null.
    if (!page) return nullptr;
    char* out = to_c_string(*page);
    // The decrypted page is wiped once copied, so only the caller's copy holds it.
    corvane::vault::wipe(*page);
    return out;
  } catch (...) {
    return nullptr;
  }
}

char* vc_process_dictation_pcm(void* handle, const float* samples, size_t n, const char* mode, const char* context,
                               bool is_private) {
  if (!handle) return to_c_string(kNullHandle);
  return guarded(kFallback, [&] {
    auto r = corvane::core::process_dictation(*static_cast<Engine*>(handle), pcm_arg(samples, n), text_arg(mode),
                                              text_arg(context), is_private);
    return corvane::core::write_dictation_result(r);
  });
}

char* vc_process_meeting_pcm(void* handle, const float* mic, size_t mic_n, const float* system, size_t system_n,
                             const char* source_kind, const char* title) {
  if (!handle) return to_c_string(kNullHandle);
  return guarded(kFallback, [&] {
    // Read in place for the length of the call, as the recognisers read a dictation's samples.
    std::optional<std::span<const float>> sys;
    // A null pointer or zero length means no system track, and the meeting runs on the microphone
    // alone.
    if (system && system_n > 0) sys = std::span<const float>(system, system_n);
    return corvane::core::process_meeting(*static_cast<Engine*>(handle), pcm_span(mic, mic_n), sys,
                                          text_arg(source_kind), text_arg(title));
  });
}

char* vc_selection_translate(void* handle, const char* text, const char* target_code) {
  if (!handle) return to_c_string(kNullHandle);
  return guarded(kFallback, [&] {
    auto r = corvane::core::translate_selection(*static_cast<Engine*>(handle), text_arg(text), text_arg(target_code));
    return corvane::core::write_selection_translate_result(r);
  });
}

}  // extern "C"
