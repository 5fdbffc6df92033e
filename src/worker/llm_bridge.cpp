/*
 * Wraps llama.cpp behind a small C interface and a C++ layer over it. The CPU backend is found and
 * loaded once, then a model and its context are created, and each generation builds one ChatML
 * prompt, prefills it in chunks and samples tokens into a growing malloc'ed buffer. The C++
 * functions check inputs, map the bridge's NULL results and integer codes to LlmError, and repair
 * and trim the returned text. Prompt and output buffers are zeroed before they are freed.
 */
#include "corvane/worker/llm_bridge.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <ggml-backend.h>
#include <llama.h>
#include <openssl/crypto.h>

#include "corvane/common/system.h"

#include "corvane/common/utf8.h"

namespace {

// Codes written to *code by llm_bridge_generate; 0 means the call returned text.
constexpr int32_t kMissingArgument = -1;
constexpr int32_t kOutOfMemory = -2;
constexpr int32_t kTokenizeFailed = -3;
constexpr int32_t kPromptTooLong = -4;
constexpr int32_t kPrefillFailed = -5;

// Prefill is fed in slices of this many tokens so each decode stays within the batch size of 2048
// set in llm_bridge_create, for example 2500 tokens go in as 1024, 1024 and 452.
constexpr int32_t kPrefillChunk = 1024;
// Room for one token's text; a token whose piece needs more gives a non-positive length, so it
// appends nothing but is still decoded.
constexpr std::size_t kPieceBytes = 256;

// Callers pass the allocated capacity, not the string length, so the whole block is zeroed before
// it is released.
void zero_free(char* p, std::size_t n) {
  OPENSSL_cleanse(p, n);
  std::free(p);
}

// In this llama.cpp release the one-byte member at offset 130 of the 160-byte record is
// no_perf: timing collection is of no use to the worker, so it is switched off.
static_assert(sizeof(llama_context_params) == 160 && offsetof(llama_context_params, no_perf) == 130,
              "llama.cpp context parameters changed: review llm_bridge_create");

// The CPU code of ggml lives in one of several libggml-cpu-<variant>.so beside the other ggml
// libraries. haswell (AVX, AVX2, FMA, F16C, BMI2) is the build the worker's generations are made
// with: newer variants take other arithmetic paths (AVX-512, VNNI) and would change the words, so
// they are never tried. Without haswell the older variants follow, most capable first; loading
// skips any the processor cannot run.
constexpr const char* kCpuVariants[] = {"haswell", "piledriver", "ivybridge", "sandybridge", "sse42", "x64"};

// Outcome of the one-time backend search, kept for the life of the process.
struct CpuBackend {
  std::string folder;
  std::string library;  // empty when no variant loaded
};

// Adapts the ggml callback signature to the exported C function.
void silence_log_callback(ggml_log_level level, const char* text, void* user_data) {
  llm_bridge_silence_log(static_cast<int>(level), text, user_data);
}

// The folder of the ggml library this process runs with, found from one of its functions so
// the build tree and an installed copy both work.
std::string ggml_folder() {
  // dladdr resolves the shared object holding ggml_backend_load; a zero result or no file name
  // leaves the folder empty, which cpu_backend treats as no backend.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ggml_backend_load), &info) == 0 || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  const std::size_t slash = path.rfind('/');
  // A bare file name with no slash means the current folder.
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

const CpuBackend& cpu_backend() {
  // The static initialiser runs the search once; every later call, from load_cpu_backend or
  // llm_bridge_create, sees the same result.
  static const CpuBackend backend = [] {
    // Logging is silenced before any library is loaded, so loading messages cannot reach the
    // process's output.
    llama_log_set(silence_log_callback, nullptr);
    CpuBackend b{ggml_folder(), {}};
    if (b.folder.empty()) return b;
    // The first variant that loads stops the loop, so the order of kCpuVariants decides which one
    // is used.
    for (const char* variant : kCpuVariants) {
      std::string path = fmt::format("{}/libggml-cpu-{}.so", b.folder, variant);
      if (ggml_backend_load(path.c_str())) {
        b.library = std::move(path);
        break;
      }
    }
    return b;
  }();
  return backend;
}

}  // namespace

extern "C" {

void llm_bridge_silence_log(int, const char*, void*) {}

LlamaState* llm_bridge_create(const char* path, uint32_t n_ctx, int32_t n_threads, int32_t n_gpu_layers) {
  // A NULL or empty path is refused before any library work.
  if (!path || !*path) return nullptr;
  llama_log_set(silence_log_callback, nullptr);
  // Without a loaded CPU variant no model is created; the backend search has already run by this
  // point.
  if (cpu_backend().library.empty()) return nullptr;
  static std::once_flag backend_once;
  // llama_backend_init runs at most once per process, even across several models.
  std::call_once(backend_once, [] { llama_backend_init(); });

  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = n_gpu_layers;
  llama_model* model = llama_model_load_from_file(path, mp);
  if (!model) return nullptr;

  llama_context_params cp = llama_context_default_params();
  // A context size of 0 falls back to 4096, and the size actually used is stored in n_ctx.
  cp.n_ctx = n_ctx == 0 ? 4096 : n_ctx;
  cp.n_batch = 2048;
  cp.n_ubatch = 512;
  // A thread count of 0 or less becomes 4, and the result is capped at the available CPUs, e.g. 16
  // requested on 8 CPUs gives 8.
  cp.n_threads = std::min(n_threads > 0 ? n_threads : 4, corvane::available_cpus());
  cp.n_threads_batch = cp.n_threads;
  cp.no_perf = true;
  llama_context* ctx = llama_init_from_model(model, cp);
  // Each failure path frees what was created before it, in reverse order, so no model or context
  // outlives a NULL return.
  if (!ctx) {
    llama_model_free(model);
    return nullptr;
  }
  // calloc gives a zeroed record, so its fields are never left unset.
  auto* state = static_cast<LlamaState*>(std::calloc(1, sizeof(LlamaState)));
  if (!state) {
    llama_free(ctx);
    llama_model_free(model);
    return nullptr;
  }
  state->model = model;
  state->context = ctx;
  state->vocabulary = llama_model_get_vocab(model);
  state->n_ctx = cp.n_ctx;
  return state;
}

char* llm_bridge_generate(LlamaState* state, const char* system, const char* user, int32_t max_tokens, int32_t* code,
                          float temperature) {
  // code may be NULL; set writes through it only when given and always returns NULL, so error
  // paths can return its value directly.
  auto set = [code](int32_t c) {
    if (code) *code = c;
    return static_cast<char*>(nullptr);
  };
  set(0);
  if (!state || !state->context || !state->vocabulary || !system || !user) return set(kMissingArgument);
  llama_context* ctx = state->context;
  const llama_vocab* vocab = state->vocabulary;

  // Clearing the memory makes every call start from an empty cache, so one generation's tokens
  // never become another's context.
  if (llama_memory_t mem = llama_get_memory(ctx)) llama_memory_clear(mem, true);

  // ChatML with an empty reasoning block, so models that think answer directly.
  const std::size_t sys_len = std::strlen(system), user_len = std::strlen(user);
  // The fixed ChatML text is 99 bytes and the terminator takes one more, so cap fits both texts
  // exactly.
  const std::size_t cap = sys_len + user_len + 100;
  char* prompt = static_cast<char*>(std::malloc(cap));
  if (!prompt) return set(kOutOfMemory);
  int written = std::snprintf(prompt, cap,
                              "<|im_start|>system\n%s<|im_end|>\n<|im_start|>user\n%s<|im_end|>\n"
                              "<|im_start|>assistant\n<think>\n\n</think>\n\n",
                              system, user);
  const auto prompt_len = static_cast<int32_t>(written);

  // With no output buffer, llama_tokenize answers the negated token count; zero or more means no
  // tokens, and INT32_MIN cannot be negated, so both count as failure.
  int32_t needed = llama_tokenize(vocab, prompt, prompt_len, nullptr, 0, false, true);
  if (needed >= 0 || needed == INT32_MIN) {
    zero_free(prompt, cap);
    return set(kTokenizeFailed);
  }
  needed = -needed;
  // The prompt must leave at least one context slot: with n_ctx 4096, a 4096-token prompt is
  // refused.
  if (static_cast<uint32_t>(needed) >= state->n_ctx) {
    zero_free(prompt, cap);
    return set(kPromptTooLong);
  }
  auto* tokens = static_cast<llama_token*>(std::malloc(sizeof(llama_token) * static_cast<std::size_t>(needed)));
  if (!tokens) {
    zero_free(prompt, cap);
    return set(kOutOfMemory);
  }
  // The second call fills the buffer sized by the first; the prompt is zeroed right after, on
  // success and failure alike.
  const int32_t n_tokens = llama_tokenize(vocab, prompt, prompt_len, tokens, needed, false, true);
  zero_free(prompt, cap);
  if (n_tokens < 0) {
    std::free(tokens);
    return set(kTokenizeFailed);
  }

  // Tokens are decoded in order, so each chunk follows on from the cache the previous one left.
  for (int32_t i = 0; i < n_tokens; i += kPrefillChunk) {
    const int32_t n = std::min(kPrefillChunk, n_tokens - i);
    if (llama_decode(ctx, llama_batch_get_one(tokens + i, n)) != 0) {
      std::free(tokens);
      return set(kPrefillFailed);
    }
  }
  std::free(tokens);

  llama_sampler* sampler = llama_sampler_chain_init(llama_sampler_chain_default_params());
  // Temperatures above 0.001 sample from the scaled distribution; 0 or anything lower picks the
  // most likely token every time.
  if (temperature > 0.001f) {
    llama_sampler_chain_add(sampler, llama_sampler_init_temp(temperature));
    llama_sampler_chain_add(sampler, llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
  } else {
    llama_sampler_chain_add(sampler, llama_sampler_init_greedy());
  }

  // The output always holds a terminating NUL, so an immediate end of generation returns an empty
  // string, not NULL.
  std::size_t out_cap = 4096, out_len = 0;
  char* out = static_cast<char*>(std::malloc(out_cap));
  if (!out) {
    llama_sampler_free(sampler);
    return set(kOutOfMemory);
  }
  out[0] = '\0';

  // Counts down once per sampled token, whether or not its piece adds text.
  int64_t budget = corvane::worker::generation_budget(state->n_ctx, n_tokens, max_tokens);

  char piece[kPieceBytes];
  while (true) {
    // Index -1 samples from the logits of the last decoded token.
    llama_token tok = llama_sampler_sample(sampler, ctx, -1);
    // The end-of-generation token is neither copied nor counted.
    if (llama_vocab_is_eog(vocab, tok)) break;
    const int32_t n = llama_token_to_piece(vocab, tok, piece, static_cast<int32_t>(sizeof piece), 0, false);
    if (n > 0) {
      const auto len = static_cast<std::size_t>(n);
      if (out_len + len + 1 > out_cap) {
        // Growth leaves room for the new piece, e.g. a 4096-byte buffer and a 10-byte piece grow
        // to 10 + 8192 + 64 = 8266 bytes.
        const std::size_t grown = len + 2 * out_cap + 64;
        char* bigger = static_cast<char*>(std::malloc(grown));
        if (!bigger) {
          zero_free(out, out_cap);
          llama_sampler_free(sampler);
          return set(kOutOfMemory);
        }
        // The copy includes the NUL, and the old buffer is zeroed at its full capacity before
        // release.
        std::memcpy(bigger, out, out_len + 1);
        zero_free(out, out_cap);
        out = bigger;
        out_cap = grown;
      }
      std::memcpy(out + out_len, piece, len);
      out_len += len;
      out[out_len] = '\0';
    }
    // The budget is checked before decoding: a token that will not be followed needs no decode.
    if (--budget <= 0) break;
    llama_token next = tok;
    // Decoding the sampled token gives the logits for the next sample; a failed decode ends
    // generation with the text so far.
    if (llama_decode(ctx, llama_batch_get_one(&next, 1)) != 0) break;  // keep what we have
  }
  llama_sampler_free(sampler);
  return out;
}

void llm_bridge_free_text(char* text) {
  if (!text) return;
  // Only up to the first NUL is zeroed; that is the whole text llm_bridge_generate writes.
  OPENSSL_cleanse(text, std::strlen(text));
  std::free(text);
}

// The context is freed before the model it was created from.
void llm_bridge_free(LlamaState* state) {
  if (!state) return;
  if (state->context) llama_free(state->context);
  if (state->model) llama_model_free(state->model);
  OPENSSL_cleanse(state, sizeof *state);
  std::free(state);
}

}  // extern "C"

namespace corvane::worker {

LlmError LlmError::invalid_model_path(std::string_view path) {
  return {Kind::kInvalidModelPath, fmt::format("invalid model path: {}", path)};
}
LlmError LlmError::load_failed() { return {Kind::kLoadFailed, "failed to load LLM weights"}; }
// An empty folder means ggml_folder could not locate the library, so the message names no path.
LlmError LlmError::no_cpu_backend(std::string_view folder) {
  return {Kind::kLoadFailed, fmt::format("no usable llama.cpp CPU backend (libggml-cpu-*.so) in {}",
                                         folder.empty() ? std::string_view("an unknown folder") : folder)};
}
LlmError LlmError::completion_failed(int32_t code) {
  return {Kind::kCompletionFailed, fmt::format("LLM completion failed (code {})", code)};
}

// Worked example: n_ctx 4096, 4000 prompt tokens and max_tokens 0 give limit 512 and left 96, so
// 92 tokens; with 4095 prompt tokens left is raised to 5, giving 1.
int64_t generation_budget(uint32_t n_ctx, int32_t prompt_tokens, int32_t max_tokens) {
  const int64_t limit = max_tokens > 0 ? max_tokens : 512;
  const int64_t left = std::max<int64_t>(static_cast<int64_t>(n_ctx) - prompt_tokens, 5);
  return std::min<int64_t>(limit, left - 4);
}

void silence_llama_logs() { llama_log_set(silence_log_callback, nullptr); }

Result<std::string, LlmError> load_cpu_backend() {
  const CpuBackend& backend = cpu_backend();
  if (backend.library.empty()) return LlmError::no_cpu_backend(backend.folder);
  return backend.library;
}

Result<LlamaStatePtr, LlmError> load_llm_model(std::string_view model_path, uint32_t n_ctx, int32_t n_threads,
                                               int32_t n_gpu_layers) {
  // The NUL check comes before stat because c_str would cut the path at the first NUL and test a
  // different file.
  const std::string path(model_path);
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return LlmError::invalid_model_path(path);
  // Checked here so a missing backend gives its own message instead of the generic load failure
  // llm_bridge_create's NULL would produce.
  if (auto backend = load_cpu_backend(); !backend) return backend.error();
  LlamaState* state = llm_bridge_create(path.c_str(), n_ctx, n_threads, n_gpu_layers);
  if (!state) return LlmError::load_failed();
  return LlamaStatePtr(state);
}

Result<std::string, LlmError> generate_text(LlamaState* state, std::string_view system, std::string_view user,
                                            int32_t max_tokens, float temperature) {
  std::string sys(system), usr(user);
  // The bridge reads C strings, so an embedded NUL would silently cut the text; spaces keep its
  // full length.
  std::replace(sys.begin(), sys.end(), '\0', ' ');
  std::replace(usr.begin(), usr.end(), '\0', ' ');
  int32_t code = 0;
  char* text = llm_bridge_generate(state, sys.c_str(), usr.c_str(), max_tokens, &code, temperature);
  // The copies are zeroed over their whole capacity once the bridge has used them, before any
  // error return.
  OPENSSL_cleanse(sys.data(), sys.capacity());
  OPENSSL_cleanse(usr.data(), usr.capacity());
  if (!text) return LlmError::completion_failed(code);
  // The bridge output is repaired to valid UTF-8 and released before trimming, so only the copy
  // remains.
  std::string raw = utf8::repair(text);
  llm_bridge_free_text(text);
  std::string out(utf8::trim(raw));
  OPENSSL_cleanse(raw.data(), raw.capacity());
  return out;
}

}  // namespace corvane::worker
