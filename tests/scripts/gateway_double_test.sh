#!/usr/bin/env bash
# kelmo-gateway-double as scripts/demo runs it: started with --dir and the key in the environment, it
# writes ca.pem and then port; a client trusting ca.pem gets an answer, and the request is logged;
# SIGTERM stops it and takes port away. Started again with --port on the port just freed, it listens
# there, says how a library reaches it, and answers at https://127.0.0.1:<port> (an address its
# certificate covers); a second double on a taken port says so and fails before it touches its
# directory, so the running double's files stay as they are. --help names every flag and file; bad
# flags are usage errors.
set -u
build=${2:?build tree}
double=$build/tests/kelmo-gateway-double
[[ -x $double ]] || { echo "build kelmo-gateway-double first"; exit 1; }
tmp=$(mktemp -d)
pid=
cleanup() { [[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "$*"; [[ -f $tmp/double.log ]] && cat "$tmp/double.log"; exit 1; }
export KELMO_API_KEY=sk-script-test

start() {  # double arguments after --dir; waits until the port file is there
  rm -f "$tmp/double.log"
  "$double" --dir "$tmp/out" "$@" 2>"$tmp/double.log" &
  pid=$!
  for _ in $(seq 1 200); do
    [[ -f $tmp/out/port ]] && break
    kill -0 "$pid" 2>/dev/null || fail "the double exited before it was ready"
    sleep 0.05
  done
  [[ -f $tmp/out/port ]] || fail "no port file after 10 s"
  port=$(cat "$tmp/out/port")
  [[ $port =~ ^[0-9]+$ ]] || fail "port file holds '$port'"
}
stop() {
  kill -TERM "$pid"
  wait "$pid"
  local status=$?
  pid=
  [[ $status -eq 0 ]] || fail "exit status $status after SIGTERM"
  [[ -f $tmp/out/port ]] && fail "port left behind"
}
ask() {  # URL, curl arguments: a streamed model request that must be answered and logged
  local url=$1
  shift
  answer=$(curl -sS --max-time 10 --cacert "$tmp/out/ca.pem" "$@" \
    -H "Authorization: Bearer sk-script-test" -H "Content-Type: application/json" \
    -d '{"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]}' \
    "$url/llm/v1/chat/completions") || fail "the request to $url failed"
  grep -q '"content":"You said:"' <<<"$answer" || fail "unexpected answer: $answer"
  grep -q '^data: \[DONE\]$' <<<"$answer" || fail "no [DONE] in: $answer"
  grep -q '"endpoint":"llm","status":200' "$tmp/out/requests.jsonl" || fail "request not logged: $(cat "$tmp/out/requests.jsonl")"
  grep -q "sk-script-test" "$tmp/out/requests.jsonl" "$tmp/double.log" && fail "the key was written out"
}

# ---- Any free port, reached under the build's gateway host --------------------------------------
start --transcript "Hello there."
grep -q "BEGIN CERTIFICATE" "$tmp/out/ca.pem" || fail "ca.pem holds no certificate"
grep -q "PRIVATE KEY" "$tmp/out/ca.pem" && fail "ca.pem holds a private key"
host=$(sed -n 's|^.*KELMO_GATEWAY_BASE_URL:STRING=https://||p' "$build/CMakeCache.txt")
host=${host%%:*}
[[ -n $host ]] || fail "no gateway host in the build's cache"
ask "https://$host:$port" --resolve "$host:$port:127.0.0.1"
stop

# ---- The port it is given -----------------------------------------------------------------------
given=$port
start --port "$given"
[[ $port == "$given" ]] || fail "asked for port $given, listens on $port"
grep -qx "kelmo-gateway-double: serving on 127.0.0.1:$given" "$tmp/double.log" || fail "no line naming the port"
grep -qxF "kelmo-gateway-double: a library reaches it when built with -DKELMO_GATEWAY_BASE_URL=https://127.0.0.1:$given and run with SSL_CERT_FILE=$tmp/out/ca.pem" \
  "$tmp/double.log" || fail "no line saying how a library reaches it"
ask "https://127.0.0.1:$given"
# The port is taken: a second double, in a directory of its own or in the running one's, says so and
# stops without touching the directory. The running one's files are as they were, and it goes on
# answering and logging after them.
files="port requests.jsonl ca.pem"
for file in $files; do cp "$tmp/out/$file" "$tmp/$file.before"; done
for dir in "$tmp/second" "$tmp/out"; do
  "$double" --dir "$dir" --port "$given" >"$tmp/second.log" 2>&1
  status=$?
  ((status == 1)) || fail "a second double on port $given in $dir exited with $status: $(cat "$tmp/second.log")"
  [[ $(cat "$tmp/second.log") == "kelmo-gateway-double: port $given is in use" ]] ||
    fail "a taken port reported as: $(cat "$tmp/second.log")"
done
[[ -e $tmp/second ]] && fail "a second double on a taken port made its directory"
for file in $files; do
  cmp -s "$tmp/$file.before" "$tmp/out/$file" || fail "a second double on a taken port changed $file"
done
ask "https://127.0.0.1:$given"
before=$tmp/requests.jsonl.before
cmp -s -n "$(stat -c %s "$before")" "$before" "$tmp/out/requests.jsonl" &&
  (($(wc -l <"$tmp/out/requests.jsonl") == $(wc -l <"$before") + 1)) ||
  fail "the request log is not the earlier one and one line more: $(od -c "$tmp/out/requests.jsonl" | head)"
stop

# ---- Help and usage errors ----------------------------------------------------------------------
help=$("$double" --help) || fail "--help failed"
for word in --dir --port --transcript --tool-trigger ca.pem requests.jsonl port gateway.test "$host" 127.0.0.1 \
            KELMO_API_KEY SSL_CERT_FILE KELMO_GATEWAY_BASE_URL=https://127.0.0.1:; do
  grep -qF -- "$word" <<<"$help" || fail "--help does not mention $word: $help"
done
for args in "--port 65536" "--port 80a" "--port -1" "--port" "--dir"; do
  # shellcheck disable=SC2086  # the cases are word lists
  "$double" --dir "$tmp/usage" $args >/dev/null 2>"$tmp/usage.log"
  status=$?
  ((status == 2)) || fail "$args exited with $status"
  [[ -e $tmp/usage/port ]] && fail "$args left a port file"
done
echo ok
