#!/bin/sh
# Runs a command with one shared library hidden from the loader: in a mount
# namespace of the command's own, an empty file is bound over each file the
# loader's cache names for it, so a library opened on first use fails to open
# ("file too short"). Nothing outside the namespace changes.
# The command finds the hidden name in VORN_LIBRARY_HIDDEN; the script fails
# when the loader names no file for it.
#   without_library.sh libsodium.so.23 COMMAND...
set -e
name=$1
shift
exec unshare -m --propagation private sh -c '
  set -e
  name=$1; shift
  empty=$(mktemp)
  hidden=0
  for path in $(ldconfig -p | awk -v n="$name" "\$1 == n { print \$NF }"); do
    mount --bind "$empty" "$(readlink -f "$path")"
    hidden=$((hidden + 1))
  done
  # Nothing hidden would leave the test looking at the library it means to miss.
  if [ "$hidden" = 0 ]; then echo "without_library.sh: the loader knows no $name" >&2; exit 1; fi
  set +e
  export VORN_LIBRARY_HIDDEN="$name"
  status=0
  "$@" || status=$?
  rm -f "$empty"
  exit $status' sh "$name" "$@"
