#!/bin/sh
# Runs a command with one shared library hidden from the loader: in a mount
# namespace of the command's own, an empty file is bound over each file the
# loader's cache names for it, so a library opened on first use fails to open
# ("file too short"). Nothing outside the namespace changes.
#   without_library.sh libsodium.so.23 COMMAND...
set -e
name=$1
shift
exec unshare -m --propagation private sh -c '
  name=$1; shift
  empty=$(mktemp)
  for path in $(ldconfig -p | awk -v n="$name" "\$1 == n { print \$NF }"); do
    mount --bind "$empty" "$(readlink -f "$path")"
  done
  status=0
  "$@" || status=$?
  rm -f "$empty"
  exit $status' sh "$name" "$@"
