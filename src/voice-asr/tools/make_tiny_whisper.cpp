// Writes a random-weight whisper model for demonstrations: make_tiny_whisper OUT [SEED].
#include <cstdlib>
#include <string>

#include "corvane/testing/models.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  corvane::testing::write_tiny_whisper_model(argv[1], argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 7);
  return 0;
}
