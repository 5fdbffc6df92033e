#!/usr/bin/env bash
# Checks that every tracked C and C++ file is formatted as .clang-format says (in about a second
# on eight processors), so a misformatted line fails whichever commit of a change brought it.
# `clang-format -i FILE` (or `git clang-format` before committing) mends what it names.
set -euo pipefail
cd "$(dirname "$0")/.."
# Listed apart, so that git failing (no repository, one it refuses to read as another user's)
# fails the check instead of leaving nothing to check.
files=$(mktemp)
trap 'rm -f "$files"' EXIT
git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' >"$files"
if [ ! -s "$files" ]; then
  echo "format: git lists no C or C++ file, nothing was checked"
  exit 1
fi
# clang-format's exit status says only that some file differs: what it prints names the lines.
out=$(xargs -0 -r -P "$(nproc)" -n 40 clang-format --dry-run --Werror <"$files" 2>&1) || true
if [ -n "$out" ]; then
  echo "format: these lines differ from .clang-format (clang-format -i on the files named mends them):"
  echo "$out"
  exit 1
fi
echo "format: every C and C++ file follows .clang-format"
