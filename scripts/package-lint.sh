#!/usr/bin/env bash
# Runs lintian on Debian packages and fails on any error or warning (its
# notes, I:, are not shown and pass).  An override that a
# package needs ships in it, with its reason, under
# /usr/share/lintian/overrides (packaging/lintian/).
#   scripts/package-lint.sh PACKAGE.deb...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 PACKAGE.deb..." >&2; exit 2; }
command -v lintian >/dev/null || { echo "[package-lint] FAILED: lintian is not installed (scripts/install-deps.sh)" >&2; exit 1; }
printf '[package-lint] lintian %s\n' "$(for deb in "$@"; do basename "$deb"; done | tr '\n' ' ')"
if ! lintian --fail-on error,warning --show-overrides "$@"; then
  echo "[package-lint] FAILED: lintian found errors or warnings (above)" >&2
  exit 1
fi
echo "[package-lint] passed: no errors, no warnings"
