#!/usr/bin/env bash
# Sets up, builds, installs into a local prefix and starts the desktop application.
#   scripts/run.sh [--prefix DIR]
#       starts CorvaneApp on this desktop session (status item in the tray, right Alt dictates)
#   scripts/run.sh --dictate [file.wav] [--models DIR] [--data-root DIR] [--mode MODE]
#       dictates one WAV file headless through the C interface and prints every stage
# Without real models in the models folder, both use a demonstration folder of random-weight
# models; the user's settings and records stay in the one data root whatever models serve.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

prefix="$here/build/install"
if [ "${1:-}" = "--prefix" ] && [ $# -ge 2 ]; then prefix=$2; fi
# One application runs on a display: a start while one runs there asks it to show its window and
# ends, and the application says so itself. The installed one can tell at once, before the
# set-up, the build and the install, which made a hand-over take seconds.
hand_over_to_a_running_one() {
  local instance
  [ -n "${DISPLAY:-}" ] && [ -x "$prefix/bin/CorvaneApp" ] || return 0
  instance=$("$prefix/bin/CorvaneApp" --print-paths 2>/dev/null | sed -n 's/^instance: //p') || return 0
  if [ -n "$instance" ] && gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$instance" 2>/dev/null | grep -q true; then
    exec "$prefix/bin/CorvaneApp"
  fi
}
[ "${1:-}" = "--dictate" ] || hand_over_to_a_running_one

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
# clang, as scripts/test.sh builds the same tree; a tree configured with gcc is configured afresh.
# A new tree is made with Ninja; one made before (a plain `cmake -B build` makes one for make) keeps
# its generator, which cmake refuses to change in an existing tree.
step "configuring" env CMAKE_GENERATOR=Ninja cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=/usr/bin/clang -DCMAKE_CXX_COMPILER=/usr/bin/clang++
# What runs and what the install step copies (the application, the core, the worker, the tap
# helper, the recogniser library) and the demonstration models' makers; no test program.
step "building" cmake --build build -j "$(nproc)" --target runnable
# The pinned dependency paths, as the configure step wrote them.
source "$here/build/deps-paths.sh"

# The demonstration models show the whole road working; what they recognise and correct is
# gibberish by nature, so the guards' honest verdict is what comes out.
demo="$here/build/demo/models"
demo_models() {
  if [ ! -f "$demo/llm_pro.bin" ]; then
    mkdir -p "$demo"
    for i in 1 2 3; do "$here/build/src/voice-asr/make_tiny_whisper" "$demo/asr_$i.bin" "$i"; done
    cp "$CORVANE_SILERO_MODEL" "$demo/vad.onnx"
    cp "$here/build/test-models/tiny-qwen2.gguf" "$demo/llm_pro.bin"
  fi
  # The core reports the folder as demonstration models; the HUD and the page then say so.
  echo "random-weight demonstration models written by scripts/run.sh" > "$demo/demonstration-models.txt"
}

# The data root the core opens by default, the application's own: KESTRUNE_DATA_DIR unless blank,
# else Kestrune in the XDG data folder (XDG_DATA_HOME when absolute).
default_data_root() {
  if [ -n "${KESTRUNE_DATA_DIR:-}" ] && [ -n "${KESTRUNE_DATA_DIR//[[:space:]]/}" ]; then
    echo "$KESTRUNE_DATA_DIR"
  elif [[ "${XDG_DATA_HOME:-}" == /* ]]; then
    echo "$XDG_DATA_HOME/Kestrune"
  else
    echo "$HOME/.local/share/Kestrune"
  fi
}
data_root=$(default_data_root)

if [ "${1:-}" = "--dictate" ]; then
  shift
  # The dictation reads and writes a data root (settings, hotwords, records): say which.
  given="" previous=""
  for arg in "$@"; do
    [ "$previous" = --data-root ] && given=$arg
    previous=$arg
  done
  if [ -n "$given" ]; then
    echo "using the data root $given (--data-root)"
  else
    echo "using the data root $data_root, the application's own (its settings, hotwords and records); pass --data-root DIR for another"
  fi
  wav=""
  if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then wav="$1"; shift; fi
  if [ -z "$wav" ]; then
    # Spoken once into the build folder: nothing is left behind in the temporary folder. Resampled,
    # espeak-ng's loudest peaks clipped; sox's guard lowers the gain just enough.
    wav="$here/build/dictation-example.wav"
    if [ ! -s "$wav" ]; then
      espeak-ng -v zh --stdout "二零二四年的项目总结会议在明天下午开始。" |
        sox -G -t wav - -r 16000 -c 1 -b 16 "$wav.part.wav"
      mv "$wav.part.wav" "$wav"
    fi
  fi
  extra=()
  case " $* " in
    *" --models "*) ;;
    *)
      demo_models
      echo "using demonstration models (random weights) in $demo; pass --models DIR for real ones"
      extra=(--models "$demo")
      ;;
  esac
  exec "$here/build/examples/dictate_example" "${extra[@]}" \
    --asr-lib "$here/build/src/voice-asr/crispasr/libcrispasr.so" \
    --worker "$here/build/src/worker/corvane-llm-worker" \
    --sherpa-lib "$CORVANE_SHERPA_LIBRARY" \
    "$@" "$wav"
fi

step "installing into $prefix" cmake --install build --prefix "$prefix"

models="${KESTRUNE_MODELS_DIR:-$data_root/models}"
# Earlier the demonstration models made their folder the data root: what was made there then
# moves to the one data root while that has nothing yet, and is pointed at otherwise.
earlier="$here/build/demo/data"
if [ -n "$(ls -A "$earlier" 2>/dev/null | grep -vx models)" ]; then
  if [ ! -e "$data_root" ]; then
    mkdir -p -m 700 "$data_root"
    find "$earlier" -mindepth 1 -maxdepth 1 ! -name models -exec mv -t "$data_root" {} +
    echo "run.sh: the settings and records made with the demonstration models moved from $earlier to $data_root"
  else
    echo "run.sh: settings and records made earlier with the demonstration models are in $earlier (the data root is $data_root)"
  fi
fi
if [ ! -f "$models/asr_1.bin" ] && [ ! -f "$models/asr_1.gguf" ]; then
  demo_models
  export KESTRUNE_MODELS_DIR="$demo"
  echo "run.sh: no models in $models: using the demonstration models in $demo (random weights, their"
  echo "run.sh: text is gibberish and usually filtered); settings and records stay in $data_root;"
  echo "run.sh: put real models into $models for real text"
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "run.sh: CorvaneApp needs a graphical desktop session (DISPLAY is not set); headless, use: bash scripts/run.sh --dictate" >&2
  exit 1
fi
# One may have started meanwhile, or none was installed before.
hand_over_to_a_running_one
echo "run.sh: starting $prefix/bin/CorvaneApp: its status item is in the tray, right Alt held dictates"
echo "run.sh: into the focused application, Ctrl+T translates the selection; Ctrl+C here quits"
exec "$prefix/bin/CorvaneApp"
