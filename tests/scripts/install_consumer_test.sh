#!/usr/bin/env bash
# `cmake --install` into a prefix that is then moved: the installed files, `find_package` of the moved
# package by a host program that prints a command's arguments with Boost.JSON from a file including
# only a library header, then runs an agent with voice-activity detection (so the library finds ONNX
# Runtime and the model beside itself, also through a symlinked directory), the README's host section
# built against it, and the refusals: a version the package does not serve, and a package
# directory without its runtime copy.
set -u
src=${1:?source tree}
build=${2:?build tree}
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
fail() { echo "$*"; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "install failed"; }
mv "$tmp/prefix" "$tmp/moved"
prefix=$tmp/moved
lib=$prefix/lib
for file in libkelmo_client_sdk.so libkelmo_client_sdk.so.0 libkelmo_client_sdk.so.0.1.0 \
            kelmo_client_sdk/assets/murrel_vad_v6.onnx kelmo_client_sdk/onnxruntime/libonnxruntime.so.1 \
            cmake/kelmo_client_sdk/kelmo_client_sdkConfig.cmake cmake/kelmo_client_sdk/kelmo_client_sdkConfigVersion.cmake; do
  [[ -e $lib/$file ]] || fail "not installed: lib/$file"
done
for file in onnxruntime/LICENSE onnxruntime/ThirdPartyNotices.txt assets/murrel_vad_v6.LICENSE; do
  [[ -s $prefix/share/doc/kelmo_client_sdk/$file ]] || fail "not installed: share/doc/kelmo_client_sdk/$file"
done
[[ -f $prefix/include/kelmo/agent.hpp ]] || fail "public headers not installed"
leaked=$(find "$prefix" -name '*internal*' -o -path '*/include/*' -name '*.hpp' -not -path '*/include/kelmo/*')
[[ -z $leaked ]] || fail "installed what is not public: $leaked"
readelf -d "$lib/libkelmo_client_sdk.so" | grep -qi onnxruntime && fail "the library links ONNX Runtime"

configure() {  # source dir, binary dir
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$(cache CMAKE_CXX_COMPILER)" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$tmp/configure.log" 2>&1
}
mkdir "$tmp/newer"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(newer LANGUAGES CXX)\nfind_package(kelmo_client_sdk 1.0 REQUIRED)\n' \
  >"$tmp/newer/CMakeLists.txt"
configure "$tmp/newer" "$tmp/newer/build" && fail "find_package(kelmo_client_sdk 1.0) succeeded"
grep -q 'version: 0\.1\.0' "$tmp/configure.log" || { cat "$tmp/configure.log"; fail "1.0 refused for another reason"; }

# The README's "A minimal host", with its CMake lines, builds against the moved package as it stands.
readme_block() {  # marker name: the fenced block between <!-- NAME begin --> and <!-- NAME end -->
  sed -n "/^<!-- $1 begin -->\$/,/^<!-- $1 end -->\$/p" "$src/README.md" | sed '1,2d;$d' | sed '$d'
}
mkdir "$tmp/readme_host"
readme_block host >"$tmp/readme_host/my_host.cpp"
{
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(my_host LANGUAGES CXX)\n'
  printf 'add_executable(my_host my_host.cpp)\n'
  printf 'target_compile_options(my_host PRIVATE -Wall -Wextra -Wpedantic -Werror)\n'
  readme_block host-cmake
} >"$tmp/readme_host/CMakeLists.txt"
grep -q 'submit_text' "$tmp/readme_host/my_host.cpp" || fail "no host block in README.md"
grep -q 'find_package' "$tmp/readme_host/CMakeLists.txt" || fail "no CMake block in README.md"
configure "$tmp/readme_host" "$tmp/readme_host/build" || { cat "$tmp/configure.log"; fail "README host configure failed"; }
cmake --build "$tmp/readme_host/build" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "README host build failed"; }
# Without a key it says why and exits 2, before it reaches for any gateway.
env -u KELMO_API_KEY "$tmp/readme_host/build/my_host" >"$tmp/run.log" 2>&1
status=$?
[[ $status -eq 2 ]] && grep -q 'KELMO_API_KEY' "$tmp/run.log" ||
  { cat "$tmp/run.log"; fail "the README host without a key exited $status"; }

configure "$src/tests/install_consumer" "$tmp/consumer" || { cat "$tmp/configure.log"; fail "consumer configure failed"; }
cmake --build "$tmp/consumer" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "consumer build failed"; }
consumer=$tmp/consumer/kelmo_install_consumer
ldd "$consumer" | grep -q "libkelmo_client_sdk.so.0 => $lib/" || { ldd "$consumer"; fail "the consumer does not load the installed library"; }

run() {  # environment assignments
  env "$@" timeout 60 "$consumer" >"$tmp/run.log" 2>&1
}
run || { cat "$tmp/run.log"; fail "consumer failed in the moved prefix"; }
ln -s "$lib" "$tmp/linked"
run LD_LIBRARY_PATH="$tmp/linked" || { cat "$tmp/run.log"; fail "consumer failed through a symlinked directory"; }
rm -r "$lib/kelmo_client_sdk/onnxruntime"
run && fail "consumer succeeded without the runtime copy"
# Without ONNX Runtime the voice-activity session cannot open: start fails with the session message.
grep -q 'VAD inference session initialization failed' "$tmp/run.log" ||
  { cat "$tmp/run.log"; fail "no session failure without the runtime copy"; }
echo ok
