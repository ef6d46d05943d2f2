#!/bin/sh
# Runs the given command in a new network namespace whose veth end v0 has
# 10.77.0.1/24 and fd77::1/64; the other end v1 (10.77.0.20/24) lives in a second namespace
# where Debian's avahi-daemon runs as a real mDNS peer, with a configuration
# of its own (host name "vornpeer", IPv4 on v1 only) and a private D-Bus: a
# dbus-daemon with this test's own configuration listening on a socket in a
# temporary directory, exported as VORN_AVAHI_BUS for avahi-browse and
# avahi-publish. The peer's namespace also has a mount namespace of its own
# with a fresh /run, so its pid file and socket are private too. Both daemons
# are stopped by their pids.
set -e
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
chmod 755 "$work"
export VORN_AVAHI_BUS="unix:path=$work/bus"
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat >"$work/avahi.conf" <<CONF
[server]
host-name=vornpeer
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=v1
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
[reflector]
enable-reflector=no
CONF
status=0
unshare -n sh -c '
  work=$1; shift
  ip link set lo up
  ip link add v0 type veth peer name v1
  ip addr add 10.77.0.1/24 dev v0
  ip -6 addr add fd77::1/64 dev v0 nodad
  ip link set v0 up
  unshare -n -m --propagation private sh -c "mount -t tmpfs tmpfs /run; mkdir -p /run/avahi-daemon; exec sleep 600" \
    >/dev/null 2>&1 &
  holder=$!
  sleep 0.3
  ip link set v1 netns $holder
  nsenter -t $holder -n sh -c "ip link set lo up; ip addr add 10.77.0.20/24 dev v1; ip link set v1 up"
  dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >"$work/bus.log" 2>&1 &
  bus=$!
  for i in $(seq 50); do [ -S "$work/bus" ] && break; sleep 0.1; done
  DBUS_SYSTEM_BUS_ADDRESS="$VORN_AVAHI_BUS" nsenter -t $holder -n -m \
    avahi-daemon -f "$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits >"$work/avahi.log" 2>&1 &
  avahi=$!
  # Ready once it answers on the bus.
  for i in $(seq 100); do
    DBUS_SYSTEM_BUS_ADDRESS="$VORN_AVAHI_BUS" avahi-resolve -n vornpeer.local >/dev/null 2>&1 && break
    sleep 0.1
  done
  status=0
  "$@" || status=$?
  [ $status -eq 0 ] || cat "$work/avahi.log" >&2
  kill $avahi 2>/dev/null || true
  wait $avahi 2>/dev/null || true
  kill $bus 2>/dev/null || true
  kill $holder 2>/dev/null || true
  exit $status' sh "$work" "$@" || status=$?
rm -rf "$work"
exit $status
