#!/usr/bin/env bash
# Installs everything the build and tests need; safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

apt_packages=(
  build-essential cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev lld clang-format
  nlohmann-json3-dev libfmt-dev libre2-dev libpcre2-dev libicu-dev
  libssl-dev libcurl4-openssl-dev libcpp-httplib-dev openssl
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  espeak-ng sox python3 ca-certificates xz-utils curl
  fuse3 libfuse3-dev libseccomp-dev
)
# The desktop application, the tap helper and their tests under private desktop services, with
# the third-party programs the dictation is tried against (GTK 3, GTK 4 and Qt 5 editors), and
# both sound servers the sound tests run on (PulseAudio, and PipeWire with its PulseAudio service).
desktop_packages=(
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libxtst-dev libxi-dev libxfixes-dev
  libatspi2.0-dev libpulse-dev libavformat-dev libavcodec-dev libswresample-dev libavutil-dev libsoxr-dev
  xvfb dbus-daemon libglib2.0-bin at-spi2-core pulseaudio pulseaudio-utils ffmpeg imagemagick xdotool
  x11-utils x11-apps x11-xserver-utils fonts-wqy-microhei chromium python3-onnx python3-numpy xterm
  mousepad gnome-text-editor featherpad libxres-dev
  pipewire pipewire-pulse wireplumber pipewire-bin
)
# The machine may carry its own Node.js and npm; Debian's are only a fallback.
command -v npm >/dev/null 2>&1 || apt_packages+=(nodejs npm)
# Prints the packages among the arguments that are not installed, one a line.
not_installed() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
mapfile -t missing < <(not_installed "${apt_packages[@]}")
mapfile -t missing_desktop < <(not_installed "${desktop_packages[@]}")
sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
if [ ${#missing[@]} -gt 0 ] || [ ${#missing_desktop[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]} ${missing_desktop[*]}"
  $sudo_cmd apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
if [ ${#missing_desktop[@]} -gt 0 ]; then
  # dbus-x11 must stay out: it lets GLib start stray session buses that outlive the tests.
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing_desktop[@]}"
fi

"$here/scripts/fetch-npm.sh"
