#!/usr/bin/env bash
# The rate limit (tvxSyncCtl sync --max-rate, which the service holds the job
# to): how evenly the remote read stage keeps to the rate, read from the
# service's own counter, and that a limited job whose client is killed runs
# on to its end.
#
#   scripts/bench-rate.sh [BIN_DIR]      (default build-bench/bin; `make bench`)
#
# Settings (environment):
#   BENCH_RATE_SECONDS   how long each limited job runs at its rate (default 8)
#
# It runs in a private mount namespace with its own /tmp (tmpfs, where the
# images live too), so it never touches a service or a storage emulator it
# did not start. For each case tvx_benchctl rate-trace asks for the status
# every 2 ms, from before the job starts to its end, and keeps the times and
# ReadRemoteSize of each reply (analyse, below, says how they are read):
#  - first second: the bytes read in the job's first second, against RATE
#    plus one block (target: at most that). The reads of a few milliseconds
#    past the second may count, up to one block here: the rates are whole
#    numbers of blocks a second, of which the first second reads RATE;
#  - 1 s windows: the rate of every 1 s window after the first second, as
#    long as the job still reads, against RATE (target: every window within
#    5 %). A window holds whole blocks, so a block must be small against a
#    second's bytes: the cases keep it at 2 % of RATE or less.
# The killed-client case kills its sync (SIGKILL) two seconds in; the target
# is a job that runs on to Completed, at its rate. Every result is checked
# with cmp.
set -euo pipefail

if [ -z "${TVX_BENCH_INNER:-}" ]; then
  here=$(cd "$(dirname "$0")/.." && pwd)
  bin=$(cd "${1:-$here/build-bench/bin}" && pwd)
  exec env TVX_BENCH_INNER=1 unshare --mount --propagation private "$here/scripts/bench-rate.sh" "$bin"
fi

bin=$1
TVX_SCRIPT=bench-rate
. "$(dirname "$0")/lib.sh"
secs=${BENCH_RATE_SECONDS:-8}
[[ $secs =~ ^[1-9][0-9]*$ ]] && [ "$secs" -ge 3 ] || die "BENCH_RATE_SECONDS must be a whole number of seconds, at least 3"

require cmp awk
for prog in tvxSyncSvcEmu tvxStorageEmu tvxSyncCtlEmu tvx_benchctl; do
  [ -x "$bin/$prog" ] || die "$bin/$prog is missing (make bench builds it)"
done

mount -t tmpfs -o mode=1777 tmpfs /tmp
work=/tmp/bench-rate
mkdir "$work"
trap stop_started EXIT

MiB=1048576
# The cases: name, rate, block size, the sync's own options, and whether its
# client is killed.
cases=(
  "copy-64K       $((20 * MiB))  65536           -b_64K_-c_16  no"
  "compare-64K    $((20 * MiB))  65536           --microscan   no"
  "copy-4M        $((200 * MiB)) $((4 * MiB))    -             no"
  "killed-client  $((20 * MiB))  65536           -b_64K_-c_16  yes"
)
largest=$((200 * MiB * secs))

src=$work/source.img dst=$work/dest.img
say "making a $((largest / MiB)) MiB source image"
head -c "$largest" /dev/urandom > "$src"

"$bin/tvxStorageEmu" --export "$src" > "$work/emu.log" 2>&1 & epid=$!; started "$epid"
"$bin/tvxSyncSvcEmu" & spid=$!; started "$spid"
wait_until 5 "$epid" emulator_ready "$work/emu.log" || die "the storage emulator did not start: $(cat "$work/emu.log")"
wait_until 5 "$spid" service_answers "$bin/tvxSyncCtlEmu" || die "the service did not start"

# From a trace and the job's RATE: "FIRST LOW HIGH WINDOWS".
#  - FIRST, the first second's bytes: the job started before the reply that
#    first shows it Running had come, so the figure of the first reply asked
#    for a second or more after that is at least the bytes read in the job's
#    first second, and at most the reads of a few milliseconds more (the
#    interval and two round trips; less than a block's worth here);
#  - LOW and HIGH, the lowest and highest rate of a 1 s window against RATE,
#    and WINDOWS their number: from each reply after the first second to the
#    first reply a second or more later, each at the middle of its request's
#    round trip, of the replies that came within 2 ms (on a busy machine a
#    reply can come long after the moment its figure is of), up to the first
#    reply that shows the job's last bytes (the client may release the job
#    before a reply shows its last block).
analyse() {
  awk '
    { n++; s[n] = $1; r[n] = $2; st[n] = $3; b[n] = $4 + 0 }
    END {
      for (i = 1; i <= n; i++) if (st[i] == "Running") { i0 = i; break }
      if (!i0) { print "no Running in the trace" > "/dev/stderr"; exit 1 }
      for (j = i0; j < n && s[j] < r[i0] + 1e9; j++) ;
      first = b[j]
      total = 0
      for (i = 1; i <= n; i++) if (b[i] > total) total = b[i]
      m = 0
      for (i = i0; i <= n; i++) {
        if (r[i] - s[i] > 2e6) continue
        m++; t[m] = (s[i] + r[i]) / 2; c[m] = b[i]
        if (c[m] == total) break
      }
      low = 1e9; high = 0; windows = 0; k = 1
      for (i = 1; i <= m; i++) {
        if (t[i] < r[i0] + 1e9) continue
        while (k <= m && t[k] < t[i] + 1e9) k++
        if (k > m) break
        q = (c[k] - c[i]) / ((t[k] - t[i]) / 1e9) / rate
        if (q < low) low = q
        if (q > high) high = q
        windows++
      }
      printf "%d %.4f %.4f %d\n", first, low, high, windows
    }' rate="$2" "$1"
}

verdict() { if [ "$1" = 1 ]; then echo met; else echo "NOT met"; fi; }
results=()
failed=0
for c in "${cases[@]}"; do
  read -r name rate block opts killed <<< "$c"
  length=$((rate * secs))
  [ "$opts" = - ] && opts=""
  # Every block differs: compare mode reads each one from the source.
  head -c "$length" /dev/zero > "$dst"
  say "$name: $((length / MiB)) MiB at $((rate / MiB)) MiB/s${opts:+ (${opts//_/ })}"
  rm -f "$work/trace"
  "$bin/tvx_benchctl" rate-trace --interval-ms 2 --out "$work/trace" & tpid=$!; started "$tpid"
  wait_until 5 "$tpid" test -s "$work/trace" || die "the tracer did not start"
  # shellcheck disable=SC2086  # the options are words
  "$bin/tvxSyncCtlEmu" sync --source "$src" --dest "$dst" --length "$length" --max-rate "$rate" --quiet \
    ${opts//_/ } > "$work/sync.out" 2>&1 & cpid=$!; started "$cpid"
  ended=Completed
  if [ "$killed" = yes ]; then
    sleep 2
    kill -KILL "$cpid"
  fi
  wait "$tpid" || die "$name: the job was not seen to end"
  if [ "$killed" = yes ]; then
    wait "$cpid" 2>/dev/null || true
    ended=$(awk 'END { print $3 }' "$work/trace")
    "$bin/tvxSyncCtlEmu" release > /dev/null || die "$name: the killed client's job could not be released"
  else
    wait "$cpid" || die "$name: tvxSyncCtl sync failed: $(cat "$work/sync.out")"
  fi
  cmp -s -n "$length" "$src" "$dst" || { say "$name: FAILED: the destination differs from the source"; failed=1; }
  read -r first low high windows <<< "$(analyse "$work/trace" "$rate")"
  ok_first=$(awk -v f="$first" -v r="$rate" -v b="$block" 'BEGIN { print (f <= r + b) ? 1 : 0 }')
  ok_windows=$(awk -v l="$low" -v h="$high" 'BEGIN { print (l >= 0.95 && h <= 1.05) ? 1 : 0 }')
  ok_end=$([ "$ended" = Completed ] && echo 1 || echo 0)
  [ "$ok_first$ok_windows$ok_end" = 111 ] || failed=1
  results+=("$(printf '| %-13s | %6.1f | %8s | %12.3f | %-7s | %7d | %6.3f | %7.3f | %-7s | %-9s |' "$name" \
    "$(awk -v r="$rate" 'BEGIN { print r / 1048576 }')" "$(awk -v b="$block" 'BEGIN { printf "%g KiB", b / 1024 }')" \
    "$(awk -v f="$first" -v r="$rate" 'BEGIN { print f / r }')" "$(verdict "$ok_first")" "$windows" "$low" "$high" \
    "$(verdict "$ok_windows")" "$ended")")
done

echo
echo "tvxSyncSvc rate limit, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "jobs of $secs s at their rate on tmpfs images; status every 2 ms; first second: bytes / RATE (target: at most 1 + one block);"
echo "windows: the lowest and highest rate / RATE of the 1 s windows after the first second (target: 0.95 .. 1.05)"
echo
printf '| %-13s | %6s | %8s | %12s | %-7s | %7s | %6s | %7s | %-7s | %-9s |\n' case MiB/s block "first second" target \
  windows lowest highest target end
printf '|%s|\n' "---------------|--------|----------|--------------|---------|---------|--------|---------|---------|-----------"
printf '%s\n' "${results[@]}"
if [ "$failed" -ne 0 ]; then
  echo "bench-rate: some targets were NOT met (see the table)" >&2
  exit 1
fi
