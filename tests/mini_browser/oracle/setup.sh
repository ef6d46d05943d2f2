#!/usr/bin/env bash
# Installs the independent engine from its pinned lockfile into a build
# directory and generates the filter lists and corpus beside it, with the
# real request corpus turned into JSON.
#   setup.sh SOURCE_DIR DEST_DIR REAL_LISTS_DIR
set -euo pipefail
src=$1
dest=$2
real=$3
mkdir -p "$dest"
rm -rf "$dest/lists"
python3 "$src/../lists/gen_lists.py" "$dest/lists"
cp "$src/package.json" "$src/package-lock.json" "$src/oracle.js" "$dest/"
node "$src/real_corpus.js" "$real/requests.ts" "$dest/real-corpus.json"
if [[ -f $dest/.installed-lock ]] && cmp -s "$src/package-lock.json" "$dest/.installed-lock" &&
   [[ -d $dest/node_modules/@ghostery/adblocker ]]; then
  exit 0
fi
cd "$dest"
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json .installed-lock
