// Writes a tiny random-weight llama model for tests and benchmarks:
//   make_tiny_model <vocab-only.gguf> <out.gguf> [seed]
// The tokenizer (and its chat template) comes from the vocabulary file; the weights are seeded
// noise, so the output is gibberish but the whole load / tokenise / decode / sample path is real.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <ggml.h>
#include <gguf.h>

namespace {

// The model has 32-wide embeddings and 2 layers. It uses 4 query heads that share 2 key/value
// heads, and a feed-forward width of 64.
constexpr int kEmbd = 32;
constexpr int kLayers = 2;
constexpr int kHeads = 4;
constexpr int kHeadsKv = 2;
constexpr int kFf = 64;
// This value is written only as metadata; no tensor is sized by it.
constexpr int kContext = 4096;

// It returns 1, so main can pass it straight on as its exit status.
int fail(const char* what) {
  std::fprintf(stderr, "make_tiny_model: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: make_tiny_model <vocab.gguf> <out.gguf> [seed]");
  // The default seed is 1234. A non-numeric argument parses as 0. The same seed always yields the
  // same weights.
  const unsigned seed = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 1234u;

  // With no_alloc set, only the metadata is read; the vocabulary file's tensor data is never
  // loaded.
  gguf_init_params vp{/*no_alloc=*/true, /*ctx=*/nullptr};
  gguf_context* vocab = gguf_init_from_file(argv[1], vp);
  if (!vocab) return fail("cannot read the vocabulary file");
  const int64_t tokens_key = gguf_find_key(vocab, "tokenizer.ggml.tokens");
  if (tokens_key < 0) return fail("the vocabulary file has no tokens");
  // The number of token strings sets the number of embedding rows and the vocab_size key below.
  const int64_t n_vocab = static_cast<int64_t>(gguf_get_arr_n(vocab, tokens_key));

  gguf_context* out = gguf_init_empty();
  // Every key/value pair is copied first, and the loop below then removes all keys outside the
  // tokenizer prefix.
  gguf_set_kv(out, vocab);
  // Keep only the tokenizer; the model description below is our own.
  for (int64_t i = gguf_get_n_kv(out) - 1; i >= 0; --i) {
    // The loop runs from the last index down, so removing a key never shifts an index that is
    // still to be visited.
    std::string key = gguf_get_key(out, i);
    // rfind with position 0 only matches at the start, so this tests whether the key begins with
    // "tokenizer.".
    if (key.rfind("tokenizer.", 0) != 0) gguf_remove_key(out, key.c_str());
  }
  gguf_free(vocab);

  gguf_set_val_str(out, "general.architecture", "llama");
  gguf_set_val_str(out, "general.name", "corvane-tiny-test");
  gguf_set_val_u32(out, "general.alignment", 32);
  gguf_set_val_u32(out, "llama.context_length", kContext);
  gguf_set_val_u32(out, "llama.embedding_length", kEmbd);
  gguf_set_val_u32(out, "llama.block_count", kLayers);
  gguf_set_val_u32(out, "llama.feed_forward_length", kFf);
  gguf_set_val_u32(out, "llama.attention.head_count", kHeads);
  gguf_set_val_u32(out, "llama.attention.head_count_kv", kHeadsKv);
  // This is the size of one head: 32 / 4 = 8.
  gguf_set_val_u32(out, "llama.rope.dimension_count", kEmbd / kHeads);
  gguf_set_val_f32(out, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  gguf_set_val_u32(out, "llama.vocab_size", static_cast<uint32_t>(n_vocab));

  // Each 32-float row is exactly one Q4_0 block of 18 bytes, so the embedding needs 18 × n_vocab
  // bytes. The extra 16 MiB covers the small F32 tensors and the per-tensor overhead in a context
  // that allocates its data.
  const std::size_t embd_bytes = ggml_row_size(GGML_TYPE_Q4_0, kEmbd) * static_cast<std::size_t>(n_vocab);
  ggml_init_params ip{embd_bytes + (16u << 20), nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  if (!ctx) return fail("out of memory");

  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  // This writes floats directly, so it may only be used on F32 tensors. When random is true, fixed
  // is ignored.
  auto fill = [&](ggml_tensor* t, float fixed, bool random) {
    float* d = static_cast<float*>(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) d[i] = random ? noise(rng) : fixed;
  };
  // gguf_add_tensor records the tensor, and its data is read at write time, so ctx must live until
  // after gguf_write_to_file.
  auto add = [&](const std::string& name, ggml_tensor* t) {
    ggml_set_name(t, name.c_str());
    gguf_add_tensor(out, t);
  };

  {
    std::vector<float> plain(static_cast<std::size_t>(kEmbd * n_vocab));
    for (float& f : plain) f = noise(rng);
    ggml_tensor* embd = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, kEmbd, n_vocab);
    // This quantizes n_vocab rows of kEmbd floats starting at row 0. Q4_0 needs a row length that
    // is a multiple of 32, which kEmbd meets.
    ggml_quantize_chunk(GGML_TYPE_Q4_0, plain.data(), embd->data, 0, n_vocab, kEmbd, nullptr);
    add("token_embd.weight", embd);
  }
  ggml_tensor* out_norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kEmbd);
  // Norm weights of 1.0 make RMS normalisation leave the scale unchanged.
  fill(out_norm, 1.0f, false);
  add("output_norm.weight", out_norm);

  // Key and value projections span the 2 shared heads of size 8, so kv = 32 / 4 × 2 = 16.
  const int kv = kEmbd / kHeads * kHeadsKv;
  for (int l = 0; l < kLayers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    struct Shape {
      const char* name;
      int64_t ne0, ne1;
    };
    // In each shape, ne0 is the input width and ne1 is the output width; for example, ffn_down
    // maps 64 back to 32.
    const Shape shapes[] = {
        {"attn_q.weight", kEmbd, kEmbd},      {"attn_k.weight", kEmbd, kv},    {"attn_v.weight", kEmbd, kv},
        {"attn_output.weight", kEmbd, kEmbd}, {"ffn_gate.weight", kEmbd, kFf}, {"ffn_up.weight", kEmbd, kFf},
        {"ffn_down.weight", kFf, kEmbd},
    };
    ggml_tensor* attn_norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kEmbd);
    fill(attn_norm, 1.0f, false);
    add(p + "attn_norm.weight", attn_norm);
    for (const Shape& s : shapes) {
      ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.ne0, s.ne1);
      fill(t, 0, true);
      add(p + s.name, t);
    }
    ggml_tensor* ffn_norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kEmbd);
    fill(ffn_norm, 1.0f, false);
    add(p + "ffn_norm.weight", ffn_norm);
  }

  // The model is written under a temporary name and then renamed, so the output path never holds a
  // half-written model.
  const std::string tmp = std::string(argv[2]) + ".tmp";
  // false asks for the tensor data as well as the metadata.
  if (!gguf_write_to_file(out, tmp.c_str(), false)) return fail("cannot write the model");
  if (std::rename(tmp.c_str(), argv[2]) != 0) return fail("cannot move the model into place");
  gguf_free(out);
  ggml_free(ctx);
  return 0;
}
