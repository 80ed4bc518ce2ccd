#!/bin/sh
# rig-modules: configfs target_core_mod target_core_user tcm_loop
# rig-executables: tvxScsiTarget
#
# The kernel rig's cases against disks that answer the digest command: the
# guest's own SCSI target (tvxScsiTarget: the userspace backstore behind the
# loopback fabric) serves image files in /tmp as SCSI disks, and the real
# tvxSyncSvc and tvxSyncCtl sync them through the real sd and sg drivers.
# Run by the guest's /init like guest-cases.sh, with the same result lines
# (RIG PLAN, RIG PASS or RIG FAIL per case, RIG SUMMARY), which run-rig.sh
# judges. The header lines above name what the rig packs besides.
#
# Every case that injects a fault starts a source disk of its own (a
# tvxScsiTarget with that fault, whose digest commands are numbered from 1);
# the destination is one fault-free target disk for the whole run. Images are
# prepared as files and compared as files; the page cache is dropped between
# (the disks' bytes are the files' bytes).

PLAN="a-two-hosts-probe b-compare-job c-whole-copy-sync d-one-failed-digest e-refused-digests f-medium-error g-stall-abort h-stall-shutdown i-stall-ends z-configfs-clean"
LOG=/tmp/tovrex.log
SOCK=/tmp/tvxSyncSvc.sock
TARGET_ROOT=/sys/kernel/config/target
KiB=1024
MiB=1048576

. /rig/lib.sh

# A number of the summary of tvxSyncCtl sync: "equal" or "copied" bytes.
summary_bytes() { echo "$1" | sed -n "s/^  $2 .*(\([0-9]*\) bytes).*/\1/p" | head -n 1; }

# --- targets (started and stopped by /rig/lib.sh) --------------------------------
# Entries of configfs that the targets make: HBAs and loopback targets.
configfs_entries() { ls -d $TARGET_ROOT/core/user_* $TARGET_ROOT/loopback/naa.* 2>/dev/null | wc -l; }
# Each NAME=VALUE must be a line of the status text $1.
expect_fields() {
  st=$1
  shift
  for f in "$@"; do
    echo "$st" | grep -qx "$f" || bad "status has no $f: $(echo "$st" | grep -E "^${f%%=*}=")"
  done
}

# --- the layout ------------------------------------------------------------------------
# Source and destination images of 32 MiB. The range: LEN bytes from 1 MiB on
# the source and from 3 MiB on the destination; in blocks of 64 KiB that is
# 384 whole blocks and a last one of 12 KiB. The destination's range is the
# source's but for blocks 0, 192 and 384 (the first, a middle one and the
# short last one); outside the range it is random, so a write there shows.
SRC_IMG=/tmp/src.img
DST_IMG=/tmp/dst.img
IMG_MIB=32
SOFF=$MiB
DOFF=$((3 * MiB))
BLOCK=$((64 * KiB))
LEN=$((384 * BLOCK + 12 * KiB))
CHANGED="0 192 384"
CHANGED_BYTES=$((2 * BLOCK + 12 * KiB))
SECTOR0=$((SOFF / 512))
SPB=$((BLOCK / 512))

# Fresh images of the layout; the destination's outside part is kept in
# OUTSIDE_MD5 (before and after the range).
make_images() {
  dd if=/dev/urandom of=$SRC_IMG bs=$MiB count=$IMG_MIB 2>/dev/null
  dd if=/dev/urandom of=$DST_IMG bs=$MiB count=$IMG_MIB conv=notrunc 2>/dev/null
  dd if=$SRC_IMG of=$DST_IMG bs=4096 skip=$((SOFF / 4096)) seek=$((DOFF / 4096)) count=$((LEN / 4096)) \
    conv=notrunc 2>/dev/null
  for b in $CHANGED; do
    dd if=/dev/urandom of=$DST_IMG bs=4096 seek=$(((DOFF + b * BLOCK) / 4096)) count=1 conv=notrunc 2>/dev/null
  done
  OUTSIDE_MD5=$(outside_md5)
  uncache
}
outside_md5() {
  echo "$(range_md5 $DST_IMG 0 $DOFF)$(range_md5 $DST_IMG $((DOFF + LEN)) $((IMG_MIB * MiB - DOFF - LEN)))"
}
# The range equals the source and nothing outside it changed.
check_range() {
  uncache
  d=$(range_cmp $SRC_IMG $SOFF $DST_IMG $DOFF $LEN)
  [ -z "$d" ] || bad "the destination's range differs from the source's: $d"
  [ "$(outside_md5)" = "$OUTSIDE_MD5" ] || bad "the destination changed outside the range"
}

echo "RIG PLAN $PLAN"

# --- set-up: the destination disk and the service -------------------------------------------
modprobe sg && modprobe sd_mod || echo "RIG SETUP modprobe sg/sd_mod failed"
dd if=/dev/zero of=$DST_IMG bs=$MiB count=$IMG_MIB 2>/dev/null
start_target dst --export $DST_IMG || echo "RIG SETUP the destination target did not come up"
DST_TGT=$TGT
DST=$(node_of dst $DST_IMG 2)
echo "RIG ROLES destination $DST ($(node_of dst $DST_IMG 3))"
touch "$LOG"
tvxSyncSvc &
SVC=$!
wait_for "test -S $SOCK" 100 || echo "RIG SETUP the service made no socket"
# The source's range as a job (SRC is set by each case).
job() { echo "-s $SRC -d $DST --source-offset $SOFF --dest-offset $DOFF -l $LEN -b $BLOCK $*"; }
# tvxSyncCtl sync of the range, with run: its output in OUT, its exit status in RC.
sync_range() { run ctl sync --source "$SRC" --dest "$DST" --source-offset $SOFF --dest-offset $DOFF --length $LEN "$@" --quiet; }

# --- a. two disks, LUN 0 each, on two hosts: each probe asks its own node ----------------
# Two exports of one target are two loopback hosts with the same channel,
# target and LUN. The images differ, so a probe that asked the other disk's
# node would find wrong digests.
begin a-two-hosts-probe
dd if=/dev/urandom of=/tmp/a0.img bs=$MiB count=8 2>/dev/null
dd if=/dev/urandom of=/tmp/a1.img bs=$MiB count=8 2>/dev/null
if start_target a --export /tmp/a0.img --export /tmp/a1.img; then
  A=$TGT
  addrs=
  for img in /tmp/a0.img /tmp/a1.img; do
    sd=$(node_of a $img 2)
    sg=$(node_of a $img 3)
    addr=$(readlink /sys/block/${sd#/dev/}/device | sed 's|.*/||')
    sysfs_sg=/dev/$(ls /sys/block/${sd#/dev/}/device/scsi_generic)
    addrs="$addrs $addr"
    echo "    $img: $sd $sg at $addr"
    [ "$sg" = "$sysfs_sg" ] || bad "tvxScsiTarget printed $sg for $sd, sysfs gives $sysfs_sg"
    run ctl probe --source "$sd"
    expect_exit 0 "probe of $sd" "SCSI generic node $sg,"
  done
  set -- $addrs
  [ "${1%%:*}" != "${2%%:*}" ] && [ "${1#*:}" = "${2#*:}" ] \
    || bad "the two disks are not on two hosts with the same channel, target and LUN: $addrs"
  stop_target $A a
fi
end

# --- b. a compare-mode job: exact counters, the range, its surroundings ----------------------
begin b-compare-job
make_images
if start_target b --export $SRC_IMG; then
  SRC=$(node_of b $SRC_IMG 2)
  : >"$LOG"
  run_job "$(job --microscan)" 120 900
  [ "$JOB_END" = Completed ] || { bad "the job ended $JOB_END, not Completed:"; show "$JOB_STATUS"; }
  expect_fields "$JOB_STATUS" ReadLocalSize=$LEN SameDataSize=$((LEN - CHANGED_BYTES)) \
    ReadRemoteSize=$CHANGED_BYTES WriteLocalSize=$CHANGED_BYTES FailedSectorCount=0
  check_range
  ! grep -q "Digest command failed" "$LOG" || { bad "a digest command failed:"; show "$(cat $LOG)"; }
  stop_target $TGT b
fi
end

# --- c. a whole copy with tvxSyncCtl sync --verify ---------------------------------------------
begin c-whole-copy-sync
make_images
if start_target c --export $SRC_IMG; then
  SRC=$(node_of c $SRC_IMG 2)
  sync_range --verify
  expect_exit 0 "sync --verify"
  [ "$(summary_bytes "$OUT" copied)" = "$LEN" ] || { bad "the summary does not say $LEN bytes copied:"; show "$OUT"; }
  echo "$OUT" | grep -q "^  verified" || { bad "the summary names no verification:"; show "$OUT"; }
  check_range
  stop_target $TGT c
fi
end

# --- d. one failed digest command in the middle of a compare sync -------------------------------
# tvxSyncCtl sync --microscan asks one window before it sets the job up
# (digest command 1); the job's first window is command 2, and command 3 is
# the window of blocks 128 to 255 asked ahead. When it fails, block 128 is
# copied (it is equal), and block 129 asks a window of its own: one block
# more than the changed ones is copied, and the log names the failed window.
begin d-one-failed-digest
A_SECTOR=$((SECTOR0 + 128 * SPB))
B_SECTOR=$((A_SECTOR + 128 * SPB - 1))
for row in "--unit-attention-at|CHECK CONDITION, sense key 0x6 UNIT ATTENTION, ASC 0x29 ASCQ 0x00" \
           "--short-at|the device sent 1024 of 2048 bytes"; do
  opt=${row%%|*}
  cause=${row#*|}
  make_images
  start_target d --export $SRC_IMG $opt 3 || continue
  SRC=$(node_of d $SRC_IMG 2)
  : >"$LOG"
  sync_range --microscan
  expect_exit 0 "$opt 3: sync"
  copied=$(summary_bytes "$OUT" copied)
  equal=$(summary_bytes "$OUT" equal)
  [ "$copied" = $((CHANGED_BYTES + BLOCK)) ] && [ "$equal" = $((LEN - CHANGED_BYTES - BLOCK)) ] \
    || { bad "$opt 3: $copied bytes copied and $equal equal, not $((CHANGED_BYTES + BLOCK)) and $((LEN - CHANGED_BYTES - BLOCK)):"; show "$OUT"; }
  line="Digest command failed for $SRC, sectors $A_SECTOR to $B_SECTOR: $cause."
  [ "$(grep -c "Digest command failed" "$LOG")" -eq 1 ] && grep -qxF "$line" "$LOG" \
    || { bad "$opt 3: the log is not the one line '$line':"; show "$(cat $LOG)"; }
  grep -q "digest command 3:" /tmp/d.err || bad "$opt 3: the target noted no fault on digest command 3"
  check_range
  stop_target $TGT d
done
end

# --- e. a disk that refuses every digest command ------------------------------------------------
# tvxSyncCtl sync --microscan refuses before it sets anything up; the raw job
# (which nothing stops) copies every block, each after a refused command.
begin e-refused-digests
make_images
if start_target e --export $SRC_IMG --refuse-after 0; then
  SRC=$(node_of e $SRC_IMG 2)
  : >"$LOG"
  sync_range --microscan
  expect_exit 2 "sync --microscan" "ILLEGAL REQUEST"
  st=$(ctl status)
  [ "$(field "$st" Status)" = Free ] || { bad "the refused sync left a job:"; show "$st"; }
  run_job "$(job --microscan)" 120 900
  [ "$JOB_END" = Completed ] || { bad "the job ended $JOB_END, not Completed:"; show "$JOB_STATUS"; }
  expect_fields "$JOB_STATUS" ReadLocalSize=$LEN SameDataSize=0 ReadRemoteSize=$LEN WriteLocalSize=$LEN
  # 385 refused commands (one per block), in 4 windows of 128 blocks: a line
  # for the first and at most one more per window, the rest counted.
  n=$(grep -c "^Digest command failed for $SRC, .*ILLEGAL REQUEST, ASC 0x24 ASCQ 0x00[.;]" "$LOG")
  more=$(sed -n 's/.*and \([0-9,]*\) more digest commands failed the same way.*/\1/p' "$LOG" | tr -d , \
    | awk '{ s += $1 } END { print s + 0 }')
  [ $((n + more)) -eq 385 ] && [ "$n" -ge 1 ] && [ "$n" -le 4 ] \
    || { bad "$n lines and $more more counted of refused digest commands, not 385 in 1 to 4 lines:"; show "$(cat $LOG)"; }
  grep -qx "No digest came for $LEN bytes of $SRC: they were copied without a comparison." "$LOG" \
    || bad "no log line counts the $LEN bytes copied without a digest"
  expect_fields "$(ctl report)" ReleasedStatus=Completed ReleasedFailedDigestCommands=385 ReleasedNoDigestSize=$LEN
  check_range
  stop_target $TGT e
fi
end

# --- f. a medium error on the source in a compare-mode job ---------------------------------------
# Source sectors in block 200 cannot be read. The window asked ahead for
# blocks 128 to 255 covers them and fails (MEDIUM ERROR), as does every
# window asked from blocks 129 to 200: those blocks count as different and
# are read from the source. Reading block 200 fails: the remote read stage
# ends the job Failed with "Read Remote Failed: ... start=<its source byte>,
# size=65536, errno=5."; blocks 0 and 128 to 199 were read before it
# (ReadRemoteSize), those written were written in that order, and the
# destination from block 200 on is untouched.
begin f-medium-error
BAD_FIRST=$((SECTOR0 + 200 * SPB + 10))
make_images
dst_tail_before=$(range_md5 $DST_IMG $((DOFF + 200 * BLOCK)) $((IMG_MIB * MiB - DOFF - 200 * BLOCK)))
before_0=$(range_md5 $DST_IMG $DOFF $BLOCK)
before_192=$(range_md5 $DST_IMG $((DOFF + 192 * BLOCK)) $BLOCK)
if start_target f --export $SRC_IMG --medium-error $BAD_FIRST-$((BAD_FIRST + 7)); then
  SRC=$(node_of f $SRC_IMG 2)
  : >"$LOG"
  dmesg -c >/dev/null
  run_job "$(job --microscan)" 120 900
  [ "$JOB_END" = Failed ] || { bad "the job ended $JOB_END, not Failed:"; show "$JOB_STATUS"; }
  expect_fields "$JOB_STATUS" ReadRemoteSize=$((73 * BLOCK)) FailedSectorCount=0
  written=$(field "$JOB_STATUS" WriteLocalSize)
  [ "${written:-0}" -le $((73 * BLOCK)) ] || bad "WriteLocalSize=$written, more than was read"
  grep -qE "^Read Remote Failed: fd=[0-9]+, start=$((SOFF + 200 * BLOCK)), size=$BLOCK, errno=5\.$" "$LOG" \
    || { bad "no log line 'Read Remote Failed: fd=N, start=$((SOFF + 200 * BLOCK)), size=$BLOCK, errno=5.':"; show "$(cat $LOG)"; }
  grep -q "sectors $((SECTOR0 + 128 * SPB)) to .*MEDIUM ERROR, ASC 0x11 ASCQ 0x00\.$" "$LOG" \
    || { bad "no log line of the window from block 128 failing with MEDIUM ERROR:"; show "$(cat $LOG)"; }
  echo "    log: $(grep -c "Digest command failed" "$LOG") failed digest commands; WriteLocalSize=$written"
  echo "    the kernel:"
  show "$(dmesg | grep -E "${SRC#/dev/}|critical medium" | head -n 6)"
  # The stage writes the blocks it is handed in order, and the failure may
  # overtake the last ones waiting for it: the first WriteLocalSize / 64 KiB
  # of the blocks read (0, then 128 to 199) are written, the others not.
  uncache
  k=$((${written:-0} / BLOCK))
  for row in 0:0 192:65; do
    b=${row%:*}
    at=${row#*:}
    d=$(range_cmp $SRC_IMG $((SOFF + b * BLOCK)) $DST_IMG $((DOFF + b * BLOCK)) $BLOCK)
    if [ $at -lt $k ]; then
      [ -z "$d" ] || bad "changed block $b, written before the failure, differs from the source: $d"
    else
      [ "$(range_md5 $DST_IMG $((DOFF + b * BLOCK)) $BLOCK)" = "$(eval echo \$before_$b)" ] \
        || bad "changed block $b, not written before the failure ($k blocks were), changed"
    fi
  done
  [ "$(range_md5 $DST_IMG $((DOFF + 200 * BLOCK)) $((IMG_MIB * MiB - DOFF - 200 * BLOCK)))" = "$dst_tail_before" ] \
    || bad "the destination changed from the failed block on"
  stop_target $TGT f
fi
end

# --- g. a stalled digest command: abort at once, Aborted when the kernel gives up ------------------
# The disk never answers its first digest command; the backstore's command
# time-out (6 s here) makes the kernel fail it. Abort is taken at once while
# the job waits; the job shows Aborted only when the command has returned,
# release works then, and the disk answers again afterwards.
begin g-stall-abort
TIMEOUT_S=6
make_images
if start_target g --export $SRC_IMG --stall-at 1 --cmd-time-out $TIMEOUT_S; then
  SRC=$(node_of g $SRC_IMG 2)
  : >"$LOG"
  dmesg -c >/dev/null
  ctl set $(job --microscan) >/dev/null
  ctl start >/dev/null
  if ! wait_for "grep -q 'digest command 1: held' /tmp/g.err" 100; then
    bad "the target held no digest command"
  else
    held=$(now)
    out=$(ctl abort)
    took=$(awk -v a="$held" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
    [ -z "$out" ] || bad "abort replied: $out"
    awk -v t="$took" 'BEGIN { exit !(t < 3) }' || bad "abort took $took s"
    st=$(field "$(ctl status)" Status)
    [ "$st" = Running ] || bad "right after the abort the job is $st, not Running (the command is still out)"
    out=$(ctl release)
    [ "$out" = "Incorrect status to release!" ] || bad "release while the command is out replied '$out'"
    wait_for '[ "$(field "$(ctl status)" Status)" = Aborted ]' 600 || bad "the job did not end Aborted within 60 s"
    ended=$(awk -v a="$held" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
    echo "    abort answered in $took s; Aborted $ended s after the command was held"
    awk -v t="$ended" -v s=$TIMEOUT_S 'BEGIN { exit !(t >= s - 1) }' \
      || bad "the job ended $ended s after the hold, before the kernel's $TIMEOUT_S s time-out"
    st=$(ctl status)
    out=$(ctl release)
    [ -z "$out" ] || bad "release after the end replied: $out"
    show "$st" | grep -E "Status|Size="
    echo "    the log:"
    show "$(cat $LOG)"
    echo "    the kernel:"
    show "$(dmesg | tail -n 8)"
    # What the kernel answers for a command its backstore timed out.
    line="Digest command failed for $SRC, sectors $SECTOR0 to $((SECTOR0 + 128 * SPB - 1)): CHECK CONDITION, sense key 0x2 NOT READY, ASC 0x08 ASCQ 0x00."
    grep -qxF "$line" "$LOG" || bad "the log has not the line '$line'"
    run ctl probe --source "$SRC"
    expect_exit 0 "probe after the stall"
  fi
  stop_target $TGT g
fi
end

# held_probe TAG ARGS...: a target TAG of a 4 MiB image /tmp/TAG.img with
# ARGS (a stall), and a probe of its disk (SD) in the background (P, its
# output in /tmp/TAG.probe), until the target notes that it holds digest
# command 1 (at most 10 s). TGT is the target. False, with a failure, when the
# target did not come up or held nothing (target and probe are then stopped).
held_probe() {
  tag=$1
  shift
  dd if=/dev/urandom of=/tmp/$tag.img bs=$MiB count=4 2>/dev/null
  start_target $tag --export /tmp/$tag.img "$@" || return 1
  SD=$(node_of $tag /tmp/$tag.img 2)
  timeout 60 tvxSyncCtl probe --source "$SD" >/tmp/$tag.probe 2>&1 &
  P=$!
  wait_for "grep -q 'digest command 1: held' /tmp/$tag.err" 100 && return 0
  bad "the target held no digest command:"
  show "$(cat /tmp/$tag.err)"
  stop_target $TGT $tag
  kill $P 2>/dev/null
  wait $P 2>/dev/null
  return 1
}
# probe_ended TAG WHAT: the probe of held_probe must end within 10 s of WHAT
# (it is stopped otherwise); RC is its exit status, OUT its output.
probe_ended() {
  wait_for "! kill -0 $P 2>/dev/null" 100 || { bad "the probe still waits 10 s after $2"; kill $P 2>/dev/null; }
  wait $P
  RC=$?
  OUT=$(cat /tmp/$1.probe)
}

# --- h. the target stops while a digest command is held --------------------------------------------
# With the kernel's own command time-out (30 s) still far: SIGTERM answers the
# held command (late, with its digests) before the disk is removed, so the
# target exits at once and the waiting client gets its answer.
begin h-stall-shutdown
if held_probe h --stall-at 1; then
  t0=$(now)
  stop_target $TGT h
  probe_ended h SIGTERM
  echo "    target stopped and probe ended $(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }') s after SIGTERM; probe exited $RC:"
  show "$OUT"
fi
end

# --- i. a stall that ends: SIGUSR1 answers the held commands ---------------------------------------
# Every digest command is held (--stall-after 0) until SIGUSR1, the kernel's
# own 30 s time-out far off: a probe waits while the stall lasts, gets its
# answers when it ends, and a probe after it is answered at once.
begin i-stall-ends
if held_probe i --stall-after 0; then
  grep -q 'digest command 1: held until SIGUSR1' /tmp/i.err || { bad "the target's note is not the stall's:"; show "$(cat /tmp/i.err)"; }
  usleep 500000
  kill -0 $P 2>/dev/null || bad "the probe ended while its digest command was held"
  kill -USR1 $TGT
  probe_ended i SIGUSR1
  expect_exit 0 "the probe held until SIGUSR1"
  run ctl probe --source "$SD"
  expect_exit 0 "a probe after the stall"
  stop_target $TGT i
fi
end

# --- z. everything the targets made in configfs is gone -------------------------------------------
begin z-configfs-clean
kill "$SVC" 2>/dev/null
wait "$SVC" 2>/dev/null
stop_target $DST_TGT dst
n=$(configfs_entries)
[ "$n" -eq 0 ] || { bad "$n entries left in configfs:"; show "$(ls -d $TARGET_ROOT/core/user_* $TARGET_ROOT/loopback/naa.* 2>&1)"; }
[ ! -e $TARGET_ROOT/loopback ] || bad "the loopback fabric's folder is left"
ls /dev/sd* >/dev/null 2>&1 && bad "disks are left: $(ls /dev/sd*)"
end

echo "RIG SUMMARY: $PASSED passed, $FAILED failed"
