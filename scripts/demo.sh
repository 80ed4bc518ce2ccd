#!/usr/bin/env bash
# The main job on a fresh machine (`make demo` builds first): makes a source
# disk image of random data and a destination that differs from it in a few
# percent of its blocks, scattered, and in one contiguous region; exports the
# source with the emulated storage server; runs the service with the emulated
# SCSI layer; checks the storage server's digests with `tvxSyncCtl probe`;
# brings the destination up to date with `tvxSyncCtl sync --microscan
# --verify`, then copies the same pair whole for contrast, and tells what
# compare mode kept off the link. Both syncs read from the source at most
# as fast as a SAN link would carry it (--max-rate). Stops exactly the
# processes it started. Exits 0 only when the destination equals the source.
#
# DEMO_SIZE_MIB sets the image size (default 512); DEMO_LINK_RATE the rate
# (default 100M, bytes per second); DEMO_DIR where the two images go (default
# a new directory under /var/tmp).
set -uo pipefail
cd "$(dirname "$0")/.."
TVX_SCRIPT=demo
. scripts/lib.sh
bin=$PWD/build/bin
ctl=$bin/tvxSyncCtlEmu
size_mib=${DEMO_SIZE_MIB:-512}
link_rate=${DEMO_LINK_RATE:-100M}
sock=/tmp/tvxSyncSvc.sock

require jq cmp dd
for p in tvxSyncCtlEmu tvxSyncSvcEmu tvxStorageEmu; do
  [ -x "$bin/$p" ] || die "build/bin/$p is missing: run 'make demo', which builds it"
done
[[ $size_mib =~ ^[1-9][0-9]*$ ]] && [ "$size_mib" -ge 16 ] || die "DEMO_SIZE_MIB must be a number of MiB, at least 16"

# The control socket has one fixed name: a service that answers there is not
# ours to stop or to replace.
if [ -e "$sock" ] || [ -L "$sock" ]; then
  if probe_err=$("$ctl" --timeout 5 echo 2>&1 >/dev/null); then
    die "a service already answers at $sock; stop it first (the demo does not touch a service it did not start)"
  fi
  case $probe_err in
    *"Connection refused"*) ;;  # left behind by a service that was killed: the new one replaces it
    *) die "cannot use $sock: ${probe_err#tvxSyncCtl: }" ;;
  esac
fi

parent=${DEMO_DIR:-/var/tmp}
work=$(mktemp -d "$parent/tvxdemo.XXXXXX") || die "cannot make a directory under $parent"
avail_mib=$(df -P -m "$work" | awk 'NR == 2 { print $4 }')
if [ "${avail_mib:-0}" -lt $((2 * size_mib + 16)) ]; then
  rmdir "$work"
  die "$parent has ${avail_mib} MiB free, the two images need $((2 * size_mib)) MiB (set DEMO_DIR or DEMO_SIZE_MIB)"
fi

cleanup() {
  stop_started
  # The socket file of the service this demo started (a killed service
  # leaves it behind); nobody answers there any more.
  if [ -n "${svc_pid:-}" ] && [ -S "$sock" ] && ! "$ctl" --timeout 2 echo >/dev/null 2>&1; then rm -f "$sock"; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

src=$work/source.img dest=$work/dest.img
say "making a ${size_mib} MiB source of random data and a destination that differs from it"
head -c $((size_mib << 20)) /dev/urandom > "$src" || die "cannot write $src"
cp "$src" "$dest" || die "cannot write $dest"
blocks=$((size_mib * 16))  # of 64 KiB
scattered=$((blocks / 32))  # about 3 % of the blocks
RANDOM=42
for _ in $(seq 1 "$scattered"); do
  printf 'changed' | dd of="$dest" bs=1 seek=$(( ((RANDOM << 15) | RANDOM) % blocks * 65536 + 100 )) \
    conv=notrunc status=none
done
region_mib=$((size_mib / 16))
dd if=/dev/urandom of="$dest" bs=1M seek=$((size_mib / 4)) count=$region_mib conv=notrunc status=none
say "  changed: $scattered scattered blocks of 64 KiB, and $region_mib MiB from $((size_mib / 4)) MiB on"

"$bin/tvxStorageEmu" --export "$src" > "$work/emu.log" 2>&1 &
emu_pid=$!; started "$emu_pid"
wait_until 5 "$emu_pid" emulator_ready "$work/emu.log" || die "the storage emulator did not start: $(cat "$work/emu.log")"

"$bin/tvxSyncSvcEmu" &
svc_pid=$!; started "$svc_pid"
wait_until 5 "$svc_pid" service_answers "$ctl" || die "the service did not start"
say "started tvxStorageEmu (pid $emu_pid, exporting the source) and tvxSyncSvcEmu (pid $svc_pid)"

ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
# What a sync's --json summary says, in a few lines.
show_summary() {
  jq -r '"  \(.result), \(.status.Status): \(.status.ReadRemoteSize) bytes read from the source and copied, "
         + "\(.status.SameDataSize) found equal, "
         + "in \(.seconds) s" + (if .verify then "; verify: \(.verify.result)" else "" end)' "$1"
}

echo
say "does the storage server answer the digest command as compare mode needs?"
"$ctl" probe --source "$src" || die "the probe failed"

echo
say "the link to the storage server: both syncs read at most $link_rate bytes a second from the source"
echo
say "tvxSyncCtl sync --microscan --verify: only the blocks whose digests differ cross the link"
t0=$(date +%s%N)
"$ctl" sync --source "$src" --dest "$dest" --microscan --verify --max-rate "$link_rate" --json > "$work/compare.json"
rc=$?
t_compare=$(ms_since "$t0")
show_summary "$work/compare.json"
[ "$rc" -eq 0 ] || die "the compare-mode sync ended with exit status $rc"
cmp -s "$src" "$dest" || die "FAILED: after the compare-mode sync the destination differs from the source"
copied=$(jq -e '.status.ReadRemoteSize' "$work/compare.json") || die "cannot read the sync's summary"
equal=$(jq -e '.status.SameDataSize' "$work/compare.json") || die "cannot read the sync's summary"

echo
say "tvxSyncCtl sync (whole copy) of the same pair, for contrast: every block crosses the link"
t0=$(date +%s%N)
"$ctl" sync --source "$src" --dest "$dest" --max-rate "$link_rate" --json > "$work/whole.json"
rc=$?
t_whole=$(ms_since "$t0")
show_summary "$work/whole.json"
[ "$rc" -eq 0 ] || die "the whole copy ended with exit status $rc"
whole=$(jq -e '.status.ReadRemoteSize' "$work/whole.json") || die "cannot read the sync's summary"

echo
total=$((size_mib << 20))
say "compare mode: $((copied >> 20)) MiB of $size_mib MiB crossed the link in ${t_compare} ms;" \
    "$((equal >> 20)) MiB ($((equal * 100 / total)) %) were found equal by digest and never crossed it"
say "whole copy:   $((whole >> 20)) MiB crossed the link in ${t_whole} ms"
cmp -s "$src" "$dest" || die "FAILED: the destination differs from the source"
say "the destination equals the source"
