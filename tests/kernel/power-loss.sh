#!/usr/bin/env bash
# The kernel rig's power-loss case: the real tvxSyncSvc and tvxSyncCtl of
# BIN_DIR run `sync --resume FILE` in a QEMU guest (power-cases.sh) whose
# destinations and whose ext4 file system for FILE are served by the host's
# nbdkit through a write-back cache (nbdkit's cache filter, cache=writeback):
# a write reaches the image only when the guest flushes it. The power is cut
# by killing nbdkit and QEMU together, so every write the guest had not
# flushed is lost; the guest is then booted again on what the images hold.
# After each loss the guest checks that FILE claims nothing the destination
# lost, and runs the same command again, which must end exit 0 with the
# disks equal. See README.md beside this file.
#
#   power-loss.sh BIN_DIR [CACHE_DIR]
#
# CACHE_DIR (default BIN_DIR/../kernel-rig) keeps the kernel, as for
# run-rig.sh; the images, consoles and initramfs go to CACHE_DIR/power-cases.
#
# RIG_POWER_CUTS="MS MS MS": when the power goes in the three runs that lose
# it, in milliseconds after the guest says the run has started.
# RIG_POWER_DROP_FLUSHES=1: the destinations acknowledge flushes and drop
# them (nbdkit's fua filter, fuamode=discard, in front of the cache), as a
# disk that lies about its cache does. The check must then fail: that shows
# it has teeth. Not a case of its own.
#
# Exit status: 0 when every check of every boot passed, 1 otherwise, 77 when
# this machine cannot run the rig (a failure with CI=true), as run-rig.sh.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin_dir=${1:?usage: power-loss.sh BIN_DIR [CACHE_DIR]}
bin_dir=$(cd "$bin_dir" && pwd) || exit 1
cache=${2:-$bin_dir/../kernel-rig}
mkdir -p "$cache" && cache=$(cd "$cache" && pwd) || exit 1
rig_name="power loss"
. "$here/image-lib.sh"
. "$here/qemu-lib.sh"
rig_image "$bin_dir" "$cache" "$here/power-cases.sh" nbdkit:nbdkit mkfs.ext4:e2fsprogs
work=$rig_work

# The NBD sockets and nbdkit's caches: a short private path (a socket's path
# is at most 107 bytes), removed on every exit with QEMU and nbdkit.
run=$(mktemp -d /tmp/tvx-power.XXXXXX) || fail "cannot make a temporary folder"
trap 'rig_qemu_cleanup; rm -rf "$run"' EXIT

# --- the scenario --------------------------------------------------------------------
# One row per boot: what the guest does (power-cases.sh says what each
# action is), and whether the power goes during its last action. Losses: in
# the middle of a compare-mode sync, during its rerun, and in the middle of a
# whole copy; the compare-mode pair's completed state also meets the loss at
# the end of the boot that completes it. Each pair's command is the same at
# every boot.
read -r -a cuts <<<"${RIG_POWER_CUTS:-5000 3000 7000}"
[ ${#cuts[@]} -eq 3 ] && [[ "${cuts[*]}" =~ ^[0-9]+\ [0-9]+\ [0-9]+$ ]] \
  || fail "RIG_POWER_CUTS needs three numbers of milliseconds, not '${RIG_POWER_CUTS:-}'"
boots=("cut:compare|${cuts[0]}"
       "claim:compare,cut:compare|${cuts[1]}"
       "claim:compare,finish:compare,cut:whole|${cuts[2]}"
       "claim:whole,claim:compare,finish:whole|")
drop=${RIG_POWER_DROP_FLUSHES:-}
[ -z "$drop" ] || [ "$drop" = 1 ] || fail "RIG_POWER_DROP_FLUSHES must be 1 or unset"

# --- the disks -------------------------------------------------------------------------
# 64 MiB each. The source is random; the whole copy's destination too; the
# compare-mode one is random but for MiB 8 to 15 and 40 to 41, which equal
# the source's (blocks a compare-mode run finds equal and skips). FILE's
# file system is a fresh ext4.
say "making the disks"
rm -f "$work"/console*.log*
img_mib=64
head -c $((img_mib << 20)) /dev/urandom >"$work/source.img" || fail "cannot write $work/source.img"
head -c $((img_mib << 20)) /dev/urandom >"$work/dest-whole.img"
head -c $((img_mib << 20)) /dev/urandom >"$work/dest-compare.img"
for r in 8:8 40:2; do
  dd if="$work/source.img" of="$work/dest-compare.img" bs=1M skip="${r%:*}" seek="${r%:*}" count="${r#*:}" \
    conv=notrunc status=none
done
rm -f "$work/resume.img"
truncate -s 16M "$work/resume.img"
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$work/resume.img" >/dev/null || fail "mkfs.ext4 failed"
source_md5=$(md5sum <"$work/source.img")

# Serves the disks of one boot: nbdkit per disk on a unix socket, through a
# write-back cache in $run/cache that dies with it; the destinations behind
# the fua filter that drops flushes when asked. Their pids go to
# rig_helper_pids, which a cut kills first and every exit kills.
serve_disks() {
  local d pid filters params
  rm -rf "$run/cache" && mkdir -p "$run/cache"
  rig_helper_pids=()
  for d in dest-compare dest-whole resume; do
    filters=(--filter=cache)
    params=(file="$work/$d.img" cache=writeback)
    if [ -n "$drop" ] && [ "$d" != resume ]; then filters=(--filter=fua "${filters[@]}"); params+=(fuamode=discard); fi
    rm -f "$run/$d.sock" "$run/$d.pid"
    TMPDIR=$run/cache nbdkit --exit-with-parent -f -U "$run/$d.sock" -P "$run/$d.pid" "${filters[@]}" \
      file "${params[@]}" 2>"$run/$d.err" &
    pid=$!
    rig_helper_pids+=("$pid")
    for _ in $(seq 50); do [ -s "$run/$d.pid" ] && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    [ -s "$run/$d.pid" ] || fail "nbdkit for $d did not come up within 5 s: $(cat "$run/$d.err")"
  done
}
# The power goes (or stays gone after the guest's power-off): nbdkit killed
# with its cache.
drop_disks() {
  local p
  for p in "${rig_helper_pids[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rig_helper_pids=()
}

qemu_disks() {
  echo -drive "file=$work/source.img,format=raw,if=none,id=source,readonly=on" \
    -device virtio-blk-pci,drive=source,serial=tvx-source
  local d
  for d in dest-compare dest-whole resume; do
    echo -drive "file=nbd+unix:///?socket=$run/$d.sock,format=raw,if=none,id=$d,cache=writeback" \
      -device "virtio-blk-pci,drive=$d,serial=tvx-$d"
  done
}

# --- the boots ---------------------------------------------------------------------------
rig_pick_accel "$rig_vmlinuz" "$work" || exit 1
# A boot takes a fraction of a whole rig's guest: half its bound each (240 s
# under TCG), or RIG_GUEST_SECONDS.
guest_bound=${RIG_GUEST_SECONDS:-$(($(rig_guest_bound) / 2))}
what="the destinations keep what the guest flushes"
[ -n "$drop" ] && what="the destinations DROP FLUSHES (RIG_POWER_DROP_FLUSHES=1): the check must fail"
say "${#boots[@]} boots of $rig_kver under QEMU ($rig_accel: $rig_accel_why), each at most $guest_bound s; $what"
bad=0
guest_ms=0
t_all=$(date +%s%N)
n=0
for row in "${boots[@]}"; do
  n=$((n + 1))
  actions=${row%|*}
  cut=${row#*|}
  console=$work/console-$n.log
  serve_disks
  rig_cut_line=
  rig_cut_ms=
  if [ -n "$cut" ]; then rig_cut_line="RIG POWER STARTED cut"; rig_cut_ms=$cut; fi
  say "boot $n: $actions${cut:+, the power cut $cut ms after the last run starts}"
  t0=$(date +%s%N)
  # shellcheck disable=SC2046
  rig_qemu_run "$guest_bound" "$console" -m 1024 -smp 2 -nographic -no-reboot -nic none \
    -kernel "$rig_vmlinuz" -initrd "$rig_initrd" \
    -append "console=ttyS0 quiet panic=-1 rig.boot=$n rig.do=$actions" $(qemu_disks)
  ms=$((($(date +%s%N) - t0) / 1000000))
  guest_ms=$((guest_ms + ms))
  drop_disks
  how="powered off"
  [ -n "$rig_qemu_cut" ] && how="the power cut $rig_qemu_cut ms after the run started, which had last said:
    $(grep '^RIG POWER AT' "$console" | tail -n 1 | sed 's/^RIG POWER AT //')"
  say "boot $n: the guest ran $((ms / 1000)).$((ms % 1000 / 100)) s (QEMU exit status $rig_qemu_rc), $how"
  if [ "$rig_qemu_rc" -eq 124 ]; then
    say "boot $n: the guest did not end within $guest_bound s"; bad=1; break
  fi
  grep -q '^RIG BOOTED' "$console" || { say "boot $n: the guest did not come up"; bad=1; break; }
  grep -q '^RIG SETUP' "$console" && { say "boot $n: the guest's set-up failed"; bad=1; break; }
  rig_verdict "$console" || bad=1
  if [ -n "$cut" ] && [ -z "$rig_qemu_cut" ]; then
    # The loss then came after the run's end: not wrong, if the run
    # succeeded.
    ended=$(grep '^RIG POWER ENDED' "$console" | head -n 1)
    say "boot $n: the run ended before the power was cut (${ended#RIG POWER ENDED })"
    case $ended in *"exit status 0 "*) ;; *) say "boot $n: the run failed"; bad=1 ;; esac
  fi
done
all_ms=$((($(date +%s%N) - t_all) / 1000000))

# --- the verdict -----------------------------------------------------------------------
cat "$work"/console-*.log >"$work/console.log"
[ "$(md5sum <"$work/source.img")" = "$source_md5" ] || { say "the source image changed"; bad=1; }
# A loss inside a run, after the file had recorded a point, is what the case
# is for: without one it proved little.
inside=$(sed -n 's/^RIG POWER CLAIM [a-z]*: done=\([0-9]*\) complete=no;.*/\1/p' "$work/console.log" | awk '$1 > 0' | wc -l)
[ "$inside" -gt 0 ] || { say "no loss fell inside a run after its resume file recorded a point"; bad=1; }
say "guest time $((guest_ms / 1000)).$((guest_ms % 1000 / 100)) s in $n boots, $((all_ms / 1000)).$((all_ms % 1000 / 100)) s in all"
grep '^RIG POWER CLAIM' "$work/console.log" | sed "s/^/$rig_name: /"
[ "$bad" -eq 0 ] || fail "the power-loss checks did not all pass (consoles: $work/console-N.log)"
say "PASS: $n boots, $(grep -c "^RIG PASS" "$work/console.log") checks passed; losses inside a run after a recorded point: $inside"
exit 0
