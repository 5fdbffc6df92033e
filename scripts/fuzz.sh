#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a bounded time over its
# seeds: the text guards' entry points, the RPC request reader, the worker's frame and request
# reader, the core's worker reply reader, the stored file readers and the downloader's header lines.
# Usage: scripts/fuzz.sh [seconds per target]   (default 10)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
CC=clang CXX=clang++ cmake -S "$here" -B "$here/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_SANITIZE=ON -DCORVANE_BUILD_FUZZ=ON -DCORVANE_BUILD_WORKER=OFF -DCORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$here/build-fuzz" -j "$(nproc)" --target voice_guards_fuzz rpc_request_fuzz worker_request_fuzz \
  worker_reply_fuzz stored_files_fuzz header_line_fuzz

run() {  # target binary, seed folder, max input length
  local corpus
  corpus=$(mktemp -d)
  cp -r "$2"/. "$corpus"/
  # -timeout catches a search that outlives the step limit; crashes and sanitizer reports fail the run.
  "$1" -max_total_time="$seconds" -max_len="$3" -timeout=10 -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
  rm -rf "$corpus"
}
b="$here/build-fuzz/src"
s="$here/src"
run "$b/voice-guards/voice_guards_fuzz" "$s/voice-guards/tests/fuzz_seeds" 4096
run "$b/corvane-core-ffi/rpc_request_fuzz" "$s/corvane-core-ffi/tests/fuzz_seeds" 2048
run "$b/corvane-llm-worker/worker_request_fuzz" "$s/corvane-llm-worker/tests/fuzz_seeds/requests" 4096
run "$b/corvane-llm-worker/worker_reply_fuzz" "$s/corvane-llm-worker/tests/fuzz_seeds/replies" 2048
run "$b/voice-storage/stored_files_fuzz" "$s/voice-storage/tests/fuzz_seeds" 8192
run "$b/voice-model-sync/header_line_fuzz" "$s/voice-model-sync/tests/fuzz_seeds" 1024
