#!/usr/bin/env bash
# Builds everything and runs every test: once normally, once with the sanitizers.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
"$here/scripts/setup.sh"

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/corvane-ccache}"
export CCACHE_MAXSIZE=5G
# Relative paths in the cache key let every clone and worktree share one cache.
export CCACHE_BASEDIR="$here"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"

# The real desktop layer's tests need a display, D-Bus, the accessibility bus and a sound server.
source "$here/scripts/desktop-session.sh"
trap desk_stop EXIT
desk_start
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600

# Short bounded fuzzing runs (a separate clang build of just the fuzzed libraries).
"$here/scripts/fuzz.sh" 5

# The core's concurrency tests under ThreadSanitizer; only the programs they need are built.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE_THREAD=ON \
  -DCORVANE_BUILD_WORKER=OFF -DCORVANE_BUILD_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target corvane_core_tests voice_storage_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$here/scripts/tsan.supp" \
  ctest --test-dir build-tsan -j "$jobs" --output-on-failure --timeout 600 \
  -R '^(Concurrency|DownloadJobs)\.|^HotwordStoreTest\.ConcurrentAddAndLearnLoseNothing$'

# The core parses untrusted JSON, text and audio: run its tests under ASan and UBSan too.
# llama.cpp is left out of this build; tests that need the worker use the one built above.
# The desktop layer is left out too: GTK, fontconfig and WebKit keep process-lifetime caches the
# leak checker reports; the application's portable classes still run here on the headless layer.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON \
  -DCORVANE_BUILD_WORKER=OFF -DCORVANE_BUILD_BENCH=OFF -DCORVANE_BUILD_DESKTOP=OFF
cmake --build build-asan -j "$jobs"
CORVANE_WORKER_BIN="$here/build/src/worker/corvane-llm-worker" CORVANE_TINY_MODEL="$here/build/test-models/tiny-qwen2.gguf" \
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 900
