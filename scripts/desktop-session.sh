# Private desktop services for the tests of the real Linux layer: Xvfb, a D-Bus session bus,
# the accessibility bus and registry, and a PulseAudio daemon whose default sink is a null
# sink and whose default source is a pipe that tests write speech into.
# Source this file, then `desk_start` and `desk_stop`; everything is stopped by process id.
# Tests see CORVANE_DESKTOP_SESSION=1 and the microphone pipe in CORVANE_MIC_FIFO; tests that
# use the display, the clipboard or the sound server take the CTest resource lock "desktop".

desk_start() {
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

  # 44.1 kHz pinned: 16 kHz does not divide it, so resamplers must carry their phase.
  printf 'default-sample-rate = 44100\nalternate-sample-rate = 44100\n' >"$HOME/.config/pulse/daemon.conf"
  printf 'autospawn = no\n' >"$HOME/.config/pulse/client.conf"
  export CORVANE_MIC_FIFO=$XDG_RUNTIME_DIR/mic.fifo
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
  local tries=0
  until pactl info >/dev/null 2>&1; do
    sleep 0.05; tries=$((tries + 1))
    if [ $tries -gt 200 ]; then echo "desktop session: PulseAudio did not start:" >&2; cat "$DESK/pulse.log" >&2; return 1; fi
  done
  export CORVANE_DESKTOP_SESSION=1
  echo "desktop session: DISPLAY=$DISPLAY, D-Bus, accessibility bus and PulseAudio up"
}

desk_stop() {
  [ -n "${DESK:-}" ] || return 0
  kill "${DESK_PIDS[@]}" 2>/dev/null || true
  wait "${DESK_PIDS[@]}" 2>/dev/null || true
  rm -rf "$DESK"
  export HOME=$DESK_OLD_HOME
  unset DESK DISPLAY DBUS_SESSION_BUS_ADDRESS CORVANE_DESKTOP_SESSION CORVANE_MIC_FIFO XDG_RUNTIME_DIR
}
