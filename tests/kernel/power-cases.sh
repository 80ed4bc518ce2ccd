#!/bin/sh
# rig-modules: virtio_pci virtio_blk crc32c_generic ext4 configfs target_core_mod target_core_user tcm_loop
# rig-executables: tvxScsiTarget
#
# The guest of the power-loss case (power-loss.sh boots it again after every
# loss of power). Its disks are the host's: the destinations and the ext4
# file system that holds the resume files are served by nbdkit through a
# write-back cache that dies with the guest, so whatever the guest had not
# flushed is gone at the next boot; the source is a read-only image that the
# guest's own SCSI target (tvxScsiTarget, with serial numbers that stay the
# same from boot to boot) serves as a SCSI disk answering the digest command.
# The real tvxSyncSvc and tvxSyncCtl sync it through the real sd, sg and
# virtio drivers.
#
# The kernel's command line says what this boot does: rig.boot=N (its
# number) and rig.do=ACTION:PAIR,... in order, PAIR being "compare" (a
# compare-mode sync) or "whole" (a whole copy), each with a resume file of
# its own:
#   claim:PAIR   after a loss: the destination holds the source's bytes
#                below the point the resume file records (case PAIR-claim-N)
#   finish:PAIR  the pair's command, which must end exit 0 where the file
#                said, with the disks equal and the file complete (case
#                PAIR-finish-N)
#   cut:PAIR     the pair's command, during which the host cuts the power:
#                the boot's last action, after its RIG SUMMARY line, and
#                announced by "RIG POWER STARTED cut PAIR"
# Every command is the same at every boot: sync --resume FILE with the same
# options, the first run of a pair included.

RESUME=/mnt/resume
BYID=/dev/disk/by-id
SOCK=/tmp/tvxSyncSvc.sock
# Slow enough that every loss falls inside a run, fast enough for TCG.
RATE=6M
SERIAL_ID=1

. /rig/lib.sh

BOOT=
ACTIONS=
for w in $(cat /proc/cmdline); do
  case $w in
    rig.boot=*) BOOT=${w#*=} ;;
    rig.do=*) ACTIONS=$(echo "${w#*=}" | tr , ' ') ;;
  esac
done
echo "RIG POWER BOOT $BOOT: $ACTIONS"
# The cases of this boot: every claim and finish (a cut is no case).
PLAN=
for a in $ACTIONS; do
  case ${a%%:*} in claim | finish) PLAN="${PLAN:+$PLAN }${a#*:}-${a%%:*}-$BOOT" ;; esac
done
echo "RIG PLAN $PLAN"

# --- the disks -------------------------------------------------------------------------
setup_failed() { echo "RIG SETUP $*"; echo "RIG SUMMARY: 0 passed, 1 failed"; exit 1; }
# ext4 asks the crypto API for crc32c, which busybox modprobe does not load
# before it.
for m in sg sd_mod virtio_pci virtio_blk crc32c_generic ext4; do modprobe $m || setup_failed "modprobe $m failed"; done
# The names udev would give the virtio disks, from the serial numbers the
# host gave them: the paths stay the disks' whatever order they come in.
mkdir -p $BYID $RESUME
wait_for '[ $(ls -d /sys/block/vd* 2>/dev/null | wc -l) -ge 4 ]' 100 \
  || setup_failed "the four virtio disks did not appear: $(ls /sys/block)"
for b in /sys/block/vd*; do ln -sf ../../${b##*/} $BYID/virtio-$(cat $b/serial); done
for s in dest-compare dest-whole resume; do
  wc=$(cat /sys/block/$(readlink $BYID/virtio-tvx-$s | sed 's|.*/||')/queue/write_cache)
  [ "$wc" = "write back" ] || setup_failed "tvx-$s has a $wc cache: the guest would send it no flushes"
done
SOURCE_IMAGE=$BYID/virtio-tvx-source
LEN=$(blockdev --getsize64 $SOURCE_IMAGE)
mount -t ext4 $BYID/virtio-tvx-resume $RESUME || setup_failed "cannot mount the resume files' ext4"
start_target src --serial-id $SERIAL_ID --export $SOURCE_IMAGE || setup_failed "the source's target did not come up"
SRC_TGT=$TGT
# The source by its serial number, which the target makes of SERIAL_ID and
# the export's number (00).
SRC=$BYID/scsi-TVX$(printf %06X $SERIAL_ID)00
ln -sf ../../$(node_of src $SOURCE_IMAGE 2 | sed 's|/dev/||') $SRC
echo "RIG POWER DISKS source $SRC -> $(readlink $SRC) ($LEN bytes); $(ls -l $BYID | awk 'NR > 1 { printf "%s -> %s; ", $9, $11 }')"
touch /tmp/tovrex.log
tvxSyncSvc &
SVC=$!
wait_for "test -S $SOCK" 100 || setup_failed "the service made no socket"

# --- the pairs ---------------------------------------------------------------------------
dest_of() { echo $BYID/virtio-tvx-dest-$1; }
resume_of() { echo $RESUME/$1.resume; }
command_of() {
  mode=
  [ "$1" = compare ] && mode=--microscan
  echo "--source $SRC --dest $(dest_of $1) $mode --max-rate $RATE --resume $(resume_of $1)"
}
# A line of the resume file: "done" or "complete".
resume_field() { sed -n "s/^$2=//p" "$(resume_of $1)" 2>/dev/null; }
# The first byte at which the destination differs from the source, LEN when
# they are equal: how much of the range the destination holds. The range is
# the whole of both disks, which have one size, so a plain cmp compares it
# (busybox's cmp -n would go on to list every difference after the first).
holds() {
  c=$(cmp "$(dest_of $1)" $SOURCE_IMAGE 2>&1 | head -n 1)
  if [ -z "$c" ]; then echo "$LEN"; return; fi
  at=$(echo "$c" | sed -n 's/.*differ: char \([0-9]*\).*/\1/p')
  if [ -n "$at" ]; then echo $((at - 1)); else echo "cmp: $c"; fi
}

# Runs the pair's command; RC its exit status, /tmp/PAIR.out its output.
# Every second a line says where the job and the resume file are, so that
# the console shows how far a run got before the power went.
run_sync() {
  timeout 180 tvxSyncCtl sync $(command_of $1) >/tmp/$1.out 2>&1 &
  p=$!
  t0=$(now)
  i=0
  while kill -0 $p 2>/dev/null; do
    usleep 200000
    i=$((i + 1))
    [ $((i % 5)) -eq 0 ] || continue
    st=$(ctl status)
    echo "RIG POWER AT $(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }') s: $(field "$st" Status)" \
      "from $(field "$st" DestinationOffset), read $(field "$st" ReadLocalSize)," \
      "written $(field "$st" WriteLocalSize); the file says done=$(resume_field $1 "done") complete=$(resume_field $1 complete)"
  done
  wait $p
  RC=$?
}

# After a loss: what FILE claims against what the destination holds.
# CLAIM_PAIR and COMPLETE_PAIR keep what FILE said, for the rerun's check.
claim() {
  begin $1-claim-$BOOT
  f=$(resume_of $1)
  d=$(resume_field $1 "done")
  c=$(resume_field $1 complete)
  h=$(holds $1)
  echo "RIG POWER CLAIM $1: done=$d complete=$c; the destination holds the source's first $h of $LEN bytes"
  if [ ! -f "$f" ]; then
    bad "no resume file $f after the loss (it is written before the job is set up)"
  elif [ -z "$d" ] || [ -z "$c" ]; then
    bad "the resume file has no done or complete line:"
    show "$(cat "$f")"
  elif [ "$d" -gt "$LEN" ] || { [ "$c" = yes ] && [ "$d" -ne "$LEN" ]; }; then
    bad "the resume file claims $d bytes (complete=$c) of a $LEN-byte range"
  elif [ "$h" -lt "$d" ] 2>/dev/null; then
    bad "the resume file claims $d bytes but the destination differs from the source at byte $h: it lost bytes the file says it holds"
  elif ! [ "$h" -ge 0 ] 2>/dev/null; then
    bad "cannot compare the destination with the source: $h"
    show "$(dmesg | tail -n 30)"
  fi
  eval "CLAIM_$1=\$d COMPLETE_$1=\$c"
  end
}

# The same command again, to its end.
finish() {
  begin $1-finish-$BOOT
  eval "d=\${CLAIM_$1:-} c=\${COMPLETE_$1:-}"
  run_sync $1
  show "$(cat /tmp/$1.out)"
  [ $RC -eq 0 ] || bad "the rerun exited $RC, not 0"
  at=$(sed -n 's/^  resumed   at .*(\([0-9]*\) bytes).*/\1/p' /tmp/$1.out)
  if [ "$c" = no ]; then
    # Compare mode starts on a whole sector.
    [ "$at" = "$((d - d % 512))" ] || bad "the rerun resumed at '$at', not at the file's point $d"
  elif [ "$c" = yes ]; then
    grep -q "records a completed sync: starting a new pass" /tmp/$1.out && [ "$at" = 0 ] \
      || bad "after a completed sync the rerun did not start a new pass from 0 (resumed at '$at')"
  fi
  uncache
  h=$(holds $1)
  [ "$h" = "$LEN" ] || bad "after the rerun the destination differs from the source at byte $h"
  [ "$(resume_field $1 "done")" = "$LEN" ] && [ "$(resume_field $1 complete)" = yes ] \
    || bad "after the rerun the resume file says done=$(resume_field $1 "done") complete=$(resume_field $1 complete)"
  end
}

# The service, the target and the file system stopped in order, as before a
# clean power-off.
stop_all() {
  kill "$SVC" 2>/dev/null
  wait "$SVC" 2>/dev/null
  stop_target $SRC_TGT src
  umount $RESUME || echo "RIG POWER cannot unmount $RESUME"
}

for a in $ACTIONS; do
  pair=${a#*:}
  case ${a%%:*} in
    claim) claim $pair ;;
    finish) finish $pair ;;
    cut)
      echo "RIG SUMMARY: $PASSED passed, $FAILED failed"
      echo "RIG POWER STARTED cut $pair"
      run_sync $pair
      # The power stayed on to the end of the run: a loss after its end.
      echo "RIG POWER ENDED $pair: exit status $RC before the power went"
      show "$(cat /tmp/$pair.out)"
      stop_all
      exit 0
      ;;
    *) bad "unknown action $a" ;;
  esac
done
stop_all
echo "RIG SUMMARY: $PASSED passed, $FAILED failed"
