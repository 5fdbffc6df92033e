// libFuzzer over the RPC request reader: any bytes must give a request or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/core/rpc_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = corvane::core::parse_rpc_request(text);
  if (r.ok()) {
    // A request that was read must write back without trouble.
    (void)corvane::json::write_compact(r->params);
  }
  return 0;
}
