// Model files made by tests: small enough to make at test time, never real recognisers.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::testing {

// A file that passes the detector model's framing check and carries a script for the scripted
// speech toolkit.
std::string scripted_vad_model(const std::string& script);

// A random-weight whisper model in the ggml file layout. Its text is gibberish by nature: it
// exercises loading and the decode loop, not recognition.
void write_tiny_whisper_model(const std::string& path, uint32_t seed = 7, bool half_kernels = true);

}  // namespace corvane::testing
