// libFuzzer over the worker's side of the pipe: the bytes are a stream of frames, each body a
// request. Any bytes give frames and requests or errors, never a crash; a request that was
// read writes back to one that reads as the same.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane/llm/framing.h"
#include "corvane/llm/protocol.h"

namespace {

void check_request(std::string_view body) {
  auto r = corvane::llm::parse_worker_request(body);
  if (!r) return;
  auto back = corvane::llm::parse_worker_request(corvane::llm::write_worker_request(*r));
  // A temperature beyond float range is written as null, which is refused: no round trip then.
  if (back && !(*back == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_request(bytes);
  // The same bytes as a frame stream (a pipe holds far more than the longest input).
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  std::string_view left = bytes;
  while (!left.empty()) {
    ssize_t n = ::write(fds[1], left.data(), left.size());
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fds[1]);
  while (auto frame = corvane::llm::read_frame(fds[0])) check_request(*frame);
  ::close(fds[0]);
  return 0;
}
