#!/usr/bin/env bash
# Builds the text-guard fuzzer with clang (ASan + UBSan) and runs it for a bounded time.
# Usage: scripts/fuzz-guards.sh [seconds]   (default 10)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
CC=clang CXX=clang++ cmake -S "$here" -B "$here/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_SANITIZE=ON -DCORVANE_BUILD_FUZZ=ON -DCORVANE_BUILD_WORKER=OFF -DCORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$here/build-fuzz" --target voice_guards_fuzz -j "$(nproc)"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$here"/src/voice-guards/tests/fuzz_seeds/* "$corpus"/
# -timeout catches a search that outlives the step limit; crashes and sanitizer reports fail the run.
"$here/build-fuzz/src/voice-guards/voice_guards_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
