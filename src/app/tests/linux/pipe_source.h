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

// The first line a shell command prints.
inline std::string first_line_of(const std::string& cmd) {
  corvane::testing::TempDir dir("corvane-mic-cmd");
  const std::string file = dir / "out.txt";
  if (corvane::testing::run_command(cmd + " > " + corvane::testing::shell_quote(file)) != 0) return "";
  const std::string text = corvane::testing::read_file(file);
  return text.substr(0, text.find('\n'));
}

// Sets the private sound server's default source until it reports it: WirePlumber chooses
// defaults on its own schedule.
inline bool set_default_source(const std::string& name) {
  for (int i = 0; i < 50; ++i) {
    if (first_line_of("pactl get-default-source") == name) return true;
    corvane::testing::run_command("pactl set-default-source " + corvane::testing::shell_quote(name));
    ::usleep(100 * 1000);
  }
  return first_line_of("pactl get-default-source") == name;
}

// The session's microphone gone for one test, as on a machine without one, and back as it was
// (the default source again) when the object goes.
class SessionMicrophoneAway {
 public:
  SessionMicrophoneAway() {
    const std::string line = first_line_of("pactl list short modules | grep -F 'source_name=ci_mic '");
    if (line.empty()) return;
    const std::string module = line.substr(0, line.find('\t'));
    const std::size_t args_at = line.find('\t', line.find('\t') + 1) + 1;
    args_ = line.substr(args_at, line.find('\t', args_at) - args_at);
    gone_ = corvane::testing::run_command("pactl unload-module " + module) == 0;
  }
  ~SessionMicrophoneAway() {
    if (!gone_) return;
    corvane::testing::run_command("pactl load-module module-pipe-source " + args_ + " > /dev/null");
    set_default_source("ci_mic");
  }
  SessionMicrophoneAway(const SessionMicrophoneAway&) = delete;
  SessionMicrophoneAway& operator=(const SessionMicrophoneAway&) = delete;

  bool gone() const { return gone_; }

 private:
  std::string args_;
  bool gone_ = false;
};

}  // namespace corvane::app::testing_desktop
