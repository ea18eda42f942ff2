#!/usr/bin/env bash
# `cmake --install` of this build tree gives a library that finds its model asset and its private
# ONNX Runtime beside itself (also through a symlinked directory), links no ONNX Runtime, and still
# loads and builds stages when that runtime copy is missing. The model test calls internals, so it runs
# on a copy of the in-tree internal library placed beside the installed one: the same lookup code,
# against the installed package directory.
set -u
build=${2:?build tree}
model_test=$build/tests/test_core_vad_murrel_model
[[ -x $model_test ]] || { echo "build test_core_vad_murrel_model first"; exit 1; }
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
fail() { echo "$*"; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "install failed"; }
lib=$tmp/prefix/lib
for file in libkelmo_client_sdk.so kelmo_client_sdk/assets/murrel_vad_v6.onnx \
            kelmo_client_sdk/onnxruntime/libonnxruntime.so.1; do
  [[ -f $lib/$file ]] || fail "not installed: lib/$file"
done
readelf -d "$lib/libkelmo_client_sdk.so" | grep -qi onnxruntime && fail "the library links ONNX Runtime"
cp "$build/src/libkelmo_client_sdk_internal.so" "$lib/" || fail "no internal library in the build tree"

# LD_LIBRARY_PATH outranks the test's RUNPATH into the build tree.
run_default_location() {
  LD_LIBRARY_PATH=$1 KELMO_EXPECT_PACKAGE_ROOT=$lib/kelmo_client_sdk "${@:2}" \
    "$model_test" --gtest_filter='MurrelDefaultLocation.SessionsLoad*' >"$tmp/run.log" 2>&1 \
    || { cat "$tmp/run.log"; fail "default location failed with LD_LIBRARY_PATH=$1 ${*:2}"; }
}
run_default_location "$lib"
ln -s "$lib" "$tmp/linked"
run_default_location "$tmp/linked"
rm -r "$lib/kelmo_client_sdk/onnxruntime"
run_default_location "$lib" env KELMO_EXPECT_NO_RUNTIME=1
echo ok
