#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a bounded time:
# the text guards' entry points and the RPC request reader.
# Usage: scripts/fuzz.sh [seconds per target]   (default 10)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
CC=clang CXX=clang++ cmake -S "$here" -B "$here/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_SANITIZE=ON -DCORVANE_BUILD_FUZZ=ON -DCORVANE_BUILD_WORKER=OFF -DCORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$here/build-fuzz" --target voice_guards_fuzz rpc_request_fuzz -j "$(nproc)"

run() {  # target binary, seed folder, max input length
  local corpus
  corpus=$(mktemp -d)
  cp "$2"/* "$corpus"/
  # -timeout catches a search that outlives the step limit; crashes and sanitizer reports fail the run.
  "$1" -max_total_time="$seconds" -max_len="$3" -timeout=10 -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
  rm -rf "$corpus"
}
run "$here/build-fuzz/src/voice-guards/voice_guards_fuzz" "$here/src/voice-guards/tests/fuzz_seeds" 4096
run "$here/build-fuzz/src/corvane-core-ffi/rpc_request_fuzz" "$here/src/corvane-core-ffi/tests/fuzz_seeds" 2048
