#!/usr/bin/env bash
# Builds everything and dictates one WAV file through the C interface.
#   scripts/run.sh [file.wav] [extra dictate_example options]
# Without a file, a short Chinese utterance is spoken with espeak-ng.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
"$here/scripts/setup.sh"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/corvane-ccache}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

wav="${1:-}"
[ $# -gt 0 ] && shift
if [ -z "$wav" ]; then
  wav=$(mktemp --suffix=.wav)
  espeak-ng -v zh -w "$wav.raw.wav" "今天下午三点开会，讨论语音输入的新版本。"
  sox "$wav.raw.wav" -r 16000 -c 1 -b 16 "$wav"
  rm -f "$wav.raw.wav"
fi
exec "$here/build/examples/dictate_example" "$@" "$wav"
