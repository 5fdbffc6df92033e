// The worker's only contact with llama.cpp: load one model, generate from a system and a user text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/common/result.h"

struct llama_model;
struct llama_context;
struct llama_vocab;

extern "C" {

// One loaded model with its context; n_ctx is the requested context size and every generation's token limit.
struct LlamaState {
  llama_model* model;
  llama_context* context;
  const llama_vocab* vocabulary;
  uint32_t n_ctx;
};

// Loads the model and creates its context; NULL on any failure, a missing CPU backend included
// (nothing is left allocated).
LlamaState* llm_bridge_create(const char* path, uint32_t n_ctx, int32_t n_threads, int32_t n_gpu_layers);
// A completion of the ChatML prompt, malloc'ed and NUL-terminated, or NULL with *code set:
// -1 missing argument, -2 out of memory, -3 tokenisation failed, -4 prompt fills the context, -5 prefill failed.
char* llm_bridge_generate(LlamaState* state, const char* system, const char* user, int32_t max_tokens, int32_t* code,
                          float temperature);
void llm_bridge_free_text(char* text);
// Releases context and model and zeroes the record; NULL is ignored.
void llm_bridge_free(LlamaState* state);
// llama.cpp's log callback: discards everything.
void llm_bridge_silence_log(int level, const char* text, void* user_data);

}  // extern "C"

namespace corvane::worker {

// Failure of loading or generation; `message` is the text the client sees.
struct LlmError {
  enum class Kind { kInvalidModelPath, kLoadFailed, kCompletionFailed };
  Kind kind;
  std::string message;
  Error to_error() const { return Error{message}; }

  static LlmError invalid_model_path(std::string_view path);  // "invalid model path: {}"
  static LlmError load_failed();                              // "failed to load LLM weights"
  static LlmError no_cpu_backend(std::string_view folder);    // kLoadFailed, names the folder
  static LlmError completion_failed(int32_t code);            // "LLM completion failed (code {})"
};

struct LlamaStateDeleter {
  void operator()(LlamaState* s) const { llm_bridge_free(s); }
};
using LlamaStatePtr = std::unique_ptr<LlamaState, LlamaStateDeleter>;

// Tokens a generation may produce: max_tokens (512 when not above 0), at most the room the
// context leaves after the prompt less a margin of 4, and never below 1.
int64_t generation_budget(uint32_t n_ctx, int32_t prompt_tokens, int32_t max_tokens);

// Installs the silent log callback; call before llama.cpp can print anything.
void silence_llama_logs();

// Loads llama.cpp's CPU code once from the folder of the ggml libraries: the haswell variant when
// the processor runs it, else the most capable older one it runs. Answers the library's path.
Result<std::string, LlmError> load_cpu_backend();

// The path must name a regular file (symbolic links followed) and hold no NUL byte.
Result<LlamaStatePtr, LlmError> load_llm_model(std::string_view model_path, uint32_t n_ctx, int32_t n_threads,
                                               int32_t n_gpu_layers);

// A completion, invalid UTF-8 replaced and trimmed of white space; NUL bytes in the inputs become spaces.
Result<std::string, LlmError> generate_text(LlamaState* state, std::string_view system, std::string_view user,
                                            int32_t max_tokens, float temperature);

}  // namespace corvane::worker
