#!/usr/bin/env bash
# The Uninstall command through pkexec against a real polkit daemon:
#  - as root, polkit authorises at once: the script runs as uid 0 and the client quits;
#  - as an unprivileged user without an authentication agent, polkit refuses: the script does
#    not run, the refusal is printed, and the client quits all the same.
# A system D-Bus (on its standard socket, which pkexec insists on) and polkitd are started here
# when none is running, and only what was started here is stopped again.
#
# usage: uninstall_pkexec_test.sh <uninstall_probe>
set -uo pipefail
probe=$1

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: needs root to start a system bus and polkitd and to switch users"
  exit 77
fi
for tool in dbus-daemon dbus-send setpriv setsid; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done
[ -x /usr/bin/pkexec ] || { echo "FAIL: /usr/bin/pkexec is not installed (package pkexec)"; exit 1; }
polkitd=/usr/lib/polkit-1/polkitd
[ -x "$polkitd" ] || { echo "FAIL: $polkitd is not installed (package polkitd)"; exit 1; }

work=$(mktemp -d /tmp/cea-pkexec-test.XXXXXX)
chmod 755 "$work"
pids=()
source "$(dirname "$0")/gui_test_lib.sh"
made_socket=0
socket=/run/dbus/system_bus_socket
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  [ "$made_socket" -eq 1 ] && rm -f "$socket"
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log "$work"/*.out; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}

bus_up() { dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1; }
polkit_up() {
  # Ready once the authority answers, not merely once it owns its name.
  dbus-send --system --print-reply --dest=org.freedesktop.PolicyKit1 /org/freedesktop/PolicyKit1/Authority \
    org.freedesktop.DBus.Properties.Get string:org.freedesktop.PolicyKit1.Authority string:BackendName \
    >/dev/null 2>&1
}

# Serialise with any other run of this test on the machine: the socket path is fixed.
exec 9>/run/lock/cea-pkexec-test.lock
flock -w 60 9 || fail "another pkexec test holds the lock"

if ! bus_up; then
  [ -e "$socket" ] && rm -f "$socket"  # stale socket of a bus that is gone
  mkdir -p /run/dbus
  cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="false"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >"$work/dbus.log" 2>&1 &
  pids+=($!)
  made_socket=1
  until_true 60 bus_up || fail "the system bus did not start"
fi
if ! polkit_up; then
  "$polkitd" --no-debug >"$work/polkitd.log" 2>&1 &
  pids+=($!)
  until_true 60 polkit_up || fail "polkitd did not start"
fi

script=$work/cea_uninstallation.sh
cat >"$script" <<SCRIPT
#!/bin/bash
id -u >"$work/marker"
SCRIPT
chmod 755 "$script"

# 1. Authorised: root.
out=$(setsid -w "$probe" "$script" </dev/null 2>"$work/root.log")
status=$?
echo "$out" >"$work/root.out"
[ "$status" -eq 0 ] || fail "the client did not quit after an authorised uninstall (status $status)"
grep -qx "/usr/bin/pkexec /bin/bash $script" <<<"$out" || fail "the command line was not printed"
[ "$(cat "$work/marker" 2>/dev/null)" = "0" ] || fail "the script did not run as root"
grep -q "refused\|failed" <<<"$out" && fail "an error was reported for an authorised uninstall"
echo "ok: authorised uninstall ran the script as root and quit"
rm -f "$work/marker"

# 2. Refused: an unprivileged user, no authentication agent, no terminal. The user runs a copy
# in the work folder: the build folder may lie in a folder only root can enter.
cp "$probe" "$work/uninstall_probe" && chmod 755 "$work/uninstall_probe"
out=$(setsid -w setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$work" "$work/uninstall_probe" "$script" \
  </dev/null 2>"$work/nobody.log")
status=$?
echo "$out" >"$work/nobody.out"
[ "$status" -eq 0 ] || fail "the client did not quit after a refused uninstall (status $status)"
[ -e "$work/marker" ] && fail "the script ran although authorisation was refused"
grep -q "administrator authorisation refused" <<<"$out" || fail "the refusal was not printed"
echo "ok: refused uninstall printed the refusal, did not run the script and quit"
