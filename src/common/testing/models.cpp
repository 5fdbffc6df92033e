/*
 * Builds model files for tests, either in memory or on disk. scripted_vad_model puts a short
 * framed header in front of a script. write_tiny_whisper_model streams a header, a mel filter
 * bank, a vocabulary and every weight tensor into one binary file through the shared i32 writer
 * and tensor lambda. The noise comes from one seeded generator, drawn in writing order. The file
 * is written in one pass with no index, so the order of the writes is the layout.
 */
#include "corvane/testing/models.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace corvane::testing {

std::string scripted_vad_model(const std::string& script) {
  std::string body = "#script\n" + script;
  std::string out = {0x08, 0x07, 0x3a};  // ir_version 7, then the graph field
  // The body length follows in seven-bit groups, lowest first, with the high bit set on every byte
  // but the last: a 200-byte body gives 0xC8 then 0x01.
  for (size_t n = body.size();; n >>= 7) {
    if (n < 0x80) {
      out += static_cast<char>(n);
      break;
    }
    out += static_cast<char>((n & 0x7f) | 0x80);
  }
  return out + body;
}

namespace {
// IEEE half precision of a small finite float (round toward zero is close enough here).
uint16_t to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  // The exponent is rebiased from 127 to 15 and the top ten mantissa bits are kept: 1.0f has
  // exponent field 127, which gives 15 and 0x3C00.
  const int32_t exp = static_cast<int32_t>((x >> 23) & 0xff) - 127 + 15;
  // Values below the smallest normal half become a signed zero; no subnormals are made.
  if (exp <= 0) return sign;
  // A value too large for half is clamped to the largest finite magnitude rather than infinity.
  if (exp >= 31) return static_cast<uint16_t>(sign | 0x7bff);
  return static_cast<uint16_t>(sign | (exp << 10) | ((x >> 13) & 0x3ff));
}

}  // namespace

void write_tiny_whisper_model(const std::string& path, uint32_t seed, bool half_kernels) {
  constexpr int32_t n_vocab = 51865;  // multilingual, so a fixed language is accepted
  constexpr int32_t n_audio_ctx = 1500, n_state = 16, n_head = 2, n_layer = 1, n_text_ctx = 64, n_mels = 80;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto i32 = [&](int32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  // One generator feeds every noise tensor in writing order, so a tensor's values depend on the
  // seed and on every noise tensor written before it.
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);

  out.write("lmgg", 4);
  // The header values go out in this fixed order; the state, head and layer counts appear twice,
  // once after the audio context and once after the text context.
  for (int32_t v : {n_vocab, n_audio_ctx, n_state, n_head, n_layer, n_text_ctx, n_state, n_head, n_layer, n_mels, 1}) {
    i32(v);
  }
  // Mel filters: a plain triangle-free bank is enough for the mechanics.
  constexpr int32_t n_fft = 201;
  i32(n_mels);
  i32(n_fft);
  for (int32_t m = 0; m < n_mels; ++m) {
    for (int32_t k = 0; k < n_fft; ++k) {
      // Row m has 0.5 at bins 2m and 2m+1 only: row 3 weights bins 6 and 7, and the last row, 79,
      // ends at bin 159 of 201.
      const float v = (k == m * 2 || k == m * 2 + 1) ? 0.5f : 0.0f;
      out.write(reinterpret_cast<const char*>(&v), 4);
    }
  }
  // Ordinary tokens are plain words; the loader names the special ones itself.
  constexpr int32_t n_words = 50257;
  i32(n_words);
  for (int32_t i = 0; i < n_words; ++i) {
    // Ids 0 to 25 are the letters a to z and 26 is a single space; every other id is a space, w
    // and the id, as " w100" for id 100.
    const std::string word = i < 26 ? std::string(1, char('a' + i)) : i == 26 ? " " : " w" + std::to_string(i);
    i32(static_cast<int32_t>(word.size()));
    out.write(word.data(), static_cast<std::streamsize>(word.size()));
  }
  // Matrices and convolution kernels are half precision (the engine's f16 layout), the rest f32.
  auto tensor = [&](const std::string& name, std::vector<int32_t> ne, int fill) {
    // Only noise-filled tensors of two or more dimensions are half precision, never positional
    // embeddings, and convolution kernels only when half_kernels is set; tensors of ones and zeros
    // stay f32.
    const bool half = fill == 0 && ne.size() >= 2 && name.find("positional_embedding") == std::string::npos &&
                      (half_kernels || name.find("conv") == std::string::npos);
    // Each tensor record is the dimension count, the name length, a type flag (1 for half, 0 for
    // f32), the dimensions, the name, then the values.
    i32(static_cast<int32_t>(ne.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(half ? 1 : 0);
    int64_t count = 1;
    for (int32_t d : ne) {
      i32(d);
      // The element count is the product of the dimensions: conv1's {3, 80, 16} gives 3840 values.
      count *= d;
    }
    out.write(name.data(), static_cast<std::streamsize>(name.size()));
    std::vector<float> data(static_cast<size_t>(count));
    for (float& v : data) v = fill == 0 ? noise(rng) : (fill == 1 ? 1.0f : 0.0f);
    if (half) {
      std::vector<uint16_t> h(data.size());
      for (size_t i = 0; i < data.size(); ++i) h[i] = to_half(data[i]);
      out.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size() * 2));
    } else {
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * 4));
    }
  };
  enum { kNoise = 0, kOne = 1, kZero = 2 };
  const int32_t s = n_state, s4 = 4 * n_state;
  tensor("encoder.positional_embedding", {s, n_audio_ctx}, kNoise);
  tensor("encoder.conv1.weight", {3, n_mels, s}, kNoise);
  tensor("encoder.conv1.bias", {1, s}, kZero);
  tensor("encoder.conv2.weight", {3, s, s}, kNoise);
  tensor("encoder.conv2.bias", {1, s}, kZero);
  tensor("encoder.ln_post.weight", {s}, kOne);
  tensor("encoder.ln_post.bias", {s}, kZero);
  auto block = [&](const std::string& p, bool cross) {
    tensor(p + "mlp_ln.weight", {s}, kOne);
    tensor(p + "mlp_ln.bias", {s}, kZero);
    // The feed-forward layer widens to four times the state, here from 16 to 64.
    tensor(p + "mlp.0.weight", {s, s4}, kNoise);
    tensor(p + "mlp.0.bias", {s4}, kZero);
    tensor(p + "mlp.2.weight", {s4, s}, kNoise);
    tensor(p + "mlp.2.bias", {s}, kZero);
    for (const std::string& a :
         cross ? std::vector<std::string>{"attn", "cross_attn"} : std::vector<std::string>{"attn"}) {
      tensor(p + a + "_ln.weight", {s}, kOne);
      tensor(p + a + "_ln.bias", {s}, kZero);
      tensor(p + a + ".query.weight", {s, s}, kNoise);
      tensor(p + a + ".query.bias", {s}, kZero);
      // The key projection is written without a bias, unlike query, value and out.
      tensor(p + a + ".key.weight", {s, s}, kNoise);
      tensor(p + a + ".value.weight", {s, s}, kNoise);
      tensor(p + a + ".value.bias", {s}, kZero);
      tensor(p + a + ".out.weight", {s, s}, kNoise);
      tensor(p + a + ".out.bias", {s}, kZero);
    }
  };
  for (int32_t l = 0; l < n_layer; ++l) block("encoder.blocks." + std::to_string(l) + ".", false);
  tensor("decoder.positional_embedding", {s, n_text_ctx}, kNoise);
  tensor("decoder.token_embedding.weight", {s, n_vocab}, kNoise);
  tensor("decoder.ln.weight", {s}, kOne);
  tensor("decoder.ln.bias", {s}, kZero);
  // Decoder blocks also carry the cross-attention tensors; encoder blocks do not.
  for (int32_t l = 0; l < n_layer; ++l) block("decoder.blocks." + std::to_string(l) + ".", true);
}

}  // namespace corvane::testing
