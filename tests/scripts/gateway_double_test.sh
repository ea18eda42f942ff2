#!/usr/bin/env bash
# kelmo-gateway-double as scripts/demo runs it: started with --dir and the key in the environment, it
# writes ca.pem and then port; a client trusting ca.pem gets an answer, and the request is logged;
# SIGTERM stops it and takes port away.
set -u
build=${2:?build tree}
double=$build/tests/kelmo-gateway-double
[[ -x $double ]] || { echo "build kelmo-gateway-double first"; exit 1; }
tmp=$(mktemp -d)
pid=
cleanup() { [[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "$*"; [[ -f $tmp/double.log ]] && cat "$tmp/double.log"; exit 1; }

KELMO_API_KEY=sk-script-test "$double" --dir "$tmp/out" --transcript "Hello there." 2>"$tmp/double.log" &
pid=$!
for _ in $(seq 1 200); do
  [[ -f $tmp/out/port ]] && break
  kill -0 "$pid" 2>/dev/null || fail "the double exited before it was ready"
  sleep 0.05
done
[[ -f $tmp/out/port ]] || fail "no port file after 10 s"
port=$(cat "$tmp/out/port")
[[ $port =~ ^[0-9]+$ ]] || fail "port file holds '$port'"
grep -q "BEGIN CERTIFICATE" "$tmp/out/ca.pem" || fail "ca.pem holds no certificate"
grep -q "PRIVATE KEY" "$tmp/out/ca.pem" && fail "ca.pem holds a private key"

host=$(sed -n 's|^.*KELMO_GATEWAY_BASE_URL:STRING=https://||p' "$build/CMakeCache.txt")
[[ -n $host ]] || fail "no gateway host in the build's cache"
answer=$(curl -sS --max-time 10 --cacert "$tmp/out/ca.pem" --resolve "$host:$port:127.0.0.1" \
  -H "Authorization: Bearer sk-script-test" -H "Content-Type: application/json" \
  -d '{"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]}' \
  "https://$host:$port/llm/v1/chat/completions") || fail "the request failed"
grep -q '"content":"You said:"' <<<"$answer" || fail "unexpected answer: $answer"
grep -q '^data: \[DONE\]$' <<<"$answer" || fail "no [DONE] in: $answer"
grep -q '"endpoint":"llm","status":200' "$tmp/out/requests.jsonl" || fail "request not logged: $(cat "$tmp/out/requests.jsonl")"
grep -q "sk-script-test" "$tmp/out/requests.jsonl" "$tmp/double.log" && fail "the key was written out"

kill -TERM "$pid"
wait "$pid"
status=$?
pid=
[[ $status -eq 0 ]] || fail "exit status $status after SIGTERM"
[[ -f $tmp/out/port ]] && fail "port left behind"
echo ok
