#!/usr/bin/env bash
# The kernel rig: boots Debian's kernel under QEMU with the real SCSI generic
# driver (sg) and scsi_debug disks, and runs the service and the client of
# BIN_DIR (the real tvxSyncSvc and tvxSyncCtl, which talk to /dev/sg*) through
# the cases of guest-cases.sh or another cases script (each uses guest-lib.sh,
# packed as /rig/lib.sh). See README.md beside this file.
#
#   run-rig.sh BIN_DIR [CACHE_DIR [CASES]]
#
# CACHE_DIR (default BIN_DIR/../kernel-rig) keeps the unpacked kernel between
# runs; each run builds a new initramfs in CACHE_DIR/NAME (NAME: the cases
# script's name without .sh) from BIN_DIR's executables. CASES (default
# guest-cases.sh beside this script) is the guest's script of cases; lines of
# its header name what it needs beyond the service, the client and the SCSI
# core: "# rig-modules: MODULE ..." and "# rig-executables: NAME ..." (from
# BIN_DIR).
# Exit status: 0 when the guest reported every case passed, 1 otherwise, 77
# (skipped) when this machine cannot run the rig: missing tools and not root
# to install them, or no kernel package to be had. With CI=true nothing is
# skipped: what would be a skip is a failure.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin_dir=${1:?usage: run-rig.sh BIN_DIR [CACHE_DIR [CASES]]}
bin_dir=$(cd "$bin_dir" && pwd) || exit 1
cache=${2:-$bin_dir/../kernel-rig}
mkdir -p "$cache" && cache=$(cd "$cache" && pwd) || exit 1
cases=${3:-$here/guest-cases.sh}
# The host's tools, the kernel and the initramfs: image-lib.sh; the
# accelerator, the guest's bound and the QEMU run: qemu-lib.sh.
. "$here/image-lib.sh"
. "$here/qemu-lib.sh"
rig_image "$bin_dir" "$cache" "$cases"

# --- the guest -------------------------------------------------------------------
rig_pick_accel "$rig_vmlinuz" "$rig_work" || exit 1
guest_bound=$(rig_guest_bound)
console=$rig_work/console.log
say "booting $rig_kver under QEMU ($rig_accel: $rig_accel_why), at most $guest_bound s"
start=$(date +%s)
rig_qemu_run "$guest_bound" "$console" -m 1024 -smp 2 -nographic -no-reboot \
  -kernel "$rig_vmlinuz" -initrd "$rig_initrd" -append "console=ttyS0 quiet panic=-1"
qemu_rc=$rig_qemu_rc
say "guest ran $(($(date +%s) - start)) s under $rig_accel (QEMU exit status $qemu_rc)"
if [ "$qemu_rc" -eq 124 ]; then
  fail "the guest did not power off within $guest_bound s"
fi
grep -q '^RIG BOOTED' "$console" || fail "the guest did not come up (no RIG BOOTED line; QEMU exit status $qemu_rc)"

# --- the verdict -----------------------------------------------------------------
rig_verdict "$console" || fail "the guest's cases did not all pass"
say "PASS: $(grep -E '^RIG SUMMARY: ' "$console" | tail -n 1)"
exit 0
