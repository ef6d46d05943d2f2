#!/usr/bin/env bash
# Installs the browser peer (LiveKit's browser SDK and the Chromium driver)
# from its pinned lockfile into a build directory.
#   setup.sh SOURCE_DIR DEST_DIR
# npm ci runs only when the lockfile changed since the last install.
set -euo pipefail
src=$1
dest=$2
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$src/driver.mjs" "$src/page.html" "$src/page.mjs" "$dest/"
if [[ ! -x /usr/bin/chromium ]]; then
  echo "Debian's chromium is missing: bash scripts/setup.sh installs it" >&2
  exit 1
fi
if [[ -f $dest/.installed-lock ]] && cmp -s "$src/package-lock.json" "$dest/.installed-lock" &&
   [[ -d $dest/node_modules/livekit-client ]] && [[ -d $dest/node_modules/playwright-core ]]; then
  exit 0
fi
cd "$dest"
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json .installed-lock
