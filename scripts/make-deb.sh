#!/usr/bin/env bash
# make deb: the Debian packages of this tree (debian/), built with
# dpkg-buildpackage -b -us -uc from a copy of the tree in build-deb/ (where
# dpkg-buildpackage also leaves them, one directory above the copy), then
# checked by lintian, whose errors and warnings fail the build.
#
#   scripts/make-deb.sh            JOBS sets the build's parallel jobs
set -euo pipefail
cd "$(dirname "$0")/.."
TVX_SCRIPT=deb
. scripts/lib.sh
require dpkg-buildpackage dpkg-parsechangelog dh lintian tar
jobs=${JOBS:-$(nproc)}
version=$(dpkg-parsechangelog -S Version)
out=$PWD/build-deb
src=$out/tvxsyncsvc-$version

# The working tree as it is (uncommitted changes too), but the build trees.
rm -rf "$out"
mkdir -p "$src"
tar -cf - --exclude=./.git --exclude=./build --exclude='./build-*' . | tar -xf - -C "$src"
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -b -us -uc) >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log"; die "dpkg-buildpackage failed (the whole log: $out/build.log)"; }
rm -rf "$src"

changes=$out/tvxsyncsvc_${version}_$(dpkg --print-architecture).changes
say "lintian $changes"
lintian --fail-on error,warning "$changes"
say "the packages are in $out:"
(cd "$out" && ls -1 ./*.deb | sed 's|^\./|  |')
