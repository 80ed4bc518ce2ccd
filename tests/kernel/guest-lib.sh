# Shared by the guest's cases scripts (sourced as /rig/lib.sh): the case
# bookkeeping that run-rig.sh judges (RIG CASE, RIG PASS or RIG FAIL, RIG
# TIME), the client bounded, a command's exit status and output checked,
# status fields, the page cache, bounded waits, a
# raw job from set to release, range comparisons, and tvxScsiTarget started
# and stopped.

PASSED=0
FAILED=0
CASE=
CASE_BAD=0

now() { cut -d' ' -f1 /proc/uptime; }
begin() { CASE=$1; CASE_BAD=0; CASE_T0=$(now); echo "RIG CASE $CASE"; }
bad() { echo "RIG FAIL $CASE: $*"; CASE_BAD=1; }
end() {
  if [ "$CASE_BAD" -eq 0 ]; then echo "RIG PASS $CASE"; PASSED=$((PASSED + 1)); else FAILED=$((FAILED + 1)); fi
  echo "RIG TIME $CASE $CASE_T0 -> $(now) s of uptime"
}
# Shows a command's output indented, for the console.
show() { echo "$1" | sed 's/^/    | /'; }

# The client, bounded: a reply or an exit within 60 s.
ctl() { timeout 60 tvxSyncCtl "$@" 2>&1; }
# run COMMAND...: OUT what it printed (standard error too), RC its exit status.
run() {
  OUT=$("$@" 2>&1)
  RC=$?
}
# expect_exit WANT WHAT [TEXT ...]: the command that run ran last must have
# exited WANT and printed every TEXT (a fixed string); otherwise one failure,
# "WHAT exited RC (WANT wanted)" and the texts it did not print, with its
# output shown below. False when it failed.
expect_exit() {
  local want=$1 what=$2 missing= t
  shift 2
  for t in "$@"; do echo "$OUT" | grep -qF -- "$t" || missing="$missing, '$t'"; done
  [ "$RC" -eq "$want" ] && [ -z "$missing" ] && return 0
  bad "$what exited $RC ($want wanted)${missing:+ without printing ${missing#, }}:"
  show "$OUT"
  return 1
}
# A field of a status text.
field() { echo "$1" | sed -n "s/^$2=//p"; }
# Page cache out of the way: what is read next comes from the device.
uncache() { sync; echo 3 >/proc/sys/vm/drop_caches; }
# Waits up to $2 tenths of a second until the command $1 succeeds.
wait_for() {
  i=0
  while ! eval "$1"; do
    i=$((i + 1))
    [ $i -gt "$2" ] && return 1
    usleep 100000
  done
}
# The MD5 of LEN bytes of DEV from byte SKIP (both whole 4 KiB blocks).
range_md5() { dd if="$1" bs=4096 skip=$(($2 / 4096)) count=$(($3 / 4096)) 2>/dev/null | md5sum | cut -d' ' -f1; }
# Empty when DEV1 and DEV2 hold the same LEN bytes from byte SKIP1 and SKIP2
# (all whole 4 KiB blocks), else where they first differ.
range_cmp() {
  dd if="$1" of=/tmp/cmp.1 bs=4096 skip=$(($2 / 4096)) count=$(($5 / 4096)) 2>/dev/null
  dd if="$3" of=/tmp/cmp.2 bs=4096 skip=$(($4 / 4096)) count=$(($5 / 4096)) 2>/dev/null
  c=$(cmp /tmp/cmp.1 /tmp/cmp.2 2>&1)
  rm -f /tmp/cmp.1 /tmp/cmp.2
  [ -z "$c" ] && return 0
  at=$(echo "$c" | sed -n 's/.*differ: char \([0-9]*\).*/\1/p')
  if [ -n "$at" ]; then echo "first at byte $((at - 1)) of the range (4 KiB block $(((at - 1) / 4096)))"; else echo "$c"; fi
}

# A raw job: set $1, start, status until it ends (at most $2 s), release.
# JOB_STATUS is the final status text; JOB_END the final state or "timeout".
# A job that did not end is aborted and waited for up to $3 tenths of a
# second (default 300) before the release.
run_job() {
  JOB_STATUS= JOB_END=timeout
  out=$(ctl set $1)
  [ -z "$out" ] || { bad "set $1 replied: $out"; return 1; }
  out=$(ctl start)
  [ -z "$out" ] || { bad "start replied: $out"; return 1; }
  i=0
  while [ $i -lt $(($2 * 5)) ]; do
    JOB_STATUS=$(ctl status)
    s=$(field "$JOB_STATUS" Status)
    case $s in Completed | Failed | Aborted) JOB_END=$s; break ;; esac
    usleep 200000
    i=$((i + 1))
  done
  if [ "$JOB_END" = timeout ]; then
    bad "the job did not end within $2 s; last status:"
    show "$JOB_STATUS"
    ctl abort >/dev/null
    wait_for '! ctl status | grep -qE "^Status=(Running|Paused)"' "${3:-300}"
  fi
  out=$(ctl release)
  [ -z "$out" ] || bad "release replied: $out"
}

# --- tvxScsiTarget ------------------------------------------------------------------
# start_target TAG ARGS...: tvxScsiTarget ARGS in the background, its output
# in /tmp/TAG.out (a line per disk) and /tmp/TAG.err; waits at most 30 s for
# one line per --export. TGT is its process id; false when it did not come up.
start_target() {
  tag=$1
  shift
  n=0
  for a in "$@"; do [ "$a" = --export ] && n=$((n + 1)); done
  : >/tmp/$tag.out
  : >/tmp/$tag.err
  tvxScsiTarget "$@" >/tmp/$tag.out 2>/tmp/$tag.err &
  TGT=$!
  if ! wait_for "[ \$(wc -l </tmp/$tag.out) -ge $n ] || ! kill -0 $TGT 2>/dev/null" 300 \
     || [ "$(wc -l </tmp/$tag.out)" -lt $n ]; then
    bad "tvxScsiTarget $* did not print its $n disks:"
    show "$(cat /tmp/$tag.out /tmp/$tag.err)"
    kill $TGT 2>/dev/null
    wait $TGT 2>/dev/null
    return 1
  fi
  return 0
}
# The block device or SCSI generic node (column 2 or 3) of PATH in TAG's output.
node_of() { awk -v p="$2" -v c="$3" '$1 == p { print $c }' /tmp/$1.out; }
# stop_target PID TAG: SIGTERM, then the target must exit 0 within 30 s.
stop_target() {
  kill -TERM "$1" 2>/dev/null
  i=0
  while kill -0 "$1" 2>/dev/null && [ $i -lt 300 ]; do usleep 100000; i=$((i + 1)); done
  if kill -0 "$1" 2>/dev/null; then
    bad "tvxScsiTarget ($2) did not exit within 30 s of SIGTERM"
    kill -KILL "$1" 2>/dev/null
  fi
  wait "$1"
  rc=$?
  [ $rc -eq 0 ] || { bad "tvxScsiTarget ($2) exited $rc:"; show "$(cat /tmp/$2.err)"; }
}

