#!/usr/bin/env bash
# CI's check of the Debian packages: builds them (scripts/make-deb.sh, which
# runs lintian), installs them on this host as an administrator would, uses
# them, removes and purges them, and checks that the host is left as it was
# found.
#
# - The install starts no service: a policy-rc.d that refuses every start is
#   put in place for the run (the host's own one, if any, is put back
#   after), and everything runs in a mount namespace of its own with a
#   private /tmp, so that nothing of the run can take the host's
#   /tmp/tvxSyncSvc.sock.
# - Used: tvxSyncCtl --version against the package's version; a sync of two
#   images with the installed emulated builds, during which the package is
#   upgraded (installed again): the service that holds the job is neither
#   stopped nor restarted; the completion of the installed client.
# - Remove keeps /etc/tvxSyncSvc with a pair's file in it; purge deletes it
#   and says so.
# - The listing of the paths a package touches (/etc, /lib, /usr, /var/lib
#   but dpkg's own database) is the same before and after.
# - Whatever of the packages' paths this host already holds (a `make install`
#   under /usr, an administrator's pairs in /etc/tvxSyncSvc, resume files in
#   /var/lib/tvxSyncSvc) is archived first and put back after the purge, and
#   the two directories are moved out of the way for the run; the programs
#   are run by their installed paths (PATH holds only the system's
#   directories), so that a copy in /usr/local cannot stand in for them.
#
# Needs root. Refuses to run while either package is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
TVX_SCRIPT=check-deb
. scripts/lib.sh

if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" -eq 0 ] || die "needs root (it installs the packages)"
  require unshare dpkg dpkg-query cmp
  for p in tvxsyncsvc tvxsyncsvc-emu; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
      die "$p is installed on this host: the check installs and purges it, so it does not run here"
    fi
  done
  JOBS=${JOBS:-$(nproc)} scripts/make-deb.sh
  exec unshare --mount --propagation private "$0" --inside
fi

# In the mount namespace: a /tmp of its own, and the installed programs
# before any other copy of them.
mount -t tmpfs -o mode=1777 tvxcheck /tmp
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
work=$(mktemp -d /var/tmp/tvxcheckdeb.XXXXXX)
debs=$PWD/build-deb
version=$(dpkg-parsechangelog -S Version)

# The paths the two packages hold, and those of them that are there now.
package_paths() {
  { dpkg-deb -c "$debs/tvxsyncsvc_${version}_"*.deb; dpkg-deb -c "$debs/tvxsyncsvc-emu_${version}_"*.deb; } |
    awk '{ print $6 }' | sed 's|^\.||; s|/$||' | sed '/^$/d' | LC_ALL=C sort -u
}
present_paths() {
  package_paths | while IFS= read -r p; do if [ -e "$p" ] || [ -L "$p" ]; then echo "$p"; fi; done
}

snapshot() {
  find /etc /lib /usr /var/lib -xdev \( -path /var/lib/dpkg -o -path /var/lib/apt \) -prune -o \
    -printf '%M %u:%g %p\n' 2>/dev/null | LC_ALL=C sort
}

# The listing before anything is touched, the host's policy-rc.d included.
snapshot >"$work/before"
present_paths >"$work/present-before"
policy=/usr/sbin/policy-rc.d
if [ -e "$policy" ] || [ -L "$policy" ]; then
  mv "$policy" "$work/policy-rc.d.host"
  restore_policy() { mv -f "$work/policy-rc.d.host" "$policy"; }
else
  restore_policy() { rm -f "$policy"; }
fi
# What of the packages' paths is here already: archived (the two state
# directories whole), put back once the packages are purged.
state_dirs=()
for dir in /etc/tvxSyncSvc /var/lib/tvxSyncSvc; do
  if [ -e "$dir" ] || [ -L "$dir" ]; then state_dirs+=("$dir"); fi
done
tar -cpf "$work/host.tar" -C / --no-recursion --files-from <(sed 's|^/||' "$work/present-before")
for dir in "${state_dirs[@]}"; do tar -rpf "$work/host.tar" -C / "${dir#/}"; done
restore_host() {
  tar -xpf "$work/host.tar" -C / || { echo "check-deb: the host's files are kept in $work/host.tar" >&2; return 1; }
  restore_host() { :; }
}
cleanup() {
  stop_started
  dpkg --purge tvxsyncsvc-emu tvxsyncsvc >/dev/null 2>&1 || true
  restore_policy
  restore_host && rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
if [ ${#state_dirs[@]} -gt 0 ]; then
  say "moved out of the way for the run, put back after it: ${state_dirs[*]}"
  rm -rf "${state_dirs[@]}"
fi

printf '#!/bin/sh\n# check-deb: no service starts while the packages are checked\nexit 101\n' >"$policy"
chmod 755 "$policy"

say "dpkg -i tvxsyncsvc tvxsyncsvc-emu $version"
dpkg -i "$debs/tvxsyncsvc_${version}_"*.deb "$debs/tvxsyncsvc-emu_${version}_"*.deb
for p in tvxsyncsvc tvxsyncsvc-emu; do
  say "dpkg -L $p"
  dpkg -L "$p" | sed 's/^/  /'
done
present_paths >"$work/present-installed"
say "of the packages' $(package_paths | wc -l) paths, there before the install: $(wc -l <"$work/present-before") (shared directories):"
sed 's/^/  /' "$work/present-before"
say "there once installed: $(wc -l <"$work/present-installed")"

# Nothing started: no service of the package runs, no socket, no log.
for exe in /proc/[0-9]*/exe; do
  case $(readlink "$exe" 2>/dev/null) in
    /usr/sbin/tvxSyncSvc | /usr/bin/tvxSyncSvcEmu) die "the install started $(readlink "$exe") (${exe%/exe})" ;;
  esac
done
[ ! -e /tmp/tvxSyncSvc.sock ] || die "the install left /tmp/tvxSyncSvc.sock"
[ ! -e /tmp/tovrex.log ] || die "the install created /tmp/tovrex.log"

got=$(tvxSyncCtl --version | head -n 1)
[ "$got" = "tvxSyncCtl $version" ] || die "tvxSyncCtl --version says '$got', the package is $version"
say "$got, as the package"
# What an administrator copies from the documentation, as it is.
cmp monitoring/tvxsync.rules.yml /usr/share/doc/tvxsyncsvc/tvxsync.rules.yml || die "the alert rules are not shipped as they are"
cmp systemd/example.conf /usr/share/doc/tvxsyncsvc/example.conf || die "the example pair is not shipped as it is"

# The installed completion, driven as bash does
# at "tvxSyncCtl pai<Tab>" and "tvxSyncCtl sync --config <Tab>" with a pair
# configured.
printf 'source = %s\ndest = %s\n' "$work/src.img" "$work/dst.img" >/etc/tvxSyncSvc/trial.conf
complete_words() {
  bash -c '. /usr/share/bash-completion/bash_completion
           COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
           . /usr/share/bash-completion/completions/tvxSyncCtl; _tvxSyncCtl; printf "%s\n" "${COMPREPLY[@]}"' _ "$@"
}
[ "$(complete_words tvxSyncCtl pai)" = pairs ] || die "completion of 'tvxSyncCtl pai': $(complete_words tvxSyncCtl pai)"
[ "$(complete_words tvxSyncCtl sync --config '')" = /etc/tvxSyncSvc/trial.conf ] ||
  die "completion of the pairs' files: $(complete_words tvxSyncCtl sync --config '')"
tvxSyncCtl pairs | grep -q "^trial .* never ran" || die "tvxSyncCtl pairs does not show the pair: $(tvxSyncCtl pairs)"
say "the completion completes commands and the pairs' files; tvxSyncCtl pairs shows the pair"

# A sync with the installed emulated builds; the package is installed again
# (an upgrade) while the service holds its job.
head -c $((32 << 20)) /dev/urandom >"$work/src.img"
truncate -s $((32 << 20)) "$work/dst.img"
tvxStorageEmu --export "$work/src.img" >"$work/emu.log" 2>&1 &
emu_pid=$!; started "$emu_pid"
wait_until 10 "$emu_pid" emulator_ready "$work/emu.log" || die "tvxStorageEmu did not start: $(cat "$work/emu.log")"
tvxSyncSvcEmu >"$work/svc.log" 2>&1 &
svc_pid=$!; started "$svc_pid"
wait_until 10 "$svc_pid" service_answers tvxSyncCtlEmu || die "tvxSyncSvcEmu did not start: $(cat "$work/svc.log")"
tvxSyncCtlEmu sync --source "$work/src.img" --dest "$work/dst.img" --max-rate 8M --quiet >"$work/sync.out" 2>&1 &
sync_pid=$!; started "$sync_pid"
wait_until 10 "$sync_pid" sh -c 'tvxSyncCtlEmu status | grep -qx Status=Running'
dpkg -i "$debs/tvxsyncsvc_${version}_"*.deb >"$work/upgrade.out" 2>&1 || die "the upgrade failed: $(cat "$work/upgrade.out")"
grep -q "holds a job (Running) and was not restarted" "$work/upgrade.out" ||
  die "the upgrade did not say it left the service's job alone: $(cat "$work/upgrade.out")"
kill -0 "$svc_pid" 2>/dev/null || die "the upgrade ended the service"
rc=0; wait "$sync_pid" || rc=$?
[ "$rc" -eq 0 ] || die "the sync exited $rc: $(cat "$work/sync.out")"
cmp "$work/src.img" "$work/dst.img" || die "after the sync the destination differs from the source"
say "tvxSyncCtlEmu sync: $(cat "$work/sync.out")"
say "the upgrade during it left the service and its job alone"
stop_started
[ ! -e /tmp/tovrex.log ] || die "the run created /tmp/tovrex.log"

say "dpkg -r: /etc/tvxSyncSvc stays with the pair's file"
dpkg -r tvxsyncsvc-emu tvxsyncsvc
[ -f /etc/tvxSyncSvc/trial.conf ] || die "removing the package took /etc/tvxSyncSvc/trial.conf"
say "dpkg --purge"
dpkg --purge tvxsyncsvc 2>&1 | tee "$work/purge.out"
grep -q "^tvxsyncsvc: purge: deleted /etc/tvxSyncSvc with trial.conf$" "$work/purge.out" ||
  die "the purge did not say it deleted /etc/tvxSyncSvc"

rm -f "$policy"
restore_policy
restore_policy() { :; }
restore_host
snapshot >"$work/after"
present_paths >"$work/present-after"
say "of the packages' paths, there after the purge: $(wc -l <"$work/present-after")"
diff -u "$work/present-before" "$work/present-after" || die "the purge left the paths above"
if ! diff -u "$work/before" "$work/after" >"$work/diff"; then
  cat "$work/diff"
  die "the host is not as it was before the install (the lines above)"
fi
say "after the purge the host is as it was: $(wc -l <"$work/before") paths under /etc /lib /usr /var/lib, the same"
