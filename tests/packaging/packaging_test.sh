#!/bin/bash
# The installation, in three parts (root only):
#   deb        cpack makes the Debian package from the build tree; lintian reports no error
#              nor warning; its files are exactly the install rules' list; its control data
#              and scripts.
#   install    a DESTDIR install and the unpacked package: each agent starts in a network
#              namespace of its own, removes the marked routes a killed run left there (and
#              only those), answers on 9091 and ends with status 0 on SIGTERM; the desktop
#              entries validate; the icons are PNGs of their sizes.
#   uninstall  inside a private overlay of the root file system (nothing reaches the host):
#              the unit passes systemd-analyze verify where it is installed; the uninstall
#              script refuses a non-root user, then, run twice on a staged
#              install (also one reached through a link), ends the running programs (also
#              one whose file an upgrade replaced) and leaves none of the installed files nor
#              anything it did not install; the package installed with dpkg is enabled, and
#              the script waits for dpkg's lock while another run holds it, whatever words
#              dpkg has for it (and fails saying so when the wait ends first), removes it through dpkg (data kept), a second run
#              keeps the removed package's conffile, a purge deletes the data. Programs that
#              ignore SIGTERM are killed after the script's wait.
#   systemd    the package under a systemd booted in namespaces of the test's own: started at
#              boot, its output in the journal, restarted after a crash, not after a stop or
#              exit status 1; the uninstall script removes it, a new installation starts it, an
#              upgrade restarts it, a removal stops it and masks the unit, a purge clears all.
# Usage: packaging_test.sh deb|install|uninstall|systemd BUILD_DIR SOURCE_DIR
set -u
MODE=$1
BUILD=$2
SRC=$3
LIST=$BUILD/packaging/installed-files.txt
DEB_DIR=$BUILD/package
WORK=$(mktemp -d)
NS=""
AGENT_PID=""
FAILS=0
source "$SRC/tests/lib/checks.sh"

cleanup() {
  [ -n "$AGENT_PID" ] && kill -KILL "$AGENT_PID" 2>/dev/null
  wait 2>/dev/null
  [ -n "$NS" ] && ip netns del "$NS" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  FAILS=$((FAILS + 1))
}
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }
[ -f "$LIST" ] || { echo "no $LIST"; exit 1; }

the_deb() {
  local debs=("$DEB_DIR"/corvane_*.deb)
  [ -f "${debs[0]}" ] || { echo "no package in $DEB_DIR"; exit 1; }
  echo "${debs[0]}"
}

# ---------------------------------------------------------------- deb
test_deb() {
  rm -f "$DEB_DIR"/corvane_*.deb
  (cd "$BUILD" && cpack -G DEB >"$WORK/cpack.out" 2>&1) || { cat "$WORK/cpack.out"; fail "cpack"; return; }
  local deb
  deb=$(the_deb)

  # Exactly the install rules' files, nothing of tests, fakes or benchmarks.
  dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|' | sort >"$WORK/files"
  sort "$LIST" >"$WORK/want"
  diff -u "$WORK/want" "$WORK/files" || fail "package contents differ from the install list"

  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = corvane ] || fail "Package: $(field Package)"
  local dep
  for dep in libc6 libssl3 libpcap0.8 libqt6widgets6 libqt6svg6 iproute2; do
    field Depends | grep -Eq "(^|, )$dep( |,|$)" || fail "Depends lacks $dep: $(field Depends)"
  done
  field Recommends | grep -q clamav-daemon || fail "Recommends lacks clamav-daemon: $(field Recommends)"
  dpkg-deb -e "$deb" "$WORK/control"
  for s in postinst prerm postrm; do
    [ -x "$WORK/control/$s" ] || fail "no maintainer script $s"
    sh -n "$WORK/control/$s" || fail "$s does not parse"
  done
  grep -qx /etc/xdg/autostart/corvane-connect.desktop "$WORK/control/conffiles" 2>/dev/null ||
    fail "the autostart entry is not a conffile"
  # Binaries are stripped (the check inside lintian) and the changelog is what Debian reads.
  dpkg-deb -x "$deb" "$WORK/root"
  local prog
  for prog in corvane-endpoint-agent corvane-connect; do
    readelf -S "$WORK/root/opt/corvane/bin/$prog" | grep -q '\.symtab' && fail "$prog is not stripped"
  done
  zcat "$WORK/root/usr/share/doc/corvane/changelog.gz" | head -1 | grep -q '^corvane (' || fail "changelog"

  lintian --tag-display-limit 0 "$deb" >"$WORK/lintian" 2>&1
  echo "lintian:"
  cat "$WORK/lintian"
  # Clean: what lintian warns of is mended or overridden with its reason.
  grep -Eq '^[EW]: ' "$WORK/lintian" && fail "lintian reports errors or warnings"
  # Every file root's, none writable by others.
  dpkg-deb -c "$deb" | awk '$2 != "root/root" || substr($1, 9, 1) != "-" { print; bad = 1 } END { exit bad }' ||
    fail "files of the package not root's or writable by others"
}

# ---------------------------------------------------------------- install
# run_agent ROOT NAME: the agent of a staged root in a network namespace of its own.
run_agent() {
  local root=$1 name=$2
  local agent=$root/opt/corvane/bin/corvane-endpoint-agent
  NS=cea_pkg_${name}_$$
  ip netns add "$NS" || { fail "$name: netns"; return; }
  ip -n "$NS" link set lo up
  ip -n "$NS" link add d0 type veth peer name d1
  ip -n "$NS" link set d0 up
  ip -n "$NS" addr add 10.77.0.2/24 dev d0
  ip -n "$NS" route add default via 10.77.0.1 dev d0
  # A killed run's marked host route, and others' routes that must stay.
  ip -n "$NS" route add 198.51.100.7/32 via 10.77.0.1 dev d0 proto 167
  ip -n "$NS" route add 198.51.100.8/32 via 10.77.0.1 dev d0 proto static
  ip -n "$NS" route add 198.51.100.9/32 via 10.77.0.1 dev d0

  local conf=$WORK/conf_$name
  if [ "$name" = staged ]; then
    # A run killed with its TUN up: the kernel deletes the TUN (and the routes through it)
    # with the process's descriptor; only the marked host routes outlive it.
    CEA_CONF_BASE_DIR=$conf CEA_MOCK_PFM=linux ip netns exec "$NS" "$agent" -utunmanual 1 >"$WORK/agent_tun.out" 2>&1 &
    AGENT_PID=$!
    until_true 60 ip -n "$NS" link show utun0 >/dev/null 2>&1 || fail "no utun0 from -utunmanual 1"
    kill -KILL "$AGENT_PID"
    wait "$AGENT_PID" 2>/dev/null
    AGENT_PID=""
    until_true 60 eval '! ip -n "$NS" link show utun0 >/dev/null 2>&1' || fail "utun0 outlived the killed agent"
  fi
  CEA_CONF_BASE_DIR=$conf CEA_MOCK_PFM=linux ip netns exec "$NS" "$agent" >"$WORK/agent_$name.out" 2>&1 &
  AGENT_PID=$!
  local status=""
  # status_or_end: the agent answers with its status (in status), or has ended.
  status_or_end() {
    status=$(ip netns exec "$NS" curl -s -m 10 http://127.0.0.1:9091/oper/query/status 2>/dev/null)
    [[ "$status" == *loginState* ]] || ! kill -0 "$AGENT_PID" 2>/dev/null
  }
  until_true 60 status_or_end
  [[ "$status" == *'"loginState"'* ]] || { fail "$name: no status on 9091: $status"; tail -20 "$WORK/agent_$name.out"; }

  local routes
  routes=$(ip -n "$NS" route show)
  [[ "$routes" == *"198.51.100.7"* ]] && fail "$name: the leftover marked route is still there: $routes"
  [[ "$routes" == *"198.51.100.8 via 10.77.0.1 dev d0 proto static"* ]] || fail "$name: a static route went: $routes"
  [[ "$routes" == *"198.51.100.9 via 10.77.0.1 dev d0"* ]] || fail "$name: a boot route went: $routes"

  # The unit's stop clean-up (its data folder moved to the test's): a route of the running
  # agent stays, one left after it ended goes.
  local unit=$root/lib/systemd/system/corvane-endpoint-agent.service
  ip -n "$NS" route add 198.51.100.10/32 via 10.77.0.1 dev d0 proto 167
  unit_stop_post "$unit" "$conf"
  [[ "$(ip -n "$NS" route show)" == *"198.51.100.10"* ]] || fail "$name: the unit's stop clean-up took a running agent's route"

  kill -TERM "$AGENT_PID"
  wait "$AGENT_PID"
  local rc=$?
  AGENT_PID=""
  [ "$rc" -eq 0 ] || { fail "$name: exit status $rc after SIGTERM"; tail -20 "$WORK/agent_$name.out"; }
  grep -q '^signalHdlrTime=[0-9]' "$conf/Corvane/cvc/config.properties" || fail "$name: no signalHdlrTime stored"
  ip -n "$NS" route add 198.51.100.11/32 via 10.77.0.1 dev d0 proto 167
  ip -n "$NS" -6 route add 2001:db8::11/128 dev d0 proto 167
  unit_stop_post "$unit" "$conf"
  routes=$(ip -n "$NS" route show; ip -n "$NS" -6 route show)
  [[ "$routes" == *"198.51.100.11"* || "$routes" == *"2001:db8::11"* ]] &&
    fail "$name: the unit's stop clean-up left the marked routes: $routes"
  [[ "$routes" == *"198.51.100.8 via 10.77.0.1 dev d0 proto static"* ]] || fail "$name: the unit's stop clean-up took a static route"
  ip netns del "$NS"
  NS=""
}

# unit_stop_post UNIT CONF: the unit's ExecStopPost commands in the namespace $NS, with the
# agent's data folder under CONF instead of /var/lib.
unit_stop_post() {
  local cmd
  grep '^ExecStopPost=' "$1" | sed -e 's/^ExecStopPost=-\?//' -e "s|/var/lib/|$2/|g" |
    while read -r cmd; do
      # shellcheck disable=SC2086 # the unit's command line, split as systemd splits it
      ip netns exec "$NS" $cmd
    done
}

# png_size FILE: "WxH" from the PNG header.
png_size() {
  od -An -tu1 -j16 -N8 "$1" | awk '{print ($1*16777216+$2*65536+$3*256+$4) "x" ($5*16777216+$6*65536+$7*256+$8)}'
}

test_install() {
  local stage=$WORK/stage unpacked=$WORK/unpacked
  DESTDIR=$stage cmake --install "$BUILD" --prefix / >"$WORK/install.out" 2>&1 || { cat "$WORK/install.out"; fail "cmake --install"; return; }
  (cd "$stage" && find . ! -type d | sed 's|^\.||' | sort) >"$WORK/staged"
  sort "$LIST" | diff -u - "$WORK/staged" || fail "the staged install differs from the install list"
  dpkg-deb -x "$(the_deb)" "$unpacked"

  run_agent "$stage" staged
  run_agent "$unpacked" unpacked

  local d
  for d in usr/share/applications etc/xdg/autostart; do
    desktop-file-validate "$stage/$d/corvane-connect.desktop" || fail "$d/corvane-connect.desktop does not validate"
  done
  local s
  for s in 16 22 24 32 48 64 128 256; do
    local png=$stage/usr/share/icons/hicolor/${s}x${s}/apps/corvane-connect.png
    [ "$(png_size "$png")" = "${s}x${s}" ] || fail "icon ${s}x${s}: $(png_size "$png")"
  done
}

# ---------------------------------------------------------------- uninstall
# Runs $WORK/inner.sh chrooted into a writable overlay of "/" whose changes stay in a tmpfs of
# a private mount and PID namespace: no systemd, no host process and no host file is reached.
in_overlay() {
  local t=$WORK/t
  mkdir -p "$t"
  unshare --mount --pid --fork /bin/bash -s <<EOF
set -e
mount --make-rprivate /
mount -t tmpfs tmpfs "$t"
mkdir "$t/up" "$t/work" "$t/root"
mount -t overlay overlay -o lowerdir=/,upperdir="$t/up",workdir="$t/work" "$t/root"
mount -t proc proc "$t/root/proc"
mount --rbind /dev "$t/root/dev"
mount -t tmpfs tmpfs "$t/root/run"
mount -t tmpfs tmpfs "$t/root/tmp"
tar -C "$WORK/stage" -c . | tar -C "$t/root/tmp" --one-top-level=stage -x
cp "$(the_deb)" "$t/root/tmp/corvane.deb"
cp "$LIST" "$t/root/tmp/installed-files.txt"
cp "$WORK/inner.sh" "$t/root/tmp/inner.sh"
set +e
chroot "$t/root" /bin/bash /tmp/inner.sh
EOF
}

test_uninstall() {
  DESTDIR=$WORK/stage cmake --install "$BUILD" --prefix / >"$WORK/install.out" 2>&1 || { cat "$WORK/install.out"; fail "cmake --install"; return; }
  cat >"$WORK/inner.sh" <<'EOF'
set -u
FAILS=0
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
SCRIPT=/opt/corvane/cea_uninstallation.sh
export DEBIAN_FRONTEND=noninteractive
# runs PID: true while process PID runs (a child ended but not yet waited for does not).
runs() {
  local state
  state=$(awk '{print $3}' /proc/$1/stat 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}

# dpkg's database says nothing of the product, whatever the host has installed.
if dpkg-query -W corvane >/dev/null 2>&1; then dpkg --purge --force-all corvane >/dev/null 2>&1; fi
rm -rf /var/lib/Corvane /opt/corvane

WANTS=/etc/systemd/system/multi-user.target.wants/corvane-endpoint-agent.service
# --- a staged install (as cmake --install leaves it), once as it is and once with
# /opt/corvane a link to another disk, where the kernel names the programs by their real path
# staged_round WHERE SHELL: SHELL runs the script the first time (as the client does, or as an
# administrator may type it).
staged_round() {
  local where=$1 shell=$2 real=/opt/corvane
  rm -rf /var/lib/Corvane /opt/corvane /srv/corvane
  if [ "$where" = linked ]; then
    real=/srv/corvane
    mkdir -p $real && ln -s $real /opt/corvane
  fi
  tar -C /tmp/stage -c . | tar -C / --keep-directory-symlink -x
  # The unit where it is installed: its programs exist and every setting is known.
  out=$(systemd-analyze verify /lib/systemd/system/corvane-endpoint-agent.service 2>&1)
  [ $? -eq 0 ] && [ -z "$out" ] || fail "$where: systemd-analyze verify: $out"
  # Enabled as the README says (systemctl works on the files without a running systemd).
  systemctl enable corvane-endpoint-agent.service >/dev/null 2>&1 || fail "$where: systemctl enable"
  [ -L $WANTS ] || fail "$where: systemctl enable made no link"
  mkdir -p /var/lib/Corvane/cvc && echo "NodeId=7" >/var/lib/Corvane/cvc/config.properties
  echo notes >/opt/corvane/operator-notes.txt
  mkdir -p /usr/share/icons/hicolor/48x48/apps && echo x >/usr/share/icons/hicolor/48x48/apps/other-app.png
  # Stand-ins for the running programs: what the script finds is their executable's path.
  # The first client runs a file that an upgrade then replaced (renamed over it). One program
  # ignores SIGTERM (the agent in one round, the client in the other), and so does the other
  # program's process that must be left alone.
  cp /bin/sleep /opt/corvane/bin/corvane-connect
  cp /bin/sleep /opt/corvane/bin/corvane-endpoint-agent
  local product=() deaf=/opt/corvane/bin/corvane-endpoint-agent
  [ "$where" = linked ] && deaf=/opt/corvane/bin/corvane-connect
  /opt/corvane/bin/corvane-connect 600 & product+=($!)
  cp /bin/sleep /opt/corvane/bin/.new && mv /opt/corvane/bin/.new /opt/corvane/bin/corvane-connect
  /opt/corvane/bin/corvane-connect 600 & product+=($!)
  /opt/corvane/bin/corvane-endpoint-agent 600 & product+=($!)
  (trap '' TERM; exec $deaf 600) & product+=($!)
  (trap '' TERM; exec sleep 600) & other=$!

  out=$(setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash $SCRIPT 2>&1)
  rc=$?
  [ $rc -ne 0 ] || fail "$where: a non-root run ended with status 0"
  [[ "$out" == *"must be run as root"* ]] || fail "$where: a non-root run said: $out"
  [ -x $SCRIPT ] || fail "$where: a non-root run removed the script"

  # The first run removes the script itself; the second runs a copy taken before, from a
  # folder whose name has spaces.
  mkdir -p "/tmp/a copy"
  cp $SCRIPT "/tmp/a copy/uninstall copy.sh"
  local run=1
  for script in $SCRIPT "/tmp/a copy/uninstall copy.sh"; do
    [ $run -eq 1 ] && sh=$shell || sh=/bin/bash
    out=$(cd "/tmp/a copy" && $sh "$script" 2>&1)
    rc=$?
    [ $rc -eq 0 ] && [[ "$out" != *rmdir* ]] || fail "$where: $sh $script ended with $rc: $out"
    run=2
  done
  local p
  for p in "${product[@]}"; do
    runs $p && fail "$where: process $p ($(readlink /proc/$p/exe)) of the product still runs"
  done
  kill -0 $other 2>/dev/null || fail "$where: a process of another program was ended"
  kill -KILL $other
  wait $other 2>/dev/null
  while read -r f; do
    { [ -e "$f" ] || [ -L "$f" ]; } && fail "$where: $f is left"
  done </tmp/installed-files.txt
  [ -f $real/operator-notes.txt ] || fail "$where: a file the install did not put down was removed"
  [ -f /usr/share/icons/hicolor/48x48/apps/other-app.png ] || fail "$where: another icon was removed"
  [ -f /var/lib/Corvane/cvc/config.properties ] || fail "$where: the data folder was removed"
  [ -e $real/bin ] && fail "$where: $real/bin is left"
  { [ -e $WANTS ] || [ -L $WANTS ]; } && fail "$where: the service is still enabled"
  [ "$where" = linked ] && { [ -L /opt/corvane ] || fail "linked: the administrator's link was removed"; }
  rm -rf /opt/corvane /srv/corvane /var/lib/Corvane "/tmp/a copy"
}
staged_round plain /bin/sh
staged_round linked /bin/bash
cp /tmp/stage/opt/corvane/cea_uninstallation.sh /tmp/uninstall-copy.sh

# --- the package: installed with dpkg, enabled, removed through the script, then purged
# The data folder as an agent run before the package left it: open to every user.
mkdir -p -m 0755 /var/lib/Corvane/cvc && chmod 0755 /var/lib/Corvane
echo "NodeId=7" >/var/lib/Corvane/cvc/config.properties
dpkg -i /tmp/corvane.deb >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "dpkg -i"; }
[ -L $WANTS ] || fail "the unit is not enabled after the install"
[ -x /opt/corvane/bin/corvane-endpoint-agent ] || fail "the package did not install the agent"
[ "$(stat -c %a:%U:%G /var/lib/Corvane)" = 700:root:root ] ||
  fail "the data folder after the install: $(stat -c %a:%U:%G /var/lib/Corvane)"
[ -f /var/lib/Corvane/cvc/config.properties ] || fail "the install lost the agent's data"
# Another package manager run holds one of dpkg's locks (apt the frontend lock, the dpkg it
# runs the database lock) as python's fcntl does. Held past the script's wait: it fails
# saying why and changes nothing; released while the script waits: the removal goes on.
hold_lock() {
  rm -f /tmp/held
  python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "a")
fcntl.lockf(f, fcntl.LOCK_EX)
open("/tmp/held", "w").close()
time.sleep(600)' "$1" &
  holder=$!
  poll 600 '[ -e /tmp/held ]' || fail "no holder of $1"
}
# poll TENTHS CONDITION: true once CONDITION holds, false if it still does not after TENTHS/10 s.
poll() {
  local i
  for ((i = 0; i < $1; i++)); do
    eval "$2" && return 0
    sleep 0.1
  done
  eval "$2"
}
# The script learns of a held lock from the kernel, not from dpkg's words for it, which change
# with the language and the version: this dpkg words its refusal as another language does.
mv /usr/bin/dpkg /usr/bin/dpkg.real
cat >/usr/bin/dpkg <<'WRAP'
#!/bin/bash
exec 3>&1
err=$(/usr/bin/dpkg.real "$@" 2>&1 >&3)
rc=$?
[ -n "$err" ] && printf '%s\n' "${err//locked by another process/von einem anderen Prozess gesperrt}" >&2
exit $rc
WRAP
chmod 755 /usr/bin/dpkg
# A stand-in for the agent, running from the installed agent's path: the script waits for the
# locks before it stops anything, so a wait that ends without them leaves the agent running.
cp /bin/sleep /opt/corvane/bin/corvane-endpoint-agent
/opt/corvane/bin/corvane-endpoint-agent 600 &
agent=$!
for lock in lock-frontend lock; do
  hold_lock /var/lib/dpkg/$lock
  out=$(CEA_DPKG_LOCK_WAIT=2 /bin/bash $SCRIPT 2>&1)
  rc=$?
  { [ $rc -ne 0 ] && [[ "$out" == *"still holds dpkg's lock after 2 s; nothing was removed"* ]]; } ||
    fail "$lock held throughout: the script ended with $rc: $out"
  [ "$(dpkg-query -W -f='${db:Status-Status}' corvane)" = installed ] || fail "$lock held throughout: the package changed"
  runs $agent || fail "$lock held throughout: the agent was stopped"
  kill $holder
  wait $holder 2>/dev/null
done
# A lock taken once the script has looked, while it ends the programs (here a client that
# ignores SIGTERM keeps it 5 s), is waited for again; held past that wait, the script fails
# saying what it did.
cp /bin/sleep /opt/corvane/bin/corvane-connect
(trap '' TERM; exec /opt/corvane/bin/corvane-connect 600) &
client=$!
CEA_DPKG_LOCK_WAIT=2 /bin/bash $SCRIPT >/tmp/uninstall.out 2>&1 &
script=$!
poll 600 '! runs $agent' || fail "the script did not end the agent"
hold_lock /var/lib/dpkg/lock
wait $script
rc=$?
out=$(cat /tmp/uninstall.out)
{ [ $rc -ne 0 ] && [[ "$out" == *"still holds dpkg's lock after 2 s; the programs were stopped, nothing was removed"* ]]; } ||
  fail "lock taken while the programs were ended: the script ended with $rc: $out"
[ "$(dpkg-query -W -f='${db:Status-Status}' corvane)" = installed ] || fail "lock taken while the programs were ended: the package changed"
runs $client && fail "lock taken while the programs were ended: the client still runs"
kill $holder
wait $holder $agent $client 2>/dev/null
/opt/corvane/bin/corvane-endpoint-agent 600 &
agent=$!
hold_lock /var/lib/dpkg/lock-frontend
/bin/bash $SCRIPT >/tmp/uninstall.out 2>&1 &
script=$!
poll 600 'grep -q "holds dpkg.s lock; waiting up to 120 s" /tmp/uninstall.out' ||
  fail "the script did not wait for the lock: $(cat /tmp/uninstall.out)"
runs $agent || fail "the agent was stopped while the script waited for the lock"
kill $holder
wait $holder 2>/dev/null
wait $script
rc=$?
mv /usr/bin/dpkg.real /usr/bin/dpkg
out=$(cat /tmp/uninstall.out)
[ $rc -eq 0 ] || fail "the script on the package ended with $rc: $out"
runs $agent && fail "the agent still runs after the removal"
kill -KILL $agent 2>/dev/null
wait $agent 2>/dev/null
[ "$(dpkg-query -W -f='${db:Status-Status}' corvane 2>/dev/null)" = config-files ] ||
  fail "the package is not removed: $(dpkg-query -W -f='${db:Status-Status}' corvane)"
# As Debian's packages do: masked on a removal, so a reinstall finds its enabled state again.
[ "$(readlink /etc/systemd/system/corvane-endpoint-agent.service)" = /dev/null ] ||
  fail "the unit is not masked after the removal"
while read -r f; do
  [ "$f" = /etc/xdg/autostart/corvane-connect.desktop ] && continue  # a conffile: kept on remove
  { [ -e "$f" ] || [ -L "$f" ]; } && fail "$f is left after the removal"
done </tmp/installed-files.txt
[ -f /var/lib/Corvane/cvc/config.properties ] || fail "the removal deleted the data folder"
/bin/bash /tmp/uninstall-copy.sh >/dev/null 2>&1 || fail "a second run after the removal failed"
# The removed package's configuration is dpkg's until the purge: a reinstall brings the
# autostart entry back only if it is still there.
[ -f /etc/xdg/autostart/corvane-connect.desktop ] || fail "a second run deleted the removed package's conffile"
dpkg --purge corvane >/tmp/dpkg.out 2>&1 || { cat /tmp/dpkg.out; fail "dpkg --purge"; }
[ -e /var/lib/Corvane ] && fail "the purge kept the data folder"
{ [ -L $WANTS ] || [ -L /etc/systemd/system/corvane-endpoint-agent.service ]; } &&
  fail "the purge left the unit enabled or masked"
[ -e /etc/xdg/autostart/corvane-connect.desktop ] && fail "the purge kept the autostart entry"
exit $FAILS
EOF
  in_overlay || fail "inside the overlay"
}

# ---------------------------------------------------------------- systemd
# The package under a real systemd: systemd boots as PID 1 of private mount, PID, UTS, IPC and
# cgroup namespaces inside a network namespace, chrooted into an overlay of "/" (changes in a
# tmpfs), in a cgroup of its own below the machine's cgroup2 hierarchy. Only where the machine
# itself does not run systemd: its state is never reached. Units the machine enables are left
# out and kernel modules are never loaded; the devices are null, zero, full, random, urandom,
# tty and the TUN; sysfs is read-only.
SD_PID=""
SD_CG=""
systemd_down() {
  # Ending PID 1 of the namespace ends every process in it; whatever else runs in the
  # network namespace is the test's too.
  [ -n "$SD_PID" ] && kill -KILL "$SD_PID" 2>/dev/null
  [ -n "$NS" ] && ip netns pids "$NS" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  wait 2>/dev/null
  if [ -n "$SD_CG" ] && [ -d "$SD_CG" ]; then
    until_true 60 cgroup_empty
    find "$SD_CG" -depth -type d -exec rmdir {} \; 2>/dev/null
  fi
  SD_PID=""
}
cgroup_empty() { ! find "$SD_CG" -name cgroup.procs -exec cat {} + 2>/dev/null | grep -q .; }
sd() { nsenter -t "$SD_PID" -m -u -i -n -p -C -r -w "$@"; }
unit_prop() { sd systemctl show -p "$1" --value corvane-endpoint-agent.service; }
unit_is() { [ "$(unit_prop "$1")" = "$2" ]; }
agent_answers() { [[ "$(sd curl -s -m 2 http://127.0.0.1:9091/oper/query/status 2>/dev/null)" == *'"loginState"'* ]]; }
booted() { [[ "$(sd systemctl is-system-running 2>/dev/null)" == @(running|degraded) ]]; }
in_journal() { sd journalctl -u corvane-endpoint-agent --no-pager 2>/dev/null | grep -q "$1"; }
hand_agent_gone() { ! sd kill -0 "$1" 2>/dev/null; }
# Files in /proc report no size: read them.
has_child() { [ -n "$(cat "/proc/$1/task/$1/children" 2>/dev/null)" ]; }

test_systemd() {
  if [ -d /run/systemd/system ]; then
    echo "SKIP: this machine runs systemd; the test boots one of its own only where none runs"
    exit 77
  fi
  local cg2
  cg2=$(findmnt -n -t cgroup2 -o TARGET | head -n1)
  { [ -n "$cg2" ] && command -v nsenter >/dev/null; } || { echo "SKIP: no cgroup2 hierarchy or no nsenter"; exit 77; }
  SD_CG=$cg2/cea-pkg-test-$$
  mkdir "$SD_CG" || { echo "SKIP: cannot make a cgroup in $cg2"; exit 77; }
  trap 'systemd_down; cleanup' EXIT

  NS=cea_pkg_sd_$$
  ip netns add "$NS" || { fail "netns"; return; }
  ip -n "$NS" link set lo up
  ip -n "$NS" link add d0 type veth peer name d1
  ip -n "$NS" link set d0 up
  ip -n "$NS" link set d1 up
  ip -n "$NS" addr add 10.77.0.2/24 dev d0
  ip -n "$NS" route add default via 10.77.0.1 dev d0

  local t=$WORK/sd
  mkdir -p "$t"
  cp "$(the_deb)" "$WORK/corvane.deb"
  cat >"$WORK/boot.sh" <<BOOT
set -e
mount --make-rprivate /
mount -t tmpfs tmpfs "$t"
mkdir "$t/up" "$t/work" "$t/root"
mount -t overlay overlay -o lowerdir=/,upperdir="$t/up",workdir="$t/work" "$t/root"
R=$t/root
mount -t proc proc \$R/proc
mount -t sysfs -o ro sysfs \$R/sys
mount -t cgroup2 cgroup2 \$R/sys/fs/cgroup
mount -t tmpfs -o mode=755 tmpfs \$R/dev
mkdir -p \$R/dev/net \$R/dev/pts \$R/dev/shm
for d in null zero full random urandom tty net/tun; do touch \$R/dev/\$d; mount --bind /dev/\$d \$R/dev/\$d; done
mount -t devpts -o newinstance,ptmxmode=0666 devpts \$R/dev/pts
ln -s pts/ptmx \$R/dev/ptmx
mount -t tmpfs tmpfs \$R/dev/shm
mount -t tmpfs tmpfs \$R/run
mount -t tmpfs tmpfs \$R/tmp
mkdir -p \$R/var/tmp/cea && cp "$WORK/corvane.deb" \$R/var/tmp/cea/corvane.deb
# Only the product's unit among the machine's own: none of the units the machine enables, no
# getty, no clock setting, no module loading; service starts are not held back by a policy.
rm -f \$R/etc/systemd/system/*.wants/* \$R/usr/sbin/policy-rc.d
for u in getty@ console-getty container-getty@ modprobe@ systemd-timesyncd systemd-udevd; do
  ln -sf /dev/null \$R/etc/systemd/system/\$u.service
done
echo -n >\$R/etc/machine-id
# No mounts of the machine's to wait for.
echo -n >\$R/etc/fstab
chroot \$R /bin/sh -c 'dpkg --purge --force-all corvane; rm -rf /var/lib/Corvane /opt/corvane; dpkg -i /var/tmp/cea/corvane.deb' >"$WORK/dpkg-boot.out" 2>&1
hostname cea-pkg-test
export container=other
exec chroot \$R /lib/systemd/systemd --system --log-target=console --unit=multi-user.target
BOOT
  (echo "$BASHPID" >"$SD_CG/cgroup.procs" &&
    exec ip netns exec "$NS" unshare --mount --pid --fork --uts --cgroup --ipc /bin/bash "$WORK/boot.sh") \
    </dev/null >"$WORK/boot.out" 2>&1 &
  local launcher=$!
  # A machine that cannot give a private system manager its mounts and namespaces (a
  # restricted container) cannot run this test; a boot held up by the product's own unit fails.
  if ! until_true 60 has_child "$launcher"; then
    cat "$WORK/boot.out" "$WORK/dpkg-boot.out"
    echo "SKIP: no private system manager could be started here"
    exit 77
  fi
  SD_PID=$(awk '{print $1}' "/proc/$launcher/task/$launcher/children")
  if ! until_true 120 booted; then
    local state
    state=$(sd systemctl is-system-running 2>&1)
    if [ "$(unit_prop ActiveState 2>/dev/null)" = activating ]; then
      fail "the boot waits for the agent's unit: $(sd systemctl status --no-pager corvane-endpoint-agent 2>&1 | head -20)"
      return
    fi
    cat "$WORK/boot.out" "$WORK/dpkg-boot.out"
    sd systemctl list-jobs --no-pager 2>&1 | head -20
    echo "SKIP: the private system manager did not finish booting ($state)"
    exit 77
  fi

  # Enabled by the package, started at boot; its output goes to the journal.
  until_true 60 agent_answers ||
    fail "the agent started at boot does not answer on 9091: $(sd systemctl status --no-pager corvane-endpoint-agent 2>&1 | head -20)"
  [ "$(sd systemctl is-enabled corvane-endpoint-agent.service)" = enabled ] || fail "the unit is not enabled"
  until_true 60 in_journal 'Spawning CEA Service at port :9091' || fail "the agent's output is not in the journal"
  # The agent runs with its data folder root's alone; nothing it writes there is open to others.
  [ "$(sd stat -c %a:%U:%G /var/lib/Corvane)" = 700:root:root ] ||
    fail "the data folder under the service: $(sd stat -c %a:%U:%G /var/lib/Corvane)"
  local open_files
  open_files=$(sd find /var/lib/Corvane ! -type l \( -perm -o+w -o ! -user root \))
  [ -z "$open_files" ] || fail "the agent's files writable by others or not root's: $open_files"
  # The scanning daemon the package recommends is where the service's agent looks for it.
  local daemon_socket agent_socket
  daemon_socket=$(sed -n 's/^ListenStream=//p' /lib/systemd/system/clamav-daemon.socket 2>/dev/null)
  agent_socket=$(sd cat "/proc/$(unit_prop MainPID)/environ" | tr '\0' '\n' | sed -n 's/^CEA_CLAMD_SOCKET=//p')
  [ -z "$daemon_socket" ] || [ "$agent_socket" = "$daemon_socket" ] ||
    fail "the agent looks for the scanning daemon at '${agent_socket:-/tmp/clamd.socket}', clamav-daemon listens at $daemon_socket"

  # A crash (kill -9): restarted after its pause; the route the dead run left is gone.
  local pid
  pid=$(unit_prop MainPID)
  sd ip route add 198.51.100.7/32 via 10.77.0.1 dev d0 proto 167
  sd kill -KILL "$pid"
  until_true 60 unit_is NRestarts 1 || fail "the killed agent was not restarted: NRestarts $(unit_prop NRestarts)"
  until_true 60 agent_answers || fail "the restarted agent does not answer"
  [ "$(unit_prop MainPID)" != "$pid" ] || fail "the agent's process is the killed one"
  [[ "$(sd ip route show)" == *198.51.100.7* ]] && fail "the killed run's route outlived the restart"

  # An orderly stop: SIGTERM, status 0, the clean-up's mark stored, no restart.
  sd systemctl stop corvane-endpoint-agent.service || fail "systemctl stop"
  unit_is ActiveState inactive || fail "stopped agent: $(unit_prop ActiveState)"
  { unit_is Result success && unit_is ExecMainStatus 0; } ||
    fail "stopped agent: result $(unit_prop Result), status $(unit_prop ExecMainStatus)"
  sd grep -q '^signalHdlrTime=[0-9]' /var/lib/Corvane/cvc/config.properties || fail "no signalHdlrTime stored on stop"

  # Exit status 1 (an agent started by hand holds the instance lock): no restart, and the
  # unit's stop clean-up leaves the running agent's routes alone.
  local hand
  hand=$(sd /bin/sh -c 'setsid /opt/corvane/bin/corvane-endpoint-agent </dev/null >/dev/null 2>&1 & echo $!')
  until_true 60 agent_answers || fail "the agent started by hand does not answer"
  sd ip route add 198.51.100.9/32 via 10.77.0.1 dev d0 proto 167
  sd systemctl start corvane-endpoint-agent.service
  until_true 60 unit_is ActiveState failed || fail "a second instance under the unit: $(unit_prop ActiveState)"
  unit_is ExecMainStatus 1 || fail "a second instance ended with $(unit_prop ExecMainStatus)"
  # A restart would come RestartSec (5 s) after the exit: what is checked is that none came.
  sleep 8
  # (A start by hand counts restarts from 0 again.)
  { unit_is NRestarts 0 && unit_is ActiveState failed; } || fail "exit status 1 was restarted: NRestarts $(unit_prop NRestarts)"
  [[ "$(sd ip route show)" == *198.51.100.9* ]] || fail "the unit's stop clean-up took the running agent's route"
  sd kill -TERM "$hand"
  until_true 60 hand_agent_gone "$hand" || fail "the agent started by hand did not end"

  # The uninstall script with the service running removes the package through dpkg; a new
  # installation enables and starts the agent again.
  sd systemctl reset-failed corvane-endpoint-agent.service
  sd systemctl start corvane-endpoint-agent.service
  until_true 60 agent_answers || fail "the agent did not start again"
  sd /bin/bash /opt/corvane/cea_uninstallation.sh >"$WORK/uninstall.out" 2>&1 ||
    { cat "$WORK/uninstall.out"; fail "the uninstall script failed"; }
  [ "$(sd dpkg-query -W -f='${db:Status-Status}' corvane)" = config-files ] || fail "the script did not remove the package"
  [ "$(sd systemctl is-active corvane-endpoint-agent.service)" != active ] || fail "the service still runs after the uninstall"
  agent_answers && fail "an agent still answers after the uninstall"
  sd dpkg -i /var/tmp/cea/corvane.deb >"$WORK/dpkg.out" 2>&1 || { cat "$WORK/dpkg.out"; fail "dpkg -i after the uninstall"; }
  until_true 60 agent_answers || fail "the reinstalled package did not start its agent"
  [ "$(sd systemctl is-enabled corvane-endpoint-agent.service)" = enabled ] ||
    fail "the reinstalled package's service is $(sd systemctl is-enabled corvane-endpoint-agent.service)"

  # An upgrade restarts the agent (the old process would go on running the replaced file); a
  # removal stops the service and leaves it masked, a purge leaves nothing of it.
  pid=$(unit_prop MainPID)
  sd dpkg -i /var/tmp/cea/corvane.deb >"$WORK/dpkg.out" 2>&1 || { cat "$WORK/dpkg.out"; fail "dpkg -i over the package"; }
  until_true 60 agent_answers || fail "no agent answers after the upgrade"
  [ "$(unit_prop MainPID)" != "$pid" ] || fail "the upgrade left the old agent running"
  sd dpkg -r corvane >"$WORK/dpkg.out" 2>&1 || { cat "$WORK/dpkg.out"; fail "dpkg -r"; }
  [ "$(sd systemctl is-active corvane-endpoint-agent.service)" != active ] || fail "the service runs after the removal"
  [ "$(sd systemctl is-enabled corvane-endpoint-agent.service)" = masked ] ||
    fail "after the removal the service is $(sd systemctl is-enabled corvane-endpoint-agent.service)"
  sd dpkg -P corvane >"$WORK/dpkg.out" 2>&1 || { cat "$WORK/dpkg.out"; fail "dpkg -P"; }
  sd test -e /var/lib/Corvane && fail "the purge kept /var/lib/Corvane"
  [ "$(sd systemctl is-enabled corvane-endpoint-agent.service 2>&1)" != masked ] || fail "the purge left the service masked"
  systemd_down
}

case "$MODE" in
  deb) test_deb ;;
  install) test_install ;;
  uninstall) test_uninstall ;;
  systemd) test_systemd ;;
  *) echo "usage: $0 deb|install|uninstall|systemd BUILD_DIR SOURCE_DIR"; exit 2 ;;
esac
[ "$FAILS" -eq 0 ] || { echo "$FAILS failure(s)"; exit 1; }
echo "PASS $MODE"
