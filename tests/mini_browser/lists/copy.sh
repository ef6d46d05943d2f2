#!/usr/bin/env bash
# Copies the filter lists that Debian's uBlock Origin package ships into a
# test fixture folder (no download at test time).
#   copy.sh DEST_DIR
set -euo pipefail
dest=$1
assets=$(dpkg -L webext-ublock-origin-firefox | grep '/assets/thirdparties/easylist/easylist.txt$' | head -n1)
assets=${assets%/thirdparties/easylist/easylist.txt}
[[ -n $assets ]] || { echo "webext-ublock-origin-firefox is not installed" >&2; exit 1; }
mkdir -p "$dest"
cp "$assets/thirdparties/easylist/easylist.txt" "$assets/thirdparties/easylist/easyprivacy.txt" "$dest/"
for f in filters privacy quick-fixes unbreak; do cp "$assets/ublock/$f.min.txt" "$dest/ubo-$f.txt"; done
