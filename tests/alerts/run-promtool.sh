#!/bin/sh
# The shipped alert rules: Prometheus' own checks (syntax, lint) and the
# unit tests beside this script. Exit 77 (a skip for ctest) when promtool
# is missing outside CI; inside CI (CI=true) that is a failure.
set -eu
here=$(dirname "$0")
rules=$here/../../monitoring/tvxsync.rules.yml
if ! command -v promtool >/dev/null 2>&1; then
  if [ "${CI:-}" = true ]; then
    echo "required: promtool (package prometheus; scripts/install-deps.sh test)" >&2
    exit 1
  fi
  echo "skipped: promtool (package prometheus; scripts/install-deps.sh test)"
  exit 77
fi
promtool check rules "$rules"
promtool test rules "$here/tvxsync.rules.test.yml"
