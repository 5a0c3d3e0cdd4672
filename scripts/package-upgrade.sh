#!/usr/bin/env bash
# Installs the Debian package, upgrades it to a rebuilt version (twice:
# with the service running and with it stopped) and removes and purges it,
# with dpkg, and checks what the maintainer scripts did to the service at
# each step. Needs root; leaves no package, user or mount behind.
#   scripts/package-upgrade.sh DEB    (a .deb from scripts/package-check.sh)
#
# systemd does not run here, so a stand-in takes its place: in a mount
# namespace of this script's own, /run/systemd/system exists and
# /usr/bin/systemctl and /usr/bin/deb-systemd-invoke are a small script that
# logs every call and runs the unit's ExecStart= itself, as the unit's user,
# in the unit's working directory. The package's scripts, dpkg and the
# installed program are the real ones.
set -euo pipefail

if [ "${1:-}" = --in-namespace ]; then
  inside=true
  shift
else
  inside=false
fi
deb=${1:?usage: $0 DEB}
deb=$(realpath "$deb")
unit=tickwork.service
unit_file=/usr/lib/systemd/system/$unit

fail() { echo "FAILED: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (dpkg -i)"

if ! $inside; then
  if dpkg-query -W -f='${Status}' tickwork 2>/dev/null | grep -q 'install ok'; then
    fail "tickwork is installed already; remove it first"
  fi
  user_before=false
  getent passwd tickwork >/dev/null && user_before=true
  state_before=false
  [ -e /var/lib/tickwork ] && state_before=true
  status=0
  unshare --mount --propagation private "$0" --in-namespace "$deb" || status=$?
  # Whatever happened inside, the package and a user made for it go.
  if dpkg-query -W -f='${Status}' tickwork 2>/dev/null | grep -q 'install ok\|config-files'; then
    dpkg -P tickwork >/dev/null || true
  fi
  if ! $user_before && getent passwd tickwork >/dev/null; then
    userdel tickwork
  fi
  # The service's state directory, which systemd would have made.
  $state_before || rm -rf /var/lib/tickwork
  exit "$status"
fi

# --- inside the namespace -------------------------------------------------

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system /run/stand-in
export STAND_IN=/run/stand-in

cat >"$work/stand-in" <<'EOF'
#!/bin/sh
# systemctl and deb-systemd-invoke for one unit, without systemd.
set -e
calls=$STAND_IN/calls
pidfile=$STAND_IN/pid
unit_file=/usr/lib/systemd/system/tickwork.service
echo "$(basename "$0") $*" >>"$calls"
running() { [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }
start() {
  running && return 0
  command=$(sed -n 's/^ExecStart=//p' "$unit_file")
  user=$(sed -n 's/^User=//p' "$unit_file")
  cwd=$(sed -n 's/^WorkingDirectory=//p' "$unit_file")
  mkdir -p /var/lib/tickwork
  chown "$user:" /var/lib/tickwork
  chmod 0750 /var/lib/tickwork
  : >"$STAND_IN/output"
  # setpriv execs the program itself, so that $! is the service's pid.
  # shellcheck disable=SC2086 # the unit's words, as systemd splits them
  (cd "$cwd" && exec setsid setpriv --reuid="$user" --regid="$user" \
    --init-groups $command) \
    >"$STAND_IN/output" 2>&1 </dev/null &
  echo $! >"$pidfile"
  for _ in $(seq 100); do
    grep -q 'Scheduler running' "$STAND_IN/output" && return 0
    running || break
    sleep 0.1
  done
  echo "the service did not start:" >&2
  cat "$STAND_IN/output" >&2
  exit 1
}
stop() {
  running || { rm -f "$pidfile"; return 0; }
  pid=$(cat "$pidfile")
  kill -TERM "$pid"
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$pidfile"; return 0; }
    sleep 0.1
  done
  echo "the service did not stop" >&2
  exit 1
}
case "$*" in
  *daemon-reload*) exit 0 ;;
esac
action=
for word in "$@"; do
  case "$word" in -*) ;; *) action=$word; break ;; esac
done
case "$action" in
  start) start ;;
  stop) stop ;;
  restart) stop; start ;;
  try-restart) if running; then stop; start; fi ;;
  is-active) if running; then echo active; else echo inactive; exit 3; fi ;;
  *) echo "stand-in: $action is not handled" >&2; exit 1 ;;
esac
EOF
chmod 755 "$work/stand-in"
for tool in /usr/bin/systemctl /usr/bin/deb-systemd-invoke; do
  [ -e "$tool" ] || fail "$tool is missing"
  mount --bind "$work/stand-in" "$tool"
done

# The rebuilt versions: the same package with a higher version.
rebuilt() {  # rebuilt VERSION -> path of the .deb
  local tree=$work/tree-$1
  dpkg-deb -R "$deb" "$tree"
  sed -i "s/^Version: .*/Version: $1/" "$tree/DEBIAN/control"
  dpkg-deb -b --root-owner-group "$tree" "$work/tickwork_$1.deb" >/dev/null
  echo "$work/tickwork_$1.deb"
}
version=$(dpkg-deb -f "$deb" Version)
second=$(rebuilt "$version+1")
third=$(rebuilt "$version+2")

state() {
  local active enabled pid=-
  active=$(systemctl is-active $unit 2>/dev/null || true)
  if [ -e /etc/systemd/system/multi-user.target.wants/$unit ]; then
    enabled=enabled
  else
    enabled=disabled
  fi
  [ -f $STAND_IN/pid ] && [ "$active" = active ] && pid=$(cat $STAND_IN/pid)
  # The call just made to learn the state is not the maintainer scripts'.
  sed -i '$d' $STAND_IN/calls
  echo "$active $enabled $pid"
}
calls() { paste -sd ';' $STAND_IN/calls 2>/dev/null | sed 's/;/; /g'; : >$STAND_IN/calls; }
step() {  # step TITLE EXPECTED_ACTIVE COMMAND...
  local title=$1 expected=$2
  shift 2
  : >$STAND_IN/calls
  "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log"; fail "$title: $*"; }
  local made
  made=$(calls)
  read -r active enabled pid <<<"$(state)"
  printf '%-44s %-9s %-9s %-7s %s\n' "$title" "$active" "$enabled" "$pid" \
    "${made:-(none)}"
  [ "$active" = "$expected" ] || fail "$title: the service is $active, not $expected"
  [ "$enabled" = disabled ] || fail "$title: the package enabled the service"
  last_pid=$pid
  last_calls=$made
}

printf '%-44s %-9s %-9s %-7s %s\n' step active enabled pid "calls to systemd"
step "dpkg -i $version (install)" inactive dpkg -i "$deb"
[ "$last_calls" = "systemctl --system daemon-reload" ] ||
  fail "the install did more than reload systemd: $last_calls"
step "systemctl start (the administrator)" active systemctl start $unit
before=$last_pid
# Under systemd its output is the journal; there is no second copy.
for log in /etc/tickwork/logs /var/log/tickwork; do
  [ ! -e "$log" ] || fail "the service wrote a log file: $log"
done
step "dpkg -i $version+1 (upgrade while running)" active dpkg -i "$second"
[[ "$last_calls" == *"deb-systemd-invoke try-restart $unit"* ]] ||
  fail "the upgrade did not try-restart the service: $last_calls"
[ "$last_pid" != "$before" ] || fail "the upgrade did not restart the service"
[ "$(readlink /proc/"$last_pid"/exe)" = /usr/bin/tickwork ] ||
  fail "the restarted service does not run the new /usr/bin/tickwork"
step "systemctl stop (the administrator)" inactive systemctl stop $unit
step "dpkg -i $version+2 (upgrade while stopped)" inactive dpkg -i "$third"
step "systemctl start (the administrator)" active systemctl start $unit
step "dpkg -r (remove)" inactive dpkg -r tickwork
[[ "$last_calls" == "deb-systemd-invoke stop $unit"* ]] ||
  fail "the removal did not stop the service first: $last_calls"
[ ! -e "$unit_file" ] || fail "dpkg -r left $unit_file"
[ -f /etc/tickwork/jobs.json ] || fail "dpkg -r removed the conffile"
step "dpkg -P (purge)" inactive dpkg -P tickwork
[ ! -e /etc/tickwork/jobs.json ] || fail "dpkg -P left /etc/tickwork/jobs.json"
echo "package upgrade check passed"
