// Microphones of the private sound server for the desktop tests: its default pipe source, and
// further pipe sources loaded for one test, both fed 16 kHz mono speech through their fifo.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvane/testing/support.h"

namespace corvane::app::testing_desktop {

// Writes 16 kHz mono s16le into a pipe source's fifo; by default the default source's.
inline bool play_into_microphone(const std::vector<float>& samples,
                                 const char* fifo = std::getenv("CORVANE_MIC_FIFO")) {
  if (!fifo) return false;
  std::string bytes(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float clamped = std::clamp(samples[i], -1.0f, 32767.0f / 32768.0f);
    const auto v = static_cast<std::int16_t>(std::lround(clamped * 32768.0f));
    bytes[2 * i] = static_cast<char>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  const int fd = ::open(fifo, O_WRONLY);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == bytes.size();
}

// Empties a pipe source's fifo of what an earlier test wrote and nobody recorded: PipeWire's pipe
// source stops reading while nobody records, so such leftovers would be the next recording's start.
// Worse, a recording that starts on leftovers is fed silence for the rest of it once a stream of a
// shorter latency joins (PipeWire 0.3.65: the tap helper's 20 ms after the microphone's 128 ms).
inline void drain_microphone(const char* fifo = std::getenv("CORVANE_MIC_FIFO")) {
  if (!fifo) return;
  const int fd = ::open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
}

// A second microphone on the private sound server, unloaded again when the object goes.
class PipeSource {
 public:
  PipeSource(std::string name, const std::string& description) : name_(std::move(name)), fifo_(dir_ / "source.fifo") {
    const std::string answer = dir_ / "module";
    if (corvane::testing::run_command("pactl load-module module-pipe-source source_name=" + name_ +
                                      " source_properties=device.description=" + description +
                                      " file=" + corvane::testing::shell_quote(fifo_) +
                                      " format=s16le rate=16000 channels=1 >" + answer) == 0)
      module_ = std::atoi(corvane::testing::read_file(answer).c_str());
  }
  ~PipeSource() {
    if (module_ > 0) (void)corvane::testing::run_command("pactl unload-module " + std::to_string(module_));
  }
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;

  bool loaded() const { return module_ > 0; }
  const std::string& name() const { return name_; }
  bool play(const std::vector<float>& samples) const { return play_into_microphone(samples, fifo_.c_str()); }

 private:
  corvane::testing::TempDir dir_{"corvane-source"};
  std::string name_;
  std::string fifo_;
  int module_ = 0;
};

}  // namespace corvane::app::testing_desktop
