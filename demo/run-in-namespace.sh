#!/usr/bin/env bash
# The part of scripts/demo that runs inside private mount, network and process
# namespaces (scripts/demo starts it through unshare; do not run it directly).
#
#   run-in-namespace.sh BUILD-DIR SOURCE-DIR
#
# Everything it mounts or writes lives in this mount namespace and in tmpfs:
# /run, /var/cache, an overlay on /usr/libexec (for /usr/libexec/kavrin/), and a
# copy of /etc/group with the group kavrin-grant, and a tmpfs that honours
# file capabilities for the launcher's deployed copy. It starts a system-log
# receiver of its own, a system-bus-like dbus-daemon and the example service;
# then it runs the launcher on the example child twice and shows what
# happened: as root, then as an ordinary user through a copy of the launcher
# that holds cap_setgid+ep as a file capability, the way it is deployed.
# Exit status 0 only when the expected outcome holds.
set -euo pipefail

build=${1:?build directory}
src=${2:?source directory}
launcher=$build/sentrun
service=$build/demo/example_service
child=$build/demo/example_child
receiver=$build/demo/syslog_receiver

die() { echo "demo: $*" >&2; exit 1; }

# Refuse to touch anything unless this really is a namespace of our own.
[ "$(id -u)" -eq 0 ] || die "needs root"
[ -n "${DEMO_HOST_MNT_NS:-}" ] || die "start it through scripts/demo"
[ "$(readlink /proc/self/ns/mnt)" != "$DEMO_HOST_MNT_NS" ] || die "not in a private mount namespace"
[ "$$" -eq 1 ] || die "not the first process of a private process namespace"
for f in "$launcher" "$service" "$child" "$receiver"; do [ -x "$f" ] || die "missing $f (build it first)"; done

unset DBUS_SYSTEM_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS

# --- The private file system ------------------------------------------------
mount --make-rprivate /
mount -t tmpfs -o mode=755,nosuid,nodev tmpfs /run
mount -t tmpfs -o mode=755,nosuid,nodev tmpfs /var/cache
demo=/run/kavrin-demo
mkdir -p "$demo/ovl/upper" "$demo/ovl/work" /run/dbus
mount -t overlay overlay -o "lowerdir=/usr/libexec,upperdir=$demo/ovl/upper,workdir=$demo/ovl/work" /usr/libexec
mkdir -p /usr/libexec/kavrin
install -m 0755 "$child" /usr/libexec/kavrin/example

# A free group id for kavrin-grant, in a private copy of /etc/group.
gid=4242
while cut -d: -f3 /etc/group | grep -qx "$gid"; do gid=$((gid + 1)); done
cp /etc/group "$demo/group"
[ -z "$(tail -c1 "$demo/group")" ] || echo >>"$demo/group"
echo "kavrin-grant:x:$gid:" >>"$demo/group"
mount --bind "$demo/group" /etc/group

# The launcher also logs to the system log. Keep its records away from the
# host's daemon: a /dev/log socket that survives the tmpfs on /run is masked,
# so that the launcher goes on to /var/run/syslog, where the demonstration's
# own receiver listens (in the tmpfs, since /var/run is /run).
if [ -S /dev/log ]; then
  : >"$demo/no-log"
  mount --bind "$demo/no-log" /dev/log
fi
[ "$(readlink -f /var/run)" = /run ] || die "/var/run is not /run here: the demonstration's system log would reach the host"

# --- Daemons ----------------------------------------------------------------
pids=()
cleanup() {
  local p
  # The child first, then the daemons, newest first; every one by its id.
  if [ -n "${child_pid:-}" ]; then kill -KILL "$child_pid" 2>/dev/null || true; fi
  if [ -n "${user_child_pid:-}" ]; then kill -KILL "$user_child_pid" 2>/dev/null || true; fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    kill -TERM "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
# As the first process of its namespace the shell ignores signals it has no trap for.
trap 'exit 130' INT TERM

wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# The system log: one record per line, with its facility and severity.
"$receiver" /run/syslog >"$demo/syslog.log" 2>"$demo/syslog.err" &
pids+=($!)
wait_for 10 test -S /run/syslog || die "system-log receiver did not start: $(cat "$demo/syslog.err")"
# Every user may log, as on a real system.
chmod 666 /run/syslog

dbus-daemon --config-file="$src/demo/bus.conf" --nofork --nopidfile --nosyslog >"$demo/bus.log" 2>&1 &
pids+=($!)
wait_for 10 dbus-send --system --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
  org.freedesktop.DBus.GetId >/dev/null 2>&1 || die "dbus-daemon did not start: $(cat "$demo/bus.log")"

"$service" >"$demo/service.log" 2>&1 &
pids+=($!)
wait_for 10 grep -qx ready "$demo/service.log" || die "example service did not start: $(cat "$demo/service.log")"

# --- The launcher -----------------------------------------------------------
section() { printf '\n== %s\n' "$*"; }
show() { if [ -s "$1" ]; then sed 's/^/   /' "$1"; else echo "   (nothing)"; fi; }

outcome=$demo/child-outcome
cmd=("$launcher" --group kavrin-grant -- /usr/libexec/kavrin/example "$outcome")
section "A private system bus: only members of kavrin-grant (gid $gid) may call SetAllowCaller on org.kavrin.Example"
echo "   bus: $src/demo/bus.conf"
echo "   service policy: $src/demo/org.kavrin.Example.conf"
echo "   (the package installs it as /usr/share/doc/sentrun/examples/org.kavrin.Example.conf)"
section "Launcher command"
echo "   KVZ_DEBUG=1 ${cmd[*]}"

status=0
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin KVZ_DEBUG=1 timeout 60 "${cmd[@]}" \
  >"$demo/launcher.out" 2>"$demo/launcher.err" </dev/null || status=$?

section "Launcher log lines (standard output)"
show "$demo/launcher.out"
if [ -s "$demo/launcher.err" ]; then
  section "Launcher standard error"
  show "$demo/launcher.err"
fi
section "Launcher exit status"
echo "   $status"
# Every record was sent before the launcher exited, the audit record of the
# run's end last; the receiver may still be writing them out.
wait_for 3 grep -q ' end user=' "$demo/syslog.log" || true
section "Launcher records in the (private) system log"
show "$demo/syslog.log"

# The child writes its outcome file step by step; it is done when Greet was
# answered, when it gave up, or when it is gone (killed by the launcher).
child_done() {  # child_done OUTCOME-FILE
  [ -f "$1" ] || return 1
  grep -qE '^(Greet|readiness|start-up message: not sent)' "$1" && return 0
  local p
  p=$(sed -n 's/^pid: //p' "$1")
  [ -n "$p" ] && ! [ -d "/proc/$p" ]
}
state_of() {  # state_of PID: running, or gone (ended or killed)
  local state
  if [ -n "$1" ] && [ -r "/proc/$1/stat" ]; then
    state=$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat")
    [ "$state" = Z ] || { echo running; return; }
  fi
  echo gone
}
if [ "$status" -eq 0 ]; then wait_for 40 child_done "$outcome" || true; fi
child_pid=$(sed -n 's/^pid: //p' "$outcome" 2>/dev/null || true)
child_state=$(state_of "$child_pid")

section "The child's outcome ($outcome)"
show "$outcome"
echo "   after the launcher exited the child is $child_state${child_pid:+ (pid $child_pid)}"

# --- Control calls: callers the launcher did not grant ------------------------
control() {  # control OUTFILE METHOD [ARG]
  local out=$1
  shift
  timeout 15 dbus-send --system --print-reply --dest=org.kavrin.Example /org/kavrin/Example \
    "org.kavrin.Example.$1" "${@:2}" >"$out" 2>&1 || true
}
control "$demo/control-greet" Greet
control "$demo/control-grant" SetAllowCaller string::1.4242
section "Control: Greet from a caller nobody granted (dbus-send as root)"
show "$demo/control-greet"
section "Control: SetAllowCaller from root, which is not in kavrin-grant"
show "$demo/control-grant"

# --- The deployment: an ordinary user, the file capability ----------------------
# Installed, the launcher is owned by root, mode 755, and holds cap_setgid+ep
# as a file capability (the package's postinst sets it); anybody runs it.
# Started so by an ordinary user it runs in secure-execution mode: the
# caller's bus address is ignored, and the system log gets every line of the
# run, debug ones included, whatever the caller's level settings say. /run is
# mounted nosuid, which would void the capability: the copy goes to a tmpfs of
# its own.
user=nobody
group=$(id -gn "$user")
deployed=$demo/deployed
mkdir -p "$deployed"
mount -t tmpfs -o mode=755,nodev tmpfs "$deployed"
install -m 0755 "$launcher" "$deployed/sentrun"
setcap cap_setgid+ep "$deployed/sentrun" || die "setcap failed on $deployed/sentrun (a tmpfs without extended attributes?)"
mkdir -p "$demo/user"
chmod 1777 "$demo/user"
user_outcome=$demo/user/child-outcome
user_cmd=("$deployed/sentrun" --group kavrin-grant -- /usr/libexec/kavrin/example "$user_outcome")
records_before=$(wc -l <"$demo/syslog.log")

section "The deployment: the launcher with a file capability, run by $user"
echo "   $(getcap "$deployed/sentrun")"
echo "   as $user ($(id "$user")), without KVZ_DEBUG, and with a bus address of the caller's choosing:"
echo "   DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent ${user_cmd[*]}"
user_status=0
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent \
  setpriv --reuid="$user" --regid="$group" --clear-groups timeout 60 "${user_cmd[@]}" \
  >"$demo/user.out" 2>"$demo/user.err" </dev/null || user_status=$?
section "Its log lines (standard output: info and above, as the caller's level says)"
show "$demo/user.out"
if [ -s "$demo/user.err" ]; then
  section "Its standard error"
  show "$demo/user.err"
fi
section "Its exit status"
echo "   $user_status"
# The second run's records: those after the first run's.
user_records() { tail -n +"$((records_before + 1))" "$demo/syslog.log"; }
user_run_ended() { user_records | grep -q ' end user='; }
wait_for 3 user_run_ended || true
user_records >"$demo/user-syslog.log"
section "Its records in the (private) system log: every line, debug ones included, and the audit trail"
show "$demo/user-syslog.log"
if [ "$user_status" -eq 0 ]; then wait_for 40 child_done "$user_outcome" || true; fi
user_child_pid=$(sed -n 's/^pid: //p' "$user_outcome" 2>/dev/null || true)
user_child_state=$(state_of "$user_child_pid")
user_child_uid=
if [ -n "$user_child_pid" ] && [ -r "/proc/$user_child_pid/status" ]; then
  user_child_uid=$(awk '$1 == "Uid:" { print $2 }' "/proc/$user_child_pid/status")
fi
section "The child's outcome ($user_outcome)"
show "$user_outcome"
echo "   after the launcher exited the child is $user_child_state${user_child_pid:+ (pid $user_child_pid, uid ${user_child_uid:-?})}"

section "The service's view"
show "$demo/service.log"
section "The bus's own messages"
show "$demo/bus.log"

# --- Verdict -----------------------------------------------------------------
failures=()
expect() {  # expect DESCRIPTION COMMAND...
  local what=$1
  shift
  "$@" || failures+=("$what")
}
unique=$(sed -n 's/^unique name: //p' "$outcome" 2>/dev/null || true)
expect "the launcher exits with status 0" test "$status" -eq 0
expect "the launcher logs the accepted start-up message" \
  grep -q 'get unique message form cmd succeed' "$demo/launcher.out"
expect "the launcher logs its grant call" grep -q 'call org.kavrin.Example.SetAllowCaller' "$demo/launcher.out"
expect "the launcher logs no warning" bash -c '! grep -q "^<warning>" "$1"' _ "$demo/launcher.out"
expect "the launcher reaches the system log" bash -c '! grep -q "syslog is not available" "$1"' _ "$demo/launcher.err"
expect "the system log holds the launcher's record of the start-up message" \
  grep -qE '^daemon\.info <30>.* sentrun\[[0-9]+\]: .*get unique message form cmd succeed$' "$demo/syslog.log"
expect "the system log holds the launcher's debug record of its grant call" \
  grep -qE '^daemon\.debug <31>.* sentrun\[[0-9]+\]: .*call org\.kavrin\.Example\.SetAllowCaller$' "$demo/syslog.log"
expect "the child reports its unique name" test -n "$unique"
expect "the service was told to accept the child" \
  grep -qF "now accepting calls from ${unique:-?}" "$demo/service.log"
expect "the child gets the readiness message" \
  grep -qxF 'readiness message: {"Result":true,"Message":""}' "$outcome"
expect "the service answers the child's Greet" grep -q '^Greet: reply' "$outcome"
expect "the child keeps running after the launcher" test "$child_state" = running
expect "the service refuses an ungranted caller" \
  grep -q 'org.kavrin.Example.Error.AccessDenied' "$demo/control-greet"
expect "the bus refuses SetAllowCaller from outside kavrin-grant" \
  grep -q 'org.freedesktop.DBus.Error.AccessDenied' "$demo/control-grant"
user_unique=$(sed -n 's/^unique name: //p' "$user_outcome" 2>/dev/null || true)
expect "the deployed launcher, run by $user, exits with status 0" test "$user_status" -eq 0
expect "the deployed launcher shows no debug line on the console" \
  bash -c '! grep -q "^<debug>" "$1"' _ "$demo/user.out"
expect "the system log holds its debug records all the same (secure-execution mode)" \
  grep -qE '^daemon\.debug <31>.* sentrun\[[0-9]+\]: .*call org\.kavrin\.Example\.SetAllowCaller$' "$demo/user-syslog.log"
expect "the system log holds the program it started, with its arguments" \
  grep -qF "/usr/libexec/kavrin/example $user_outcome" "$demo/user-syslog.log"
expect "the audit trail says who started what, from where (authpriv)" \
  grep -qE "^authpriv\.notice <85>.* sentrun\[[0-9]+\]: start user=$user uid=$(id -u "$user") tty=none cwd=[^ ]+ groups=kavrin-grant command=" "$demo/user-syslog.log"
expect "the audit trail says how the run ended (authpriv)" \
  grep -qE "^authpriv\.notice <85>.* sentrun\[[0-9]+\]: end user=$user uid=$(id -u "$user") result=ready .* service1=org\.kavrin\.Example outcome1=accepted$" "$demo/user-syslog.log"
expect "its child reports its own unique name" test -n "$user_unique" -a "$user_unique" != "$unique"
expect "the service was told to accept that child" \
  grep -qF "now accepting calls from ${user_unique:-?}" "$demo/service.log"
expect "its child gets the readiness message" \
  grep -qxF 'readiness message: {"Result":true,"Message":""}' "$user_outcome"
expect "the service answers its child's Greet" grep -q '^Greet: reply' "$user_outcome"
expect "its child keeps running, as $user" \
  test "$user_child_state" = running -a "$user_child_uid" = "$(id -u "$user")"

section "Result"
if [ ${#failures[@]} -eq 0 ]; then
  echo "   demo OK: the launcher granted the child, as root and as $user through its file capability;"
  echo "   the children were served, others are refused, and the system log holds the user's whole run and its audit trail"
  exit 0
fi
for f in "${failures[@]}"; do echo "   NOT MET: $f"; done
if [ "$status" -ne 0 ]; then
  last=$(grep -v '^$' "$demo/launcher.out" | tail -n1)
  echo "   the launcher stopped with status $status; its last log line: ${last:-(none)}"
fi
if [ "$user_status" -ne 0 ]; then
  last=$(grep -v '^$' "$demo/user.out" | tail -n1)
  echo "   the deployed launcher stopped with status $user_status; its last log line: ${last:-(none)}"
fi
exit 1
