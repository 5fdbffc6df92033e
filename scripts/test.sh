#!/usr/bin/env bash
# Builds everything and runs every test once: the desktop layer's and the worker's in the normal
# tree, the others under the sanitizers. Each stage's wall time and CPU time (its processes' user
# and system time) is printed as it ends and again in a table at the end, with the whole run's
# wall time (the sanitizer builds overlap the tests).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

stage_log=$(mktemp)
cpu_file=$(mktemp)
run_start=$EPOCHREALTIME
cleanup() { summary; rm -f "$stage_log" "$cpu_file" "$cpu_file".*; }
trap cleanup EXIT
# Sets cpu_now to the CPU seconds of this shell's finished child processes. `times` is a builtin
# run in this shell (a command substitution would fork and report the fork's own children).
children_cpu() {
  local f="$cpu_file.$BASHPID"  # one file per shell: the sanitizer builds count theirs in a subshell
  times >"$f"
  cpu_now=$(tail -n 1 "$f" |
    awk '{ s = 0; for (i = 1; i <= NF; i++) { split($i, p, "m"); s += p[1] * 60 + p[2] } printf "%.1f", s }')
}
# stage NAME COMMAND...: runs the command (a function too) in this shell and records its cost.
stage() {
  local name=$1 start cpu0 rc=0 wall cpu
  shift
  start=$EPOCHREALTIME
  children_cpu
  cpu0=$cpu_now
  "$@" || rc=$?
  wall=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  children_cpu
  cpu=$(awk -v a="$cpu0" -v b="$cpu_now" 'BEGIN { printf "%.1f", b - a }')
  printf '%-12s %8ss wall %8ss CPU\n' "$name" "$wall" "$cpu" | tee -a "$stage_log"
  return "$rc"
}
summary() {
  [ -s "$stage_log" ] || return 0
  echo "== stages: wall and CPU seconds =="
  cat "$stage_log"
  awk -v wall="$(awk -v a="$run_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')" \
    '{ c += $4 } END { printf "%-12s %8.1fs wall %8.1fs CPU (%.1f CPU-minutes)\n", "total", wall, c, c / 60 }' \
    "$stage_log"
}

stage setup "$here/scripts/setup.sh"
# Every tracked C and C++ file follows .clang-format, whichever commit brought its lines.
stage format "$here/scripts/check-format.sh"

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/corvane-ccache}"
export CCACHE_MAXSIZE=5G
# Relative paths in the cache key let clones and worktrees share the objects built without debug
# information (whisper.cpp); with -g ccache keys on the build folder as well.
export CCACHE_BASEDIR="$here"

# Every tree is built with clang, as scripts/run.sh builds the application: it compiles this code
# about a quarter faster than gcc. A tree configured with another compiler is configured afresh.
# A warning in this project's code fails the build of every tree (-Werror); every tree's output is
# then read for any other warning (the linker's, CMake's, the recogniser's sub-build), which fails
# the run as well: the sanitizer trees' output is otherwise shown only when they fail.
compilers=(-DCMAKE_C_COMPILER=/usr/bin/clang -DCMAKE_CXX_COMPILER=/usr/bin/clang++ -DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
# no_warnings LOG...: fails, showing them, when the build output holds a warning.
no_warnings() {
  if grep -E -H -n '(^|[^[:alnum:]_])[Ww]arning:|CMake Warning' "$@"; then
    echo "test.sh: the builds above warned" >&2
    return 1
  fi
}
# The normal tree builds the application, the worker, the tap helper and the tests no sanitizer
# tree can run (the desktop layer's, the worker's); every other test program runs once, in the ASan
# and UBSan tree below. Running them here as well took a fifth of the run's CPU time. The
# benchmarks, which nothing here runs, compile later beside the ASan tests (a seventh of this build).
# A new tree is made with Ninja; one made before (a plain `cmake -B build` makes one for make) keeps
# its generator, which cmake refuses to change in an existing tree.
normal_log="$here/build/normal-build.log"
build_normal() {
  mkdir -p build
  { CMAKE_GENERATOR=Ninja cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compilers[@]}" \
    -DCORVANE_BUILD_SANITIZED_TESTS=OFF -DCORVANE_BENCH_IN_ALL=OFF && cmake --build build -j "$jobs"; } 2>&1 |
    tee "$normal_log"
}
stage build build_normal
no_warnings "$normal_log"

# The sanitizer builds link the whisper.cpp libraries of the normal build: the engine is never
# instrumented, so compiling it again would give the same objects.
whisper_prebuilt=(-DCORVANE_WHISPER_PREBUILT="$here/build/src/voice-asr/crispasr/whisper")

# The core's concurrency tests under ThreadSanitizer; only the programs that hold them are built,
# unoptimised with line tables: a fifth less compile time than -O1, and these few tests run in
# seconds either way.
build_tsan() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug "${compilers[@]}" \
    -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" -DCORVANE_SANITIZE_THREAD=ON \
    -DCMAKE_DISABLE_PRECOMPILE_HEADERS=OFF \
    -DCORVANE_BUILD_WORKER=OFF -DCORVANE_BUILD_BENCH=OFF "${whisper_prebuilt[@]}" &&
    cmake --build build-tsan -j "$jobs" --target corvane_core_concurrency_tests voice_storage_concurrency_tests \
    common_concurrency_tests voice_diarization_concurrency_tests corvane_app_concurrency_tests
}
# The core parses untrusted JSON, text and audio: run its tests under ASan and UBSan too.
# The worker is left out of this build; tests that need it use the one built above.
# The desktop layer is left out too: GTK, fontconfig and WebKit keep process-lifetime caches the
# leak checker reports; the application's portable classes still run here on the headless layer.
# The fuzzers are built in this tree as well, on the same instrumented libraries. The libraries at
# -O1: unoptimised, their coverage hooks made the tests take about three times the CPU, far more
# than -O1 costs to compile (the test programs' own code is unoptimised, see cmake/Corvane.cmake);
# line tables only (-g1) still name file and line in every report.
# The core's test programs (label "core") and the tap helper's sound-server tests are built first
# and the file below made, so that those tests run while the rest of the tree builds: waiting for
# the whole tree held the run for minutes.
asan_core_built="$here/build-asan/core-tests-built"
asan_built="$here/build-asan/tree-built"
build_asan() {
  rm -f "$asan_core_built" "$asan_built"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "${compilers[@]}" \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
    -DCORVANE_SANITIZE=ON -DCORVANE_BUILD_FUZZ=ON \
    -DCORVANE_BUILD_WORKER=OFF -DCORVANE_BUILD_BENCH=OFF -DCORVANE_BUILD_DESKTOP=OFF "${whisper_prebuilt[@]}" &&
    cmake --build build-asan -j "$jobs" --target corvane_core_tests corvane_page_tests audio_tap_pulse_tests &&
    touch "$asan_core_built" &&
    cmake --build build-asan -j "$jobs"
}
# The sanitizer trees compile beside tests, at the lowest priority, so the compilers take only the
# processors the tests leave: the ASan tree while the normal tests run (those mostly wait on the
# desktop), the TSan tree and then the benchmarks while the ASan tests and the fuzzers run (those
# wait on child processes, and each fuzzer is one process). Their output goes to a file, shown when
# they fail.
sanitizer_log="$here/build/sanitizer-builds.log"
: >"$sanitizer_log"
background=()
# Job control gives a background job a process group of its own, so an early exit can stop it whole.
in_background() {
  set -m
  ( renice -n 19 -p "$BASHPID" >/dev/null; "$@" ) >>"$sanitizer_log" 2>&1 &
  background+=($!)
  set +m
}
# The process ids below PID, at any depth.
descendants() {
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    descendants "$child"
  done
}
# renice_job PRIORITY PID: the job and the compilers already running in it (ninja starts each in a
# process group of its own); those it starts later take ninja's priority.
renice_job() {
  renice -n "$1" -p "$2" $(descendants "$2") >/dev/null 2>&1 || true
}
wait_background() {  # the job's process id
  local rc=0
  # Nothing runs beside it now: back to the normal priority, or other programs on a busy machine
  # would leave it almost no processor time at all.
  renice_job 0 "$1"
  wait "$1" || rc=$?
  if [ "$rc" -ne 0 ]; then cat "$sanitizer_log"; exit "$rc"; fi
}
# wait_for_file FILE PID: waits, at the normal priority, until the background job PID has made
# FILE; a job that ended without it failed (or was never to make it), and ends the run.
wait_for_file() {
  renice_job 0 "$2"
  while [ ! -e "$1" ]; do
    local state
    state=$(ps -o stat= -p "$2" 2>/dev/null | tr -d " ") || state=gone
    [ -n "$state" ] || state=gone
    if [ "$state" = gone ] || [ "${state:0:1}" = Z ]; then
      wait_background "$2"
      [ -e "$1" ] || { echo "test.sh: $1 was not made" >&2; exit 1; }
    fi
    sleep 1
  done
}
trap 'for b in "${background[@]}"; do kill -- -"$b" 2>/dev/null || true; done; desk_stop; cleanup' EXIT

# The TSan tree and the benchmarks follow the ASan tree in the same job, so the compilers go on
# beside whatever tests run then: started only once the tap helper's PipeWire tests had ended, they
# left both processors mostly idle through those. The TSan tests start once their tree is built,
# the benchmarks, which no test waits for, compiling beside them.
tsan_built="$here/build-tsan/tree-built"
rm -f "$tsan_built"
build_sanitized() {
  stage build-asan build_asan && touch "$asan_built" && stage build-tsan build_tsan && touch "$tsan_built" &&
    stage build-bench cmake --build build -j "$jobs" --target benchmarks
}
in_background build_sanitized
sanitizer_builds=$!

# The real desktop layer's tests need a display, D-Bus, the accessibility bus and a sound server.
source "$here/scripts/desktop-session.sh"
desk_start

# in_session SERVER COMMAND...: runs the command in a subshell inside a desktop session of its own,
# which is stopped whatever the command or the session's start answered. The start is checked
# itself: where the caller's failures do not end the shell (under `||`), a session half made would
# otherwise run the tests in the environment of the one before.
in_session() {
  local server=$1
  shift
  ( DESK=  # the caller's session is not this one's to stop
    rc=0
    if desk_start "$server"; then "$@" || rc=$?; else rc=$?; fi
    desk_stop
    exit "$rc" )
}

# The sound tests once more on PipeWire (pipewire-pulse with WirePlumber, the desktop most users
# run), each time in a desktop session of its own: the microphone's and the meetings' end to end
# here, the tap helper's in the ASan tree below. They mostly wait on real-time audio, so each runs
# while a sanitizer tree builds at the lowest priority, never beside other tests: on two
# processors those starved PipeWire's graph, which then lost parts of the recordings.
# pipewire_stage NAME TREE REGEX [ENV...]
pipewire_stage() {
  local name=$1 tree=$2 tests=$3
  shift 3
  in_session pipewire stage "$name" env "$@" ctest --test-dir "$tree" -j "$jobs" --output-on-failure --timeout 600 \
    -R "$tests" --no-tests=error
}
# Those tests hold the one display, clipboard and sound server of their session (the lock
# "desktop"), so in one session they run one after another, mostly waiting on the desktop: every
# second test runs in a second session of its own beside the first (ctest -I). Its output follows
# the first half's.
normal_tests() {
  local rc=0 second log="$here/build/second-session-tests.log"
  in_session "$CORVANE_SOUND_SERVER" ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600 -I 2,,2 \
    >"$log" 2>&1 &
  second=$!
  ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600 -I 1,,2 || rc=$?
  wait "$second" || rc=$?
  echo "== the tests of the second desktop session =="
  cat "$log"
  return "$rc"
}
# The test programs list their tests once, before the two runs below read the list.
ctest --test-dir build -N >/dev/null
# Each foreground stage runs in a subshell of its own, whose CPU count cannot take in a background
# build's when that ends meanwhile.
( stage test normal_tests )
pipewire_stage test-pipewire build \
  '^(PulseMicrophone|MicrophoneLoss)\.|^InstalledApp\.(MeetingAndImportFromTheWorkbenchReachTheArchiveAndThePage|AMeetingCutShortIsOnDiskAndTranscribedAtTheNextStart)$'

# The core's tests and the tap helper's on PipeWire in the ASan tree as soon as their programs are
# built; the rest of the tree goes on building beside them, at the lowest priority again.
asan_env=(CORVANE_WORKER_BIN="$here/build/src/worker/corvane-llm-worker"
  CORVANE_TINY_MODEL="$here/build/test-models/tiny-qwen2.gguf"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
wait_for_file "$asan_core_built" "$sanitizer_builds"
renice_job 19 "$sanitizer_builds"
( stage test-asan-core env "${asan_env[@]}" ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 900 \
  -L '^core$' --no-tests=error )
pipewire_stage test-pipewire-asan build-asan '^TapProgram\.' \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

wait_for_file "$asan_built" "$sanitizer_builds"
renice_job 19 "$sanitizer_builds"

# Beside the ASan tests, which leave a third of two processors idle (they wait on child processes
# and the desktop): short bounded fuzzing runs in the ASan tree (a fixed time each, one process a
# fuzzer), below the tests' priority so that they take only what the tests leave. Their output
# follows the ASan tests'.
fuzz_log="$here/build-asan/fuzz.log"
set -m  # a process group of its own, which an early exit stops whole
( stage fuzz nice -n 10 "$here/scripts/fuzz.sh" 5 "$here/build-asan" ) >"$fuzz_log" 2>&1 &
fuzzing=$!
set +m
background+=("$fuzzing")

( stage test-asan env "${asan_env[@]}" ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 900 \
  -LE '^core$' )
fuzz_rc=0
wait "$fuzzing" || fuzz_rc=$?
echo "== the fuzzing =="
cat "$fuzz_log"
[ "$fuzz_rc" -eq 0 ] || exit "$fuzz_rc"

# The concurrency programs' tests, selected by their label: a test renamed or moved between
# them still runs, and a run that finds none (a label lost, a program not built) fails. Then the
# checks that this tree's build rejects locking faults, found the same way: selected together,
# either label would pass for the other when lost.
tsan_tests() {
  local label
  for label in concurrency thread-safety; do
    ctest --test-dir build-tsan -j "$jobs" --output-on-failure --timeout 600 -L "^$label\$" --no-tests=error || return
  done
}
wait_for_file "$tsan_built" "$sanitizer_builds"
renice_job 19 "$sanitizer_builds"
( TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$here/scripts/tsan.supp" \
  stage test-tsan tsan_tests )
wait_background "$sanitizer_builds"
grep -E '^build-(bench|asan|tsan) ' "$sanitizer_log"
no_warnings "$sanitizer_log"
