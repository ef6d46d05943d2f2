#!/usr/bin/env bash
# The packages tried as a new user tries them, on minimal Debian 12 roots (and
# Debian 13 ones for the AppImage) made with debootstrap --variant=minbase from
# the archive apt uses here:
#
#   bare_system.sh setup BUILD        the roots, cached in BUILD/bare-system
#                                     (base: minbase; desktop: base with only
#                                     GTK 3, WebKitGTK 4.1, Xvfb, xauth and
#                                     fuse3; the same of Debian 13), and this
#                                     build's .deb and AppImage
#   bare_system.sh deb BUILD          a copy of base: the .deb installed with
#                                     apt, started on Xvfb to frontend-ready
#   bare_system.sh deb-update BUILD   a copy of base with the update probe's
#                                     .deb of version N and what the .deb
#                                     recommends (pkexec, so polkit): as an
#                                     administrator, the probe updates itself
#                                     to N+1 from a release server on
#                                     127.0.0.1, polkit's pkttyagent asking for
#                                     the password on a terminal (PAM checks
#                                     it): a wrong one leaves N; an N+1 that
#                                     depends on a package no archive has
#                                     leaves N configured and names it; the
#                                     N+1 that depends on one a local archive
#                                     has installs with it, apt whole
#   bare_system.sh appimage BUILD unpacked|fuse [trixie]
#                                     the AppImage on desktop (or on
#                                     desktop-trixie: Debian 13 with only GTK 3,
#                                     WebKitGTK 4.1, Xvfb, xauth and fuse3),
#                                     started the same way, as a user;
#                                     unpacked, first a start killed while it
#                                     unpacks, and nothing left afterwards
#   bare_system.sh take-displays BUILD / free-displays BUILD
#                                     X servers on :70 to :79 for the runs to
#                                     meet, and their end
#
# Every X server of the runs takes a display number it is given (-displayfd):
# X's abstract sockets are shared by every root on the machine.
#
# Each run is in its own mount and PID namespace (chroot), so its mounts and
# processes end with it. Needs root, debootstrap and the archive; without
# them it reports a skip (exit 77).
set -euo pipefail

mode=${1:?mode}
build=$(cd "${2:?build folder}" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
cache="$build/bare-system"
apt_cache="$cache/apt-archives"
suite=bookworm
# The release after it, which the AppImage must start on too.
next_suite=trixie

skip() { echo "SKIP: $*"; exit 77; }
[[ $(id -u) == 0 ]] || skip "needs root (debootstrap, chroot)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed"
command -v unshare >/dev/null || skip "unshare is not installed"

# The Debian archive this machine's apt uses.
mirror() {
  local uri
  uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  [[ -n "$uri" ]] || uri=$(awk '$1 == "deb" && $3 ~ /^bookworm$/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  echo "${uri:-http://deb.debian.org/debian}"
}

# Runs `command` as root inside `root`, in fresh mount and PID namespaces,
# with /proc, /sys, /dev, a private /tmp, and the shared package cache.
in_root() { # root command [bind-source bind-target]
  local root=$1 command=$2 bind_source=${3:-} bind_target=${4:-}
  mkdir -p "$apt_cache/partial"
  unshare --mount --pid --fork --kill-child bash -euo pipefail -c '
    root=$1 command=$2 apt_cache=$3 bind_source=$4 bind_target=$5
    mount --make-rprivate /
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    mount --bind "$apt_cache" "$root/var/cache/apt/archives"
    if [[ -n "$bind_source" ]]; then
      mkdir -p "$root/$bind_target"
      mount --bind "$bind_source" "$root/$bind_target"
    fi
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive /bin/bash -euo pipefail -c \
      "trap '\''echo \"failed in the root: \$BASH_COMMAND\" >&2'\'' ERR; $command"
  ' in_root "$root" "$command" "$apt_cache" "$bind_source" "$bind_target"
}

apt_install() { # root packages...
  local root=$1
  shift
  in_root "$root" "apt-get -o Dpkg::Use-Pty=0 -qq install -y --no-install-recommends $* >/tmp/apt.log 2>&1 ||
    { tail -30 /tmp/apt.log; exit 1; }"
}

# The roots of a Debian release: base and desktop for bookworm, the release the
# packages are made on; base-trixie and desktop-trixie for the next one, which
# only the AppImage is tried on (the .deb is for Debian 12 and says so).
root_of() { # kind release
  if [[ $2 == "$suite" ]]; then echo "$cache/$1"; else echo "$cache/$1-$2"; fi
}

make_base() { # release
  local release=$1 base
  base=$(root_of base "$release")
  [[ -e "$base/.complete" ]] && return 0
  rm -rf "$base" "$base.new"
  local debs="$cache/debootstrap-cache"
  [[ $release == "$suite" ]] || debs+="-$release"
  mkdir -p "$debs"
  debootstrap --variant=minbase --cache-dir="$debs" "$release" "$base.new" "$(mirror)" \
    >"$cache/debootstrap-$release.log" 2>&1 ||
    { tail -20 "$cache/debootstrap-$release.log"; skip "debootstrap of $release could not reach $(mirror)"; }
  rm -f "$base.new/etc/apt/sources.list"
  if [[ $release == "$suite" ]]; then
    # The same archives as this machine's apt, updates and security included.
    cp /etc/apt/sources.list.d/*.sources "$base.new/etc/apt/sources.list.d/" 2>/dev/null || true
    [[ -s /etc/apt/sources.list ]] && cp /etc/apt/sources.list "$base.new/etc/apt/sources.list"
  else
    # The same mirror, the release's own suite.
    echo "deb $(mirror) $release main" >"$base.new/etc/apt/sources.list"
  fi
  # Downloaded packages stay in the shared cache for the next root.
  echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' >"$base.new/etc/apt/apt.conf.d/01keep"
  in_root "$base.new" "apt-get -qq update"
  touch "$base.new/.complete"
  mv "$base.new" "$base"
}

make_desktop() { # release
  local release=$1 desktop
  desktop=$(root_of desktop "$release")
  # A root of before its user and fusermount3 is made again.
  [[ -e "$desktop/.complete" && -x "$desktop/usr/bin/fusermount3" ]] && return 0
  rm -rf "$desktop" "$desktop.new"
  cp -a "$(root_of base "$release")" "$desktop.new"
  rm "$desktop.new/.complete"
  # fuse3 for fusermount3, which a user's FUSE mount needs (every desktop has
  # it). Newer releases name GTK's package libgtk-3-0t64: apt picks the one
  # package that provides the old name.
  apt_install "$desktop.new" libgtk-3-0 libwebkit2gtk-4.1-0 xvfb xauth fuse3
  in_root "$desktop.new" "useradd -m -u 1000 -s /bin/bash user"
  touch "$desktop.new/.complete"
  mv "$desktop.new" "$desktop"
}

# Inside a root: starts Xvfb on a display it finds free, runs the command in
# $start (in the background, its own process group) as the root's user
# `user`, waits for the host's frontend-ready breadcrumb, then ends the host
# with SIGTERM. Exits 0 when the breadcrumb came.
readonly start_and_wait='
  export XDG_DATA_HOME=/tmp/user/data XDG_CACHE_HOME=/tmp/user/cache XDG_CONFIG_HOME=/tmp/user/config
  export XDG_RUNTIME_DIR=/tmp/user/run NO_AT_BRIDGE=1 TMPDIR=/tmp/user/tmp HOME=/tmp/user
  mkdir -p /tmp/user/data /tmp/user/cache /tmp/user/config /tmp/user/tmp
  mkdir -m 700 -p /tmp/user/run
  chown -R user:user /tmp/user
  # /dev/fuse as a desktop has it (udev makes it 0666); this machine may keep
  # it for root, so the run gets a node of its own in its mount namespace.
  if [[ -c /dev/fuse ]] && ! setpriv --reuid=user --regid=user --init-groups test -w /dev/fuse; then
    mknod -m 666 /tmp/fuse c 10 229
    mount --bind /tmp/fuse /dev/fuse
  fi
  : >/tmp/display
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>/tmp/display >/tmp/xvfb.log 2>&1 &
  xvfb=$!
  for _ in $(seq 200); do [[ -s /tmp/display ]] && break; kill -0 $xvfb 2>/dev/null || break; sleep 0.05; done
  [[ -s /tmp/display ]] || { echo "Xvfb did not start"; cat /tmp/xvfb.log; exit 1; }
  export DISPLAY=:$(head -1 /tmp/display)
  echo "on display $DISPLAY"
  crumbs=/tmp/user/data/chat.vorn.desktop/.vorn-breadcrumbs.txt
  wait_ready() {
    setsid bash -c "$start" >/tmp/host.log 2>&1 &
    host=$!
    for _ in $(seq 1200); do
      grep -q "frontend_ready:" "$crumbs" 2>/dev/null && break
      kill -0 $host 2>/dev/null || break
      sleep 0.05
    done
    if ! grep -q "frontend_ready:" "$crumbs" 2>/dev/null; then
      echo "no frontend-ready breadcrumb; the host said:"; tail -40 /tmp/host.log
      cat "$crumbs" 2>/dev/null | tail -20
      return 1
    fi
    echo "frontend ready: $(grep -m1 "=== STARTUP ===" "$crumbs")"
    running_from=$(ls -A "$TMPDIR" | tr "\n" " ")
    owner=$(stat -c %U "$crumbs")
    [[ $owner == user ]] || { echo "the host ran as $owner, not as user"; return 1; }
    kill -TERM $host
    wait $host || true
  }
'

packages="$cache/packages"

case "$mode" in
  setup)
    for release in "$suite" "$next_suite"; do
      make_base "$release"
      make_desktop "$release"
    done
    rm -rf "$packages"
    TMPDIR="$cache" bash "$source_dir/scripts/package.sh" --fast --kinds deb,appimage --build "$build" \
      --out "$packages" >/dev/null
    for version in 1.4.0 1.5.0; do
      TMPDIR="$cache" bash "$source_dir/scripts/package.sh" --fast --kinds deb --build "$build" \
        --binary "$build/tests/packaging/update-probe-$version" --out "$packages/probe-$version" >/dev/null
    done
    ;;
  deb)
    [[ -e "$cache/base/.complete" && -d "$packages" ]] || skip "no bare root (the bare_system_root fixture did not make one)"
    run_root="$cache/run-deb"
    rm -rf "$run_root"
    cp -a "$cache/base" "$run_root"
    deb=$(cd "$packages" && ls vorn-desktop_*_amd64.deb)
    # As a user installs it: apt brings what it depends on (recommendations
    # left out, so Depends alone must be enough), then it starts.
    # The cached root's lists may be older than the archive: read again.
    in_root "$run_root" "
      apt-get -qq update
      apt-get -o Dpkg::Use-Pty=0 -qq install -y --no-install-recommends /opt/packages/$deb xvfb xauth \
        >/tmp/apt.log 2>&1 || { tail -30 /tmp/apt.log; exit 1; }
      test -x /usr/bin/vorn-snowflake-client
      useradd -m -u 1000 -s /bin/bash user
      $start_and_wait
      start='exec setpriv --reuid=user --regid=user --init-groups /usr/bin/vorn-desktop'
      wait_ready
    " "$packages" /opt/packages
    rm -rf "$run_root"
    ;;
  deb-update)
    [[ -e "$cache/base/.complete" && -d "$packages/probe-1.4.0" ]] ||
      skip "no bare root (the bare_system_root fixture did not make one)"
    command -v minisign >/dev/null || skip "minisign is not installed"
    work="$cache/run-update"
    run_root="$cache/run-update-root"
    rm -rf "$work" "$run_root"
    mkdir -p "$work/serve"
    cp -a "$cache/base" "$run_root"
    cp "$packages"/probe-1.4.0/*.deb "$work/probe-n.deb"
    cp "$here/tty_agent.py" "$work/"
    # N+1 twice over, each adding a dependency to the probe's own: one that
    # no archive has, and one in a local archive the root is given.
    with_dependency() { # package added-dependency out
      local tree="$work/tree"
      rm -rf "$tree"
      dpkg-deb -R "$1" "$tree"
      sed -i "s/^Depends: .*/&, $2/" "$tree/DEBIAN/control"
      dpkg-deb --root-owner-group -Zgzip -z1 --build "$tree" "$3" >/dev/null
      rm -rf "$tree"
    }
    next=$(ls "$packages"/probe-1.5.0/*.deb)
    with_dependency "$next" vorn-test-absent "$work/serve/next-absent.deb"
    with_dependency "$next" vorn-test-dependency "$work/serve/next.deb"
    mkdir -p "$work/repo/dep/DEBIAN" "$work/repo/dep/usr/share/vorn-test-dependency"
    printf 'Package: vorn-test-dependency\nVersion: 1.0\nArchitecture: all\nMaintainer: Vorn <desktop@vorn.chat>\nDescription: a dependency the update brings\n' \
      >"$work/repo/dep/DEBIAN/control"
    echo here >"$work/repo/dep/usr/share/vorn-test-dependency/file"
    dpkg-deb --root-owner-group --build "$work/repo/dep" "$work/repo/vorn-test-dependency_1.0_all.deb" >/dev/null
    rm -rf "$work/repo/dep"
    (cd "$work/repo" && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null >Packages)
    # Signed at run time with a test key, announced by a server on 127.0.0.1
    # (the root shares this machine's network).
    minisign -G -W -f -p "$work/key.pub" -s "$work/key.sec" >/dev/null
    for name in next next-absent; do
      minisign -S -s "$work/key.sec" -m "$work/serve/$name.deb" -x "$work/serve/$name.deb.minisig" \
        -t "$(printf 'file:%s.deb\tversion:1.5.0' "$name")" >/dev/null
    done
    coproc server { exec python3 "$here/release_server.py" "$work/serve"; }
    server_pid=$server_PID
    trap 'kill $server_pid 2>/dev/null || true; rm -rf "$run_root" "$work"' EXIT
    read -r port <&"${server[0]}"
    base_url="http://127.0.0.1:$port"
    for name in next next-absent; do
      python3 - "$work/serve/$name.json" "$base_url/pkg/$name.deb" "$work/serve/$name.deb.minisig" <<'PY'
import base64, json, sys
sig = base64.b64encode(open(sys.argv[3], "rb").read()).decode()
json.dump({"version": "1.5.0", "platforms": {"linux-x86_64-deb": {"url": sys.argv[2], "signature": sig}}},
          open(sys.argv[1], "w"))
PY
    done
    cp "$work/serve/next.json" "$work/serve/latest.json"
    pubkey=$(base64 -w0 "$work/key.pub")
    recommends=$(dpkg-deb -f "$work/probe-n.deb" Recommends | tr -d ,)
    in_root "$run_root" "
      apt-get -qq update
      # The probe's .deb with exactly what it recommends, and Python for the agent's terminal.
      apt-get -o Dpkg::Use-Pty=0 -qq install -y --no-install-recommends /opt/work/probe-n.deb $recommends \
        python3 >/tmp/apt.log 2>&1 || { tail -30 /tmp/apt.log; exit 1; }
      command -v pkexec >/dev/null
      # The local archive, read alone (the others were read above).
      echo 'deb [trusted=yes] file:/opt/work/repo ./' >/etc/apt/sources.list.d/vorn-test.list
      apt-get -qq update -o Dir::Etc::sourcelist=/etc/apt/sources.list.d/vorn-test.list \
        -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0
      useradd -m -G sudo admin
      echo admin:right-password | chpasswd
      mkdir -p /run/dbus
      dbus-daemon --system --fork
      polkitd=/usr/libexec/polkitd
      [[ -x \$polkitd ]] || polkitd=/usr/lib/polkit-1/polkitd
      \$polkitd --no-debug >/tmp/polkitd.log 2>&1 &
      for _ in \$(seq 200); do pkaction --action-id org.freedesktop.policykit.exec >/dev/null 2>&1 && break; sleep 0.05; done
      version() { /usr/bin/vorn-desktop version; }
      # N is installed and configured, and apt has nothing to mend.
      configured() {
        [[ \$(version) == \"\$1 deb\" ]] &&
          [[ \$(dpkg-query -W -f '\${Version} \${db:Status-Abbrev}' vorn-desktop) == \"\$1 ii \" ]] &&
          apt-get check >/tmp/check.log 2>&1 && [[ -z \$(dpkg --audit) ]] ||
          { echo \"not \$1 configured:\"; dpkg-query -W -f '\${Version} \${db:Status-Abbrev}\\n' vorn-desktop;
            cat /tmp/check.log; dpkg --audit; return 1; }
      }
      configured 1.4.0
      update() { python3 /opt/work/tty_agent.py admin \$1 /usr/bin/vorn-desktop update $base_url/latest.json $pubkey \
        --require-signed-version 2>/tmp/agent.log; }
      # A wrong password: polkit refuses, N stays.
      out=\$(update wrong-password || true)
      echo \"wrong password: \$out\"
      [[ \$out == 'Authentication failed or was cancelled' ]] || { cat /tmp/agent.log /tmp/polkitd.log; exit 1; }
      grep -q asked /tmp/agent.log
      configured 1.4.0
      # N+1 needing a package no archive has: nothing changes, and the
      # user is told which package it is.
      cp /opt/work/serve/next-absent.json /opt/work/serve/latest.json
      out=\$(update right-password || true)
      echo \"dependency missing: \$out\"
      [[ \$out == 'Failed to install package: '*vorn-test-absent* ]] || { cat /tmp/agent.log; exit 1; }
      configured 1.4.0
      # The right one: N+1 installed through pkexec and apt, its new dependency with it.
      cp /opt/work/serve/next.json /opt/work/serve/latest.json
      out=\$(update right-password) || { echo \"\$out\"; cat /tmp/agent.log; exit 1; }
      echo \"right password: \$out\"
      [[ \$out == 'installed 1.5.0' ]]
      configured 1.5.0
      [[ \$(dpkg-query -W -f '\${db:Status-Abbrev}' vorn-test-dependency) == 'ii ' ]]
      test -e /usr/share/vorn-test-dependency/file
    " "$work" /opt/work
    ;;
  appimage)
    how=${3:?unpacked or fuse}
    desktop=$(root_of desktop "${4:-$suite}")
    [[ -e "$desktop/.complete" && -d "$packages" ]] || skip "no bare root (the bare_system_root fixture did not make one)"
    [[ "$how" != fuse || -w /dev/fuse ]] || skip "no usable /dev/fuse here"
    image=$(cd "$packages" && ls Vorn-*-x86_64.AppImage)
    env=""
    [[ "$how" == unpacked ]] && env="APPIMAGE_EXTRACT_AND_RUN=1"
    # A sanitized host carries its libasan in the image; the root's clean
    # environment would drop the tests' options, and from the image's folder
    # AddressSanitizer's library-order check refuses a copy that does load first.
    [[ -n "${ASAN_OPTIONS:-}" ]] && env+=" ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0"
    # The desktop root is shared by the runs: nothing they do outlives /tmp.
    in_root "$desktop" "
      $start_and_wait
      left() { ls -A \$TMPDIR | grep -E '^(appimage_extracted_|\\.mount_)' || true; }
      if [[ $how == unpacked ]]; then
        # Killed while it unpacks: the next start removes the copy.
        setsid setpriv --reuid=user --regid=user --init-groups env $env /opt/packages/$image >/dev/null 2>&1 &
        first=\$!
        for _ in \$(seq 400); do [[ -n \$(left) ]] && break; sleep 0.01; done
        kill -KILL -- -\$first; wait \$first || true
        [[ -n \$(left) ]] || { echo 'the killed start left no copy to test with'; exit 1; }
      fi
      start='exec setpriv --reuid=user --regid=user --init-groups env $env /opt/packages/$image'
      wait_ready
      for _ in \$(seq 200); do [[ -z \$(left) ]] && break; sleep 0.05; done
      [[ -z \$(left) ]] || { echo \"left in TMPDIR: \$(left)\"; exit 1; }
      want=appimage_extracted_
      [[ $how == fuse ]] && want=.mount_Vorn
      [[ \$running_from == *\$want* ]] || { echo \"ran from \$running_from, not \$want*\"; exit 1; }
      echo 'nothing left in TMPDIR'
    " "$packages" /opt/packages
    ;;
  take-displays)
    # An X server on each of :70 to :79, unless another holds the number
    # already: either way the runs must find displays of their own.
    taken="$cache/taken-displays"
    rm -rf "$taken"
    mkdir -p "$taken"
    for number in $(seq 70 79); do
      setsid Xvfb ":$number" -nolisten tcp -displayfd 3 3>"$taken/$number.ready" >"$taken/$number.log" 2>&1 </dev/null &
      echo $! >"$taken/$number.pid"
    done
    for number in $(seq 70 79); do
      pid=$(cat "$taken/$number.pid")
      for _ in $(seq 200); do [[ -s "$taken/$number.ready" ]] && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
      if [[ ! -s "$taken/$number.ready" ]]; then
        grep -qE "already (running|active)" "$taken/$number.log" ||
          { echo "Xvfb :$number did not start:"; cat "$taken/$number.log"; exit 1; }
        echo ":$number was taken already"
        rm "$taken/$number.pid"
      fi
    done
    echo "X servers on :70 to :79"
    ;;
  free-displays)
    taken="$cache/taken-displays"
    # Started by take-displays, so known only by their pid files: each is
    # signalled only while it is still the X server of its number.
    for file in "$taken"/*.pid; do
      [[ -e "$file" ]] || continue
      number=$(basename "$file" .pid)
      python3 "$here/../support/stop-by-pid.py" "Xvfb :$number " 10 "$(cat "$file")" || true
    done
    rm -rf "$taken"
    ;;
  *) echo "bare_system: unknown mode $mode" >&2; exit 2 ;;
esac
