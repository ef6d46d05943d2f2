#!/usr/bin/env bash
# Installs the werift peer from its pinned lockfile into a build directory.
#   setup.sh SOURCE_DIR DEST_DIR
# npm ci runs only when the lockfile changed since the last install.
set -euo pipefail
src=$1
dest=$2
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$src/peer.mjs" "$dest/"
if [[ -f $dest/.installed-lock ]] && cmp -s "$src/package-lock.json" "$dest/.installed-lock" &&
   [[ -d $dest/node_modules/werift ]]; then
  exit 0
fi
cd "$dest"
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json .installed-lock
