#!/usr/bin/env bash
# Installs the Node helpers (nostr-tools, ws) from their pinned lockfile into a
# build directory.   setup.sh SOURCE_DIR DEST_DIR
# npm ci runs only when the lockfile changed since the last install.
set -euo pipefail
src=$1
dest=$2
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$src"/*.mjs "$dest/"
if [[ -f $dest/.installed-lock ]] && cmp -s "$src/package-lock.json" "$dest/.installed-lock" &&
   [[ -d $dest/node_modules/nostr-tools ]] && [[ -d $dest/node_modules/ws ]]; then
  exit 0
fi
cd "$dest"
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json .installed-lock
