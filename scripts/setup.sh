#!/usr/bin/env bash
# Installs everything the build and tests need; safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

apt_packages=(
  build-essential cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev
  nlohmann-json3-dev libfmt-dev libre2-dev libpcre2-dev libicu-dev
  libssl-dev libcurl4-openssl-dev libcpp-httplib-dev openssl
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  espeak-ng sox python3 ca-certificates xz-utils
)
# The machine may carry its own Node.js and npm; Debian's are only a fallback.
command -v npm >/dev/null 2>&1 || apt_packages+=(nodejs npm)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

"$here/scripts/fetch-npm.sh"
