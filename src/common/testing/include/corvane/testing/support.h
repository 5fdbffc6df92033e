// Test support shared by every component's tests and the benchmarks: temporary folders,
// environment scopes, plain file helpers, the pinned dependency paths and made speech.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// A test's clean-up that failed (a TempDir it could not remove): said on standard error and
// handed to the handler, which makes it a failure of the running test in every GoogleTest
// program (testing/cleanup_failures.cpp).
void report_cleanup_failure(const std::string& what);
void set_cleanup_failure_handler(void (*handler)(const std::string& what));

// A fresh private folder under the system's temporary folder, removed with everything in it; a
// removal that fails is reported as above.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "corvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A sound server of its own (the one CORVANE_SOUND_SERVER names, PulseAudio by default) for a test
// that ends one, started by scripts/desktop-session.sh's desk_sound_server in a fresh folder and
// killed by its process ids at the latest on destruction. Needs the desktop session's D-Bus.
class PrivateSoundServer {
 public:
  PrivateSoundServer();
  ~PrivateSoundServer() { kill(); }
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  bool started() const { return !pids_.empty(); }
  // Every process of the server, at once and without warning (as a crash would end it).
  void kill();
  std::string runtime_dir() const { return dir_ / "run"; }  // a client's XDG_RUNTIME_DIR
  std::string home() const { return dir_ / "home"; }
  std::string socket() const { return dir_ / "run/pulse/native"; }

 private:
  TempDir dir_{"corvane-sound-server"};
  std::vector<int> pids_;
};

// Sets (or, with nullopt, unsets) one environment variable and restores it on destruction.
class EnvScope {
 public:
  EnvScope(std::string name, const std::optional<std::string>& value);
  ~EnvScope();
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Plain file helpers (not the product's safe helpers); write_file makes the parent folder.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);
std::vector<std::string> read_lines(const std::filesystem::path& path);
// The permission bits of a path (links followed); ~0u when it cannot be read.
unsigned file_mode(const std::filesystem::path& path);
// The inotify watches this process holds, over all its instances.
int inotify_watch_count();

// Runs a shell command, answering its exit status (-1 when it could not run).
int run_command(const std::string& command);
// Quotes one word for a POSIX shell.
std::string shell_quote(const std::string& word);
// Makes `home` and answers the words of a shell line's `env` that give a program it as its home,
// with every XDG folder and TMPDIR under it: what the program writes of its own (Chromium's crash
// reports, dconf's cache) stays in the test's folder, out of the user's home and /tmp.
std::string own_home_env(const std::filesystem::path& home);

// The environment variable's value, or `fallback` when it is unset or empty.
std::string env_or(const std::string& name, const std::string& fallback);

// Folders of this build: the build tree, the source tree and the unpacked pinned packages.
std::string build_dir();
std::string source_dir();
std::string deps_dir();

// Files inside the pinned packages.
std::string sherpa_library();  // libsherpa-onnx-c-api.so (libonnxruntime.so beside it)
std::string silero_model();    // Silero voice-activity model (v4)

// A models folder at `dir`: the Silero model as `vad_name` and `slot_text` in each recogniser
// slot's file (asr_1.bin, asr_2.bin, asr_3.bin; for the scripted recogniser, its script).
void write_models_folder(const std::filesystem::path& dir, const std::string& slot_text,
                         const std::string& vad_name = "vad.onnx");

// Speech from espeak-ng at 16 kHz mono as floats; empty when the tools failed.
std::vector<float> make_speech(const TempDir& dir, const std::string& text, const std::string& voice = "en");
// The same at an espeak-ng pitch from 0 to 99 (its default is 50).
std::vector<float> make_speech(const TempDir& dir, const std::string& text, const std::string& voice, int pitch);
// Speech with `before` and `after` samples of silence around it.
std::vector<float> pad(const std::vector<float>& speech, size_t before, size_t after);

// Root mean square of the samples (0 for none).
double rms(const std::vector<float>& samples);
// The largest normalised cross-correlation of `a` against `b` shifted by -max_lag..max_lag samples.
double best_correlation(const std::vector<float>& a, const std::vector<float>& b, int max_lag);

// The sample at rank p·n of the sorted samples (nearest rank, p in [0, 1]); 0 for none.
double percentile(std::vector<double> samples, double p);

}  // namespace corvane::testing
