#!/usr/bin/env bash
# Installs the Debian packages that one use of the tree needs and this
# machine lacks; does nothing when they are all there.
#
#   scripts/install-deps.sh build   compilers, CMake and the libraries the
#                                   executables link (make, make demo)
#   scripts/install-deps.sh test    and GoogleTest, OpenSSL (the reference
#                                   MD5), clang for the fuzzers, the
#                                   fixtures the tests run (loop devices,
#                                   nbdkit over FUSE, socat, jq, the Prometheus
#                                   client's parser, promtool for the alert
#                                   rules, systemd-analyze) and what the
#                                   kernel rig boots its guest with (QEMU, a
#                                   static busybox, cpio, kmod's depmod; the
#                                   rig fetches the kernel package itself)
#                                   and serves its power-loss case's disks
#                                   with (nbdkit, e2fsprogs' mkfs.ext4)
#   scripts/install-deps.sh deb     and what make deb builds the Debian
#                                   packages with (debhelper, lintian) and
#                                   what their check needs (systemd's
#                                   pkg-config file, bash-completion)
#   scripts/install-deps.sh bench   and Google Benchmark, OpenSSL, and the benchmark's
#                                   contenders (rsync, ddpt, GNU ddrescue)
#
# Installing needs root; without it, the missing packages are named and the
# script fails.
set -euo pipefail

build=(build-essential cmake pkg-config)
test=(libssl-dev libgtest-dev libgmock-dev clang libclang-rt-14-dev
      util-linux e2fsprogs socat procps psmisc jq binutils python3-prometheus-client prometheus systemd bash-completion
      nbdkit libnbd-bin fuse3
      qemu-system-x86 busybox-static cpio kmod)
deb=(dpkg-dev debhelper lintian systemd bash-completion)
bench=(libssl-dev libbenchmark-dev util-linux procps jq rsync ddpt gddrescue)

case ${1:-} in
  build) packages=("${build[@]}") ;;
  test) packages=("${build[@]}" "${test[@]}") ;;
  deb) packages=("${build[@]}" "${deb[@]}") ;;
  bench) packages=("${build[@]}" "${bench[@]}") ;;
  *) echo "usage: $0 build|test|deb|bench" >&2; exit 2 ;;
esac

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
