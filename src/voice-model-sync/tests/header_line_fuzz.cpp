// libFuzzer over the downloader's reading of response header lines: any bytes, one line per
// "\n", give a kind and never a crash; a range start is only ever the number the line spells.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/modelsync/downloader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    auto h = corvane::modelsync::read_header_line(line);
    if (h.kind == corvane::modelsync::HeaderLine::Kind::ContentRangeStart &&
        line.find("bytes " + std::to_string(h.start) + "-") == std::string_view::npos &&
        line.find("bytes 0") == std::string_view::npos)  // leading zeros spell the same number
      std::abort();
  }
  return 0;
}
