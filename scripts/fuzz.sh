#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a bounded time over its
# seeds: the text guards' entry points, the RPC request reader, the worker's frame and request
# reader, the core's worker reply reader, the stored file readers and the downloader's header lines.
# Usage: scripts/fuzz.sh [seconds per target (default 10)] [build folder]
# Given a folder, the targets are built in that existing tree (configured with clang,
# CORVANE_SANITIZE and CORVANE_BUILD_FUZZ, as scripts/test.sh's ASan tree is); without one, a tree
# of its own is configured in build-fuzz.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
tree=${2:-}
if [ -z "$tree" ]; then
  tree="$here/build-fuzz"
  CC=clang CXX=clang++ cmake -S "$here" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANE_SANITIZE=ON -DCORVANE_BUILD_FUZZ=ON -DCORVANE_BUILD_WORKER=OFF -DCORVANE_BUILD_BENCH=OFF >/dev/null
elif ! grep -q '^CORVANE_BUILD_FUZZ:BOOL=ON$' "$tree/CMakeCache.txt" 2>/dev/null; then
  echo "fuzz.sh: $tree is not a build tree configured with CORVANE_BUILD_FUZZ=ON" >&2
  exit 2
fi
# One line a target: its component folder under src/ (and the tree's src/), the program, its seeds
# inside the component folder and the longest input it is given.
fuzzers=(
  "voice-guards voice_guards_fuzz tests/fuzz_seeds 4096"
  "corvane-core-ffi rpc_request_fuzz tests/fuzz_seeds 2048"
  "corvane-llm-worker worker_request_fuzz tests/fuzz_seeds/requests 4096"
  "corvane-llm-worker worker_reply_fuzz tests/fuzz_seeds/replies 2048"
  "voice-storage stored_files_fuzz tests/fuzz_seeds 8192"
  "voice-model-sync header_line_fuzz tests/fuzz_seeds 1024"
)
targets=()
for f in "${fuzzers[@]}"; do read -r _ target _ _ <<<"$f"; targets+=("$target"); done
cmake --build "$tree" -j "$(nproc)" --target "${targets[@]}"

run() {  # target binary, seed folder, max input length
  local corpus
  corpus=$(mktemp -d)
  cp -r "$2"/. "$corpus"/
  # -timeout catches a search that outlives the step limit; crashes and sanitizer reports fail the run.
  "$1" -max_total_time="$seconds" -max_len="$3" -timeout=10 -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
  rm -rf "$corpus"
}
for f in "${fuzzers[@]}"; do
  read -r component target seeds max_len <<<"$f"
  run "$tree/src/$component/$target" "$here/src/$component/$seeds" "$max_len"
done
