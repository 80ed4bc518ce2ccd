#!/usr/bin/env bash
# The main job on a fresh machine: builds what it needs, makes a source disk
# image of random data and a destination that differs from it in scattered
# blocks and one contiguous region, exports the source with the emulated
# storage server, runs the service with the emulated SCSI layer, syncs the
# destination in compare mode, then once more as a whole copy for contrast,
# and checks the destination against the source byte for byte.
# Exits 0 only when the destination equals the source.
set -uo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
size_mib=${DEMO_SIZE_MIB:-512}
sock=/tmp/tvxSyncSvc.sock

if [ -S "$sock" ] && "$bin/tvxSyncCtl" echo >/dev/null 2>&1; then
  echo "demo: a service already answers at $sock; stop it first (the demo does not touch a service it did not start)" >&2
  exit 1
fi

work=$(mktemp -d /var/tmp/tvxdemo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

src=$work/source.img dest=$work/dest.img
echo "demo: making a ${size_mib} MiB source of random data and a destination that differs from it"
head -c $((size_mib << 20)) /dev/urandom > "$src"
cp "$src" "$dest"
blocks=$((size_mib * 16))   # 64 KiB blocks
# A few percent of the blocks scattered, plus one contiguous region of 1/16.
for i in $(seq 1 $((blocks / 32))); do
  printf 'changed' | dd of="$dest" bs=1 seek=$(( (RANDOM * 32768 + RANDOM) % blocks * 65536 + 100 )) conv=notrunc status=none
done
dd if=/dev/urandom of="$dest" bs=1M seek=$((size_mib / 4)) count=$((size_mib / 16)) conv=notrunc status=none

"$bin/tvxStorageEmu" --export "$src" > "$work/emu.log" 2>&1 & pids+=($!)
"$bin/tvxSyncSvcEmu" & pids+=($!)
for _ in $(seq 1 500); do [ -S "$sock" ] && [ -S /tmp/tvxStorageEmu.sock ] && break; sleep 0.01; done
if ! kill -0 "${pids[0]}" 2>/dev/null; then
  echo "demo: the storage emulator did not start: $(cat "$work/emu.log")" >&2
  exit 1
fi

ctl() { "$bin/tvxSyncCtl" "$@"; }
value() { sed -n "s/^$1=//p"; }

run_job() {
  local mode_args=$1 label=$2
  [ -z "$(ctl set --source "$src" --dest "$dest" --length $((size_mib << 20)) $mode_args)" ] || return 1
  ctl start >/dev/null
  local status state
  while :; do
    status=$(ctl status)
    state=$(printf '%s\n' "$status" | value Status)
    printf '\r  %-12s %-10s read %6s MiB, equal %6s MiB, copied %6s MiB, %s' "$label" "$state" \
      $(( $(printf '%s\n' "$status" | value ReadLocalSize) >> 20 )) \
      $(( $(printf '%s\n' "$status" | value SameDataSize) >> 20 )) \
      $(( $(printf '%s\n' "$status" | value WriteLocalSize) >> 20 )) \
      "$(printf '%s\n' "$status" | value AverageSpeed)"
    case $state in Completed|Failed|Aborted) break ;; esac
    sleep 0.2
  done
  echo
  last_status=$status
  ctl release >/dev/null
  [ "$state" = Completed ]
}

echo "demo: compare mode (only differing blocks cross the link)"
start=$(date +%s%N)
run_job --microscan compare || { echo "demo: the compare-mode sync did not complete" >&2; exit 1; }
t1=$(( ($(date +%s%N) - start) / 1000000 ))
copied=$(printf '%s\n' "$last_status" | value ReadRemoteSize)
cmp -s "$src" "$dest" || { echo "demo: FAILED: the destination differs from the source" >&2; exit 1; }
echo "demo: compare mode: ${t1} ms, $((copied >> 20)) MiB copied; $(( ((size_mib << 20) - copied) >> 20 )) MiB never crossed the link"

echo "demo: whole-copy mode of the same pair, for contrast"
start=$(date +%s%N)
run_job "" whole-copy || { echo "demo: the whole copy did not complete" >&2; exit 1; }
t2=$(( ($(date +%s%N) - start) / 1000000 ))
cmp -s "$src" "$dest" || { echo "demo: FAILED: the destination differs from the source" >&2; exit 1; }
echo "demo: whole copy: ${t2} ms, $size_mib MiB copied"
echo "demo: the destination equals the source"
