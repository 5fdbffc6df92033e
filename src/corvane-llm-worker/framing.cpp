/*
 * Sends and receives frames made of a four-byte big-endian length and a body of 1 to
 * kMaxFrameBytes bytes. read_frame reports a closed or failing stream, or a bad length, as a
 * FrameEnd that frame_end_message turns into text. write_frame repeats writev until both header
 * and body are fully written.
 */
#include "corvane/llm/framing.h"

#include <cerrno>

#include <sys/uio.h>
#include <unistd.h>

namespace corvane::llm {
namespace {

enum class ReadOutcome { kDone, kClosed, kFailed };

// Loops over short reads and EINTR. kClosed means end of stream came before n bytes arrived.
ReadOutcome read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ReadOutcome::kFailed;
    if (got == 0) return ReadOutcome::kClosed;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return ReadOutcome::kDone;
}

}  // namespace

std::string_view frame_end_message(FrameEnd end) {
  switch (end) {
    case FrameEnd::kClosed: return "end of stream";
    case FrameEnd::kReadFailed: return "read failed";
    case FrameEnd::kInvalidLength: return "invalid IPC frame length";
  }
  // Reached only for a value outside the listed enumerators.
  return "end of stream";
}

std::string frame_header(uint32_t size) {
  // Each cast keeps the low byte of its shift, so 258 gives bytes 0, 0, 1, 2.
  return {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
          static_cast<char>(size)};
}

Result<std::string, FrameEnd> read_frame(int fd) {
  unsigned char head[4];
  switch (read_exact(fd, reinterpret_cast<char*>(head), sizeof head)) {
    case ReadOutcome::kClosed: return FrameEnd::kClosed;
    case ReadOutcome::kFailed: return FrameEnd::kReadFailed;
    case ReadOutcome::kDone: break;
  }
  const uint32_t size = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  if (size == 0 || size > kMaxFrameBytes) return FrameEnd::kInvalidLength;
  std::string body(size, '\0');
  switch (read_exact(fd, body.data(), size)) {
    // A stream that closes in the middle of the body is reported as kClosed, the same as one that
    // closes before the header.
    case ReadOutcome::kClosed: return FrameEnd::kClosed;
    case ReadOutcome::kFailed: return FrameEnd::kReadFailed;
    case ReadOutcome::kDone: break;
  }
  return body;
}

Status write_frame(int fd, std::string_view body) {
  if (body.size() > kMaxFrameBytes) return make_error("IPC frame exceeds max bytes");
  const std::string head = frame_header(static_cast<uint32_t>(body.size()));
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  std::size_t first = 0;
  while (first < 2) {
    ssize_t put = ::writev(fd, parts + first, static_cast<int>(2 - first));
    if (put < 0 && errno == EINTR) continue;
    // A zero-byte write also fails, so the loop cannot spin without progress.
    if (put <= 0) return make_error("write failed");
    auto left = static_cast<std::size_t>(put);
    // Skips the parts already fully written and moves into the partly written one. For example,
    // with a 4-byte header and a 10-byte body, put=6 leaves the body starting 2 bytes in with 8
    // left.
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return {};
}

}  // namespace corvane::llm
