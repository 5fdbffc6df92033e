// libFuzzer over the core's reader of worker replies: any bytes give a reply or an error,
// never a crash, and a reply that was read writes back to one that reads as the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane/llm/client.h"
#include "corvane/llm/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = corvane::llm::parse_worker_response(body);
  if (!r) return 0;
  auto back = corvane::llm::parse_worker_response(corvane::llm::write_worker_response(*r));
  if (!back || !(*back == *r)) std::abort();
  return 0;
}
