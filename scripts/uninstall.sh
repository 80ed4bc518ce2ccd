#!/usr/bin/env bash
# make uninstall: removes what `make install` (cmake --install) puts under
# PREFIX, under DESTDIR when one is given. The list of files is the install's
# own: the same install is staged into a scratch directory and every file it
# holds is removed from its place, so the two never drift apart. Directories
# are removed only when empty: under /usr or /usr/local, which other software
# shares, only the project's own (those named tvxSyncSvc: the
# documentation's); under a prefix of its own (/opt/tvx), every directory the
# install makes, the prefix too (not a top-level one such as /opt); and
# /etc/tvxSyncSvc, whose pairs' files an administrator wrote are kept, and
# named.
# The resume files in /var/lib/tvxSyncSvc (made by the pairs' units, not by
# the install) are kept too.
#
#   scripts/uninstall.sh BUILD_DIR PREFIX       (DESTDIR from the environment)
set -euo pipefail
TVX_SCRIPT=uninstall
. "$(dirname "$0")/lib.sh"
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR PREFIX" >&2; exit 2; }
build=$1 prefix=$2 destdir=${DESTDIR:-}
require cmake

stage=$(mktemp -d "${TMPDIR:-/tmp}/tvxuninstall.XXXXXX")
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null 2>&1 ||
  die "cannot list what the install of $build puts under $prefix (is it built? run make first)"

removed=0
while IFS= read -r -d '' f; do
  path=$destdir/${f#./}
  if [ -e "$path" ] || [ -L "$path" ]; then
    rm -f "$path"
    removed=$((removed + 1))
  fi
done < <(cd "$stage" && find . ! -type d -print0)

# Deepest first, so that a directory's own directories go before it.
prefix=/${prefix#/}
prefix=${prefix%/}
case $prefix in
  /usr | /usr/local) ours=(-name tvxSyncSvc) ;;
  /*/*) ours=(\( -name tvxSyncSvc -o -path ".$prefix" -o -path ".$prefix/*" \)) ;;
  *) ours=(\( -name tvxSyncSvc -o -path ".$prefix/*" \)) ;;
esac
while IFS= read -r -d '' d; do
  path=$destdir/${d#./}
  [ -d "$path" ] || continue
  rmdir "$path" 2>/dev/null && continue
  # Only the pairs' directory is named: another directory of the prefix
  # that is not empty holds other software's files.
  [ "${d#./}" = etc/tvxSyncSvc ] && say "kept $path: it holds $(ls -A "$path" | tr '\n' ' ' | sed 's/ $//')"
done < <(cd "$stage" && find . -depth -type d "${ours[@]}" -print0)

say "removed $removed files of the install with PREFIX=$prefix${destdir:+ under DESTDIR=$destdir}"
[ -d "$destdir/var/lib/tvxSyncSvc" ] && say "kept $destdir/var/lib/tvxSyncSvc: the pairs' resume files"
exit 0
