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
[ -f "$cases" ] || { echo "kernel rig: FAIL: no cases script $cases"; exit 1; }
# What the cases need besides the SCSI core, the service and the client.
header_list() { sed -n "s/^# $1: *//p" "$cases" | tr '\n' ' '; }
read -r -a extra_modules <<<"$(header_list rig-modules)"
read -r -a extra_executables <<<"$(header_list rig-executables)"
work=$cache/$(basename "$cases" .sh)
mkdir -p "$work" || exit 1
# The accelerator, the guest's bound and the QEMU run: qemu-lib.sh.
. "$here/qemu-lib.sh"

say() { echo "kernel rig: $*"; }
fail() { say "FAIL: $*"; exit 1; }
# A machine that cannot run the rig skips it, except under CI.
cannot() {
  if [ "${CI:-}" = true ]; then fail "$* (CI=true: not skipped)"; fi
  say "SKIP: $*"
  exit 77
}

for exe in tvxSyncSvc tvxSyncCtl "${extra_executables[@]}"; do
  [ -x "$bin_dir/$exe" ] || fail "no executable $bin_dir/$exe (build the Release tree first)"
done

# --- the host's tools ---------------------------------------------------------
# command -> the Debian package that brings it
tools=(qemu-system-x86_64:qemu-system-x86 busybox:busybox-static cpio:cpio depmod:kmod
       dpkg-deb:dpkg apt-get:apt gzip:gzip)
need_packages() {
  local t missing=()
  for t in "${tools[@]}"; do
    command -v "${t%%:*}" >/dev/null 2>&1 || PATH=$PATH:/sbin:/usr/sbin command -v "${t%%:*}" >/dev/null 2>&1 \
      || missing+=("${t#*:}")
  done
  echo "${missing[@]:-}"
}
export PATH=$PATH:/sbin:/usr/sbin
missing=$(need_packages)
if [ -n "$missing" ]; then
  [ "$(id -u)" -eq 0 ] || cannot "missing packages: $missing (not root, so they cannot be installed here)"
  say "installing $missing"
  export DEBIAN_FRONTEND=noninteractive
  # shellcheck disable=SC2086
  { apt-get update -qq && apt-get install -y -qq --no-install-recommends $missing; } >"$cache/apt.log" 2>&1 \
    || cannot "cannot install $missing: $(tail -n 3 "$cache/apt.log" | tr '\n' ' ')"
  missing=$(need_packages)
  [ -z "$missing" ] || fail "still missing after installing: $missing"
fi
busybox=$(command -v busybox)

# --- the kernel: Debian's linux-image package, unpacked once -------------------
kroot=$cache/kernel
# The folders of modules kept from the package: the SCSI core and its helpers,
# the kernel's SCSI target (core, userspace backstore, loopback fabric) and
# what it stands on. A kernel unpacked with another list is unpacked again.
keep='drivers/scsi|lib|crypto|block|arch/x86/crypto|drivers/target|drivers/target/loopback|drivers/uio|fs/configfs'
if ! ls "$kroot"/boot/vmlinuz-* >/dev/null 2>&1 || ! ls "$kroot"/lib/modules/*/modules.dep >/dev/null 2>&1 \
   || [ "$(cat "$kroot/.rig-keep" 2>/dev/null)" != "$keep" ]; then
  rm -rf "$kroot" "$kroot.new" "$cache/deb" && mkdir -p "$cache/deb"
  # linux-image-amd64 depends on the current linux-image-VERSION-amd64.
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: *\(linux-image-[0-9].*\)$/\1/p' | head -n 1)
  if [ -z "$pkg" ] && [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq >"$cache/apt.log" 2>&1
    pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: *\(linux-image-[0-9].*\)$/\1/p' | head -n 1)
  fi
  [ -n "$pkg" ] || cannot "the package lists name no linux-image-amd64 (apt-get update as root first)"
  say "fetching $pkg"
  # The download runs as root without apt's sandbox user when the folder is
  # not that user's; that is only a warning.
  (cd "$cache/deb" && apt-get download "$pkg") >"$cache/download.log" 2>&1 \
    || cannot "cannot download $pkg: $(grep -E '^(E|Err):' "$cache/download.log" | head -n 2 | tr '\n' ' ')"
  dpkg-deb -x "$cache"/deb/"$pkg"_*.deb "$kroot.new" || fail "cannot unpack $pkg"
  kver=$(ls "$kroot.new/lib/modules" | head -n 1)
  # Only those modules are kept (the package unpacks to some 400 MiB, this
  # to about 10).
  find "$kroot.new/lib/modules/$kver/kernel" -name '*.ko*' | grep -vE \
    "/kernel/($keep)/[^/]+\$" | xargs -r rm -f
  echo "$keep" >"$kroot.new/.rig-keep"
  rm -rf "$kroot.new/usr"
  depmod -b "$kroot.new" "$kver" || fail "depmod failed for $kver"
  mv "$kroot.new" "$kroot" && rm -rf "$cache/deb"
fi
kver=$(ls "$kroot/lib/modules" | head -n 1)
vmlinuz=$kroot/boot/vmlinuz-$kver
[ -f "$vmlinuz" ] || fail "no kernel image in $kroot/boot"

# --- the initramfs ---------------------------------------------------------------
root=$work/initramfs
rm -rf "$root" && mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,rig} "$root/lib/modules/$kver" || exit 1

# busybox and its applet links (a dynamic busybox brings its libraries below).
cp "$busybox" "$root/bin/busybox"
for applet in $("$busybox" --list); do
  [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done

# The modules the rig loads, with everything modprobe would load before them.
modules=(sg sd_mod scsi_debug crc64_rocksoft_generic crct10dif_generic "${extra_modules[@]}")
for m in "${modules[@]}"; do
  modprobe -d "$kroot" -S "$kver" --show-depends "$m" 2>/dev/null | awk '$1 == "insmod" {print $2}'
done | sort -u >"$work/modules.list"
[ -s "$work/modules.list" ] || fail "modprobe found none of ${modules[*]} in $kroot"
grep -q '/sg\.ko' "$work/modules.list" && grep -q '/scsi_debug\.ko' "$work/modules.list" \
  || fail "the kernel package lacks sg or scsi_debug"
while read -r path; do
  rel=${path#"$kroot"/}
  mkdir -p "$root/$(dirname "$rel")"
  # busybox modprobe may not read compressed modules: store them plain.
  case $path in
    *.ko.xz) xz -dc "$path" >"$root/${rel%.xz}" ;;
    *.ko.zst) zstd -qdc "$path" >"$root/${rel%.zst}" ;;
    *.ko.gz) gzip -dc "$path" >"$root/${rel%.gz}" ;;
    *) cp "$path" "$root/$rel" ;;
  esac
done <"$work/modules.list"
cp "$kroot/lib/modules/$kver"/modules.{order,builtin,builtin.modinfo} "$root/lib/modules/$kver/" 2>/dev/null
depmod -b "$root" "$kver" || fail "depmod failed on the initramfs"

# The real executables and the libraries (and loader) they and busybox need.
executables=("$bin_dir/tvxSyncSvc" "$bin_dir/tvxSyncCtl")
for exe in "${extra_executables[@]}"; do executables+=("$bin_dir/$exe"); done
cp "${executables[@]}" "$root/bin/"
for exe in "${executables[@]}" "$busybox"; do
  ldd "$exe" 2>/dev/null | grep -oE '/[^ ]+' || true
done | sort -u | while read -r lib; do
  [ -e "$lib" ] || continue
  mkdir -p "$root/$(dirname "$lib")"
  cp -L "$lib" "$root/$lib"
done
# /lib64/ld-linux-x86-64.so.2 may be reached through /lib64 -> usr/lib64 links
# on the host; in the image it is a plain file at the path the executables name.

cp "$cases" "$root/rig/cases.sh"
cp "$here/guest-lib.sh" "$root/rig/lib.sh"
cat >"$root/init" <<'EOF'
#!/bin/sh
# The guest's first process: the file systems, then the cases, then off.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
# Kernel messages (the injected medium errors among them) stay off the
# console, which is the rig's output; the cases print dmesg where it helps.
dmesg -n 1
# The firmware's last words may end without a line end: start a line.
echo
echo "RIG BOOTED $(uname -r)"
sh /rig/cases.sh
echo "RIG EXIT $?"
poweroff -f
EOF
chmod +x "$root/init" "$root/rig/cases.sh"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz" || fail "cannot pack the initramfs"

# --- the guest -------------------------------------------------------------------
rig_pick_accel "$vmlinuz" "$work" || exit 1
guest_bound=$(rig_guest_bound)
console=$work/console.log
say "booting $kver under QEMU ($rig_accel: $rig_accel_why), at most $guest_bound s"
start=$(date +%s)
rig_qemu_run "$guest_bound" "$console" -m 1024 -smp 2 -nographic -no-reboot \
  -kernel "$vmlinuz" -initrd "$work/initrd.gz" -append "console=ttyS0 quiet panic=-1"
qemu_rc=$rig_qemu_rc
say "guest ran $(($(date +%s) - start)) s under $rig_accel (QEMU exit status $qemu_rc)"
if [ "$qemu_rc" -eq 124 ]; then
  fail "the guest did not power off within $guest_bound s"
fi
grep -q '^RIG BOOTED' "$console" || fail "the guest did not come up (no RIG BOOTED line; QEMU exit status $qemu_rc)"

# --- the verdict -----------------------------------------------------------------
summary=$(grep -E '^RIG SUMMARY: [0-9]+ passed, [0-9]+ failed$' "$console" | tail -n 1)
[ -n "$summary" ] || fail "the guest printed no RIG SUMMARY line (it stopped in the middle)"
plan=$(sed -n 's/^RIG PLAN //p' "$console" | tail -n 1)
[ -n "$plan" ] || fail "the guest printed no RIG PLAN line"
bad=0
for c in $plan; do
  if grep -q "^RIG FAIL $c:" "$console"; then
    say "case $c failed"; bad=1
  elif ! grep -q "^RIG PASS $c\$" "$console"; then
    say "case $c reported no result"; bad=1
  fi
done
passed=$(echo "$summary" | sed 's/^RIG SUMMARY: \([0-9]*\) passed.*/\1/')
failed=$(echo "$summary" | sed 's/.* \([0-9]*\) failed$/\1/')
[ "$failed" -eq 0 ] || bad=1
[ "$passed" -eq "$(echo "$plan" | wc -w)" ] || bad=1
[ "$bad" -eq 0 ] || fail "$summary (plan: $plan)"
say "PASS: $summary"
exit 0
