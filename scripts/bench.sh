#!/usr/bin/env bash
# The contender table: tvxSyncSvc (tvxSyncSvcEmu with tvxStorageEmu as the
# storage server) against the tools an administrator would otherwise use, on
# the same images in the same run.
#
#   scripts/bench.sh [BIN_DIR]      (default build-bench/bin; `make bench`)
#
# Settings (environment):
#   BENCH_SIZE_MIB       size of the images (default 1024)
#   BENCH_RUNS           runs of each contender, taken in turns (default 5)
#   BENCH_STATUS_RATE    status requests per second of the control-plane run
#                        (default 1000)
#   BENCH_CACHE_MIB      size of the images of the page-cache run (default
#                        4096)
#
# It runs in a private mount namespace with its own /tmp, so it never touches
# a service or a storage emulator it did not start. Images live on tmpfs when
# the memory allows it (else in /var/tmp, read once to warm the page cache).
# The same groups run again on a real file system (images in /var/tmp), with
# the two images' pages emptied from the page cache before every run (per
# file, and checked with fincore: never the whole system's cache),
# and on loop devices over images there (the block layer in the path, the
# loop driver reading its image past the page cache, as a disk would), when
# this machine can make them. Every row shows the processor time per GiB of
# the range (user + system) of its contender: the service's and, beside it,
# the emulated storage server's (from /proc), or the tool's own and its
# children's (getrusage); on real storage the service rows also show the page
# cache that the two disks hold after the job; a last run samples that page
# cache while jobs over images of BENCH_CACHE_MIB run. Compare mode is also
# set against `dd` reading both images one after the other. The service's
# jobs take tvxSyncCtl's buffers (learnt from one `tvxSyncCtlEmu sync` of
# each kind, whose check of the storage server reaches the emulator) and are
# run and timed by `tvx_benchctl job`, from its `start` to the status that
# shows the job's end, to a millisecond or two (the client's own clock
# looks at a job when its pace says it should end, up to 200 ms late); the
# other tools are timed by `tvx_benchctl run`. Each result is checked with
# cmp outside the timing. The 1 %-changed rows and the whole copies find
# their destination damaged in place, as a nightly run finds a disk: the same
# 1 % of its blocks written again before each run from a kept copy of their
# bytes (tvx_benchctl damage). "Cold" is each image's own pages evicted
# (fsync and POSIX_FADV_DONTNEED: tvx_benchctl evict) and checked with
# fincore. Prints the medians and every target of bench/targets.md with its
# verdict (tvx_benchctl report over the figures the run measured).
set -euo pipefail

if [ -z "${TVX_BENCH_INNER:-}" ]; then
  here=$(cd "$(dirname "$0")/.." && pwd)
  bin=$(cd "${1:-$here/build-bench/bin}" && pwd)
  exec env TVX_BENCH_INNER=1 unshare --mount --propagation private "$here/scripts/bench.sh" "$bin"
fi

bin=$1
targets=$(cd "$(dirname "$0")/.." && pwd)/bench/targets.md
TVX_SCRIPT=bench
. "$(dirname "$0")/lib.sh"
size_mib=${BENCH_SIZE_MIB:-1024}
runs=${BENCH_RUNS:-5}
rate=${BENCH_STATUS_RATE:-1000}
cache_mib=${BENCH_CACHE_MIB:-4096}
size=$((size_mib << 20))
block=65536
blocks=$((size / block))

require md5sum rsync dd ddpt ddrescue cmp jq losetup blockdev fincore
for prog in tvxSyncSvcEmu tvxStorageEmu tvxSyncCtlEmu tvx_benchctl; do
  [ -x "$bin/$prog" ] || die "$bin/$prog is missing (make bench builds it)"
done

# The service's fixed paths in /tmp are this namespace's own from here on.
mount -t tmpfs -o mode=1777 tmpfs /tmp

avail_mib=$(( $(sed -n 's/^MemAvailable: *\([0-9]*\) kB/\1/p' /proc/meminfo) >> 10 ))
# Three images, and two more behind the loop devices with their caches.
if [ "$avail_mib" -gt $((7 * size_mib + 2048)) ]; then
  work=/tmp/bench
  mkdir "$work"
  where="tmpfs"
else
  work=$(mktemp -d /var/tmp/tvxbench.XXXXXX)
  where="$(df --output=fstype /var/tmp | tail -1) (/var/tmp, page cache warmed)"
fi

# The real file system's images.
disk=$(mktemp -d /var/tmp/tvxbench-disk.XXXXXX)
disk_fs=$(df --output=fstype /var/tmp | tail -1)

loops=()
cleanup() {
  stop_started
  local d
  for d in "${loops[@]}"; do losetup -d "$d" 2>/dev/null || true; done
  case $work in /var/tmp/tvxbench.*) rm -rf "$work" ;; esac
  rm -rf "$disk"
}
trap cleanup EXIT

src=$work/source.img dst=$work/dest.img
echo "bench: making a ${size_mib} MiB source image and the damage of 1% of its 64 KiB blocks"
head -c "$size" /dev/urandom > "$src"
# The damage: 1 % of the blocks (their numbers) and the bytes written over
# them before each run of the 1 %-changed rows.
nchanged=$((blocks / 100))
damaged=$work/damaged.blocks damage_bytes=$work/damaged.bytes
awk -v n="$nchanged" -v m="$blocks" 'BEGIN { srand(7); while (c < n) { b = int(rand() * m); if (!(b in s)) { s[b] = 1; c++; print b } } }' > "$damaged"
head -c $((nchanged * block)) /dev/urandom > "$damage_bytes"
damage() { "$bin/tvx_benchctl" damage --block $block "$damaged" "$damage_bytes" "$1" || die "cannot damage $1"; }
warm() { case $where in tmpfs) ;; *) cat "$@" > /dev/null ;; esac; }

# The real file system's images, and those of the page-cache run (the
# source made of copies of the 1 GiB one: the digests do not care).
dsrc=$disk/source.img ddst=$disk/dest.img
cp "$src" "$dsrc"; cp "$src" "$ddst"
bsrc=$disk/big-source.img bdst=$disk/big-dest.img
for _ in $(seq $(( (cache_mib + size_mib - 1) / size_mib ))); do cat "$src"; done | head -c $((cache_mib << 20)) > "$bsrc"
truncate -s $((cache_mib << 20)) "$bdst"
sync -f "$disk/source.img"

# Loop devices over a copy of the source and a destination image on the
# real file system, reading and writing their images with direct I/O where
# the loop driver offers it: losetup prints the device it attached in the
# same step.
srcdev="" dstdev=""
if [ -e /dev/loop-control ]; then
  cp "$src" "$disk/lsource.img"
  head -c "$size" /dev/zero > "$disk/ldest.img"
  sync -f "$disk/ldest.img"
  lo_direct=--direct-io=on
  losetup --help 2>&1 | grep -q -- --direct-io || lo_direct=""
  if srcdev=$(losetup -f --show -r $lo_direct "$disk/lsource.img" 2>/dev/null); then
    loops+=("$srcdev")
    if dstdev=$(losetup -f --show $lo_direct "$disk/ldest.img" 2>/dev/null); then loops+=("$dstdev"); else srcdev=""; fi
  fi
fi
[ -n "$dstdev" ] || say "no loop devices here: the loop-device groups are left out"

"$bin/tvxStorageEmu" --export "$src" --export "$dsrc" --export "$bsrc" ${srcdev:+--export "$srcdev"} > "$work/emu.log" 2>&1 & epid=$!; started "$epid"
"$bin/tvxSyncSvcEmu" & spid=$!; started "$spid"
wait_until 5 "$epid" emulator_ready "$work/emu.log" || die "the storage emulator did not start: $(cat "$work/emu.log")"
wait_until 5 "$spid" service_answers "$bin/tvxSyncCtlEmu" || die "the service did not start"

declare -A times=()  # contender -> microseconds of each run
declare -A wrong=()  # contender -> runs whose result cmp found different
declare -A linkb=()  # service job kind -> "remote-read-bytes reply-bytes commands"
declare -A bufs=()   # service job kind -> "BlockCount BlockSize" of its job
declare -A cpus=()   # contender -> its processor microseconds (the service's, for a service job) of each run
declare -A ecpus=()  # service contender -> the storage emulator's processor microseconds of each run
declare -A jargs=()  # service job class (compare, copy, copy64) -> its set arguments: tvxSyncCtl's buffers
declare -A cached=() # service contender -> bytes of its disks in the page cache after each run
cache_paths=()       # the disks whose page cache a service row reports (none on tmpfs)
clk_tck=$(getconf CLK_TCK)

# A process's processor time so far, user + system, in microseconds.
cpu_us() { awk -v hz="$clk_tck" '{ printf "%d", ($14 + $15) * 1000000 / hz }' "/proc/$1/stat"; }
# Empties the page cache of the files or devices named (and only theirs),
# and checks that nothing of them is left in it (fincore for files; it
# cannot see a device's cache, which tvx_benchctl cached measures): a run
# that still found some is counted in not_cold and named under the table.
not_cold=0
resident() {
  local f sum=0 n
  for f in "$@"; do
    if [ -b "$f" ]; then n=$("$bin/tvx_benchctl" cached "$f"); else n=$(fincore --bytes --noheadings --output RES "$f"); fi
    sum=$((sum + n))
  done
  echo "$sum"
}
drop_cache() {
  for _ in 1 2 3; do
    "$bin/tvx_benchctl" evict "$@" || die "cannot evict $*"
    [ "$(resident "$@")" -eq 0 ] && return 0
  done
  not_cold=$((not_cold + 1))
}

# The emulator's totals: "COMMANDS REPLY_BYTES".
emu_counts() {
  local before
  before=$(grep -c 'commands=' "$work/emu.log" || true)
  kill -USR2 "$epid"
  for _ in $(seq 500); do
    [ "$(grep -c 'commands=' "$work/emu.log" || true)" -gt "$before" ] && break
    sleep 0.01
  done
  tail -n 1 "$work/emu.log" | sed -n 's/.*commands=\([0-9]*\) reply-bytes=\([0-9]*\).*/\1 \2/p'
}

# The class of a service job kind: the buffers tvxSyncCtl gives it.
job_class() { case $1 in copy64) echo copy64 ;; *copy) echo copy ;; *) echo compare ;; esac; }

# One job through tvxSyncCtl sync of each class, from $src to $dst: its
# buffers (the client's defaults for the class) become the set arguments of
# every timed job of that class.
learn_buffers() {
  local class out n b; cp "$src" "$dst"
  for class in compare copy copy64; do
    case $class in
      compare) out=$("$bin/tvxSyncCtlEmu" sync --source "$src" --dest "$dst" --length "$size" --json --quiet --microscan) ;;
      copy) out=$("$bin/tvxSyncCtlEmu" sync --source "$src" --dest "$dst" --length "$size" --json --quiet) ;;
      copy64) out=$("$bin/tvxSyncCtlEmu" sync --source "$src" --dest "$dst" --length "$size" --json --quiet -b 64K) ;;
    esac || die "tvxSyncCtl sync failed: $out"
    read -r n b <<< "$(printf '%s' "$out" | jq -r '"\(.status.BlockCount) \(.status.BlockSize)"')"
    jargs[$class]="-b $b -c $n"
    if [ "$class" = compare ]; then jargs[$class]+=" --microscan"; fi
  done
}

# One service job from $from to $to, run and timed by tvx_benchctl job;
# records its time, the service's and the emulator's processor time under
# $1 and, once per kind, the bytes that crossed the emulated link and the
# job's buffers.
from=$src to=$dst
svc_job() {
  local name=$1 kind=$2
  local before after out secs scpu ecpu class
  class=$(job_class "$kind")
  [ -n "${linkb[$kind]:-}" ] || before=$(emu_counts)
  scpu=$(cpu_us "$spid") ecpu=$(cpu_us "$epid")
  # shellcheck disable=SC2086  # the set arguments are words
  out=$("$bin/tvx_benchctl" job --source "$from" --dest "$to" --length "$size" ${jargs[$class]}) ||
    die "the $kind job did not complete: $out"
  cpus[$name]+="$(( $(cpu_us "$spid") - scpu )) "
  ecpus[$name]+="$(( $(cpu_us "$epid") - ecpu )) "
  [ ${#cache_paths[@]} -eq 0 ] || cached[$name]+="$("$bin/tvx_benchctl" cached "${cache_paths[@]}") "
  secs=$(printf '%s\n' "$out" | sed -n 's/^seconds=//p')
  [ -n "$secs" ] || die "no time for the $kind job: $out"
  times[$name]+="$(awk -v s="$secs" 'BEGIN { printf "%d", s * 1000000 }') "
  if [ -z "${linkb[$kind]:-}" ]; then
    bufs[$kind]=$(printf '%s\n' "$out" | awk -F= '$1 == "BlockCount" { n = $2 } $1 == "BlockSize" { b = $2 } END { print n, b }')
    after=$(emu_counts)
    linkb[$kind]="$(printf '%s\n' "$out" | sed -n 's/^ReadRemoteSize=//p') $(( ${after#* } - ${before#* } )) $(( ${after% *} - ${before% *} ))"
  fi
}

# Times a command under $1: its wall-clock and processor time.
timed() {
  local name=$1; shift
  local wall cpu
  read -r wall cpu <<< "$("$bin/tvx_benchctl" run "$@")" || die "'$*' failed"
  times[$name]+="$(awk -v s="$wall" 'BEGIN { printf "%d", s * 1000000 }') "
  cpus[$name]+="$(awk -v s="$cpu" 'BEGIN { printf "%d", s * 1000000 }') "
}
# `dd bs=1M` reading the two files or devices named, one after the other.
read_both='dd if="$1" of=/dev/null bs=1M status=none && dd if="$2" of=/dev/null bs=1M status=none'
# `dd bs=1M conv=$4` from $1 to $2, then the two emptied from the page cache
# as a job leaves them (tvx_benchctl, $3, evicts them): what releasing the
# pages costs on top of dd's copy (dd's own iflag=nocache and oflag=nocache
# left nearly all of both images cached: the written pages are still dirty
# when it asks).
copy_evict='dd if="$1" of="$2" bs=1M conv="$4" status=none && "$3" evict "$1" "$2"'

check() { cmp -s "$ref" "$to" || wrong[$1]=$(( ${wrong[$1]:-0} + 1 )); }
ref=$src

rsync_args=(-I --inplace --no-whole-file -B $block)

# Runs the contenders of one group in turns: round r starts at contender r,
# so no contender always runs first. $1 prepares the destination (untimed).
run_group() {
  local prepare=$1; shift
  local n=$# r i k names=("$@")
  for r in $(seq 0 $((runs - 1))); do
    for i in $(seq 0 $((n - 1))); do
      k=${names[$(( (r + i) % n ))]}
      $prepare
      contender "$k"
    done
  done
}

contender() {
  case $1 in
    svc-same) svc_job "$1" same; check "$1" ;;
    ddr2-same) timed "$1" sh -c "$read_both" _ "$src" "$dst" ;;
    md5-same|md5-changed) timed "$1" md5sum "$dst" ;;
    diff-same) timed "$1" "$bin/tvxSyncCtlEmu" diff --source "$src" --dest "$dst" --quiet ;;
    rsync-same|rsync-changed) timed "$1" rsync "${rsync_args[@]}" "$src" "$dst"; check "$1" ;;
    rsyncmd5-same|rsyncmd5-changed) timed "$1" rsync "${rsync_args[@]}" --checksum-choice=md5 "$src" "$dst"; check "$1" ;;
    svc-changed) svc_job "$1" changed; check "$1" ;;
    svc-copy) svc_job "$1" copy; check "$1" ;;
    svc-copy64) svc_job "$1" copy64; check "$1" ;;
    dd-copy) timed "$1" dd if="$src" of="$dst" bs=64K conv=notrunc; check "$1" ;;
    dd1m-copy) timed "$1" dd if="$src" of="$dst" bs=1M conv=notrunc; check "$1" ;;
    ddpt-copy) timed "$1" ddpt if="$src" of="$dst" bs=512 bpt=128; check "$1" ;;
    ddrescue-copy) timed "$1" ddrescue -q "$src" "$dst"; check "$1" ;;
    svc-plain) svc_job "$1" same; check "$1" ;;
    svc-loaded)
      "$bin/tvx_benchctl" status-load --rate "$rate" --out "$work/lat.$RANDOM" & local lpid=$!
      svc_job "$1" same
      kill -TERM "$lpid"; wait "$lpid" || die "status requests failed"
      check "$1" ;;
    svc-disk-same) svc_job "$1" disk-same; check "$1" ;;
    svc-disk-memsrc) from=$src svc_job "$1" disk-memsrc; check "$1" ;;
    svc-disk-changed) svc_job "$1" disk-changed; check "$1" ;;
    md5-disk-same|md5-disk-changed) timed "$1" md5sum "$ddst" ;;
    ddr-disk-same|ddr-disk-changed) timed "$1" dd if="$ddst" of=/dev/null bs=1M ;;
    ddr2-disk-same) timed "$1" sh -c "$read_both" _ "$dsrc" "$ddst" ;;
    diff-disk-same) timed "$1" "$bin/tvxSyncCtlEmu" diff --source "$dsrc" --dest "$ddst" --quiet ;;
    svc-disk-copy) svc_job "$1" disk-copy; after_copy "$1"; check "$1" ;;
    dd-disk-copy) timed "$1" dd if="$dsrc" of="$ddst" bs=1M conv=notrunc,fdatasync; after_copy "$1"; check "$1" ;;
    dd-disk-copy-evict) timed "$1" sh -c "$copy_evict" _ "$dsrc" "$ddst" "$bin/tvx_benchctl" notrunc,fdatasync; after_copy "$1"
      check "$1" ;;
    svc-loop-same) svc_job "$1" loop-same; check "$1" ;;
    md5-loop) timed "$1" md5sum "$dstdev" ;;
    ddr-loop) timed "$1" dd if="$dstdev" of=/dev/null bs=1M ;;
    ddr2-loop) timed "$1" sh -c "$read_both" _ "$srcdev" "$dstdev" ;;
    svc-loop-copy) svc_job "$1" loop-copy; check "$1" ;;
    dd-loop) timed "$1" dd if="$srcdev" of="$dstdev" bs=1M conv=fdatasync; check "$1" ;;
    dd-loop-evict) timed "$1" sh -c "$copy_evict" _ "$srcdev" "$dstdev" "$bin/tvx_benchctl" fdatasync; check "$1" ;;
  esac
}

# The identical group starts from a fresh copy. The 1 %-changed and whole-copy
# groups damage the destination in place before each run (the same blocks
# with the same bytes), so the destination's pages are the ones the run
# before rewrote, as they are for a disk synced night after night.
same_dest() { cp "$src" "$dst"; warm "$src" "$dst"; }
changed_dest() { damage "$dst"; warm "$src" "$dst"; }
# On the real file system the identical images stay as they are (nothing in
# their group changes the destination), the changed destination is damaged
# in place and written back; before every run both images' pages are
# emptied from the page cache.
disk_same_dest() { drop_cache "$dsrc" "$ddst"; }
disk_changed_dest() { damage "$ddst"; drop_cache "$dsrc" "$ddst"; }
# The loop devices: the destination is written through its device once,
# then damaged in place through it; before every run both devices' caches
# (and their images') are emptied, so every contender reads through the
# loop driver from the disk.
loop_cold() {
  blockdev --flushbufs "$srcdev" "$dstdev"
  drop_cache "$srcdev" "$dstdev" "$disk/lsource.img" "$disk/ldest.img"
}
loop_same_dest() { loop_cold; }
loop_changed_dest() { damage "$dstdev"; loop_cold; }

# What of the two images a whole copy on the real file system left in the
# page cache (fincore), per contender: bytes after each run.
declare -A left_src=() left_dst=()
after_copy() {
  left_src[$1]+="$(fincore --bytes --noheadings --output RES "$dsrc") "
  left_dst[$1]+="$(fincore --bytes --noheadings --output RES "$ddst") "
}

# The service's peak resident memory over what runs after it: the high-water
# mark is set back to the current size first.
hwm_reset() { echo 5 > "/proc/$spid/clear_refs"; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$spid/status"; }

echo "bench: tvxSyncCtl's buffers for each kind of job"
learn_buffers
echo "bench: compare mode, identical images ($runs runs each, in turns)"
cp "$src" "$dst"
hwm_reset
run_group same_dest svc-same md5-same ddr2-same diff-same rsync-same rsyncmd5-same
echo "bench: compare mode, 1% of the blocks changed"
run_group changed_dest svc-changed md5-changed rsync-changed rsyncmd5-changed
hwm_compare=$(hwm_kib)
echo "bench: whole copy"
hwm_reset
run_group changed_dest svc-copy svc-copy64 dd-copy dd1m-copy ddpt-copy ddrescue-copy
hwm_copy=$(hwm_kib)
echo "bench: control plane ($rate status requests per second during a compare-mode job)"
run_group same_dest svc-plain svc-loaded
from=$dsrc to=$ddst ref=$dsrc cache_paths=("$dsrc" "$ddst")
echo "bench: compare mode and whole copy on $disk_fs, caches emptied before every run"
run_group disk_same_dest svc-disk-same svc-disk-memsrc md5-disk-same ddr-disk-same ddr2-disk-same diff-disk-same
run_group disk_changed_dest svc-disk-changed md5-disk-changed ddr-disk-changed
run_group disk_changed_dest svc-disk-copy dd-disk-copy dd-disk-copy-evict
if [ -n "$dstdev" ]; then
  from=$srcdev to=$dstdev ref=$src cache_paths=("$srcdev" "$dstdev" "$disk/lsource.img" "$disk/ldest.img")
  echo "bench: compare mode and whole copy on loop devices ($srcdev, $dstdev) over images on $disk_fs"
  dd if="$src" of="$dstdev" bs=4M conv=fsync status=none
  run_group loop_same_dest svc-loop-same md5-loop ddr-loop ddr2-loop
  run_group loop_changed_dest svc-loop-copy dd-loop dd-loop-evict
fi
from=$src to=$dst ref=$src cache_paths=()

# The page cache that the two disks hold while a job runs: sampled every
# 100 ms during a whole copy and then a compare-mode job (the destination
# then equals the source) over the large images, from cold caches.
echo "bench: page cache of the two disks during jobs over ${cache_mib} MiB images on $disk_fs"
declare -A cache_run=()  # kind -> "PEAK LAST BUFFER_BYTES"
cache_job() {
  local kind=$1 out pid sample; shift
  drop_cache "$bsrc" "$bdst"
  "$bin/tvx_benchctl" cached --every 100 "$bsrc" "$bdst" > "$work/cache.$kind" & pid=$!
  out=$("$bin/tvxSyncCtlEmu" sync --source "$bsrc" --dest "$bdst" --json --quiet "$@") || die "tvxSyncCtl sync failed: $out"
  kill -TERM "$pid"; wait "$pid" || die "the page-cache sampler failed"
  sample=$(cat "$work/cache.$kind")
  cache_run[$kind]="$sample $(printf '%s' "$out" | jq '.status.BlockCount * .status.BlockSize')"
}
cache_job copy
cmp -s "$bsrc" "$bdst" || wrong[cache-copy]=1
cache_job compare --microscan

# ---- the table ----------------------------------------------------------

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
med() { printf '%s' "${times[$1]}" | median; }
secs() { awk -v u="$1" 'BEGIN { printf "%.3f", u / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mibs() { awk -v u="$1" -v s="$size" 'BEGIN { printf "%.0f", s / 1048576 / (u / 1e6) }'; }

# A contender's processor seconds per GiB of the range, median of its runs
# ("" when there are none): $2 is cpus (its own) or ecpus (the emulator's
# during a service job).
cpu_per_gib() {
  local -n use=${2:-cpus}
  [ -n "${use[$1]:-}" ] || return 0
  awk -v t="$(printf '%s' "${use[$1]}" | median)" -v s="$size" 'BEGIN { printf "%.3f", t / 1e6 / (s / 1073741824) }'
}
# MiB of the disks in the page cache after a contender's runs, median.
cache_after() {
  [ -n "${cached[$1]:-}" ] || return 0
  awk -v b="$(printf '%s' "${cached[$1]}" | median)" 'BEGIN { printf "%.1f", b / 1048576 }'
}
row() {  # name label reference-name
  local m r="" w=""
  m=$(med "$1")
  [ -n "${3:-}" ] && r=$(ratio "$m" "$(med "$3")")
  [ -n "${wrong[$1]:-}" ] && w="  (cmp: ${wrong[$1]} runs wrong)"
  printf '| %-44s | %8s | %7s | %9s | %9s | %9s | %9s |%s\n' "$2" "$(secs "$m")" "$(mibs "$m")" "$r" "$(cpu_per_gib "$1")" \
    "$(cpu_per_gib "$1" ecpus)" "$(cache_after "$1")" "$w"
}
header() {
  echo
  echo "$1"
  printf '| %-44s | %8s | %7s | %9s | %9s | %9s | %9s |\n' "contender" "median s" "MiB/s" "$2" "cpu s/GiB" "emu s/GiB" \
    "cache MiB"
  printf '|%s|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..46})" "----------" "---------" "-----------" "-----------" \
    "-----------" "-----------"
}

cores=$(nproc)
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# The buffers of a kind's jobs: "N x SIZE", and their total in KiB.
bufs_text() { read -r n b <<< "${bufs[$1]}"; awk -v n="$n" -v b="$b" 'BEGIN { if (b >= 1048576) printf "%d x %g MiB", n, b / 1048576; else printf "%d x %g KiB", n, b / 1024 }'; }
bufs_kib() { read -r n b <<< "${bufs[$1]}"; echo $(( n * b / 1024 )); }
echo
echo "tvxSyncSvc benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $cores cores, $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "images of $size_mib MiB on $where; tvxSyncCtl's defaults: $(bufs_text same) buffers (compare mode), $(bufs_text copy) (whole copy);"
echo "median of $runs runs, contenders in turns; cpu s/GiB: the contender's processor time (the service's for its"
echo "jobs), emu s/GiB: the emulated storage server's during the service's job, each per GiB of the range"

header "Compare mode, identical images" "x service"
row svc-same "tvxSyncSvc --microscan" svc-same
row md5-same "md5sum of the destination" svc-same
row ddr2-same "dd bs=1M reading SOURCE, then DEST" svc-same
row diff-same "tvxSyncCtl diff (no job, nothing written)" svc-same
row rsync-same "rsync ${rsync_args[*]}" svc-same
row rsyncmd5-same "rsync ... --checksum-choice=md5" svc-same

header "Compare mode, $nchanged of $blocks blocks (1%) changed" "x service"
row svc-changed "tvxSyncSvc --microscan" svc-changed
row md5-changed "md5sum of the destination" svc-changed
row rsync-changed "rsync ${rsync_args[*]}" svc-changed
row rsyncmd5-changed "rsync ... --checksum-choice=md5" svc-changed

header "Whole copy" "x service"
row svc-copy "tvxSyncSvc (whole copy)" svc-copy
row svc-copy64 "tvxSyncSvc (whole copy, -b 64K)" svc-copy
row dd-copy "dd bs=64K conv=notrunc" svc-copy
row dd1m-copy "dd bs=1M conv=notrunc" svc-copy
row ddpt-copy "ddpt bs=512 bpt=128" svc-copy
row ddrescue-copy "ddrescue" svc-copy

header "Compare mode, identical images, $disk_fs, cold" "x service"
row svc-disk-same "tvxSyncSvc --microscan" svc-disk-same
row svc-disk-memsrc "tvxSyncSvc, the source's image in memory" svc-disk-same
row md5-disk-same "md5sum of the destination" svc-disk-same
row ddr-disk-same "dd if=DEST of=/dev/null bs=1M" svc-disk-same
row ddr2-disk-same "dd bs=1M reading SOURCE, then DEST" svc-disk-same
row diff-disk-same "tvxSyncCtl diff (no job, nothing written)" svc-disk-same

header "Compare mode, 1% changed, $disk_fs, cold" "x service"
row svc-disk-changed "tvxSyncSvc --microscan" svc-disk-changed
row md5-disk-changed "md5sum of the destination" svc-disk-changed
row ddr-disk-changed "dd if=DEST of=/dev/null bs=1M" svc-disk-changed

header "Whole copy, $disk_fs, cold" "x service"
row svc-disk-copy "tvxSyncSvc (whole copy)" svc-disk-copy
row dd-disk-copy "dd bs=1M conv=notrunc,fdatasync" svc-disk-copy
row dd-disk-copy-evict "dd ..., then both evicted" svc-disk-copy

if [ -n "$dstdev" ]; then
  header "Compare mode, identical images, on loop devices, cold" "x service"
  row svc-loop-same "tvxSyncSvc --microscan" svc-loop-same
  row md5-loop "md5sum of the destination device" svc-loop-same
  row ddr-loop "dd if=DEST of=/dev/null bs=1M" svc-loop-same
  row ddr2-loop "dd bs=1M reading SOURCE, then DEST" svc-loop-same

  header "Whole copy, on loop devices, cold" "x service"
  row svc-loop-copy "tvxSyncSvc (whole copy)" svc-loop-copy
  row dd-loop "dd bs=1M conv=fdatasync" svc-loop-copy
  row dd-loop-evict "dd ..., then both evicted" svc-loop-copy
fi

echo
echo "Page cache held by the two ${cache_mib} MiB images on $disk_fs (sampled every 100 ms), against the job's buffers + 64 MiB:"
for kind in copy compare; do
  read -r peak last bufb <<< "${cache_run[$kind]}"
  printf '  %-8s peak %7.1f MiB, after the job %7.1f MiB; buffers %5.1f MiB + 64 MiB = %5.1f MiB\n' "$kind" \
    "$(awk -v b="$peak" 'BEGIN { print b / 1048576 }')" "$(awk -v b="$last" 'BEGIN { print b / 1048576 }')" \
    "$(awk -v b="$bufb" 'BEGIN { print b / 1048576 }')" "$(awk -v b="$bufb" 'BEGIN { print b / 1048576 + 64 }')"
done

lat=$(cat "$work"/lat.* | sort -n)
nlat=$(printf '%s\n' "$lat" | grep -c .)
lat_med=$(printf '%s\n' "$lat" | awk -v n="$nlat" 'NR == int((n + 1) / 2) { print $1 / 1000 }')
lat_p99=$(printf '%s\n' "$lat" | awk -v n="$nlat" 'NR == int(n * 0.99 + 0.999) { print $1 / 1000 }')
slow=$(awk -v a="$(med svc-loaded)" -v b="$(med svc-plain)" 'BEGIN { printf "%.1f", (a / b - 1) * 100 }')
echo
echo "Control plane: $nlat status requests at $rate/s during compare-mode jobs"
echo "  status round trip: median $lat_med ms, 99th percentile $lat_p99 ms"
echo "  job: $(secs "$(med svc-plain)") s alone, $(secs "$(med svc-loaded)") s under the stream: ${slow}% slower"

buffers_compare=$(bufs_kib same) buffers_copy=$(bufs_kib copy)  # KiB
over_compare=$((hwm_compare - buffers_compare)) over_copy=$((hwm_copy - buffers_copy))
echo
echo "Memory: service peak resident (VmHWM) against the buffer total"
echo "  compare-mode jobs  $(mib "$hwm_compare") MiB, buffers $(mib "$buffers_compare") MiB ($(bufs_text same)): $(mib "$over_compare") MiB above"
echo "  whole-copy jobs    $(mib "$hwm_copy") MiB, buffers $(mib "$buffers_copy") MiB ($(bufs_text copy); $(bufs_text copy64) for the -b 64K row): $(mib "$over_copy") MiB above"

echo
echo "Bytes across the emulated link per job (remote reads + digest replies), against the job's $size_mib MiB:"
for kind in same changed copy; do
  read -r remote replies cmds <<< "${linkb[$kind]}"
  total=$((remote + replies))
  printf '  %-10s %12d B = %10d read + %8d in %d replies: %s%% of the range\n' "$kind" "$total" "$remote" "$replies" "$cmds" \
    "$(awk -v t="$total" -v s="$size" 'BEGIN { printf "%.3f", t * 100 / s }')"
done

# ---- the targets (bench/targets.md) --------------------------------------

# The figures the targets name, one "NAME VALUE" line each: every
# contender's median time (s) and processor time per GiB (its own, and the
# emulator's during a service job), and the figures below.
measured=$work/measured
figure() { printf '%s %s\n' "$1" "$2" >> "$measured"; }
: > "$measured"
for name in "${!times[@]}"; do
  figure "$name.time" "$(awk -v u="$(med "$name")" 'BEGIN { printf "%.6f", u / 1e6 }')"
  [ -z "$(cpu_per_gib "$name")" ] || figure "$name.cpu" "$(cpu_per_gib "$name")"
  [ -z "$(cpu_per_gib "$name" ecpus)" ] || figure "$name.emu" "$(cpu_per_gib "$name" ecpus)"
done
figure fs "$disk_fs"
# 1 % changed against what it should cost: the identical images' job with
# 5 % for the extra reads, and a whole copy of the blocks that differ.
figure changed-bound.time "$(awk -v i="$(med svc-same)" -v c="$(med svc-copy)" -v f="$nchanged" -v b="$blocks" \
  'BEGIN { printf "%.6f", (1.05 * i + c * f / b) / 1e6 }')"
figure cache.over "$(for kind in copy compare; do read -r peak _ bufb <<< "${cache_run[$kind]}"; echo $(( (peak - bufb) >> 20 )); done | sort -n | tail -1)"
figure status.p99 "$lat_p99"
figure control.slowdown "$slow"
figure memory.over "$(awk -v a="$over_compare" -v b="$over_copy" 'BEGIN { printf "%.1f", (a > b ? a : b) / 1024 }')"

leftover() { printf '%s' "$1" | median | awk '{ printf "%.1f", $1 / 1048576 }'; }
echo
echo "Page cache after the whole copies on $disk_fs (fincore, MiB, median): source, destination"
for name in svc-disk-copy dd-disk-copy dd-disk-copy-evict; do
  printf '  %-22s %8s %8s\n' "$name" "$(leftover "${left_src[$name]}")" "$(leftover "${left_dst[$name]}")"
done
[ "$not_cold" -eq 0 ] || echo "bench: $not_cold runs found pages of their disks still cached after the eviction (fincore)"

echo
echo "Targets ($targets):"
"$bin/tvx_benchctl" report "$targets" "$measured" || die "cannot report the targets"
if [ ${#wrong[@]} -gt 0 ]; then
  echo "bench: FAILED: some results differ from the source (see the table)" >&2
  exit 1
fi
