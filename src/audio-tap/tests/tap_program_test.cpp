// The real corvane-audio-tap against the private PulseAudio daemon of the desktop session,
// with tones played by paplay.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/testing/support.h"

extern char** environ;

namespace corvane::audio_tap {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace t = corvane::testing;

std::string program() { return t::build_dir() + "/src/audio-tap/corvane-audio-tap"; }

// The desktop session's sound server: PulseAudio, or PipeWire serving its protocol.
bool on_pipewire() { return t::env_or("CORVANE_SOUND_SERVER", "pulseaudio") == "pipewire"; }

// A child process with its standard output and error on pipes (or its output discarded).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}, bool capture = true) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (capture && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)) return;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (capture) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
      } else {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execve(args[0], args.data(), envp.data());
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (capture) {
      ::close(out[1]);
      ::close(err[1]);
      out_ = out[0];
      err_ = err[0];
    }
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_output();
    if (err_ >= 0) ::close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

  // Reads whatever both pipes hold until `until` or the deadline.
  template <class Pred>
  bool pump_until(Pred until, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (until()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 50)));
      drain(out_, out_text_);
      drain(err_, err_text_);
    }
  }
  void pump_for(std::chrono::milliseconds d) {
    pump_until([] { return false; }, d);
  }

  void close_output() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }

  // Whether it has not ended yet (an end is kept for wait()).
  bool running() {
    int st = 0;
    if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return !status_;
  }

  // The exit code, or nothing when the child did not exit by itself in time.
  std::optional<int> wait(std::chrono::milliseconds limit = 30s) {
    const auto deadline = Clock::now() + limit;
    while (!status_ && Clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        break;
      }
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      ::poll(fds, 2, 20);
      drain(out_, out_text_);
      drain(err_, err_text_);
    }
    drain(out_, out_text_);
    drain(err_, err_text_);
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

 private:
  static void drain(int fd, std::string& into) {
    if (fd < 0) return;
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      into.append(buf, static_cast<size_t>(n));
    }
  }

  int pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
  std::optional<int> status_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

std::vector<float> pcm_of(const std::string& bytes, size_t from_sample = 0) {
  std::vector<float> out;
  for (size_t i = from_sample * 2; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<int16_t>(
        static_cast<uint16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8))));
  return out;
}

// Power of one frequency in a 16 kHz signal (Goertzel), normalised by the length.
double tone_power(const std::vector<float>& x, double hz) {
  const double w = 2 * std::numbers::pi * hz / 16000.0, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(x.size() * x.size());
}

// The last `n` samples of the capture (where the tone surely plays).
std::vector<float> tail(const std::string& bytes, size_t n) {
  const size_t total = bytes.size() / 2;
  return pcm_of(bytes.substr(0, total * 2), total > n ? total - n : 0);
}

// The lines a capture said on standard error but for its quiet lines, which come whenever no sound
// flowed for a second (a stream's first blocks may take that long).
std::vector<std::string> said(const std::string& err) {
  std::vector<std::string> lines = lines_of(err);
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("quiet: "); });
  return lines;
}

// Every standard-error line of a capture is one of the kinds a capture may print.
void expect_only_capture_lines(const std::string& err) {
  for (const auto& line : lines_of(err)) {
    const bool known = line.starts_with("ready: rate=") || line.starts_with("stopped: callbacks=") ||
                       line == "warn: no_audio_callbacks_check_system_audio_permission" || line == "quiet: no_sound" ||
                       line == "quiet: suspended" || line == "quiet: waiting_for_default";
    EXPECT_TRUE(known) << "unexpected line: " << line;
  }
}

// The first line a shell command prints.
std::string output_of(const std::string& cmd) {
  t::TempDir dir{"corvane-tap-cmd"};
  const std::string file = dir / "output.txt";
  EXPECT_EQ(t::run_command(cmd + " > " + t::shell_quote(file)), 0) << cmd;
  std::string text = t::read_file(file);
  return text.substr(0, text.find('\n'));
}

uint64_t stopped_count(const std::string& err) {
  for (const auto& line : lines_of(err))
    if (line.starts_with("stopped: callbacks=")) return std::stoull(line.substr(19));
  ADD_FAILURE() << "no stopped line in: " << err;
  return 0;
}

class TapProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("CORVANE_DESKTOP_SESSION")) GTEST_SKIP() << "needs the desktop session (PulseAudio)";
  }

  // A stereo 44.1 kHz tone of amplitude 0.5, made by sox.
  std::string tone(int hz, int seconds) {
    const std::string path = dir_ / ("tone" + std::to_string(hz) + "_" + std::to_string(seconds) + ".wav");
    const std::string cmd = "sox -n -r 44100 -c 2 -b 16 " + t::shell_quote(path) + " synth " + std::to_string(seconds) +
                            " sine " + std::to_string(hz) + " vol 0.5";
    EXPECT_EQ(t::run_command(cmd), 0);
    return path;
  }

  // paplay with a chosen application name, output discarded; on the default sink, or moved to
  // `sink` as a user would, so that it stays there when the default changes.
  std::unique_ptr<Child> play(const std::string& file, const std::string& name, const std::string& sink = "") {
    auto c = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/paplay", "--property=application.name=" + name, file},
        std::map<std::string, std::string>{{"LC_ALL", "C.UTF-8"}}, false);
    EXPECT_TRUE(wait_for_stream(c->pid())) << "paplay " << name << " never started playing";
    if (!sink.empty()) move(c->pid(), sink);
    return c;
  }

  // Moves the process's playback stream and waits until the server has it there: PipeWire's
  // session manager links a moved stream a little later, and a default change before that makes
  // the stream follow the default instead.
  void move(int pid, const std::string& sink) {
    const std::string file = dir_ / "inputs.json";
    const auto input_of = [&]() -> std::optional<nlohmann::json> {
      if (t::run_command("pactl -f json list sink-inputs > " + t::shell_quote(file)) != 0) return std::nullopt;
      for (const auto& input : nlohmann::json::parse(t::read_file(file), nullptr, false))
        if (input.is_object() && input["properties"].value("application.process.id", "") == std::to_string(pid))
          return input;
      return std::nullopt;
    };
    const auto input = input_of();
    ASSERT_TRUE(input) << "no playback stream of " << pid;
    const std::string move_cmd = "pactl move-sink-input " + std::to_string((*input)["index"].get<int>()) + " " + sink;
    const std::string index =
        output_of("pactl list short sinks | awk -v s=" + t::shell_quote(sink) + " '$2 == s { print $1 }'");
    // On a loaded machine PipeWire's session manager at times dropped a move it had not linked
    // yet: the move is asked again every two seconds until the stream is there.
    for (int ask = 0; ask < 8; ++ask) {
      ASSERT_EQ(t::run_command(move_cmd), 0);
      for (auto end = Clock::now() + 2s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
        const auto now = input_of();
        if (now && std::to_string((*now)["sink"].get<int>()) == index) return;
      }
    }
    ADD_FAILURE() << "the playback stream of " << pid << " never reached " << sink;
  }

  static bool wait_for_stream(int pid) {
    const std::string cmd =
        "pactl list sink-inputs | grep -q 'application.process.id = \"" + std::to_string(pid) + "\"'";
    for (int i = 0; i < 600; ++i) {  // 30 s
      if (t::run_command(cmd) == 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Starts a capture and waits until `seconds` of audio (16 kHz) have arrived.
  std::unique_ptr<Child> capture(const std::vector<std::string>& args, double seconds) {
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto c = std::make_unique<Child>(argv);
    const auto want = static_cast<size_t>(seconds * 32000);
    EXPECT_TRUE(c->pump_until([&] { return c->out().size() >= want; }, 15s))
        << "only " << c->out().size() << " bytes; stderr: " << c->err();
    return c;
  }

  // Two new outputs playing a tone each, 440 Hz on `low` (made the default) and 1000 Hz on
  // `high`, and a capture of the system that hears the low one.
  struct TwoTones;
  std::unique_ptr<TwoTones> two_tones(const std::string& low, const std::string& high);

  t::TempDir dir_{"corvane-tap-test"};
};

int count_lines(const std::string& text, const std::string& line) {
  const auto lines = lines_of(text);
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// WirePlumber picks defaults on its own schedule and may put back its choice right after a new
// sink appears: the default is set until the server reports it.
void set_default_sink(const std::string& name) {
  for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    t::run_command("pactl set-default-sink " + t::shell_quote(name));
    if (output_of("pactl get-default-sink") == name) return;
  }
  ADD_FAILURE() << "the server keeps another default sink than " << name;
}

// Null sinks added to the session's server for one test; at the end they go and the default
// sink is the session's again.
class ExtraSinks {
 public:
  ExtraSinks() : session_default_(output_of("pactl get-default-sink")) {}
  ~ExtraSinks() {
    t::run_command("pactl set-default-sink " + t::shell_quote(session_default_));
    for (const auto& [name, module] : modules_) t::run_command("pactl unload-module " + module);
  }
  void add(const std::string& name) {
    modules_[name] = output_of("pactl load-module module-null-sink rate=44100 channels=2 sink_name=" + name);
  }
  void remove(const std::string& name) {
    EXPECT_EQ(t::run_command("pactl unload-module " + modules_.at(name)), 0);
    modules_.erase(name);
  }

 private:
  std::string session_default_;
  std::map<std::string, std::string> modules_;
};

// Whether the last quarter second of a capture carries `hz` far above `other`.
bool hears(const Child& tap, double hz, double other) {
  const auto x = tail(tap.out(), 4000);
  return x.size() == 4000 && tone_power(x, hz) > 1000 * tone_power(x, other);
}

// The helper's record streams as the server lists them (index, source, volume, ...).
std::vector<nlohmann::json> record_streams(const Child& tap, const std::string& listing) {
  std::vector<nlohmann::json> found;
  if (t::run_command("pactl -f json list source-outputs > " + t::shell_quote(listing)) != 0) return found;
  for (const auto& output : nlohmann::json::parse(t::read_file(listing), nullptr, false))
    if (output.is_object() && output["properties"].value("application.process.id", "") == std::to_string(tap.pid()))
      found.push_back(output);
  return found;
}

// Exactly one record stream of the helper, the same over half a second (a stream being replaced
// may show beside its successor for a moment, and a busy helper may still be replacing it): its
// listing once it has settled so, or nothing when it never does.
std::optional<nlohmann::json> the_one_record_stream(Child& tap, const std::string& listing) {
  std::optional<nlohmann::json> settled;
  tap.pump_until(
      [&] {
        const auto first = record_streams(tap, listing);
        if (first.size() != 1) return false;
        tap.pump_for(500ms);
        const auto later = record_streams(tap, listing);
        if (later.size() == 1 && later[0]["index"] == first[0]["index"]) settled = later[0];
        return settled.has_value();
      },
      30s);
  return settled;
}

struct TapProgram::TwoTones {
  ExtraSinks sinks;
  std::unique_ptr<Child> low, high, tap;
};

std::unique_ptr<TapProgram::TwoTones> TapProgram::two_tones(const std::string& low, const std::string& high) {
  auto two = std::make_unique<TwoTones>();
  two->sinks.add(low);
  two->sinks.add(high);
  two->low = play(tone(440, 30), "low tone", low);
  two->high = play(tone(1000, 30), "high tone", high);
  set_default_sink(low);
  two->tap = capture({"--tap-system"}, 0.5);
  EXPECT_TRUE(two->tap->pump_until([&] { return hears(*two->tap, 440, 1000); }, 10s)) << two->tap->err();
  return two;
}

TEST_F(TapProgram, CommandLineRefusalsAndPlatformGate) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string line;
    std::map<std::string, std::string> env = {};
  } cases[] = {
      {"no arguments", {}, 1, "usage: corvane-audio-tap [--list-apps | --tap-system | --tap-pid <pid>]"},
      {"pid without value",
       {"--tap-pid"},
       1,
       "usage: corvane-audio-tap [--list-apps | --tap-system | --tap-pid <pid>]"},
      {"unknown words only", {"--bogus"}, 1, "usage: corvane-audio-tap [--list-apps | --tap-system | --tap-pid <pid>]"},
      {"zero pid", {"--tap-pid", "0"}, 1, "error: invalid pid"},
      {"overflowing pid", {"--tap-pid", "99999999999"}, 1, "error: invalid pid"},
      {"option as pid", {"--tap-pid", "--tap-system"}, 1, "error: invalid pid"},
      {"no sound server",
       {"--tap-system"},
       7,
       "error: no sound server reachable (PulseAudio): Connection refused",
       {{"PULSE_SERVER", "unix:/nonexistent/corvane/native"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child(argv, c.env);
    EXPECT_EQ(child.wait(), c.code) << c.what;
    EXPECT_EQ(child.err(), c.line + "\n") << c.what;
    EXPECT_EQ(child.out(), "") << c.what;
  }
  // Listing needs no server: with none there is nothing running.
  Child list({program(), "--list-apps"}, {{"PULSE_SERVER", "unix:/nonexistent/corvane/native"}});
  EXPECT_EQ(list.wait(), 0);
  EXPECT_EQ(list.out(), "[]\n");
}

TEST_F(TapProgram, ListsPlayersByNameAsOneJsonLine) {
  const std::string file = tone(440, 20);
  auto slash = play(file, "tone/Player z");
  auto chinese = play(file, "播放器");
  auto plain = play(file, "Alpha tones");
  Child list({program(), "--list-tap-ignored", "--list-apps", "--tap-pid", "0"}, {{"LC_ALL", "C.UTF-8"}});
  ASSERT_EQ(list.wait(), 0);
  EXPECT_EQ(list.err(), "");
  const std::string& out = list.out();
  ASSERT_TRUE(out.ends_with("]\n")) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_EQ(out.find("\": "), std::string::npos);  // no spaces beyond those inside names
  EXPECT_NE(out.find("\"name\":\"tone\\/Player z\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"name\":\"播放器\""), std::string::npos) << out;
  EXPECT_NE(out.find("{\"bundle_id\":\"\",\"name\":\"Alpha tones\",\"pid\":" + std::to_string(plain->pid()) + "}"),
            std::string::npos)
      << out;

  const auto apps = nlohmann::json::parse(out);
  std::vector<int> pids;
  for (const auto& a : apps) pids.push_back(a["pid"].get<int>());
  const auto pos = [&](int pid) { return std::find(pids.begin(), pids.end(), pid) - pids.begin(); };
  ASSERT_LT(pos(slash->pid()), static_cast<long>(pids.size()));
  ASSERT_LT(pos(chinese->pid()), static_cast<long>(pids.size()));
  // Case-insensitive order: "Alpha tones" before "tone/Player z"; the helper is not listed.
  EXPECT_LT(pos(plain->pid()), pos(slash->pid()));
  EXPECT_EQ(pos(list.pid()), static_cast<long>(pids.size()));
  // Nor is the sound server (its daemons and session manager are clients with process ids too).
  std::string servers = output_of("pidof pulseaudio pipewire pipewire-pulse wireplumber; true");
  for (size_t at = 0; at < servers.size();) {
    const size_t end = std::min(servers.find(' ', at), servers.size());
    const int pid = std::stoi(servers.substr(at, end - at));
    EXPECT_EQ(pos(pid), static_cast<long>(pids.size())) << "server process " << pid << " listed: " << out;
    at = end + 1;
  }
}

TEST_F(TapProgram, SystemCaptureIsSixteenKilohertzToneAndStopsOnSigterm) {
  auto player = play(tone(440, 30), "system tone");
  auto tap = capture({"--tap-system"}, 1.0);
  // The capture goes on: two more seconds of sound arrive.
  const size_t before = tap->out().size();
  ASSERT_TRUE(tap->pump_until([&] { return tap->out().size() >= before + 2 * 32000; }, 30s)) << tap->err();

  const auto x = tail(tap->out(), 16000);
  // Both channels carry the tone at 0.5: the mono mix keeps 0.5, an RMS of 0.5/sqrt(2) of full scale.
  EXPECT_NEAR(t::rms(x), 0.5 / std::sqrt(2.0) * 32767, 0.05 * 32767 * 0.5);
  // The tone is at its pitch only in 16 kHz samples: the server's 44.1 kHz passed on unconverted
  // would put it at 160 Hz, a conversion the wrong way round at 1213 Hz.
  for (const double other : {160.0, 300.0, 1000.0, 1213.0})
    EXPECT_GT(tone_power(x, 440), 100 * tone_power(x, other)) << other;

  tap->signal(SIGTERM);
  EXPECT_EQ(tap->wait(), 0);
  const auto lines = said(tap->err());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "ready: rate=44100 channels=2 target_pid=0");
  EXPECT_TRUE(lines.back().starts_with("stopped: callbacks=")) << tap->err();
  EXPECT_GT(stopped_count(tap->err()), 0u);
  expect_only_capture_lines(tap->err());
  EXPECT_EQ(tap->out().size() % 2, 0u);
}

TEST_F(TapProgram, ProcessCaptureHearsOnlyThatProcess) {
  auto low = play(tone(440, 30), "low tone");
  auto high = play(tone(1000, 30), "high tone");
  for (const auto& [player, own, other] :
       {std::tuple{low.get(), 440.0, 1000.0}, std::tuple{high.get(), 1000.0, 440.0}}) {
    auto tap = capture({"--tap-pid", std::to_string(player->pid())}, 2.5);
    const auto x = tail(tap->out(), 8000);
    EXPECT_GT(tone_power(x, own), 1000 * tone_power(x, other)) << "target " << own << " Hz";
    EXPECT_NEAR(t::rms(x), 0.5 / std::sqrt(2.0) * 32767, 0.05 * 32767 * 0.5) << own;
    tap->signal(SIGINT);
    EXPECT_EQ(tap->wait(), 0);
    EXPECT_EQ(said(tap->err()).front(), "ready: rate=44100 channels=2 target_pid=" + std::to_string(player->pid()));
    expect_only_capture_lines(tap->err());
  }
}

// The capture follows the process: its next playback stream is picked up after the first ends.
TEST_F(TapProgram, ProcessCaptureFollowsTheNextStream) {
  const std::string first = tone(440, 2), second = tone(1000, 30);
  const std::string script = "paplay --property=application.process.id=$$ " + t::shell_quote(first) +
                             "; exec paplay --property=application.process.id=$$ " + t::shell_quote(second);
  Child shell({"/bin/sh", "-c", script}, {}, false);
  ASSERT_TRUE(wait_for_stream(shell.pid()));
  auto tap = capture({"--tap-pid", std::to_string(shell.pid())}, 0.5);
  ASSERT_TRUE(tap->pump_until(
      [&] {
        const auto x = tail(tap->out(), 4000);
        return x.size() == 4000 && tone_power(x, 1000) > 1000 * tone_power(x, 440);
      },
      15s))
      << "the second stream was not captured; stderr: " << tap->err();
  tap->signal(SIGTERM);
  EXPECT_EQ(tap->wait(), 0);
  expect_only_capture_lines(tap->err());
}

// The whole-system capture records the default sink of the moment: a switch is followed, and
// when the recorded sink goes away the capture moves to the new default instead of ending or
// being moved by the server onto some other source.
TEST_F(TapProgram, SystemCaptureFollowsTheDefaultSink) {
  auto two = two_tones("tap_left", "tap_right");
  ASSERT_FALSE(HasFailure());
  auto& tap = two->tap;

  set_default_sink("tap_right");
  ASSERT_TRUE(tap->pump_until([&] { return hears(*tap, 1000, 440); }, 10s)) << tap->err();

  two->low.reset();
  two->high.reset();
  two->sinks.remove("tap_right");
  const std::string next = output_of("pactl get-default-sink");
  ASSERT_NE(next, "tap_right");
  auto third = play(tone(700, 30), "next tone");
  ASSERT_TRUE(tap->pump_until([&] { return hears(*tap, 700, 1000); }, 10s)) << tap->err();

  tap->signal(SIGTERM);
  EXPECT_EQ(tap->wait(), 0);
  const auto lines = said(tap->err());
  ASSERT_EQ(lines.size(), 4u) << tap->err();
  EXPECT_EQ(lines[1], "warn: default_sink_changed from=tap_left to=tap_right");
  EXPECT_EQ(lines[2], "warn: recorded_sink_removed from=tap_right to=" + next);
  EXPECT_TRUE(lines[3].starts_with("stopped: callbacks=")) << tap->err();
}

// With no sink left to move to, the capture ends with its reason instead of recording nothing.
TEST_F(TapProgram, SystemCaptureWithNoOutputLeftExitsWithItsReason) {
  ExtraSinks sinks;
  sinks.add("tap_last");
  // The session's own sink goes for the test and comes back as it was.
  const std::string session = output_of("pactl get-default-sink");
  const std::string line = output_of("pactl list short modules | grep -F 'sink_name=" + session + " '");
  // index, name, arguments, users: tab-separated
  const size_t name_end = line.find('\t', line.find('\t') + 1);
  const std::string module = line.substr(0, line.find('\t'));
  const std::string args = line.substr(name_end + 1, line.find('\t', name_end + 1) - name_end - 1);
  ASSERT_NE(args.find("sink_name=" + session), std::string::npos) << line;
  ASSERT_EQ(t::run_command("pactl unload-module " + module), 0);
  struct Restore {
    std::string args;
    ~Restore() { t::run_command("pactl load-module module-null-sink " + args + " > /dev/null"); }
  } restore{args};
  ASSERT_EQ(output_of("pactl get-default-sink"), "tap_last");

  auto tap = capture({"--tap-system"}, 0.2);
  sinks.remove("tap_last");
  if (on_pipewire()) {
    // PipeWire puts a placeholder sink in the last one's place: it is recorded like any default,
    // and the capture says once that no real output is left.
    ASSERT_TRUE(tap->pump_until([&] { return tap->err().find("no_real_output_left") != std::string::npos; }, 30s))
        << tap->err();
    EXPECT_FALSE(tap->wait(300ms)) << tap->err();
    tap->signal(SIGTERM);
    EXPECT_EQ(tap->wait(), 0);
    const auto lines = said(tap->err());
    ASSERT_EQ(lines.size(), 4u) << tap->err();
    EXPECT_EQ(lines[1], "warn: recorded_sink_removed from=tap_last to=auto_null");
    EXPECT_EQ(lines[2], "warn: no_real_output_left recording=auto_null");
    return;
  }
  EXPECT_EQ(tap->wait(), 8) << tap->err();
  const auto lines = said(tap->err());
  ASSERT_EQ(lines.size(), 3u) << tap->err();
  EXPECT_TRUE(
      lines[1].starts_with("error: the recorded output tap_last went away and no other output can be recorded: "))
      << lines[1];
  EXPECT_TRUE(lines[2].starts_with("stopped: callbacks=")) << lines[2];
}

// Unplugging headphones while another output stays: PipeWire names the default "@DEFAULT_SINK@"
// for a few milliseconds before the new one, which must not end the capture.
TEST_F(TapProgram, RemovingTheRecordedSinkWithAnotherPresentKeepsRecording) {
  const std::string fallback = output_of("pactl get-default-sink");
  auto tap = capture({"--tap-system"}, 0.1);
  ExtraSinks sinks;
  for (int i = 0; i < 20; ++i) {
    // A new name each time: PipeWire 0.3.65 does not tell a connected client that the default
    // changed when a sink comes back under the name already chosen as the default.
    const std::string phones = "tap_phones" + std::to_string(i);
    sinks.add(phones);
    // WirePlumber may put its own choice back even after the server reported ours: the default
    // is set again until the capture has followed it. It may also move the record stream onto
    // the new sink before it names that sink the default; the helper then says the stream was
    // moved, and records the same monitor.
    const std::string to = " from=" + fallback + " to=" + phones;
    const auto followed = [&] {
      return count_lines(tap->err(), "warn: default_sink_changed" + to) +
                 count_lines(tap->err(), "warn: recording_moved" + to) ==
             1;
    };
    for (auto end = Clock::now() + 30s; !followed() && Clock::now() < end;) {
      set_default_sink(phones);
      tap->pump_until(followed, 500ms);
    }
    ASSERT_TRUE(followed()) << "plug " << i + 1 << ": " << tap->err();
    sinks.remove(phones);
    const std::string back = "warn: recorded_sink_removed from=" + phones + " to=" + fallback;
    ASSERT_TRUE(tap->pump_until([&] { return count_lines(tap->err(), back) == 1; }, 30s))
        << "unplug " << i + 1 << ": " << tap->err();
  }
  const size_t before = tap->out().size();
  EXPECT_TRUE(tap->pump_until([&] { return tap->out().size() >= before + 3200; }, 30s)) << tap->err();
  tap->signal(SIGTERM);
  EXPECT_EQ(tap->wait(), 0) << tap->err();
  EXPECT_EQ(said(tap->err()).size(), 42u) << tap->err();
}

// Defaults switched faster than the server creates streams: every stream the capture replaced
// while it was still being created is ended once it is ready, none stays behind.
TEST_F(TapProgram, QuickDefaultSwitchesLeaveOneRecordStream) {
  const std::string session = output_of("pactl get-default-sink");
  ExtraSinks sinks;
  sinks.add("tap_quick_a");
  sinks.add("tap_quick_b");
  auto tap = capture({"--tap-system"}, 0.2);
  std::string flips;
  for (int i = 0; i < 60; ++i)
    for (const char* sink : {"tap_quick_a", "tap_quick_b", session.c_str()})
      flips += std::string("pactl set-default-sink ") + sink + "; ";
  ASSERT_EQ(t::run_command(flips), 0);
  const auto one = the_one_record_stream(*tap, dir_ / "outputs.json");
  EXPECT_TRUE(one) << record_streams(*tap, dir_ / "outputs.json").size() << " record streams";
  tap->signal(SIGTERM);
  EXPECT_EQ(tap->wait(), 0);
}

// Headphones unplugged while the tone plays on them: the capture and the tone move to the output
// left, and one record stream records it; nothing of the streams before stays on the server.
TEST_F(TapProgram, RemovingTheRecordedOutputLeavesOneRecordStream) {
  const std::string fallback = output_of("pactl get-default-sink");
  const std::string listing = dir_ / "outputs.json";
  const std::string file = tone(440, 60);
  ExtraSinks sinks;
  for (int i = 0; i < 3; ++i) {
    const std::string phones = "tap_unplugged" + std::to_string(i);
    sinks.add(phones);
    set_default_sink(phones);
    auto player = play(file, "unplugged tone");
    auto tap = capture({"--tap-system"}, 0.2);
    ASSERT_TRUE(tap->pump_until([&] { return hears(*tap, 440, 1000); }, 10s)) << tap->err();
    sinks.remove(phones);
    const std::string back = "warn: recorded_sink_removed from=" + phones + " to=" + fallback;
    ASSERT_TRUE(tap->pump_until([&] { return count_lines(tap->err(), back) == 1; }, 30s)) << tap->err();
    const size_t at_switch = tap->out().size();
    EXPECT_TRUE(tap->pump_until([&] { return tap->out().size() > at_switch + 8000 && hears(*tap, 440, 1000); }, 10s))
        << "unplug " << i + 1 << ": the tone did not come back; " << tap->err();
    const auto one = the_one_record_stream(*tap, listing);
    ASSERT_TRUE(one) << "unplug " << i + 1 << ": " << record_streams(*tap, listing).size() << " record streams";
    EXPECT_FALSE((*one)["corked"].get<bool>());
    tap->signal(SIGTERM);
    EXPECT_EQ(tap->wait(), 0);
    EXPECT_EQ(said(tap->err()).size(), 3u) << tap->err();
  }
}

// A suspend and resume of the recorded sink: PipeWire leaves a running monitor stream silent and
// a new one with its first channel only, PulseAudio pauses the stream. The tone comes back at
// full level soon after the resume on both, after a short suspend and after one longer than the
// application once took for a hung helper: PulseAudio's delivers nothing meanwhile, and the helper
// says so every second, so that it is not taken for hung; PipeWire's stream is opened anew and
// wakes the sink, so its sound goes on. Either way the helper records on.
TEST_F(TapProgram, SuspendAndResumeBringTheToneBackAtFullLevel) {
  auto player = play(tone(440, 60), "suspended tone");
  auto tap = capture({"--tap-system"}, 1.0);
  const double full = 0.5 / std::sqrt(2.0) * 32767;
  const auto at_full_level = [&] {
    const auto x = tail(tap->out(), 4000);
    return x.size() == 4000 && std::abs(t::rms(x) - full) < 0.05 * full &&
           tone_power(x, 440) > 100 * tone_power(x, 1000);
  };
  ASSERT_TRUE(tap->pump_until(at_full_level, 30s))
      << "level " << t::rms(tail(tap->out(), 4000)) << " of " << full << "; " << tap->err();
  struct Suspend {
    const char* what;
    int quiet_lines;  // PulseAudio: the suspend lasts until the helper said it this often
  } suspends[] = {{"short", 0}, {"longer than five seconds", 6}};
  for (const auto& c : suspends) {
    const int said_before = count_lines(tap->err(), "quiet: suspended");
    const size_t sound_before = tap->out().size();
    ASSERT_EQ(t::run_command("pactl suspend-sink @DEFAULT_SINK@ 1"), 0);
    if (c.quiet_lines == 0) {
      tap->pump_for(1000ms);
    } else if (on_pipewire()) {
      // As many seconds of sound as the suspend gets lines on PulseAudio.
      ASSERT_TRUE(tap->pump_until([&] { return tap->out().size() >= sound_before + c.quiet_lines * 32000; }, 30s))
          << c.what << ": " << tap->err();
    } else {
      ASSERT_TRUE(tap->pump_until(
          [&] { return count_lines(tap->err(), "quiet: suspended") >= said_before + c.quiet_lines; }, 30s))
          << c.what << ": " << tap->err();
      EXPECT_LT(tap->out().size(), sound_before + 32000) << c.what << ": a suspended sink delivers nothing";
    }
    ASSERT_TRUE(tap->running()) << c.what << ": the helper ended; " << tap->err();
    ASSERT_EQ(t::run_command("pactl suspend-sink @DEFAULT_SINK@ 0"), 0);
    const auto resumed = Clock::now();
    // The last quarter second must be all after the resume.
    const size_t at_resume = tap->out().size();
    EXPECT_TRUE(tap->pump_until([&] { return tap->out().size() >= at_resume + 8000 && at_full_level(); }, 30s))
        << c.what << ": level " << t::rms(tail(tap->out(), 4000)) << " of " << full << " after "
        << std::chrono::duration<double>(Clock::now() - resumed).count() << " s; " << tap->err();
  }
  tap->signal(SIGTERM);
  EXPECT_EQ(tap->wait(), 0);
  expect_only_capture_lines(tap->err());
}

// The user turns the capture's own stream down in the sound settings: it stays the same stream at
// the user's volume, and the tone goes on without a gap at the lower level. A stream the capture
// has to replace later starts at that volume too.
TEST_F(TapProgram, VolumeSetOnTheRecordStreamKeepsTheStream) {
  auto player = play(tone(440, 30), "volume tone");
  const std::string listing = dir_ / "outputs.json";
  auto tap = capture({"--tap-system"}, 1.0);
  const auto before = the_one_record_stream(*tap, listing);
  ASSERT_TRUE(before) << record_streams(*tap, listing).size() << " record streams";
  int index = (*before)["index"].get<int>();
  const auto set_volume = [&](const std::string& volume) {
    return t::run_command("pactl set-source-output-volume " + std::to_string(index) + " " + volume + " 2> /dev/null");
  };
  // PipeWire keeps a stream's volume for the next stream of the same program: the test starts
  // and ends at full volume.
  struct Restore {
    std::function<int(const std::string&)> set;
    ~Restore() { set("100%"); }
  } restore{set_volume};
  ASSERT_EQ(set_volume("100%"), 0);
  const double full = 0.5 / std::sqrt(2.0) * 32767;
  ASSERT_TRUE(tap->pump_until([&] { return std::abs(t::rms(tail(tap->out(), 4000)) - full) < 0.05 * full; }, 30s));
  const size_t at_change = tap->out().size() / 2;
  ASSERT_EQ(set_volume("40%"), 0);
  // A second and a half of sound after the change, however long the machine takes to bring it.
  ASSERT_TRUE(tap->pump_until([&] { return tap->out().size() / 2 >= at_change + 24000; }, 30s)) << tap->err();

  const auto after = the_one_record_stream(*tap, listing);
  ASSERT_TRUE(after) << record_streams(*tap, listing).size() << " record streams";
  EXPECT_EQ((*after)["index"].get<int>(), index);
  for (const auto& [channel, volume] : (*after)["volume"].items()) EXPECT_EQ(volume["value_percent"], "40%") << channel;
  // 40 % is a factor of 0.4 cubed on the samples.
  const double lowered = full * 0.4 * 0.4 * 0.4;
  EXPECT_NEAR(t::rms(tail(tap->out(), 4000)), lowered, 0.1 * lowered);
  // No gap: every 20 ms after the change carries the tone.
  const auto since = pcm_of(tap->out(), at_change);
  EXPECT_GT(since.size(), 16000u) << "a second and a half brought only " << since.size() << " samples";
  for (size_t at = 0; at + 320 <= since.size(); at += 320) {
    const std::vector<float> window(since.begin() + static_cast<std::ptrdiff_t>(at),
                                    since.begin() + static_cast<std::ptrdiff_t>(at + 320));
    ASSERT_GT(t::rms(window), 0.5 * lowered) << "silent 20 ms at " << at / 16 << " ms after the change";
  }

  // A stream the capture must open anew (the default output changed) keeps the user's volume.
  const std::string fallback = output_of("pactl get-default-sink");
  ExtraSinks sinks;
  sinks.add("tap_quieter");
  set_default_sink("tap_quieter");
  const std::string moved = "warn: default_sink_changed from=" + fallback + " to=tap_quieter";
  ASSERT_TRUE(tap->pump_until([&] { return count_lines(tap->err(), moved) == 1; }, 30s)) << tap->err();
  const auto next = the_one_record_stream(*tap, listing);
  ASSERT_TRUE(next) << record_streams(*tap, listing).size() << " record streams";
  EXPECT_NE((*next)["index"].get<int>(), index);
  index = (*next)["index"].get<int>();
  for (const auto& [channel, volume] : (*next)["volume"].items())
    EXPECT_EQ(volume["value_percent"], "40%") << "the new stream's " << channel;
  EXPECT_EQ(set_volume("100%"), 0);
  tap->signal(SIGTERM);
  EXPECT_EQ(tap->wait(), 0);
}

// The user moves the capture's stream to another output's monitor in the sound settings: it is
// recorded there and not pulled back. Moved onto a microphone (PulseAudio lets the user), it
// goes back to the default output's monitor: a microphone is never recorded as system sound.
TEST_F(TapProgram, RecordStreamMovedByTheUserIsFollowedThere) {
  auto two = two_tones("tap_here", "tap_there");
  ASSERT_FALSE(HasFailure());
  auto& tap = two->tap;
  const std::string listing = dir_ / "outputs.json";
  const auto stream = the_one_record_stream(*tap, listing);
  ASSERT_TRUE(stream);
  const std::string index = std::to_string((*stream)["index"].get<int>());

  // WirePlumber at times drops a move under load, as it does a playback stream's: asked again.
  const auto move_to = [&](const std::string& source, const auto& done) {
    for (int ask = 0; ask < 5 && !done(); ++ask) {
      EXPECT_EQ(t::run_command("pactl move-source-output " + index + " " + t::shell_quote(source)), 0);
      tap->pump_until(done, 2s);
    }
    return done();
  };
  const std::string there = "warn: recording_moved from=tap_here to=tap_there";
  ASSERT_TRUE(move_to("tap_there.monitor", [&] { return count_lines(tap->err(), there) == 1; })) << tap->err();
  ASSERT_TRUE(tap->pump_until([&] { return hears(*tap, 1000, 440); }, 10s)) << tap->err();
  tap->pump_for(2000ms);
  EXPECT_TRUE(hears(*tap, 1000, 440)) << "pulled back: " << tap->err();
  const auto moved = the_one_record_stream(*tap, listing);
  ASSERT_TRUE(moved);
  EXPECT_EQ(std::to_string((*moved)["index"].get<int>()), index) << "the moved stream was replaced";

  const std::string microphone = output_of("pactl get-default-source");
  if (on_pipewire()) {
    // WirePlumber links a stream that records an output to outputs only: the move is not made,
    // or lands on the default output's monitor.
    EXPECT_EQ(t::run_command("pactl move-source-output " + index + " " + t::shell_quote(microphone)), 0);
    tap->pump_for(2000ms);
  } else {
    const std::string back = "warn: recording_moved from=tap_there to=tap_here";
    EXPECT_TRUE(move_to(microphone, [&] { return count_lines(tap->err(), back) == 1; })) << tap->err();
    EXPECT_TRUE(tap->pump_until([&] { return hears(*tap, 440, 1000); }, 10s)) << tap->err();
  }
  const auto last = the_one_record_stream(*tap, listing);
  ASSERT_TRUE(last);
  const std::string source = std::to_string((*last)["source"].get<int>());
  EXPECT_TRUE(output_of("pactl list short sources | awk '$1 == " + source + " { print $2 }'").ends_with(".monitor"))
      << "recording source " << source << " (the microphone is " << microphone << ")";
  tap->signal(SIGTERM);
  EXPECT_EQ(tap->wait(), 0);
  for (const auto& line : said(tap->err()))
    EXPECT_TRUE(line.starts_with("ready: ") || line.starts_with("stopped: ") ||
                line.starts_with("warn: recording_moved "))
        << line;
}

// A sound server that goes away is a failure the application can tell from a stop.
TEST_F(TapProgram, ServerThatGoesAwayEndsTheCaptureWithItsOwnStatus) {
  t::PrivateSoundServer server;
  ASSERT_TRUE(server.started());
  Child tap({program(), "--tap-system"}, {{"XDG_RUNTIME_DIR", server.runtime_dir()}, {"HOME", server.home()}});
  ASSERT_TRUE(tap.pump_until([&] { return tap.out().size() >= 3200; }, 10s)) << tap.err();
  server.kill();
  EXPECT_EQ(tap.wait(), 9) << tap.err();
  const auto lines = said(tap.err());
  ASSERT_EQ(lines.size(), 3u) << tap.err();
  EXPECT_TRUE(lines[1].starts_with("error: the sound server went away: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("stopped: callbacks=")) << lines[2];
}

// The whole-system capture's record stream on the helper's sink (-1 for none), other than
// `other`, while the capture's output is read.
int record_stream_of(Child& tap, int other, const std::string& listing) {
  int found = -1;
  tap.pump_until(
      [&] {
        for (const auto& output : record_streams(tap, listing)) {
          found = output["index"].get<int>();
          if (found != other) return true;
        }
        found = -1;
        return false;
      },
      10s);
  return found;
}

// Ends one record stream as a busy or restarting server would; pactl has no command for it.
// PulseAudio: its command console (module-cli-protocol-unix), loaded for the test. PipeWire has no
// such console: the stream's node is destroyed, found by the serial the PulseAudio index is.
class StreamDropper {
 public:
  explicit StreamDropper(const t::TempDir& dir) : dir_(dir) {
    if (!on_pipewire())
      module_ = output_of("pactl load-module module-cli-protocol-unix socket=" + t::shell_quote(dir_ / "console.sock"));
  }
  ~StreamDropper() {
    if (!module_.empty()) t::run_command("pactl unload-module " + module_);
  }
  // What went wrong, or "" once the stream is gone.
  std::string drop(int index) const {
    return on_pipewire() ? destroy_node(index) : console("kill-source-output " + std::to_string(index));
  }

 private:
  std::string destroy_node(int serial) const {
    const std::string dump = dir_ / "pw-dump.json";
    if (t::run_command("pw-dump > " + t::shell_quote(dump)) != 0) return "pw-dump failed";
    for (const auto& o : nlohmann::json::parse(t::read_file(dump), nullptr, false)) {
      if (!o.is_object() || !o.contains("info") || !o["info"].is_object() || !o["info"].contains("props")) continue;
      const auto& props = o["info"]["props"];
      if (props.is_object() && props.contains("object.serial") && props["object.serial"] == serial)
        return t::run_command("pw-cli destroy " + std::to_string(o["id"].get<int>()) + " > /dev/null") == 0
                   ? ""
                   : "pw-cli failed";
    }
    return "no node with serial " + std::to_string(serial);
  }
  std::string console(const std::string& line) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir_ / "console.sock").c_str());
    std::string answer;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string text = line + "\n";
      if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
        ::shutdown(fd, SHUT_WR);
        char buf[512];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
      }
    } else {
      answer = "cannot reach the console";
    }
    if (fd >= 0) ::close(fd);
    return answer;
  }

  const t::TempDir& dir_;
  std::string module_;
};

// The server drops the capture's record stream (as a restarting or busy server does); the
// helper opens a new one on the same sink. Only a stream the server keeps refusing, drops that
// come before the new stream ran steadily, ends the capture; a steady run clears the count, so
// drops spread over a long meeting never do.
TEST_F(TapProgram, SystemCaptureSurvivesDropsSpreadOverTime) {
  // The steady run, shortened for the test: drops after a steady run wait longer than it, and
  // quick drops are quick against a minute, however slowly the machine drops and finds streams.
  struct Case {
    const char* what;
    int drops;
    std::chrono::milliseconds run_before_drop;
    const char* steady_ms;
    bool survives;
  } cases[] = {
      {"five drops, each after a steady run", 5, 2500ms, "2000", true},
      {"four drops in quick succession", 4, 0ms, "60000", false},
  };
  auto player = play(tone(440, 60), "steady tone");
  const std::string listing = dir_ / "outputs.json";
  const StreamDropper dropper(dir_);
  for (const auto& c : cases) {
    Child tap({program(), "--tap-system"}, {{"CORVANE_TAP_STEADY_MS", c.steady_ms}});
    int stream = record_stream_of(tap, -1, listing);
    ASSERT_GE(stream, 0) << c.what << tap.err();
    for (int i = 0; i < c.drops; ++i) {
      tap.pump_for(c.run_before_drop);
      ASSERT_EQ(dropper.drop(stream), "") << c.what;
      if (!c.survives && i == c.drops - 1) break;
      stream = record_stream_of(tap, stream, listing);
      ASSERT_GE(stream, 0) << c.what << ": no new stream after drop " << i + 1 << "; " << tap.err();
    }
    if (!c.survives) {
      EXPECT_EQ(tap.wait(), 8) << c.what << tap.err();
      const auto lines = said(tap.err());
      ASSERT_EQ(lines.size(), 3u) << tap.err();
      EXPECT_TRUE(lines[1].starts_with("error: the recorded output ")) << lines[1];
      EXPECT_TRUE(lines[1].ends_with(" keeps failing")) << lines[1];
      continue;
    }
    // Still recording: a second of the tone arrives. A new stream's first blocks can wait for
    // the sink's next render, up to its latency (the player's 2 s), so this is no rate check.
    const size_t reopened = tap.out().size();
    EXPECT_TRUE(tap.pump_until([&] { return tap.out().size() - reopened >= 32000; }, 30s))
        << c.what << ": " << tap.out().size() - reopened << " bytes since the last drop; " << tap.err();
    EXPECT_TRUE(hears(tap, 440, 1000)) << c.what;
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(), 0) << c.what;
    expect_only_capture_lines(tap.err());
  }
}

TEST_F(TapProgram, ClosedOutputEndsTheCaptureWithoutASignal) {
  auto tap = capture({"--tap-system"}, 0.2);
  tap->close_output();
  EXPECT_EQ(tap->wait(), 0);
  EXPECT_TRUE(said(tap->err()).back().starts_with("stopped: callbacks=")) << tap->err();
  expect_only_capture_lines(tap->err());
}

// A suspended sink delivers no block at all on PulseAudio: the helper says why every second, the
// watchdog speaks once and the capture goes on. On PipeWire a new stream wakes the sink and gets silence: nothing to
// warn of.
TEST_F(TapProgram, SuspendedSinkWarnsAfterTwoSecondsAndKeepsRunning) {
  struct Resume {
    ~Resume() { t::run_command("pactl suspend-sink @DEFAULT_SINK@ 0"); }
  } resume;
  ASSERT_EQ(t::run_command("pactl suspend-sink @DEFAULT_SINK@ 1"), 0);
  Child tap({program(), "--tap-system"});
  if (on_pipewire()) {
    // Two and a half seconds of its zeros: the watchdog, started before the first block, has
    // had its two seconds.
    ASSERT_TRUE(tap.pump_until([&] { return tap.out().size() >= 80000; }, 30s)) << tap.err();
    EXPECT_EQ(tap.err().find("warn: "), std::string::npos) << tap.err();
    EXPECT_GT(tap.out().size(), 16000u);
    EXPECT_EQ(t::rms(pcm_of(tap.out())), 0.0);
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(), 0);
    expect_only_capture_lines(tap.err());
    return;
  }
  const auto t0 = Clock::now();
  ASSERT_TRUE(tap.pump_until([&] { return tap.err().find("warn: ") != std::string::npos; }, 30s)) << tap.err();
  EXPECT_GE(Clock::now() - t0, 1900ms);
  // Meanwhile, and after, it says why nothing comes, once a second (a second before the warning).
  ASSERT_TRUE(tap.pump_until([&] { return count_lines(tap.err(), "quiet: suspended") >= 3; }, 30s)) << tap.err();
  EXPECT_TRUE(tap.running()) << "the helper ended after the warning";
  tap.signal(SIGTERM);
  EXPECT_EQ(tap.wait(), 0);
  EXPECT_EQ(said(tap.err()), (std::vector<std::string>{"ready: rate=44100 channels=2 target_pid=0",
                                                       "warn: no_audio_callbacks_check_system_audio_permission",
                                                       "stopped: callbacks=0"}));
  const auto lines = lines_of(tap.err());
  EXPECT_EQ(lines[1], "quiet: suspended") << "said before the warning: " << tap.err();
  EXPECT_EQ(count_lines(tap.err(), "quiet: no_sound"), 0) << tap.err();
  EXPECT_EQ(tap.out(), "");
}

TEST_F(TapProgram, ProcessWithoutPlaybackExitsTwo) {
  Child idle({"/bin/sleep", "30"}, {}, false);
  Child tap({program(), "--tap-pid", std::to_string(idle.pid())});
  EXPECT_EQ(tap.wait(), 2);
  const std::string prefix = "error: process " + std::to_string(idle.pid()) + " ";
  EXPECT_TRUE(tap.err().starts_with(prefix)) << tap.err();
  EXPECT_EQ(said(tap.err()).size(), 1u);
  EXPECT_EQ(tap.out(), "");
}

}  // namespace
}  // namespace corvane::audio_tap
