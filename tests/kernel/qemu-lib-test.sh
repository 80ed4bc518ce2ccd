#!/usr/bin/env bash
# The host side of the kernel rig (qemu-lib.sh) against a stand-in QEMU, in
# seconds and without a kernel: the accelerator is chosen by trying KVM (one
# that hangs, one that boots, one that fails at once, a forced choice), a
# guest is killed at its bound, a cut of the power kills the disks' servers
# and QEMU at its delay after a console line, and SIGINT to the rig's process
# group leaves no QEMU behind. The stand-in is a script named qemu-system-x86_64 put first
# in PATH; it writes its pid into a file, so that the test can tell whether it
# still runs, and behaves as FAKE_QEMU_KVM (hang, boot, fail) says when asked
# for KVM, and as FAKE_QEMU_TCG (hang, boot, arm) under TCG; "arm" prints the
# line a power-loss guest prints when its sync has started, then hangs.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
started=()
cleanup() {
  local p
  for p in "${started[@]}"; do kill -KILL -- "-$p" 2>/dev/null; done
  for f in "$work"/pids/*; do [ -e "$f" ] && kill -KILL "$(cat "$f")" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin" "$work/pids"
cat >"$work/bin/qemu-system-x86_64" <<'EOF'
#!/usr/bin/env bash
echo $$ >"$FAKE_QEMU_PIDS/$$"
mode=${FAKE_QEMU_TCG:-boot}
case " $* " in *accel=kvm*) mode=${FAKE_QEMU_KVM:-hang} ;; esac
echo "SeaBIOS (version stand-in)"
echo "Booting from ROM..."
case $mode in
  # SIGINT ignored, as a guest stuck in its firmware may be: the rig
  # itself must end it.
  hang) trap '' INT; exec sleep 1000 ;;
  boot) echo "RIG PROBE BOOTED"; echo "RIG BOOTED stand-in"; exit 0 ;;
  arm) echo "RIG BOOTED stand-in"; sleep 0.5; printf 'RIG POWER STARTED sync x\r\n'; trap '' INT; exec sleep 1000 ;;
  fail) echo "Could not access KVM kernel module: No such device" >&2; exit 1 ;;
esac
EOF
chmod +x "$work/bin/qemu-system-x86_64"
export PATH=$work/bin:$PATH FAKE_QEMU_PIDS=$work/pids
# The probe needs a busybox to pack; the stand-in never runs it.
command -v busybox >/dev/null || { echo "qemu-lib test: no busybox"; [ "${CI:-}" = true ] && exit 1; exit 77; }

bad=0
check() { if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: got '$2', want '$3'"; bad=1; fi; }
contains() { case $2 in *"$3"*) echo "ok   $1" ;; *) echo "FAIL $1: '$2' lacks '$3'"; bad=1 ;; esac; }
# Stand-ins still running (their pid files name them).
alive() {
  local n=0 f
  for f in "$work"/pids/*; do [ -e "$f" ] && kill -0 "$(cat "$f")" 2>/dev/null && n=$((n + 1)); done
  echo "$n"
}
# The accelerator that a fresh shell picks, as "ACCEL|WHY".
pick() { bash -c '. "$1"; rig_pick_accel /nonexistent "$2" && echo "$rig_accel|$rig_accel_why"' _ "$here/qemu-lib.sh" "$work"; }

have_kvm=no
[ -w /dev/kvm ] && have_kvm=yes
if [ "$have_kvm" = yes ]; then
  t0=$(date +%s)
  got=$(FAKE_QEMU_KVM=hang RIG_KVM_PROBE_SECONDS=2 pick)
  check "a KVM that hangs gives TCG" "${got%%|*}" tcg
  check "and says why" "${got#*|}" "kvm did not boot within 2 s"
  [ $(($(date +%s) - t0)) -le 6 ] || { echo "FAIL the hanging probe took $(($(date +%s) - t0)) s"; bad=1; }
  check "the hanging probe's QEMU is gone" "$(alive)" 0
  got=$(FAKE_QEMU_KVM=boot pick)
  check "a KVM that boots is used" "${got%%|*}" kvm
  contains "and says so" "${got#*|}" "kvm booted a probe guest in"
  got=$(FAKE_QEMU_KVM=fail pick)
  check "a KVM that fails at once gives TCG" "${got%%|*}" tcg
  contains "with QEMU's words" "${got#*|}" "kvm failed: Could not access KVM kernel module"
else
  got=$(pick)
  check "no usable /dev/kvm gives TCG" "${got%%|*}" tcg
  echo "note: /dev/kvm is missing or not writable here: the KVM trials were not run"
fi
got=$(RIG_ACCEL=tcg FAKE_QEMU_KVM=boot pick)
check "RIG_ACCEL=tcg is obeyed" "$got" "tcg|RIG_ACCEL=tcg"
got=$(RIG_ACCEL=kvm FAKE_QEMU_KVM=hang pick)
check "RIG_ACCEL=kvm is obeyed without a trial" "$got" "kvm|RIG_ACCEL=kvm"
check "no trial ran for a forced choice" "$(alive)" 0
out=$(RIG_ACCEL=hvf bash -c '. "$1"; rig_pick_accel /nonexistent "$2"; echo "status $?"' _ "$here/qemu-lib.sh" "$work" 2>&1)
contains "another RIG_ACCEL is refused" "$out" "status 1"

# A guest that never ends is killed at its bound, and the run says so.
out=$(FAKE_QEMU_TCG=hang bash -c '. "$1"; rig_accel=tcg; rig_qemu_run 1 "$2/console" -kernel x; echo "rc $rig_qemu_rc"' \
  _ "$here/qemu-lib.sh" "$work" 2>&1)
contains "a guest past its bound ends with 124" "$out" "rc 124"
contains "its console is shown" "$out" "Booting from ROM..."
check "the timed-out QEMU is gone" "$(alive)" 0
out=$(FAKE_QEMU_TCG=boot bash -c '. "$1"; rig_accel=tcg; rig_qemu_run 30 "$2/console" -kernel x; echo "rc $rig_qemu_rc"' \
  _ "$here/qemu-lib.sh" "$work" 2>&1)
contains "a guest that ends gives QEMU's status" "$out" "rc 0"
contains "its console is kept" "$(cat "$work/console")" "RIG BOOTED stand-in"

# A loss of power: rig_cut_ms after the console shows the line, the helpers
# (the guest's disk servers) and QEMU are killed, and the run says how late.
# A helper is left to the EXIT trap when no cut comes.
out=$(FAKE_QEMU_TCG=arm bash -c '. "$1"; rig_accel=tcg
  sleep 1000 & rig_helper_pids=($!)
  rig_cut_line="RIG POWER STARTED sync x"; rig_cut_ms=1000
  t0=$(date +%s%N); rig_qemu_run 30 "$2/console" -kernel x
  echo "rc $rig_qemu_rc cut $rig_qemu_cut took $((($(date +%s%N) - t0) / 1000000))"
  kill -0 "${rig_helper_pids[0]}" 2>/dev/null && echo "helper alive"' _ "$here/qemu-lib.sh" "$work" 2>&1)
contains "a cut kills QEMU" "$out" "rc 137"
cut=$(echo "$out" | sed -n 's/.* cut \([0-9]*\) took \([0-9]*\)$/\1 \2/p')
[ -n "$cut" ] && [ "${cut% *}" -ge 1000 ] && [ "${cut% *}" -lt 1500 ] && [ "${cut#* }" -lt 5000 ] \
  && echo "ok   at its delay after the line (${cut% *} ms; the run ${cut#* } ms)" \
  || { echo "FAIL the cut came at '${cut% *}' ms after the line, the run took '${cut#* }' ms: $out"; bad=1; }
case $out in *"helper alive"*) echo "FAIL the cut left the helper running"; bad=1 ;; *) echo "ok   and its helper" ;; esac
check "the cut QEMU is gone" "$(alive)" 0
out=$(FAKE_QEMU_TCG=boot bash -c '. "$1"; rig_accel=tcg
  sleep 1000 & rig_helper_pids=($!); echo "helper $!"
  rig_cut_line="RIG POWER STARTED"; rig_cut_ms=0; rig_qemu_run 30 "$2/console" -kernel x
  echo "rc $rig_qemu_rc cut [$rig_qemu_cut]"' _ "$here/qemu-lib.sh" "$work" 2>&1)
contains "no line, no cut" "$out" "rc 0 cut []"
helper=$(echo "$out" | sed -n 's/^helper //p')
if [ -n "$helper" ] && ! kill -0 "$helper" 2>/dev/null; then echo "ok   the helper is killed on exit"
else echo "FAIL the helper '$helper' outlived the script"; kill -KILL "$helper" 2>/dev/null; bad=1; fi

# SIGINT to the process group of a running rig, as a Ctrl-C sends it: the
# rig runs in a session of its own, with SIGINT at its default (a shell's
# background job would start with it ignored).
rm -f "$work"/pids/*
cat >"$work/rig.sh" <<EOF
. "$here/qemu-lib.sh"
rig_accel=tcg
rig_qemu_run 300 "$work/console" -kernel x
echo "the rig went on after the signal"
EOF
FAKE_QEMU_TCG=hang python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execvp("bash", ["bash", sys.argv[1]])' "$work/rig.sh" >"$work/rig.out" 2>&1 &
rig=$!
started+=("$rig")
for _ in $(seq 50); do [ "$(alive)" -eq 1 ] && break; sleep 0.1; done
check "the rig's QEMU runs" "$(alive)" 1
kill -INT -- "-$rig"
for _ in $(seq 50); do [ "$(alive)" -eq 0 ] && ! kill -0 "$rig" 2>/dev/null && break; sleep 0.1; done
check "SIGINT to the rig's group leaves no QEMU" "$(alive)" 0
kill -0 "$rig" 2>/dev/null && { echo "FAIL the rig still runs 5 s after SIGINT"; bad=1; }
wait "$rig" 2>/dev/null
check "the rig ended on the signal" "$?" 130
grep -q 'went on' "$work/rig.out" && { echo "FAIL the rig went on after SIGINT"; bad=1; }

[ "$bad" -eq 0 ] && echo "qemu-lib test: PASS" || echo "qemu-lib test: FAIL"
exit "$bad"
