#!/usr/bin/env bash
# The installed library exports the public API and no internal symbol; the in-tree internal library,
# made from the same objects, still exports the internals the tests call.
set -u
build=${2:?build tree}
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
fail() { echo "$*"; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "install failed"; }
symbols() { nm -DC --defined-only "$1" >"$tmp/symbols" || fail "cannot list the symbols of $1"; }

symbols "$tmp/prefix/lib/libkelmo_client_sdk.so"
if grep 'kelmo::core::' "$tmp/symbols" >"$tmp/leaked"; then
  head -20 "$tmp/leaked"
  fail "the installed library exports $(wc -l <"$tmp/leaked") internal symbols"
fi
grep -q 'kelmo::aio::' "$tmp/symbols" || fail "the installed library exports no public symbol"

symbols "$build/src/libkelmo_client_sdk_internal.so"
grep -q 'kelmo::core::' "$tmp/symbols" || fail "the internal library exports no internal symbol"
echo ok
