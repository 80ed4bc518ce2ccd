#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building, testing, running
# the demo and the benchmark's contenders (rsync, ddpt, GNU ddrescue), and
# what the kernel rig boots its guest with (QEMU, a static busybox, cpio,
# kmod's depmod; the rig fetches the kernel package itself). Does nothing
# when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  clang libclang-rt-14-dev
  util-linux e2fsprogs socat procps psmisc jq
  nbdkit libnbd-bin fuse3
  rsync ddpt gddrescue
  qemu-system-x86 busybox-static cpio kmod
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root, or install them)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
