#!/usr/bin/env bash
# Fetches the pinned registry packages whose sources or binaries the build uses,
# checks each tarball against its recorded integrity and unpacks it under .deps/npm.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dest="$here/.deps/npm"
mkdir -p "$dest/tarballs"

while read -r spec integrity; do
  [ -z "$spec" ] && continue
  dir="$dest/$(echo "$spec" | tr '/@' '__')"
  [ -f "$dir/.ok" ] && continue
  rm -rf "$dir"
  echo "fetch-npm: $spec"
  # npm's own messages are kept and shown whole when the fetch fails.
  if ! tgz=$(cd "$dest/tarballs" && npm pack --loglevel=error "$spec" 2>"$dest/npm-error.log" | tail -n 1) || [ -z "$tgz" ]; then
    cat "$dest/npm-error.log" >&2
    echo "fetch-npm: fetching $spec failed" >&2; exit 1
  fi
  algo=${integrity%%-*}; want=${integrity#*-}
  got=$(openssl dgst -"$algo" -binary "$dest/tarballs/$tgz" | base64 -w0)
  if [ "$got" != "$want" ]; then
    echo "integrity mismatch for $spec" >&2; rm -f "$dest/tarballs/$tgz"; exit 1
  fi
  mkdir -p "$dir"
  tar -xzf "$dest/tarballs/$tgz" -C "$dir"
  touch "$dir/.ok"
done < "$here/scripts/npm-pins.txt"
