// Length-prefixed frames of the worker pipe, the same in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/common/result.h"

namespace corvane::llm {

// A frame is a 4-byte big-endian length, then that many bytes of UTF-8 JSON.
inline constexpr std::size_t kMaxFrameBytes = 8 * 1024 * 1024;

enum class FrameEnd {
  kClosed,         // input ended before a complete frame (also between length and body)
  kReadFailed,     // the read call failed
  kInvalidLength,  // length 0 or above kMaxFrameBytes
};

// "end of stream", "read failed" or "invalid IPC frame length".
std::string_view frame_end_message(FrameEnd end);

// Reads one whole frame body from a blocking descriptor; retries interrupted reads.
Result<std::string, FrameEnd> read_frame(int fd);

// Writes length and body; fails with "IPC frame exceeds max bytes" (nothing written)
// or "write failed". Descriptors are unbuffered, so a written frame is already flushed.
Status write_frame(int fd, std::string_view body);

// The 4-byte length prefix of a body of `size` bytes.
std::string frame_header(uint32_t size);

}  // namespace corvane::llm
