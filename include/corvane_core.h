/* The C interface of libcorvane_core.
 *
 * Every answer except the workbench page is a JSON object with an "ok" flag; strings
 * returned here belong to the caller and are released with vc_free_string. Calls on one
 * handle may come from several threads; vc_destroy must be the last call on a handle. */
#ifndef CORVANE_CORE_H
#define CORVANE_CORE_H

#include <stdbool.h>
#include <stddef.h>

#if defined(__GNUC__)
#define VC_EXPORT __attribute__((visibility("default")))
#else
#define VC_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Builds an engine; NULL or blank paths mean "choose the default". Loads nothing, never fails. */
VC_EXPORT void* vc_create(const char* data_root, const char* models_dir, const char* asr_lib, const char* worker_bin,
                          const char* sherpa_lib);
VC_EXPORT void vc_destroy(void* handle);
/* Answers one JSON RPC request with {"ok":...,"data"|"error":...}. */
VC_EXPORT char* vc_dispatch_rpc_json(void* handle, const char* request_json);
VC_EXPORT void vc_free_string(char* s);
/* The workbench page, or NULL. */
VC_EXPORT char* vc_get_ui_html(void* handle);
/* 16 kHz mono float samples of one utterance; answers the eleven-key dictation result. */
VC_EXPORT char* vc_process_dictation_pcm(void* handle, const float* samples, size_t n, const char* mode,
                                         const char* context, bool is_private);
/* A meeting's microphone track and optional system track; answers {"archive":...,"ok":true} or an error. */
VC_EXPORT char* vc_process_meeting_pcm(void* handle, const float* mic, size_t mic_n, const float* system,
                                       size_t system_n, const char* source_kind, const char* title);
/* Translates selected text; answers the five-key translation result. */
VC_EXPORT char* vc_selection_translate(void* handle, const char* text, const char* target_code);

#ifdef __cplusplus
}
#endif

#endif
