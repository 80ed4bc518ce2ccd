# Shared by the scripts of scripts/ (sourced, not run): messages, required
# tools, the processes a script starts (and only those are stopped), and
# readiness that is checked by asking, not by looking for a file.
#
# A script sets TVX_SCRIPT (the name its messages start with) before
# sourcing this file.

say() { printf '%s: %s\n' "${TVX_SCRIPT:-tvx}" "$*"; }
die() { printf '%s: %s\n' "${TVX_SCRIPT:-tvx}" "$*" >&2; exit 1; }

# require TOOL...: every TOOL is a command here, or the script stops naming
# the ones that are not.
require() {
  local t missing=()
  for t in "$@"; do command -v "$t" >/dev/null 2>&1 || missing+=("$t"); done
  [ ${#missing[@]} -eq 0 ] || die "missing: ${missing[*]} (scripts/install-deps.sh installs them)"
}

# The processes this script started, stopped by stop_started (and only those).
TVX_STARTED=()
# started PID: PID is one of ours.
started() { TVX_STARTED+=("$1"); }
stop_started() {
  local p
  for p in "${TVX_STARTED[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${TVX_STARTED[@]}"; do wait "$p" 2>/dev/null || true; done
  TVX_STARTED=()
}

# wait_until SECONDS PID COMMAND...: runs COMMAND every 10 ms until it
# succeeds (true), SECONDS pass or the process PID has ended (false).
wait_until() {
  local bound=$1 pid=$2; shift 2
  local deadline=$(( $(date +%s%N) + bound * 1000000000 ))
  until "$@" >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || return 1
    [ "$(date +%s%N)" -lt "$deadline" ] || return 1
    sleep 0.01
  done
}

# service_answers CTL: the service at the control socket answers a request
# (connected, served, replied) through the client CTL.
service_answers() { "$1" --timeout 2 echo >/dev/null 2>&1; }

# emulator_ready LOG: tvxStorageEmu, writing to LOG, has said it answers.
emulator_ready() { grep -q '^tvxStorageEmu: ready$' "$1" 2>/dev/null; }
