#!/usr/bin/env bash
# Builds everything and dictates one WAV file through the C interface.
#   scripts/run.sh [file.wav] [--models DIR] [--data-root DIR] [--mode MODE]
# Without a file, a short Chinese utterance is spoken with espeak-ng. The recogniser library,
# the worker and the speech toolkit are the ones this build made or installed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
mkdir -p build
# Each step says what it does in one line; its output goes to a log that is shown in full
# when the step fails.
step() {
  local what=$1 log="$here/build/run-step.log"; shift
  echo "run.sh: $what ..."
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "run.sh: $what failed (log: $log)" >&2
    exit 1
  fi
}
step "checking the installed packages" "$here/scripts/setup.sh"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/corvane-ccache}"
step "configuring" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "building" cmake --build build -j "$(nproc)"
# The pinned dependency paths, as the configure step wrote them.
source "$here/build/deps-paths.sh"

wav=""
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then wav="$1"; shift; fi
if [ -z "$wav" ]; then
  wav=$(mktemp --suffix=.wav)
  espeak-ng -v zh -w "$wav.raw.wav" "二零二四年的项目总结会议在明天下午开始。"
  sox "$wav.raw.wav" -r 16000 -c 1 -b 16 "$wav"
  rm -f "$wav.raw.wav"
fi
# Without a models folder of the user's, a demonstration folder of random-weight models shows the
# whole road working; its recognised and corrected text is gibberish by nature.
extra=()
case " $* " in
  *" --models "*) ;;
  *)
    demo="$here/build/demo"
    if [ ! -f "$demo/models/llm_pro.bin" ]; then
      mkdir -p "$demo/models"
      for i in 1 2 3; do "$here/build/src/voice-asr/make_tiny_whisper" "$demo/models/asr_$i.bin" "$i"; done
      cp "$CORVANE_SILERO_MODEL" "$demo/models/vad.onnx"
      cp "$here/build/test-models/tiny-qwen2.gguf" "$demo/models/llm_pro.bin"
    fi
    echo "using demonstration models (random weights) in $demo/models; pass --models DIR for real ones"
    extra=(--models "$demo/models" --data-root "$demo/data")
    ;;
esac
exec "$here/build/examples/dictate_example" "${extra[@]}" \
  --asr-lib "$here/build/src/voice-asr/crispasr/libcrispasr.so" \
  --worker "$here/build/src/worker/corvane-llm-worker" \
  --sherpa-lib "$CORVANE_SHERPA_LIBRARY" \
  "$@" "$wav"
