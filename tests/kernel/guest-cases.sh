#!/bin/sh
# The kernel rig's cases, run by the guest's /init (busybox sh) with proc,
# sysfs, devtmpfs and a tmpfs /tmp mounted. Every case prints "RIG PASS name"
# or one "RIG FAIL name: why" per broken expectation; the run ends with
# "RIG SUMMARY: N passed, M failed". run-rig.sh judges those lines.
#
# The disks are scsi_debug's: three hosts of two targets each, one RAM store
# per host (the two targets of a host share it). scsi_debug refuses the
# service's digest command (READ BUFFER, vendor mode) with CHECK CONDITION,
# ILLEGAL REQUEST, ASC 0x20: a storage server that never answers a digest.

PLAN="a-node-lookup b-partition c-refusal-probe c-refusal-job d-source-medium-error e-sync-verify f-partition-claim a-idlun-collision"
SDEBUG=/sys/bus/pseudo/drivers/scsi_debug
SDPARM=/sys/module/scsi_debug/parameters
LOG=/tmp/tovrex.log
SOCK=/tmp/tvxSyncSvc.sock
KiB=1024
MiB=1048576

. /rig/lib.sh

# The disk of scsi_debug host H, target T ("/dev/sdX"), from sysfs.
disk() {
  set -- /sys/class/scsi_device/"$1":0:"$2":0/device/block/*
  [ -e "$1" ] && echo "/dev/${1##*/}"
}
# The SCSI generic node sysfs gives for block device sdX ("/dev/sgN").
sg_of() {
  set -- /sys/block/"$1"/device/scsi_generic/*
  [ -e "$1" ] && echo "/dev/${1##*/}"
}
# The node that probe's output names ("SCSI generic node /dev/sgN").
named_node() { echo "$1" | sed -n 's/.*SCSI generic node \(\/dev\/sg[0-9]*\).*/\1/p' | head -n 1; }

echo "RIG PLAN $PLAN"

# --- the disks and the service ------------------------------------------------------
modprobe sg && modprobe sd_mod || echo "RIG SETUP modprobe sg/sd_mod failed"
# Medium errors are placed now and switched on (opts=2) only in case d.
modprobe scsi_debug dev_size_mb=16 add_host=3 num_tgts=2 per_host_store=1 \
  medium_error_start=10340 medium_error_count=8 || echo "RIG SETUP modprobe scsi_debug failed"
wait_for '[ "$(ls -d /sys/block/sd*/device/scsi_generic/sg* 2>/dev/null | wc -l)" -eq 6 ]' 300 || echo "RIG SETUP the six disks did not appear"
for d in /sys/block/sd*; do echo "RIG DISK ${d##*/} $(readlink "$d/device" | sed 's|.*/||') $(sg_of "${d##*/}")"; done
SRC=$(disk 0 0)   # store of host 0
DST=$(disk 1 0)   # store of host 1
PART=$(disk 2 1)  # store of host 2
echo "RIG ROLES source $SRC, destination $DST, partitioned $PART"

touch "$LOG"
tvxSyncSvc &
SVC=$!
wait_for "test -S $SOCK" 100 || echo "RIG SETUP the service made no socket"

# --- a. every disk's probe names the node sysfs gives -----------------------------
begin a-node-lookup
for d in /sys/block/sd*; do
  n=${d##*/}
  want=$(sg_of "$n")
  out=$(ctl probe --source "/dev/$n")
  got=$(named_node "$out")
  if [ "$got" != "$want" ]; then
    bad "probe of /dev/$n named '${got:-no node}', sysfs gives $want:"
    show "$out"
  fi
done
end

# --- b. a partition is no source for compare mode ------------------------------------
begin b-partition
# One MBR entry: type 0x83 from sector 2048, 8192 sectors; signature 55 AA.
{
  dd if=/dev/zero bs=446 count=1 2>/dev/null
  printf '\000\000\000\000\203\000\000\000\000\010\000\000\000\040\000\000'
  dd if=/dev/zero bs=48 count=1 2>/dev/null
  printf '\125\252'
} >/tmp/mbr
dd if=/tmp/mbr of="$PART" bs=512 count=1 conv=notrunc,fsync 2>/dev/null
blockdev --rereadpt "$PART"
if ! wait_for "test -b ${PART}1" 100; then
  bad "the kernel made no ${PART}1 from the partition table"
else
  run ctl probe --source "${PART}1"
  expect_exit 1 "probe of ${PART}1" "is a partition"
fi
end

# --- c. the refused digest command ----------------------------------------------------
begin c-refusal-probe
run ctl probe --source "$SRC"
expect_exit 1 "probe of $SRC" "ILLEGAL REQUEST"
# diff cannot judge a block without the storage server's digest: trouble,
# never "equal" or a count of differences.
run ctl diff --source "$SRC" --dest "$DST" --length $((1 * MiB))
expect_exit 2 "diff of $SRC" "ILLEGAL REQUEST"
end

# Blocks of 4 KiB, so a window of 128 blocks is 512 KiB and the 4 MiB range
# has eight. The source is random but for blocks 5 and 77 of the even
# windows, which stay zero; the destination is zero but for blocks 20 to 59
# of each window, copied from the source. So the destination differs from
# the source in most blocks, and blocks 5 and 77 of each odd window hold
# exactly what the previous window's source block at the same place holds:
# a digest reply that repeated the last window's would pass them as equal.
begin c-refusal-job
LEN=$((4 * MiB))
dd if=/dev/urandom of="$SRC" bs=$MiB count=4 conv=fsync 2>/dev/null
dd if=/dev/zero of="$DST" bs=$MiB count=4 conv=fsync 2>/dev/null
for w in 0 1 2 3 4 5 6 7; do
  if [ $((w % 2)) -eq 0 ]; then
    for p in 5 77; do dd if=/dev/zero of="$SRC" bs=4096 seek=$((w * 128 + p)) count=1 conv=notrunc 2>/dev/null; done
  fi
  dd if="$SRC" of="$DST" bs=4096 skip=$((w * 128 + 20)) seek=$((w * 128 + 20)) count=40 conv=notrunc 2>/dev/null
done
uncache
: >"$LOG"
run_job "-s $SRC -d $DST -l $LEN -b 4K --microscan" 60
if [ "$JOB_END" != Completed ]; then
  bad "the job ended $JOB_END, not Completed:"
  show "$JOB_STATUS"
fi
same=$(field "$JOB_STATUS" SameDataSize)
[ "$same" = 0 ] || bad "SameDataSize=$same: blocks were judged equal without a digest from the storage server"
uncache
diff=$(range_cmp "$SRC" 0 "$DST" 0 $LEN)
[ -z "$diff" ] || bad "the destination differs from the source over the range: $diff"
if ! grep "ILLEGAL REQUEST" "$LOG" | grep -qF "$SRC"; then
  bad "no log line names ILLEGAL REQUEST and $SRC; the log:"
  show "$(cat "$LOG")"
fi
end

# --- d. a medium error on the source in a whole copy --------------------------------
# Sectors 10340 to 10347 (in the sixth 1 MiB block, bytes 5 MiB to 6 MiB) fail
# to read. The remote read stage ends the job there: the job fails with
# "Read Remote Failed: ... start=<the block's byte>, size=<block>, errno=5.",
# the five blocks before it are written, none from it on; FailedSectorCount
# and /tmp/FailedSectors count destination sectors that could not be
# written, so they stay 0 and empty.
begin d-source-medium-error
LEN=$((8 * MiB))
BAD_BLOCK=$((5 * MiB))
dd if=/dev/urandom of="$SRC" bs=$MiB count=8 conv=fsync 2>/dev/null
dd if=/dev/urandom of="$DST" bs=$MiB count=8 conv=fsync 2>/dev/null
uncache
before=$(range_md5 "$DST" $BAD_BLOCK $((LEN - BAD_BLOCK)))
: >"$LOG"
echo 2 >$SDEBUG/opts
run_job "-s $SRC -d $DST -l $LEN -b 1M" 60
echo 0 >$SDEBUG/opts
[ "$JOB_END" = Failed ] || { bad "the job ended $JOB_END, not Failed:"; show "$JOB_STATUS"; }
for f in "ReadRemoteSize=$BAD_BLOCK" "WriteLocalSize=$BAD_BLOCK" "FailedSectorCount=0"; do
  echo "$JOB_STATUS" | grep -qx "$f" || bad "status has no $f: $(echo "$JOB_STATUS" | grep -E "^${f%%=*}=")"
done
[ -f /tmp/FailedSectors ] && [ ! -s /tmp/FailedSectors ] \
  || bad "/tmp/FailedSectors is not an empty file: '$(cat /tmp/FailedSectors 2>&1)'"
grep -qE "^Read Remote Failed: fd=[0-9]+, start=$BAD_BLOCK, size=$MiB, errno=5\.$" "$LOG" || {
  bad "no log line 'Read Remote Failed: fd=N, start=$BAD_BLOCK, size=$MiB, errno=5.'; the log:"
  show "$(cat "$LOG")"
}
uncache
diff=$(range_cmp "$SRC" 0 "$DST" 0 $BAD_BLOCK)
[ -z "$diff" ] || bad "the blocks before the failed one differ from the source: $diff"
[ "$(range_md5 "$DST" $BAD_BLOCK $((LEN - BAD_BLOCK)))" = "$before" ] \
  || bad "the destination changed from the failed block on"
end

# --- e. tvxSyncCtl sync --verify between two real disks -------------------------------
begin e-sync-verify
dd if=/dev/urandom of="$SRC" bs=$MiB count=16 conv=fsync 2>/dev/null
dd if=/dev/urandom of="$DST" bs=$MiB count=16 conv=fsync 2>/dev/null
uncache
run ctl sync --source "$SRC" --dest "$DST" --verify --quiet
expect_exit 0 "sync --verify"
uncache
[ "$(range_md5 "$SRC" 0 $((16 * MiB)))" = "$(range_md5 "$DST" 0 $((16 * MiB)))" ] \
  || bad "the destination differs from the source after the sync"
end

# --- f. a disk whose partition is held, and a partition as a source -----------------------
# A swap area on the partition of case b: the kernel holds it exclusively,
# so neither the disk nor the partition may be written. sync refuses before
# set and names the swap area; a job set up by hand fails before any write,
# with the write stage's line and the cause line. Once the swap is off, the
# partition is a source for a whole copy (any node that answers for its disk
# does), never for compare mode (its digests would count from the disk's
# first sector).
begin f-partition-claim
if [ ! -b "${PART}1" ]; then
  bad "no ${PART}1 (case b makes it)"
else
  mkswap "${PART}1" >/dev/null 2>&1 && swapon "${PART}1" || bad "could not make ${PART}1 a swap area"
  run ctl sync --source "$SRC" --dest "$PART" --length $MiB
  expect_exit 2 "sync to $PART while ${PART}1 is swap" "${PART}1 is a swap area in use"
  for d in "$PART" "${PART}1"; do
    uncache
    before=$(range_md5 "$d" 0 $MiB)
    : >"$LOG"
    run_job "-s $SRC -d $d -l $MiB" 30
    [ "$JOB_END" = Failed ] || { bad "the job to $d ended $JOB_END, not Failed:"; show "$JOB_STATUS"; }
    if ! grep -qx "Failed to open destination disk!" "$LOG" \
       || ! grep -qx "Job failed: destination disk $d is in use (mounted or held by another driver)." "$LOG"; then
      bad "the log of the job to $d does not say it is in use:"
      show "$(cat "$LOG")"
    fi
    uncache
    [ "$(range_md5 "$d" 0 $MiB)" = "$before" ] || bad "$d was written while it was held"
  done
  swapoff "${PART}1" || bad "swapoff ${PART}1 failed"

  dd if=/dev/urandom of="${PART}1" bs=$MiB count=4 conv=fsync 2>/dev/null
  run ctl sync --source "${PART}1" --dest "$DST" --microscan --length $((4 * MiB))
  expect_exit 2 "sync --microscan from ${PART}1" "is a partition" "leave out --microscan"
  : >"$LOG"
  run_job "-s ${PART}1 -d $DST -l $((4 * MiB)) --microscan" 30
  [ "$JOB_END" = Failed ] && grep -q "has no SCSI generic node: ${PART}1 is a partition" "$LOG" \
    || { bad "the compare-mode job from ${PART}1 ended $JOB_END without naming the partition:"; show "$(cat "$LOG")"; }
  uncache
  run ctl sync --source "${PART}1" --dest "$DST" --length $((4 * MiB)) --verify --quiet
  expect_exit 0 "a whole copy from ${PART}1"
  uncache
  [ "$(range_md5 "${PART}1" 0 $((4 * MiB)))" = "$(range_md5 "$DST" 0 $((4 * MiB)))" ] \
    || bad "the destination differs from ${PART}1 after the whole copy"
fi
end

# --- a. two nodes with the same SCSI_IOCTL_GET_IDLUN bytes ------------------------------
# The ioctl packs target, LUN, channel and host number into 8-bit fields, so
# host 256's target 0 reports the bytes of host 0's. Hosts with no target
# fill host numbers 3 to 255 (each costs a few milliseconds); host 256 gets
# one disk. Probe must name that disk's own node, or refuse without naming
# another. (Hosts scan asynchronously: one still scanning when num_tgts turns
# 1 may get a disk too, host 255's, which collides with nothing.)
begin a-idlun-collision
echo 0 >$SDEBUG/per_host_store
echo 0 >$SDEBUG/num_tgts
h=3
while [ $h -le 255 ]; do echo 1 >$SDEBUG/add_host; h=$((h + 1)); done
echo 1 >$SDEBUG/num_tgts
echo 1 >$SDEBUG/add_host
if ! wait_for "test -e /sys/class/scsi_device/256:0:0:0/device/scsi_generic" 300; then
  bad "no SCSI device 256:0:0:0 appeared ($(ls /sys/class/scsi_host | wc -l) hosts)"
else
  wait_for 'test -n "$(disk 256 0)"' 300
  twin=$(disk 256 0)
  n=${twin#/dev/}
  want=$(sg_of "$n")
  echo "    $(ls /sys/class/scsi_host | wc -l) hosts; $twin (256:0:0:0, $want) and $SRC (0:0:0:0," \
    "$(sg_of "${SRC#/dev/}")) report the same IDLUN bytes; nodes:" /dev/sg*
  out=$(ctl probe --source "$twin")
  rc=$?
  got=$(named_node "$out")
  if [ -n "$got" ] && [ "$got" != "$want" ]; then
    bad "probe of $twin named $got, sysfs gives $want:"
    show "$out"
  elif [ -z "$got" ] && [ $rc -ne 1 ]; then
    bad "probe of $twin named no node and exited $rc, not 1:"
    show "$out"
  fi
fi
end

kill "$SVC" 2>/dev/null
wait "$SVC" 2>/dev/null
echo "RIG SUMMARY: $PASSED passed, $FAILED failed"
