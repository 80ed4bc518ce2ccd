# What every script that boots the rig's kernel boots it with, sourced by
# run-rig.sh and power-loss.sh: the host's tools (installed when missing and
# root), Debian's kernel (downloaded and unpacked once into CACHE/kernel) and
# an initramfs of a cases script, the executables it names and the modules it
# needs.
#
#   rig_image BIN_DIR CACHE CASES [COMMAND:PACKAGE ...]
#       checks the host's tools (and the extra ones given), unpacks the
#       kernel, packs the initramfs CACHE/NAME/initrd.gz (NAME: the cases
#       script's name without .sh); sets rig_kver, rig_vmlinuz, rig_work
#       (CACHE/NAME) and rig_initrd. Exits 1 on a failure, 77 (the machine
#       cannot run the rig; a failure with CI=true) via cannot.
#
# A cases script names what it needs besides the SCSI core, the service and
# the client in its header: "# rig-modules: MODULE ..." (packed with what
# modprobe would load before them) and "# rig-executables: NAME ..." (from
# BIN_DIR, with their libraries). The guest's /init mounts proc, sysfs,
# devtmpfs and a tmpfs /tmp, runs the cases with guest-lib.sh as
# /rig/lib.sh, and powers off.

rig_name=${rig_name:-kernel rig}
say() { echo "$rig_name: $*"; }
fail() { say "FAIL: $*"; exit 1; }
# A machine that cannot run the rig skips it, except under CI.
cannot() {
  if [ "${CI:-}" = true ]; then fail "$* (CI=true: not skipped)"; fi
  say "SKIP: $*"
  exit 77
}

rig_image_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The folders of modules kept from the kernel package: the SCSI core and its
# helpers, the kernel's SCSI target (core, userspace backstore, loopback
# fabric) and what it stands on, virtio disks and ext4. A kernel unpacked
# with another list is unpacked again.
rig_keep='drivers/scsi|lib|crypto|block|arch/x86/crypto|drivers/target|drivers/target/loopback|drivers/uio|fs/configfs|drivers/virtio|drivers/block|fs|fs/ext4|fs/jbd2'

rig_image() {
  local bin_dir=$1 cache=$2 cases=$3
  shift 3
  [ -f "$cases" ] || fail "no cases script $cases"
  # What the cases need besides the SCSI core, the service and the client.
  local extra_modules extra_executables
  header_list() { sed -n "s/^# $1: *//p" "$cases" | tr '\n' ' '; }
  read -r -a extra_modules <<<"$(header_list rig-modules)"
  read -r -a extra_executables <<<"$(header_list rig-executables)"
  rig_work=$cache/$(basename "$cases" .sh)
  mkdir -p "$rig_work" || exit 1

  local exe
  for exe in tvxSyncSvc tvxSyncCtl "${extra_executables[@]}"; do
    [ -x "$bin_dir/$exe" ] || fail "no executable $bin_dir/$exe (build the Release tree first)"
  done

  # --- the host's tools -------------------------------------------------------
  # command -> the Debian package that brings it
  local tools=(qemu-system-x86_64:qemu-system-x86 busybox:busybox-static cpio:cpio depmod:kmod
               dpkg-deb:dpkg apt-get:apt gzip:gzip "$@")
  need_packages() {
    local t missing=()
    for t in "${tools[@]}"; do
      command -v "${t%%:*}" >/dev/null 2>&1 || missing+=("${t#*:}")
    done
    echo "${missing[@]:-}"
  }
  export PATH=$PATH:/sbin:/usr/sbin
  local missing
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
  local busybox
  busybox=$(command -v busybox)

  # --- the kernel: Debian's linux-image package, unpacked once -------------------
  local kroot=$cache/kernel pkg kver
  if ! ls "$kroot"/boot/vmlinuz-* >/dev/null 2>&1 || ! ls "$kroot"/lib/modules/*/modules.dep >/dev/null 2>&1 \
     || [ "$(cat "$kroot/.rig-keep" 2>/dev/null)" != "$rig_keep" ]; then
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
      "/kernel/($rig_keep)/[^/]+\$" | xargs -r rm -f
    echo "$rig_keep" >"$kroot.new/.rig-keep"
    rm -rf "$kroot.new/usr"
    depmod -b "$kroot.new" "$kver" || fail "depmod failed for $kver"
    mv "$kroot.new" "$kroot" && rm -rf "$cache/deb"
  fi
  rig_kver=$(ls "$kroot/lib/modules" | head -n 1)
  kver=$rig_kver
  rig_vmlinuz=$kroot/boot/vmlinuz-$kver
  [ -f "$rig_vmlinuz" ] || fail "no kernel image in $kroot/boot"

  # --- the initramfs ---------------------------------------------------------------
  local root=$rig_work/initramfs applet m path rel lib
  rm -rf "$root" && mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,rig} "$root/lib/modules/$kver" || exit 1

  # busybox and its applet links (a dynamic busybox brings its libraries below).
  cp "$busybox" "$root/bin/busybox"
  for applet in $("$busybox" --list); do
    [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
  done

  # The modules the rig loads, with everything modprobe would load before them.
  local modules=(sg sd_mod scsi_debug crc64_rocksoft_generic crct10dif_generic "${extra_modules[@]}")
  for m in "${modules[@]}"; do
    modprobe -d "$kroot" -S "$kver" --show-depends "$m" 2>/dev/null | awk '$1 == "insmod" {print $2}'
  done | sort -u >"$rig_work/modules.list"
  [ -s "$rig_work/modules.list" ] || fail "modprobe found none of ${modules[*]} in $kroot"
  grep -q '/sg\.ko' "$rig_work/modules.list" && grep -q '/scsi_debug\.ko' "$rig_work/modules.list" \
    || fail "the kernel package lacks sg or scsi_debug"
  for m in "${extra_modules[@]}"; do
    grep -q "/${m//_/[_-]}\.ko" "$rig_work/modules.list" || fail "the kernel package lacks the module $m"
  done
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
  done <"$rig_work/modules.list"
  cp "$kroot/lib/modules/$kver"/modules.{order,builtin,builtin.modinfo} "$root/lib/modules/$kver/" 2>/dev/null
  depmod -b "$root" "$kver" || fail "depmod failed on the initramfs"

  # The real executables and the libraries (and loader) they and busybox need.
  local executables=("$bin_dir/tvxSyncSvc" "$bin_dir/tvxSyncCtl")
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
  cp "$rig_image_dir/guest-lib.sh" "$root/rig/lib.sh"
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
  rig_initrd=$rig_work/initrd.gz
  (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$rig_initrd" || fail "cannot pack the initramfs"
}

# The verdict of one guest's result lines in CONSOLE: a "RIG SUMMARY" line
# and a "RIG PLAN" line (whose list of cases may be empty), every planned case printed "RIG PASS name" and none
# "RIG FAIL name: ...", and the summary counts them all passed. Prints what
# broke; false when anything did.
rig_verdict() {
  local console=$1 summary plan c bad=0 passed failed
  summary=$(grep -E '^RIG SUMMARY: [0-9]+ passed, [0-9]+ failed$' "$console" | tail -n 1)
  [ -n "$summary" ] || { say "the guest printed no RIG SUMMARY line (it stopped in the middle)"; return 1; }
  grep -qE '^RIG PLAN( |$)' "$console" || { say "the guest printed no RIG PLAN line"; return 1; }
  plan=$(sed -n 's/^RIG PLAN *//p' "$console" | tail -n 1)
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
  [ "$bad" -eq 0 ] || say "$summary (plan: $plan)"
  return "$bad"
}
