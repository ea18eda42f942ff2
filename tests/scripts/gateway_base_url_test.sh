#!/usr/bin/env bash
# The gateway URL rule as CMake applies it when the build is configured: each value through
# kelmo_check_gateway_base_url as the top-level CMakeLists.txt calls it (a refusal stops with the rule's
# words, which constants.cpp also gets for its compile-time check), then a configure of the source tree
# with a bad value, which must fail before the toolchain is probed.
set -u
src=${1:?source tree}
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
fail() { echo "$*"; exit 1; }
rule='KELMO_GATEWAY_BASE_URL must be https://<host> or https://<host>:<port> (port 1 to 65535) without path, query or trailing slash, and a host whose last label is a number (decimal, or hex after 0x) is an IPv4 address and must be four decimal octets 0 to 255 without leading zeros'

printf 'include("%s/cmake/KelmoGatewayBaseUrl.cmake")\nkelmo_check_gateway_base_url("${URL}")\n' "$src" >"$tmp/check.cmake"
check() { cmake "-DURL=$1" -P "$tmp/check.cmake" >"$tmp/out" 2>&1; }
# CMake wraps its error text: compare with the white space folded.
says_rule() { tr -s ' \n' '  ' <"$tmp/out" | grep -qF "$rule"; }

while read -r verdict url; do
  if [[ $verdict == ok ]]; then
    check "$url" || fail "refused '$url': $(cat "$tmp/out")"
  else
    check "$url" && fail "accepted '$url'"
    says_rule || fail "'$url' refused without the rule: $(cat "$tmp/out")"
  fi
done <<'CASES'
ok https://gateway.kelmo.example
ok https://127.0.0.1
ok https://127.0.0.1:8443
ok https://Gate-1.example:1
ok https://gateway.example:65535
ok https://10.0.0.1:8443
ok https://0.10.200.255
ok https://gateway.test
ok https://a1.example
ok https://0x.example
ok https://example.0x1g
no https://gateway.example:0
no https://gateway.example:65536
no https://gateway.example:99999
no https://gateway.example:100000
no https://gateway.example:08443
no https://gateway.example:44a3
no https://gateway.example:
no https://gateway.example:8443/
no https://gateway.example/
no https://gateway.example/v1
no https://gateway.example?x=1
no https://user@gateway.example
no https://[::1]:8443
no https://.gateway.example
no https://gateway.example.
no https://:8443
no https://
no http://gateway.example
no https://gateway.example;https://other.example
no https://127.1
no https://2130706433
no https://0x7f000001
no https://0X7F000001
no https://0177.0.0.1
no https://010.0.0.1
no https://1.2.3.04:8443
no https://0x7f.0.0.1
no https://1.2.3.256
no https://1.2.3.4.5
no https://example.0x1f
no https://example.0x
no https://gateway.123
CASES
check "" && fail "accepted an empty URL"

# The real configure: refused at once, with the rule, and nothing probed.
cmake -S "$src" -B "$tmp/build" -G Ninja -DKELMO_GATEWAY_BASE_URL=https://gateway.example:70000 >"$tmp/out" 2>&1 &&
  fail "configured with port 70000"
says_rule || fail "configure refused without the rule: $(cat "$tmp/out")"
grep -q "The CXX compiler identification" "$tmp/out" && fail "the toolchain was probed before the refusal"
echo ok
