#!/usr/bin/env bash
# Run on the host executable right after it is linked: moves the libraries a
# bare web view does not need behind everything the web view loads.
#
#   bash scripts/host-libraries-last.sh EXECUTABLE LIBRARY-DIR C-COMPILER [ON-FIRST-USE]
#
# At start the loader resolves every symbol the web engine imports (some 70,000)
# by walking the process's libraries breadth first from the executable. Each
# library the executable names itself sits in that walk ahead of all of
# WebKit's own dependencies, so the host's C++ libraries (protobuf, OpenSSL,
# re2, spdlog...) were searched, and missed, on nearly every one of those
# lookups: 6 to 8 ms of the start on this kind of machine.
#
# Here libvorn-host-libraries.so is written to LIBRARY-DIR (the executable's
# ../lib/vorn-desktop, where the packages put it too): an empty library naming
# every library the executable names beyond a bare web view's, in the same
# order. The executable then names the web view's libraries and that one, after
# WebKit's. The moved libraries are still loaded before any code of ours runs
# and resolve the same symbols, only later in the walk.
#
# ON-FIRST-USE lists libraries the executable opens when it first calls them
# (OpenSSL); naming one of them means a function it calls has no stand-in.
set -euo pipefail
executable=$1
library_dir=$2
compiler=$3
on_first_use=${4:-}
shim=libvorn-host-libraries.so

# What a bare WebKitGTK program names (the start-up benchmark's minimal one),
# libm, which its C++ runtime brings anyway, and the loader itself.
stays='^(lib(webkit2gtk-4\.1\.so\.0|gtk-3\.so\.0|glib-2\.0\.so\.0|gio-2\.0\.so\.0|gobject-2\.0\.so\.0|stdc\+\+\.so\.6|m\.so\.6|gcc_s\.so\.1|c\.so\.6)|ld-linux-x86-64\.so\.2)$'

needed_of() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
mapfile -t needed < <(needed_of "$executable")
for lib in $on_first_use; do
  for named in "${needed[@]}"; do
    if [[ "$named" == "$lib" ]]; then
      echo "host-libraries-last: $executable names $lib, which it opens on first use: a function of it that the" \
        "host calls has no trampoline (src/app/openssl/*.symbols)" >&2
      exit 1
    fi
  done
done
moved=() renamed="" seen_webkit=0
for lib in "${needed[@]}"; do
  [[ "$lib" != libwebkit2gtk-4.1.so.0 ]] || seen_webkit=1
  [[ "$lib" =~ $stays ]] || { moved+=("$lib"); ((seen_webkit)) && renamed=$lib; }
done
if [[ -z "$renamed" ]]; then
  echo "host-libraries-last: $executable names nothing of its own after libwebkit2gtk-4.1.so.0" >&2
  exit 1
fi

mkdir -p "$library_dir"
links=()
for lib in "${moved[@]}"; do links+=("-l:$lib"); done
# Built from no code at all, as an ordinary library (the C library, a
# non-executable stack) so that packaging checks take it as one.
"$compiler" -shared -x c /dev/null -Wl,-soname,"$shim" -Wl,-z,noexecstack -Wl,--no-as-needed "${links[@]}" \
  -o "$library_dir/$shim.new"
strip --strip-unneeded "$library_dir/$shim.new"
mv -f "$library_dir/$shim.new" "$library_dir/$shim"

# The names go in place (an edit that shrinks the list), then the last moved
# one after WebKit's becomes ours, which puts ours after WebKit's. patchelf
# 0.14 mixes up the second when asked for both in one run.
removals=()
for lib in "${moved[@]}"; do [[ "$lib" == "$renamed" ]] || removals+=(--remove-needed "$lib"); done
((${#removals[@]} == 0)) || patchelf "${removals[@]}" "$executable"
patchelf --replace-needed "$renamed" "$shim" "$executable"

# The order expected: the web view's names with ours in the renamed one's place.
mapfile -t result < <(needed_of "$executable")
order=()
for lib in "${needed[@]}"; do
  if [[ "$lib" == "$renamed" ]]; then order+=("$shim"); elif [[ "$lib" =~ $stays ]]; then order+=("$lib"); fi
done
if [[ "${result[*]}" != "${order[*]}" ]]; then
  echo "host-libraries-last: $executable names ${result[*]}, not ${order[*]}" >&2
  exit 1
fi
# Found through the executable's own search path (the link sets it).
if ! readelf -d "$executable" | grep -qE '\(RUNPATH\).*\[\$ORIGIN/\.\./lib/vorn-desktop\]$'; then
  echo "host-libraries-last: $executable has no search path \$ORIGIN/../lib/vorn-desktop" >&2
  exit 1
fi
