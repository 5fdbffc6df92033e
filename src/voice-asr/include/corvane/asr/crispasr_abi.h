/* C interface of the recogniser library (libcrispasr), opened at run time by the ensemble.
 * One session is one loaded model; a session is used by one thread at a time, different
 * sessions may run at the same time. Results own their segment texts. */
#ifndef CORVANE_ASR_CRISPASR_ABI_H
#define CORVANE_ASR_CRISPASR_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct crispasr_session crispasr_session;
typedef struct crispasr_result crispasr_result;

/* Opens the weight file with `n_threads` compute threads; NULL on failure. */
typedef crispasr_session* (*crispasr_session_open_fn)(const char* model_path, int32_t n_threads);
/* Releases a session; NULL is ignored. */
typedef void (*crispasr_session_close_fn)(crispasr_session* session);
/* Decoding temperature, and how many higher-temperature retries a failed decode may take. */
typedef int32_t (*crispasr_session_set_temperature_fn)(crispasr_session* session, float temperature,
                                                       int32_t fallback_steps);
/* Caps the tokens one call may produce at max(min_tokens, tokens_per_second x audio seconds). */
typedef int32_t (*crispasr_session_set_max_new_tokens_per_second_fn)(crispasr_session* session, int32_t min_tokens,
                                                                     float tokens_per_second);
/* Transcribes 16 kHz mono float samples; NULL on failure. */
typedef crispasr_result* (*crispasr_session_transcribe_fn)(crispasr_session* session, const float* samples,
                                                           int32_t n_samples);
/* As above with a fixed language code ("zh"); automatic detection otherwise. */
typedef crispasr_result* (*crispasr_session_transcribe_lang_fn)(crispasr_session* session, const float* samples,
                                                                int32_t n_samples, const char* language);
typedef int32_t (*crispasr_session_result_n_segments_fn)(const crispasr_result* result);
/* Segment text as NUL-terminated UTF-8 owned by the result, or NULL. */
typedef const char* (*crispasr_session_result_segment_text_fn)(const crispasr_result* result, int32_t index);
/* Releases a result and its texts; NULL is ignored. */
typedef void (*crispasr_session_result_free_fn)(crispasr_result* result);

#ifdef CRISPASR_DECLARE_EXPORTS
#define CRISPASR_EXPORT __attribute__((visibility("default")))
CRISPASR_EXPORT crispasr_session* crispasr_session_open(const char* model_path, int32_t n_threads);
CRISPASR_EXPORT void crispasr_session_close(crispasr_session* session);
CRISPASR_EXPORT int32_t crispasr_session_set_temperature(crispasr_session* session, float temperature,
                                                         int32_t fallback_steps);
CRISPASR_EXPORT int32_t crispasr_session_set_max_new_tokens_per_second(crispasr_session* session, int32_t min_tokens,
                                                                       float tokens_per_second);
CRISPASR_EXPORT crispasr_result* crispasr_session_transcribe(crispasr_session* session, const float* samples,
                                                             int32_t n_samples);
CRISPASR_EXPORT crispasr_result* crispasr_session_transcribe_lang(crispasr_session* session, const float* samples,
                                                                  int32_t n_samples, const char* language);
CRISPASR_EXPORT int32_t crispasr_session_result_n_segments(const crispasr_result* result);
CRISPASR_EXPORT const char* crispasr_session_result_segment_text(const crispasr_result* result, int32_t index);
CRISPASR_EXPORT void crispasr_session_result_free(crispasr_result* result);
#endif

/* Environment variable the ensemble sets to "0" when unset: the recogniser then keeps its
 * engine's progress log quiet. */
#define CRISPASR_VERBOSE_ENV "CRISPASR_VERBOSE"

#ifdef __cplusplus
}
#endif

#endif
