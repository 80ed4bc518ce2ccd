# The host side of every kernel rig, sourced by run-rig.sh (and any other
# script that boots the rig's kernel): the choice of QEMU's accelerator, and
# one guest run, bounded, whose QEMU never outlives the script.
#
#   rig_pick_accel VMLINUZ WORK   sets rig_accel (kvm or tcg) and rig_accel_why
#   rig_guest_bound               the guest's bound in seconds for rig_accel
#   rig_qemu_run BOUND CONSOLE QEMU-ARGS...
#                                 runs QEMU with -machine accel=$rig_accel,
#                                 the console on standard output and in
#                                 CONSOLE; sets rig_qemu_rc (124: killed at
#                                 BOUND)
#   rig_helper_pids               processes the guest's disks are served by
#                                 (the caller's children): killed with QEMU
#                                 on every exit, and first at a cut
#   rig_cut_line, rig_cut_ms      when set before rig_qemu_run: a loss of
#                                 power rig_cut_ms milliseconds after the
#                                 console first shows the text rig_cut_line:
#                                 the helpers and QEMU are killed (SIGKILL),
#                                 rig_qemu_rc is 137 and rig_qemu_cut the
#                                 milliseconds that passed from the line to
#                                 the kill ("" when no cut came)
#
# Why the accelerator is tried rather than read off /dev/kvm: on some
# machines of this project's kind /dev/kvm is there and writable, but KVM
# inside the machine's own virtual machine hangs in the firmware for ever
# (the console ends at "Booting from ROM..."). A tiny guest (busybox as /init,
# which prints one line and powers off) is booted under KVM first; KVM is used
# only when that line comes within RIG_KVM_PROBE_SECONDS (10). RIG_ACCEL=kvm
# or RIG_ACCEL=tcg skips the trial.
#
# Signals: QEMU runs as a child of this shell, in its process group (never
# under timeout(1), which moves its command to a group of its own where a
# Ctrl-C does not reach it). The EXIT trap kills it, the helpers and the
# bound's watchdog; INT, TERM and HUP end the script through that trap.

rig_qemu_pid=
rig_watchdog_pid=
rig_helper_pids=()
rig_cut_line=
rig_cut_ms=

rig_qemu_cleanup() {
  local p
  for p in "${rig_helper_pids[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rig_helper_pids=()
  if [ -n "$rig_qemu_pid" ]; then kill -KILL "$rig_qemu_pid" 2>/dev/null; wait "$rig_qemu_pid" 2>/dev/null; fi
  if [ -n "$rig_watchdog_pid" ]; then kill -KILL "$rig_watchdog_pid" 2>/dev/null; wait "$rig_watchdog_pid" 2>/dev/null; fi
  rig_qemu_pid=
  rig_watchdog_pid=
}
trap rig_qemu_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# QEMU started in the background: its pid in rig_qemu_pid, its output in FILE.
rig_qemu_start() {
  local out=$1
  shift
  qemu-system-x86_64 "$@" </dev/null >"$out" 2>&1 &
  rig_qemu_pid=$!
}

# Waits for rig_qemu_pid; sets rig_qemu_rc and forgets the pid.
rig_qemu_reap() {
  wait "$rig_qemu_pid" 2>/dev/null
  rig_qemu_rc=$?
  rig_qemu_pid=
}

rig_pick_accel() {
  local vmlinuz=$1 work=$2
  case ${RIG_ACCEL:-} in
    kvm|tcg) rig_accel=$RIG_ACCEL; rig_accel_why="RIG_ACCEL=$RIG_ACCEL"; return 0 ;;
    '') ;;
    *) echo "kernel rig: RIG_ACCEL must be kvm or tcg, not '$RIG_ACCEL'" >&2; return 1 ;;
  esac
  rig_accel=tcg
  if [ ! -e /dev/kvm ]; then rig_accel_why="no /dev/kvm"; return 0; fi
  if [ ! -w /dev/kvm ]; then rig_accel_why="/dev/kvm is not writable"; return 0; fi
  local bound=${RIG_KVM_PROBE_SECONDS:-10} probe=$work/kvm-probe
  rm -rf "$probe" && mkdir -p "$probe/root/bin" || return 1
  cp "$(command -v busybox)" "$probe/root/bin/busybox" || return 1
  # A static busybox needs nothing else; a dynamic one would not start, and
  # the probe then says KVM did not boot, which only costs the bound.
  printf '#!/bin/busybox sh\n/bin/busybox echo RIG PROBE BOOTED\n/bin/busybox poweroff -f\n' >"$probe/root/init"
  chmod +x "$probe/root/init"
  (cd "$probe/root" && find . | cpio -o -H newc --quiet | gzip -1) >"$probe/initrd.gz" || return 1
  local t0 waited=0
  t0=$(date +%s.%N)
  rig_qemu_start "$probe/console" -machine accel=kvm -m 256 -smp 1 -nographic -no-reboot \
    -kernel "$vmlinuz" -initrd "$probe/initrd.gz" -append "console=ttyS0 quiet panic=-1"
  # Tenths of a second, until the line, QEMU's end, or the bound.
  while [ "$waited" -lt $((bound * 10)) ]; do
    grep -q 'RIG PROBE BOOTED' "$probe/console" 2>/dev/null && break
    kill -0 "$rig_qemu_pid" 2>/dev/null || break
    sleep 0.1
    waited=$((waited + 1))
  done
  if grep -q 'RIG PROBE BOOTED' "$probe/console" 2>/dev/null; then
    rig_accel=kvm
    rig_accel_why="kvm booted a probe guest in $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
  elif kill -0 "$rig_qemu_pid" 2>/dev/null; then
    rig_accel_why="kvm did not boot within $bound s"
  else
    rig_accel_why="kvm failed: $(grep -v '^\s*$' "$probe/console" | tail -n 1 | tr -d '\r' | cut -c1-120)"
  fi
  kill -KILL "$rig_qemu_pid" 2>/dev/null
  rig_qemu_reap
  return 0
}

# TCG is several times slower than KVM, and slower still on two busy cores.
rig_guest_bound() {
  if [ -n "${RIG_GUEST_SECONDS:-}" ]; then echo "$RIG_GUEST_SECONDS"
  elif [ "$rig_accel" = kvm ]; then echo 180
  else echo 480
  fi
}

rig_qemu_run() {
  local bound=$1 console=$2
  shift 2
  local raw=$console.raw marker=$console.timed-out cut=$console.cut
  rm -f "$raw" "$marker" "$cut"
  : >"$raw"
  rig_qemu_start "$raw" -machine accel="$rig_accel" "$@"
  # The bound's watchdog: TERM at BOUND, KILL 5 s later. It leaves a marker
  # so that the verdict can tell a timeout from QEMU's own exit status.
  # Its sleeps are short, so that killing it leaves no sleep behind for long.
  # With a cut it also watches the raw console every 50 ms (the stripped one
  # lags behind its pipeline) and, rig_cut_ms after the line, kills the
  # helpers and then QEMU at once, and notes how late that was.
  local qemu=$rig_qemu_pid deadline=$(($(date +%s) + bound))
  ( seen='' now=''
    while [ "$(date +%s)" -lt "$deadline" ]; do
      if [ -z "$rig_cut_line" ]; then sleep 1; continue; fi
      now=$(($(date +%s%N) / 1000000))
      if [ -z "$seen" ] && grep -qF -- "$rig_cut_line" "$raw"; then seen=$now; fi
      if [ -n "$seen" ] && [ $((now - seen)) -ge "$rig_cut_ms" ]; then
        for p in "${rig_helper_pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
        kill -KILL "$qemu" 2>/dev/null
        echo $(($(date +%s%N) / 1000000 - seen)) >"$cut"
        exit 0
      fi
      sleep 0.05
    done
    : >"$marker"; kill -TERM "$qemu" 2>/dev/null; sleep 5; kill -KILL "$qemu" 2>/dev/null ) &
  rig_watchdog_pid=$!
  # The firmware's escape sequences and the serial line's carriage returns
  # are stripped; the console is the test's output. tail ends when QEMU does.
  # The pipeline runs in the background and is waited for, so that a signal
  # to this shell alone runs its trap at once instead of after the guest.
  # The shell's notes of jobs killed meanwhile (QEMU and the helpers at a
  # cut) would come out of that wait: they go nowhere.
  tail -n +1 -f --pid="$rig_qemu_pid" "$raw" 2>/dev/null \
    | sed -u -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\x1bc//g' -e 's/\r$//' | tee "$console" &
  wait $! 2>/dev/null
  rig_qemu_reap
  kill -KILL "$rig_watchdog_pid" 2>/dev/null
  wait "$rig_watchdog_pid" 2>/dev/null
  rig_watchdog_pid=
  [ -e "$marker" ] && rig_qemu_rc=124
  rig_qemu_cut=
  [ -e "$cut" ] && rig_qemu_cut=$(cat "$cut")
  return 0
}
