#!/usr/bin/env bash
# The install step and the .deb as a user gets them: a release build of the
# programs alone, `cmake --install` into a scratch prefix (and through
# DESTDIR) giving exactly the files listed below, then the package built by
# scripts/package unpacked into a scratch root, where both programs answer
# --version.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/talvern-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$("$root/scripts/package" "$work/build")
[ -f "$deb" ] || fail "scripts/package made no package"

expected="bin/talvern
bin/talvern-xfer
share/bash-completion/completions/talvern
share/bash-completion/completions/talvern-xfer
share/doc/talvern/README.md
share/doc/talvern/copyright
share/man/man1/talvern-xfer.1
share/man/man1/talvern.1"

cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
got=$(cd "$work/prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$got" = "$(LC_ALL=C sort <<<"$expected")" ] || fail "cmake --install put:
$got"

DESTDIR="$work/dest" cmake --install "$work/build" --prefix /opt/tv >/dev/null
[ -x "$work/dest/opt/tv/bin/talvern" ] || fail "DESTDIR was not respected"

depends=$(dpkg-deb -f "$deb" Depends)
case $depends in *libc6*) ;; *) fail "no library dependencies computed: '$depends'" ;; esac
[ "$(dpkg-deb -f "$deb" Package)" = talvern ] || fail "package name"

dpkg -x "$deb" "$work/root"
for program in talvern talvern-xfer; do
  out=$("$work/root/usr/bin/$program" --version) || fail "$program --version exited $?"
  case $out in "$program "[0-9]*) ;; *) fail "$program --version said '$out'" ;; esac
done
[ -f "$work/root/usr/share/man/man1/talvern.1" ] || fail "no talvern(1) in the package"
MANWIDTH=80 man -l "$work/root/usr/share/man/man1/talvern.1" >/dev/null 2>&1 || fail "man -l talvern.1 failed"
echo "package test passed: $deb ($depends)"
