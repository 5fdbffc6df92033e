# Private desktop services for the tests of the real Linux layer: Xvfb, a D-Bus session bus,
# the accessibility bus and registry, and a sound server whose default sink is a null sink and
# whose default source is a pipe that tests write speech into.
# Source this file, then `desk_start [pulseaudio|pipewire]` and `desk_stop`; everything is
# stopped by process id. The sound server is PulseAudio unless the argument or
# CORVANE_SOUND_SERVER names PipeWire (pipewire with WirePlumber and pipewire-pulse, which serves
# the same client protocol). Tests see CORVANE_DESKTOP_SESSION=1, the server in
# CORVANE_SOUND_SERVER and the microphone pipe in CORVANE_MIC_FIFO; tests that use the display,
# the clipboard or the sound server take the CTest resource lock "desktop".

desk_start() {
  local server=${1:-${CORVANE_SOUND_SERVER:-pulseaudio}}
  case $server in
    pulseaudio|pipewire) ;;
    *) echo "desktop session: unknown sound server '$server' (pulseaudio or pipewire)" >&2; return 1 ;;
  esac
  DESK=$(mktemp -d /tmp/corvane-desk-XXXXXX)
  DESK_OLD_HOME=$HOME
  export XDG_RUNTIME_DIR=$DESK/run HOME=$DESK/home
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  mkdir -p "$HOME/.config/pulse"
  unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS NO_AT_BRIDGE PULSE_SERVER
  DESK_PIDS=()

  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$DESK/display" >"$DESK/xvfb.log" 2>&1 &
  DESK_PIDS+=($!)
  until [ -s "$DESK/display" ]; do sleep 0.02; done
  export DISPLAY=:$(cat "$DESK/display")

  dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$DESK/dbus.addr" >"$DESK/dbus.log" 2>&1 &
  DESK_PIDS+=($!)
  until [ -s "$DESK/dbus.addr" ]; do sleep 0.02; done
  export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$DESK/dbus.addr")

  /usr/libexec/at-spi-bus-launcher --launch-immediately >"$DESK/a11y.log" 2>&1 &
  DESK_PIDS+=($!)
  until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.a11y.Bus 2>/dev/null | grep -q true; do sleep 0.02; done
  /usr/libexec/at-spi2-registryd >"$DESK/registryd.log" 2>&1 &
  DESK_PIDS+=($!)

  printf 'autospawn = no\n' >"$HOME/.config/pulse/client.conf"
  export CORVANE_MIC_FIFO=$XDG_RUNTIME_DIR/mic.fifo
  if [ "$server" = pipewire ]; then desk_start_pipewire || return 1; else desk_start_pulseaudio || return 1; fi
  export CORVANE_SOUND_SERVER=$server
  export CORVANE_DESKTOP_SESSION=1
  echo "desktop session: DISPLAY=$DISPLAY, D-Bus, accessibility bus and $server up"
}

# desk_sound_server SERVER DIR: a second sound server of its own, for a test that ends one: its
# runtime folder is DIR/run (clients find it with XDG_RUNTIME_DIR=DIR/run), its home DIR/home,
# and its process ids are written to DIR/pids, one a line, for the caller to stop.
desk_sound_server() {
  (
    DESK=$2
    export XDG_RUNTIME_DIR=$DESK/run HOME=$DESK/home CORVANE_MIC_FIFO=$DESK/run/mic.fifo
    unset PULSE_SERVER
    mkdir -p -m 700 "$XDG_RUNTIME_DIR" && mkdir -p "$HOME/.config/pulse" || exit 1
    printf 'autospawn = no\n' >"$HOME/.config/pulse/client.conf"
    DESK_PIDS=()
    rc=0
    case $1 in
      pipewire) desk_start_pipewire || rc=1 ;;
      # The first daemon holds PulseAudio's name on the session bus; without a bus this one does without.
      *) (unset DBUS_SESSION_BUS_ADDRESS; desk_start_pulseaudio; printf '%s\n' "${DESK_PIDS[@]}" >"$DESK/pids") || rc=1
         mapfile -t DESK_PIDS <"$DESK/pids" ;;
    esac
    printf '%s\n' "${DESK_PIDS[@]}" >"$DESK/pids"
    exit $rc
  )
}

# Polls until `pactl info` answers (10 s at most); on failure shows the server's log.
desk_wait_for_pactl() {
  local tries=0
  until pactl info >/dev/null 2>&1; do
    sleep 0.05; tries=$((tries + 1))
    if [ $tries -gt 200 ]; then echo "desktop session: $1 did not start:" >&2; cat "$2" >&2; return 1; fi
  done
}

desk_start_pulseaudio() {
  # 44.1 kHz pinned: 16 kHz does not divide it, so resamplers must carry their phase.
  printf 'default-sample-rate = 44100\nalternate-sample-rate = 44100\n' >"$HOME/.config/pulse/daemon.conf"
  cat >"$DESK/pulse.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=ci_out rate=44100 channels=2
load-module module-pipe-source source_name=ci_mic file=$CORVANE_MIC_FIFO format=s16le rate=16000 channels=1
set-default-sink ci_out
set-default-source ci_mic
PA
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no --log-level=error \
    -F "$DESK/pulse.pa" >"$DESK/pulse.log" 2>&1 &
  DESK_PIDS+=($!)
  desk_wait_for_pactl PulseAudio "$DESK/pulse.log"
}

# PipeWire's graph runs at 48 kHz whatever the sink says; the null sink still reports 44.1 kHz
# to clients, so the helper's resampler sees the same rate as on PulseAudio.
desk_start_pipewire() {
  pipewire >"$DESK/pipewire.log" 2>&1 &
  DESK_PIDS+=($!)
  local tries=0
  until [ -S "$XDG_RUNTIME_DIR/pipewire-0" ]; do
    sleep 0.02; tries=$((tries + 1))
    if [ $tries -gt 500 ]; then echo "desktop session: PipeWire did not start:" >&2; cat "$DESK/pipewire.log" >&2; return 1; fi
  done
  wireplumber >"$DESK/wireplumber.log" 2>&1 &
  DESK_PIDS+=($!)
  pipewire-pulse >"$DESK/pipewire-pulse.log" 2>&1 &
  DESK_PIDS+=($!)
  # No client before the socket: libpulse makes the runtime folder, and pipewire-pulse gives up
  # when that folder appears between its own check and its mkdir.
  tries=0
  until [ -S "$XDG_RUNTIME_DIR/pulse/native" ]; do
    sleep 0.02; tries=$((tries + 1))
    if [ $tries -gt 500 ]; then echo "desktop session: pipewire-pulse did not start:" >&2; cat "$DESK/pipewire-pulse.log" >&2; return 1; fi
  done
  desk_wait_for_pactl pipewire-pulse "$DESK/pipewire-pulse.log" || return 1
  pactl load-module module-null-sink sink_name=ci_out rate=44100 channels=2 >/dev/null &&
    pactl load-module module-pipe-source source_name=ci_mic file="$CORVANE_MIC_FIFO" format=s16le rate=16000 \
      channels=1 >/dev/null || return 1
  # WirePlumber chooses defaults on its own schedule: set them until the server reports them.
  tries=0
  until [ "$(pactl get-default-sink)" = ci_out ] && [ "$(pactl get-default-source)" = ci_mic ]; do
    pactl set-default-sink ci_out; pactl set-default-source ci_mic; sleep 0.1; tries=$((tries + 1))
    if [ $tries -gt 100 ]; then echo "desktop session: PipeWire kept other defaults" >&2; return 1; fi
  done
}

desk_stop() {
  [ -n "${DESK:-}" ] || return 0
  kill "${DESK_PIDS[@]}" 2>/dev/null || true
  wait "${DESK_PIDS[@]}" 2>/dev/null || true
  rm -rf "$DESK"
  export HOME=$DESK_OLD_HOME
  unset DESK DISPLAY DBUS_SESSION_BUS_ADDRESS CORVANE_DESKTOP_SESSION CORVANE_MIC_FIFO CORVANE_SOUND_SERVER XDG_RUNTIME_DIR
}
