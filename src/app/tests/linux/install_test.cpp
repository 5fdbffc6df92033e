#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "corvane/app/install_paths.h"
#include "corvane/testing/support.h"

namespace corvane::app {
namespace {
namespace fs = std::filesystem;
using testing::shell_quote;

std::map<std::string, std::string> read_pairs(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (const auto colon = line.find(": "); colon != std::string::npos)
      out[line.substr(0, colon)] = line.substr(colon + 2);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// The installed tree is self-contained: the application loads the core from P/lib through its
// run path and finds its private folder from its own location, wherever P is.
TEST(Install, TheTreeStandsAndTheAppFindsItsParts) {
  testing::TempDir prefix("corvane-install");
  const fs::path p = prefix.path() / "some where";  // a space in the prefix must not matter
  ASSERT_EQ(testing::run_command("cmake --install " + shell_quote(testing::build_dir()) + " --prefix " +
                                 shell_quote(p.string()) + " >" + shell_quote(prefix / "install.log") + " 2>&1"),
            0)
      << testing::read_file(prefix / "install.log");

  std::vector<fs::path> expected = {"bin/CorvaneApp",
                                    "lib/libcorvane_core.so",
                                    "lib/corvane/asr/libcrispasr.so",
                                    "lib/corvane/sherpa/libsherpa-onnx-c-api.so",
                                    "lib/corvane/sherpa/libonnxruntime.so",
                                    "share/applications/corvane.desktop",
                                    "share/icons/hicolor/scalable/apps/corvane.svg"};
  if (CORVANE_BUILD_WORKER_ON) expected.push_back("lib/corvane/llm/corvane-llm-worker");
  for (const auto& file : expected) EXPECT_TRUE(fs::is_regular_file(p / file)) << file;

  // Moved elsewhere after installing, and with no library path to help it.
  const fs::path moved = prefix.path() / "moved";
  fs::rename(p, moved);
  const std::string out = prefix / "paths.txt";
  ASSERT_EQ(testing::run_command("env -u LD_LIBRARY_PATH " + shell_quote((moved / "bin/CorvaneApp").string()) +
                                 " --print-paths >" + shell_quote(out)),
            0);
  auto paths = read_pairs(testing::read_file(out));
  const fs::path lib = fs::canonical(moved / "lib");
  EXPECT_EQ(paths["executable"], fs::canonical(moved / "bin/CorvaneApp").string());
  EXPECT_EQ(fs::canonical(paths["core"]), lib / "libcorvane_core.so");
  EXPECT_EQ(paths["private"], (lib / "corvane").string());
  EXPECT_EQ(paths["asr"], (lib / "corvane/asr").string());
  EXPECT_EQ(paths["llm_worker"], (lib / "corvane/llm/corvane-llm-worker").string());
  EXPECT_EQ(paths["sherpa"], (lib / "corvane/sherpa").string());

  // The private libraries load from where they were installed (the toolkit finds its ONNX
  // runtime beside itself), and the worker runs: it ends with status 0 at the end of its input.
  for (const char* library : {"corvane/asr/libcrispasr.so", "corvane/sherpa/libsherpa-onnx-c-api.so"}) {
    void* handle = ::dlopen((lib / library).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << library << ": " << ::dlerror();
    if (handle) ::dlclose(handle);
  }
  if (CORVANE_BUILD_WORKER_ON) {
    EXPECT_EQ(testing::run_command(shell_quote((lib / "corvane/llm/corvane-llm-worker").string()) + " </dev/null"), 0);
  }
}

// scripts/run.sh builds the target `runnable`: everything the install step copies out of this
// tree and the makers of the demonstration models, and no test program or benchmark. Read from
// the commands that build it, each program's and library's after its "-o".
TEST(Install, TheRunCommandsTargetBuildsWhatRunsAndNoTest) {
  testing::TempDir dir("corvane-runnable");
  const std::string out = dir / "commands.txt";
  ASSERT_EQ(testing::run_command("ninja -C " + shell_quote(testing::build_dir()) + " -t commands runnable >" +
                                 shell_quote(out) + " 2>&1"),
            0)
      << testing::read_file(out);
  const std::string commands = testing::read_file(out);
  std::vector<std::string> outputs;
  for (std::size_t at = commands.find(" -o "); at != std::string::npos; at = commands.find(" -o ", at + 1)) {
    const std::size_t begin = at + 4;
    outputs.push_back(commands.substr(begin, commands.find_first_of(" \n", begin) - begin));
  }
  const auto made = [&](const std::string& file) {
    return std::find(outputs.begin(), outputs.end(), file) != outputs.end();
  };
  for (const char* file :
       {"src/app/CorvaneApp", "src/corvane-core-ffi/libcorvane_core.so", "src/voice-asr/crispasr/libcrispasr.so",
        "src/audio-tap/corvane-audio-tap", "src/voice-asr/make_tiny_whisper", "examples/dictate_example"})
    EXPECT_TRUE(made(file)) << file;
  if (CORVANE_BUILD_WORKER_ON) {
    EXPECT_TRUE(made("src/worker/corvane-llm-worker"));
    EXPECT_NE(commands.find("test-models/tiny-qwen2.gguf"), std::string::npos) << "the demonstration language model";
  }
  for (const auto& output : outputs) {
    EXPECT_TRUE(output.find("_tests") == std::string::npos && output.find("_bench") == std::string::npos &&
                output.find("corvane_test_pch") == std::string::npos && output.find("scripted_") == std::string::npos)
        << output;
  }
}

}  // namespace
}  // namespace corvane::app
