#include "corvane/common/log.h"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace corvane {

void log_line(std::string_view text) {
  std::string line = "corvane: ";
  line.append(text);
  line.push_back('\n');
  for (std::size_t off = 0; off < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to say it: the fault itself was already mended
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace corvane
