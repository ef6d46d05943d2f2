#!/usr/bin/env bash
# Makes the packages users install from one build: a .deb, an .rpm and an
# AppImage of the host, each with its bundle kind written into the executable's
# marker field, so that the updater of the installed program installs its
# updates the way it was installed (apt-get, dnf or zypper, else dpkg or rpm, or the
# image replaced in place).
#
#   bash scripts/package.sh [--build DIR] [--out DIR] [--kinds deb,rpm,appimage]
#                           [--version X.Y.Z] [--binary PATH] [--fast]
#
# --build   the build folder (default build/); the host and the AppImage
#           runtime must be built in it (`cmake --build build --target package`
#           builds both and runs this script)
# --out     where the packages go (default BUILD/packages)
# --kinds   which packages to make (default all three)
# --version the packages' version: the one built into the executable (its
#           VORN-PROGRAM-VERSION= field), which is also the default; another is
#           refused, since a package labelled N+1 holding N would install
#           itself again at every update check
# --binary  the executable to package (default BUILD/src/vorn-desktop)
# --fast    light compression, for tests
#
# Each package holds the stripped executable and the library that names what it
# links (in /usr/lib/vorn-desktop), `vorn-snowflake-client` beside it
# when the build has one (the Tor layer looks for it there), the desktop entry
# and the icons in the freedesktop places, manual pages, the copyright file
# (with the licences of what the package carries) and a changelog. The .deb
# depends on the Debian packages of the libraries the executable links and of
# the libraries it loads at run time (the lines of scripts/packages-run.txt
# marked so, and libXss); the .rpm on the same libraries by soname; the
# AppImage carries every library the host needs that a desktop with only GTK 3
# and WebKitGTK 4.1 does not bring (what apt installs for those two on an empty
# system, without recommendations), and takes GTK, WebKitGTK and everything
# they load from the system. Prints the path of each package made.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

build="$root/build"
out=""
kinds="deb,rpm,appimage"
version=""
binary=""
fast=0
while (($# > 0)); do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --kinds) kinds="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --binary) binary="$2"; shift 2 ;;
    --fast) fast=1; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
[[ -n "$out" ]] || out="$build/packages"
[[ -n "$binary" ]] || binary="$build/src/vorn-desktop"
[[ -x "$binary" ]] || { echo "package: no executable at $binary (build the host first)" >&2; exit 1; }
built_version=$(grep -aoE 'VORN-PROGRAM-VERSION=[0-9A-Za-z.+~-]+' "$binary" | sort -u || true)
if [[ -z "$built_version" || $(wc -l <<<"$built_version") != 1 ]]; then
  echo "package: $binary carries no single version field (VORN-PROGRAM-VERSION=)" >&2
  exit 1
fi
built_version=${built_version#VORN-PROGRAM-VERSION=}
if [[ -z "$version" ]]; then
  version=$built_version
elif [[ "$version" != "$built_version" ]]; then
  echo "package: --version $version differs from the version built into $binary ($built_version):" \
    "build the program at $version, or leave --version out" >&2
  exit 2
fi
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]*)?$ ]] ||
  { echo "package: '$version' is not a version" >&2; exit 2; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

name=vorn-desktop
app_id=chat.vorn.desktop
marker_prefix=VORN-UPDATER-BUNDLE-KIND
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

strip --strip-unneeded -o "$work/$name" "$binary"
# The executable names the web view's libraries and then this one, found through
# its search path ($ORIGIN/../lib/vorn-desktop), which names the rest of what
# it links (scripts/host-libraries-last.sh).
host_libraries=libvorn-host-libraries.so
host_libraries_path="$(dirname "$binary")/../lib/vorn-desktop/$host_libraries"
needed_libraries() {
  readelf -d "$work/$name" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -vxF "$host_libraries" || true
  [[ ! -r "$host_libraries_path" ]] || readelf -d "$host_libraries_path" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
}
if readelf -d "$work/$name" | grep -qF "[$host_libraries]" && [[ ! -r "$host_libraries_path" ]]; then
  echo "package: $binary needs $host_libraries_path (build the host first)" >&2
  exit 1
fi
ldconfig -p >"$work/ldconfig"
# Where the system's loader finds a library of this name.
# Libraries the host opens with dlopen when first used (so no package tool sees
# them in its link): the .deb depends on their packages, the .rpm requires
# them here, the AppImage carries them.
opened_at_run_time=(libsrtp2.so.1 libavcodec.so.59 libcurl.so.4 libarchive.so.13 libgnutls.so.30 libopus.so.0
  libvpx.so.7 libXtst.so.6 libxcb-xinput.so.0 libsodium.so.23
  libOpenEXRCore-3_1.so.30 libssl.so.3 libcrypto.so.3)
# Opened when present, for a feature that goes without them: the tray, sound
# through PulseAudio, the idle time. The .deb depends on their packages too.
optional_at_run_time=(libayatana-appindicator3.so.1 libpulse.so.0 libXss.so.1)
opened_requires=$(printf '%s()(64bit), ' "${opened_at_run_time[@]}" "${optional_at_run_time[@]}")
# GTK's image library loads pasted WebP images through this loader.
opened_requires="${opened_requires}webp-pixbuf-loader"
lib_path() { awk -v l="$1" '$1 == l && /x86-64/ && !found {print $NF; found = 1}' "$work/ldconfig"; }

# The executable with its marker code: the 27-byte field must occur exactly once.
stamp() { # code destination
  local offsets
  offsets=$(grep -obaF "${marker_prefix}XXX" "$work/$name" | cut -d: -f1)
  if [[ $(wc -w <<<"$offsets") != 1 ]]; then
    echo "package: the bundle-kind field is not in $binary exactly once" >&2
    exit 1
  fi
  cp "$work/$name" "$2"
  printf '%s' "$1" | dd of="$2" bs=1 seek=$((offsets + ${#marker_prefix})) conv=notrunc status=none
}

# The Snowflake client, built by the Peerweave Snowflake road into the build tree.
snowflake="${VORN_SNOWFLAKE_CLIENT:-}"
if [[ -z "$snowflake" ]]; then
  snowflake=$(find "$build" -name vorn-snowflake-client -xtype f -perm -u+x -print -quit 2>/dev/null || true)
fi
if [[ -z "$snowflake" ]]; then
  echo "package: no vorn-snowflake-client in $build: the packages go without it (no Snowflake road)" >&2
fi

# Icons from the 512-pixel application icon, in the sizes desktops ask for.
icon_src="$root/src/desktop/icons/default.png"
icons="$work/icons"
for size in 32 128 256 512; do
  mkdir -p "$icons/${size}x${size}/apps"
  convert "$icon_src" -resize "${size}x${size}" "$icons/${size}x${size}/apps/$app_id.png"
done

# The common tree under /usr of the .deb, the .rpm and the AppImage.
lay_out() { # root code
  mkdir -p "$1/usr/bin" "$1/usr/share/applications" "$1/usr/share/icons"
  stamp "$2" "$1/usr/bin/$name"
  [[ -z "$snowflake" ]] || install -m 755 "$snowflake" "$1/usr/bin/vorn-snowflake-client"
  install -m 644 "$root/packaging/$app_id.desktop" "$1/usr/share/applications/$app_id.desktop"
  cp -r "$icons" "$1/usr/share/icons/hicolor"
  mkdir -p "$1/usr/share/man/man1"
  local page
  for page in "$root"/packaging/man/*.1; do
    [[ -n "$snowflake" || "$(basename "$page")" != vorn-snowflake-client.1 ]] || continue
    gzip -9n <"$page" >"$1/usr/share/man/man1/$(basename "$page").gz"
  done
  # The web processes' navigation guard, where the host looks for it (../lib above usr/bin).
  install -D -m 644 "$build/lib/vorn-desktop/web-extensions/libvorn-navigation-guard.so" \
    "$1/usr/lib/vorn-desktop/web-extensions/libvorn-navigation-guard.so"
  strip --strip-unneeded "$1/usr/lib/vorn-desktop/web-extensions/libvorn-navigation-guard.so"
  if [[ -r "$host_libraries_path" ]]; then
    install -D -m 644 "$host_libraries_path" "$1/usr/lib/vorn-desktop/$host_libraries"
  fi
}

# The copyright file: ours, then that of each Debian package whose files the
# package carries (`$@`), as Debian states it.
write_copyright() { # destination package...
  local dest=$1 pkg
  shift
  {
    echo "Vorn desktop host (vorn-desktop)"
    echo "Copyright: Vorn <desktop@vorn.chat>. All rights reserved."
    echo "Source: https://vorn.chat"
    for pkg in "$@"; do
      [[ -r "/usr/share/doc/$pkg/copyright" ]] || continue
      printf '\n--- carried from the Debian package %s (%s) ---\n\n' "$pkg" \
        "$(dpkg-query -W -f '${Version}' "$pkg" 2>/dev/null)"
      cat "/usr/share/doc/$pkg/copyright"
    done
  } >"$dest"
}

# The packages the Snowflake client beside the host is a copy of.
snowflake_packages() {
  [[ -z "$snowflake" ]] && return 0
  dpkg-query -S "$(readlink -f "$snowflake")" 2>/dev/null | awk -F: 'NR == 1 {print $1}'
}

# The Debian packages whose static archives the executable links (the WebRTC
# kit, protobuf, RE2, pugixml, Boost.URL, two of abseil's) or whose headers'
# code it compiles in (spdlog, fmt): their notices go with it.
archive_packages() {
  local archive
  for archive in /usr/lib/x86_64-linux-gnu/libtg_owt.a /usr/lib/x86_64-linux-gnu/libprotobuf.a \
    /usr/lib/x86_64-linux-gnu/libre2.a /usr/lib/x86_64-linux-gnu/libpugixml.a \
    /usr/lib/x86_64-linux-gnu/libboost_url.a /usr/lib/x86_64-linux-gnu/libabsl_bad_optional_access.a \
    /usr/include/spdlog/spdlog-inl.h /usr/include/fmt/format-inl.h; do
    dpkg-query -S "$archive" 2>/dev/null | awk -F: 'NR == 1 {print $1}'
  done
}

changelog_date=$(date -R -d "@${SOURCE_DATE_EPOCH:-$(stat -c %Y "$binary")}")

# The Debian package of each library the executable needs or opens when first
# used, and the packages of the run list marked as loaded at run time.
debian_depends() {
  local lib path pkg resolved known
  {
    { needed_libraries; printf '%s\n' "${opened_at_run_time[@]}"; } |
      while read -r lib; do
      path=$(lib_path "$lib")
      [[ -n "$path" ]] || continue
      resolved=$(readlink -f "$path")
      # Merged /usr: dpkg knows a file under the path its package wrote.
      for known in "$resolved" "$path" "${resolved#/usr}"; do
        pkg=$(dpkg-query -S "$known" 2>/dev/null | awk -F: 'NR == 1 {print $1}')
        [[ -z "$pkg" ]] || break
      done
      [[ -z "$pkg" ]] || echo "$pkg"
    done
    sed -n 's/^\([a-z0-9][a-z0-9.+-]*\)[[:space:]]*#.*loaded at run time.*/\1/p' "$root/scripts/packages-run.txt"
    # The idle time's library, opened when present.
    echo libxss1
    # Links are opened with the desktop's browser (sensible-browser, xdg-open).
    echo sensible-utils
  } | grep -v "^$" | sort -u | paste -sd, | sed "s/,/, /g"
}

make_deb() {
  local tree="$work/deb" deb="$out/${name}_${version}_amd64.deb"
  lay_out "$tree" DEB
  mkdir -p "$tree/DEBIAN" "$tree/usr/share/doc/$name"
  # shellcheck disable=SC2046
  write_copyright "$tree/usr/share/doc/$name/copyright" $(archive_packages) $(snowflake_packages)
  printf '%s (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- Vorn <desktop@vorn.chat>  %s\n' \
    "$name" "$version" "$version" "$changelog_date" | gzip -9n >"$tree/usr/share/doc/$name/changelog.gz"
  # Debian's own Snowflake client, copied as it is built (Go, not
  # position-independent there): nothing this build compiles.
  if [[ -n "$snowflake" ]]; then
    mkdir -p "$tree/usr/share/lintian/overrides"
    echo "$name: hardening-no-pie [usr/bin/vorn-snowflake-client]" >"$tree/usr/share/lintian/overrides/$name"
  fi
  cat >"$tree/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: amd64
Maintainer: Vorn <desktop@vorn.chat>
Section: net
Priority: optional
Depends: $(debian_depends)
Recommends: tor, pkexec
Installed-Size: $(du -sk "$tree/usr" | cut -f1)
Homepage: https://vorn.chat
Description: Vorn desktop host
 The desktop application of Vorn, a chat application: native voice, screen
 sharing, Peerweave over Tor and the web interface in WebKitGTK.
EOF
  (cd "$tree" && find usr -type f -exec md5sum {} + | sort -k2) >"$tree/DEBIAN/md5sums"
  local compress=(-Zxz)
  ((fast)) && compress=(-Zgzip -z1)
  dpkg-deb --root-owner-group "${compress[@]}" --build "$tree" "$deb" >/dev/null
  echo "$deb"
}

make_rpm() {
  local top="$work/rpm" tree="$work/rpm-root"
  lay_out "$tree" RPM
  mkdir -p "$top"/{BUILD,SPECS,RPMS,SOURCES} "$tree/usr/share/licenses/$name"
  # shellcheck disable=SC2046
  write_copyright "$tree/usr/share/licenses/$name/COPYRIGHT" $(archive_packages) $(snowflake_packages)
  # rpm-based distributions compress manual pages with bzip2.
  local page
  for page in "$tree"/usr/share/man/man1/*.gz; do
    gunzip -c "$page" | bzip2 -9 >"${page%.gz}.bz2" && rm "$page"
  done
  local rpm_version=${version%%[-+]*} release=1
  [[ "$version" == *[-+]* ]] && release="0.$(tr -c '0-9A-Za-z.\n' . <<<"${version#*[-+]}")"
  cat >"$top/SPECS/$name.spec" <<EOF
Name: $name
Version: $rpm_version
Release: $release
Summary: Vorn desktop host
License: LicenseRef-Proprietary
Group: Applications/Internet
Packager: Vorn <desktop@vorn.chat>
URL: https://vorn.chat
Recommends: tor
Recommends: /usr/bin/pkexec
Requires: $opened_requires
AutoReqProv: yes
# The host's own libraries under /usr/lib/vorn-desktop are private: not
# offered to other packages, and found by the executable's own search path.
%global __provides_exclude_from ^/usr/lib/vorn-desktop/.*\$
%global __requires_exclude ^libvorn-(host-libraries|navigation-guard)\.so.*\$
%define debug_package %{nil}
%define __os_install_post %{nil}
%define _build_id_links none
%description
The desktop application of Vorn, a chat application: native voice, screen
sharing, Peerweave over Tor and the web interface in WebKitGTK.
%install
cp -a $tree/. %{buildroot}/
%files
/usr/bin/$name
$([[ -z "$snowflake" ]] || echo "/usr/bin/vorn-snowflake-client")
/usr/share/applications/$app_id.desktop
/usr/share/icons/hicolor/*/apps/$app_id.png
/usr/lib/vorn-desktop/web-extensions/libvorn-navigation-guard.so
$([[ ! -r "$host_libraries_path" ]] || echo "/usr/lib/vorn-desktop/$host_libraries")
/usr/share/man/man1/*.1.bz2
%license /usr/share/licenses/$name/COPYRIGHT
%changelog
* $(date -d "$changelog_date" '+%a %b %d %Y') Vorn <desktop@vorn.chat> - $rpm_version-$release
- Release $version.
EOF
  local payload=w9.xzdio
  ((fast)) && payload=w1.gzdio
  rpmbuild -bb --quiet --define "_topdir $top" --define "_binary_payload $payload" \
    --define "_rpmdir $top/RPMS" --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
    "$top/SPECS/$name.spec" >/dev/null
  local rpm="$out/$name-$rpm_version-$release.x86_64.rpm"
  mv "$top/RPMS/$name-$rpm_version-$release.x86_64.rpm" "$rpm"
  echo "$rpm"
}

# The libraries a desktop with GTK 3 and WebKitGTK 4.1 has: those of every
# package apt installs for the two on an empty system without recommendations
# (libXtst, libxcb-xinput, VA-API and the like are not among them). Asked of
# apt once per state of its lists and of this machine's packages, and kept in
# the build folder.
desktop_libraries() {
  local cache="$build/packaging/desktop-libraries.txt" empty="$work/empty-status"
  if [[ -s "$cache" && "$cache" -nt /var/lib/dpkg/status && ! /var/lib/apt/lists -nt "$cache" ]]; then
    cat "$cache"
    return
  fi
  : >"$empty"
  local installs
  installs=$(apt-get -s -o Dir::State::status="$empty" -o APT::Install-Recommends=false \
    install libgtk-3-0 libwebkit2gtk-4.1-0 2>/dev/null | awk '$1 == "Inst" {print $2}')
  if [[ -z "$installs" ]]; then
    echo "package: apt cannot say what GTK 3 and WebKitGTK 4.1 bring (apt-get update first)" >&2
    exit 1
  fi
  mkdir -p "$(dirname "$cache")"
  # Only what this machine has installed can be linked here; the rest is skipped.
  # shellcheck disable=SC2086
  dpkg-query -L $(dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' $installs 2>/dev/null |
                  awk '$1 ~ /^ii/ {print $2}') 2>/dev/null |
    grep -E '/lib[^/]*\.so(\.[0-9]+)*$' | xargs -r -n1 basename | sort -u >"$cache.new"
  mv "$cache.new" "$cache"
  cat "$cache"
}

# Libraries a desktop may lack: those the executable links (and what they link)
# and those it opens when first used (and theirs), but for the C and C++
# runtime and the desktop's libraries above. Anything the system's WebKitGTK
# loads stays the system's, so the two never meet two copies of one library.
bundled_libraries() {
  local system_libs="$work/system-libs"
  {
    desktop_libraries
    printf '%s\n' libc.so.6 libm.so.6 libdl.so.2 librt.so.1 libpthread.so.0 libstdc++.so.6 libgcc_s.so.1 \
      ld-linux-x86-64.so.2 linux-vdso.so.1 libresolv.so.2 libutil.so.1
  } | sort -u >"$system_libs"
  # Libraries a Debian 12 desktop has but whose soname Debian changes from
  # release to release: ICU (its major version), abseil (its LTS date) and the
  # AV1 and VP8/9 codecs libavcodec 59 opens. The image is meant for the
  # releases after its own too, whose desktops carry other sonames of these:
  # they are carried whatever the desktop has. ICU's symbols carry its version
  # and abseil's its date, and the host reaches the codecs only through the
  # WebRTC kit and the carried libavcodec (the web engine's media runs in its
  # own processes), so the newer system's own copies never mix with them.
  local release_bound='^(libicu[a-z0-9]*|libabsl_[a-z0-9_]+|libvpx|libdav1d|librav1e|libSvtAv1Enc)\.so(\.|$)'
  # A graphics driver's own libraries (GL and Vulkan vendors', CUDA) belong
  # to the machine even where no desktop package names them.
  local driver='^(libGL|libEGL|libGLX|libGLdispatch|libOpenGL|libgbm|libdrm|libvulkan|libnvidia|libcuda)'
  {
    # The build's own copy, which finds libvorn-host-libraries.so beside it.
    ldd "$binary" | awk -v own="$host_libraries" '$3 ~ /^\// && $1 != own {print $1, $3}'
    for lib in "${opened_at_run_time[@]}" "${optional_at_run_time[@]}"; do
      path=$(lib_path "$lib")
      [[ -n "$path" ]] && { echo "$lib $path"; ldd "$path" | awk '$3 ~ /^\// {print $1, $3}'; }
    done
  } | sort -u | while read -r lib path; do
    [[ "$lib" =~ $release_bound ]] && { echo "$lib $path"; continue; }
    grep -qxF "$lib" "$system_libs" || [[ "$lib" =~ $driver ]] || echo "$lib $path"
  done
}

make_appimage() {
  local runtime="$build/packaging/appimage-runtime/vorn-appimage-runtime"
  if [[ ! -x "$runtime" ]]; then
    echo "package: no AppImage runtime at $runtime (libsquashfuse-dev and libfuse3-dev, then build)" >&2
    exit 1
  fi
  local dir="$work/AppDir" image="$out/Vorn-$version-x86_64.AppImage"
  lay_out "$dir" APP
  mkdir -p "$dir/usr/lib"
  bundled_libraries >"$work/bundled"
  local lib path
  while read -r lib path; do cp -L "$path" "$dir/usr/lib/$lib"; done <"$work/bundled"
  # The licences of what it carries: the packages those libraries come from.
  mkdir -p "$dir/usr/share/doc/$name"
  # shellcheck disable=SC2046
  write_copyright "$dir/usr/share/doc/$name/copyright" $(archive_packages) $(snowflake_packages) $(
    while read -r lib path; do
      for known in "$(readlink -f "$path")" "$path"; do
        dpkg-query -S "$known" 2>/dev/null && break
      done
    done <"$work/bundled" | awk -F: '{print $1}' | sort -u)
  cp "$root/packaging/$app_id.desktop" "$dir/$app_id.desktop"
  cp "$icons/256x256/apps/$app_id.png" "$dir/$app_id.png"
  ln -s "$app_id.png" "$dir/.DirIcon"
  # The bundle's libraries reach the host alone, through its own library search
  # path (DT_RPATH, which the loader also applies to the libraries it loads),
  # never through LD_LIBRARY_PATH: the system's programs the host starts, and the
  # web engine's own processes, keep the system's libraries. AppRun is the
  # executable itself, so it finds vorn-snowflake-client beside its real path.
  patchelf --force-rpath --set-rpath '$ORIGIN/../lib' "$dir/usr/bin/$name"
  # ...which is where the executable's own library is then looked for as well.
  [[ ! -e "$dir/usr/lib/vorn-desktop/$host_libraries" ]] ||
    mv "$dir/usr/lib/vorn-desktop/$host_libraries" "$dir/usr/lib/$host_libraries"
  ln -s "usr/bin/$name" "$dir/AppRun"
  local level=(-Xcompression-level 19)
  ((fast)) && level=(-Xcompression-level 1)
  mksquashfs "$dir" "$work/image.squashfs" -comp zstd "${level[@]}" -root-owned -noappend -quiet -no-progress >/dev/null
  cat "$runtime" "$work/image.squashfs" >"$image"
  chmod 755 "$image"
  echo "$image"
}

IFS=, read -ra wanted <<<"$kinds"
for kind in "${wanted[@]}"; do
  case "$kind" in
    deb) make_deb ;;
    rpm) make_rpm ;;
    appimage) make_appimage ;;
    *) echo "package: unknown kind '$kind' (deb, rpm, appimage)" >&2; exit 2 ;;
  esac
done
