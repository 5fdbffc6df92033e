#!/usr/bin/env bash
# Checks that the lines a change touches are formatted as .clang-format says: with uncommitted
# changes, those against HEAD; with a clean tree, the last commit against its first parent (for a
# merge, everything the merge brought). CORVANE_FORMAT_BASE names another commit to compare with.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  range=(HEAD)
else
  range=(HEAD~1 HEAD)
fi
[ -n "${CORVANE_FORMAT_BASE:-}" ] && range=("$CORVANE_FORMAT_BASE")
if ! git rev-parse -q --verify "${range[0]}^{commit}" >/dev/null; then
  echo "format: no commit ${range[0]} to compare with, nothing checked"
  exit 0
fi
out=$(git clang-format --extensions c,cc,cpp,h,hpp --diff "${range[@]}")
if grep -q '^@@' <<<"$out"; then
  echo "format: these lines differ from .clang-format (git clang-format ${range[*]} mends them):"
  echo "$out"
  exit 1
fi
echo "format: the changed lines follow .clang-format"
