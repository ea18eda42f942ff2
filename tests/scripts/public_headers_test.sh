#!/usr/bin/env bash
# Every public header compiles on its own with nothing but C++20, the include directory and Boost.
set -u
repo=$1
cd "$repo/include" || exit 1
check() {
  echo "#include <$1>" | ${CXX:-c++} -std=c++20 -Wall -Wextra -Wpedantic -Werror -I . -x c++ -fsyntax-only - \
    || { echo "not standalone: $1"; exit 1; }
}
export -f check
find kelmo -name '*.hpp' -not -path '*/detail/*' | sort | xargs -P 4 -I{} bash -c 'check {}'
