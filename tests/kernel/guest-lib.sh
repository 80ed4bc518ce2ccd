# Shared by the guest's cases scripts (sourced as /rig/lib.sh): the case
# bookkeeping that run-rig.sh judges (RIG CASE, RIG PASS or RIG FAIL, RIG
# TIME), the client bounded, status fields, the page cache, bounded waits, a
# raw job from set to release, and range comparisons.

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
