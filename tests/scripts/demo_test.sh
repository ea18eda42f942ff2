#!/usr/bin/env bash
# The offline demo as scripts/demo runs it, from this build tree: kelmo-gateway-double in the background
# and kelmo-voice-demo against it. The spoken default sentence makes one voice turn with a set_light
# call; the run exits 0, prints the turn's events in order and no error, writes a valid reply WAV of
# more than a second, and the double logged the recognition, model and synthesis requests. Input it
# cannot read (a FIFO, a device, a file too large for a WAV header or for memory) is refused at once.
# Then scripts/demo itself: a typed turn that names a room, refused arguments and input that leave no
# earlier output behind, and its own flags checked before the bootstrap.
set -u
source_dir=${1:?source tree}
build=${2:?build tree}
double=$build/tests/kelmo-gateway-double
example=$build/examples/voice_demo/kelmo-voice-demo
if [[ ! -x $example ]]; then
  echo "skipped: $example is not built (KELMO_BUILD_EXAMPLES is off)"
  exit 0
fi
[[ -x $double ]] || { echo "build kelmo-gateway-double first"; exit 1; }

# Under the sanitizers ONNX Runtime's process-lifetime allocations are suppressed: ctest's debug preset
# passes the suppressions on; a run by hand, or options without them, get the same.
[[ ${LSAN_OPTIONS:-} == *suppressions=* ]] ||
  export LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$source_dir/tests/lsan.supp
KELMO_API_KEY=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
export KELMO_API_KEY

tmp=$(mktemp -d)
gateway=$tmp/gateway
pid=
stop_double() {
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  local status=$?
  pid=
  return "$status"
}
trap 'stop_double; rm -rf "$tmp"' EXIT
show() { for f in "$@"; do [[ -s $f ]] && { echo "--- ${f#"$tmp"/}"; cat "$f"; }; done; }
fail() { echo "$*"; show "$tmp/events.jsonl" "$tmp/example.log" "$gateway/requests.jsonl" "$tmp/double.log"; exit 1; }

sentence="Please turn on the kitchen light."
"$double" --dir "$gateway" --transcript "$sentence" >"$tmp/double.log" 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  [[ -f $gateway/port ]] && break
  kill -0 "$pid" 2>/dev/null || fail "the double exited before it was ready"
  sleep 0.05
done
[[ -f $gateway/port ]] || fail "no port file after 10 s"

"$example" --local-gateway "$gateway" --say "$sentence" --out "$tmp/reply.wav" --timeout-s 60 \
  >"$tmp/events.jsonl" 2>"$tmp/example.log"
status=$?
[[ $status -eq 0 ]] || fail "kelmo-voice-demo exited with $status"
stop_double || fail "the double exited with $? after SIGTERM"

# ---- The events ------------------------------------------------------------------------------------
# Every line starts {"t_ms":N,"type":"...": the type is read from there, before any free text.
types=$(sed -n 's/^{"t_ms":[0-9]*,"type":"\([a-z_.]*\)".*$/\1/p' "$tmp/events.jsonl")
[[ $(wc -l <"$tmp/events.jsonl") -eq $(grep -c . <<<"$types") ]] || fail "event lines without a type"
grep -qx error <<<"$types" && fail "an error event"
# Emotion detection runs beside the reply: its event may come anywhere after the final transcript.
emotion_at=$(grep -nx emotion.detected <<<"$types" | cut -d: -f1)
final_at=$(grep -nx transcript.final <<<"$types" | cut -d: -f1)
[[ $(grep -c . <<<"$emotion_at") -eq 1 ]] || fail "not one emotion.detected event"
((emotion_at > final_at)) || fail "emotion.detected before transcript.final"
# The rest, partials folded: playback starts with the first synthesised audio, before or after the
# reply's final text.
order=$(grep -vx emotion.detected <<<"$types" | uniq | tr '\n' ' ')
expected='^speech\.started speech\.stopped (transcript\.partial )?transcript\.final reply\.started '
expected+='command\.called command\.completed reply\.started (reply\.partial )?(playback\.started )?'
expected+='(reply\.partial )?reply\.final (playback\.started )?playback\.stopped turn\.latency $'
[[ $order =~ $expected ]] || fail "events out of order: $order"
[[ $(grep -cx playback.started <<<"$types") -eq 1 ]] || fail "not one playback.started: $order"
grep -q '"type":"command.called".*"command_name":"set_light"' "$tmp/events.jsonl" || fail "no set_light call"
grep -q "\"type\":\"transcript.final\".*\"text\":\"$sentence\"" "$tmp/events.jsonl" || fail "not the double's transcript"
# Numbers in plain decimal form: the model's confidence of the speech start and the emotion job's.
grep -Eq '"type":"speech.started".*"metadata":\{"confidence":0\.[0-9]+\}' "$tmp/events.jsonl" ||
  fail "speech.started without a plain decimal confidence"
grep -q '"type":"emotion.detected".*"confidence":0\.8}' "$tmp/events.jsonl" || fail "emotion.detected without confidence 0.8"

# ---- The reply WAV ---------------------------------------------------------------------------------
wav=$tmp/reply.wav
[[ -f $wav ]] || fail "no reply WAV"
size=$(stat -c %s "$wav")
tag() { dd if="$wav" bs=1 skip="$1" count=4 status=none; }
uint() { od -An -tu1 -j "$1" -N "$2" "$wav" | awk '{ v = 0; for (i = NF; i >= 1; i--) v = v * 256 + $i; print v }'; }
((size >= 12)) && [[ $(tag 0) == RIFF && $(tag 8) == WAVE ]] || fail "reply.wav is not RIFF/WAVE"
(($(uint 4 4) + 8 == size)) || fail "reply.wav: the RIFF size is not the file's"
at=12 byte_rate=0 data_bytes=
while ((at + 8 <= size)); do
  id=$(tag "$at") length=$(uint $((at + 4)) 4)
  ((at + 8 + length <= size)) || fail "reply.wav: chunk '$id' runs past the end"
  if [[ $id == "fmt " ]]; then
    ((length >= 16)) || fail "reply.wav: short fmt chunk"
    format=$(uint $((at + 8)) 2) channels=$(uint $((at + 10)) 2) rate=$(uint $((at + 12)) 4)
    byte_rate=$(uint $((at + 16)) 4) align=$(uint $((at + 20)) 2) bits=$(uint $((at + 22)) 2)
    ((format == 1 && bits == 16 && channels >= 1 && rate > 0 && align == 2 * channels &&
      byte_rate == rate * align)) || fail "reply.wav: not consistent 16-bit PCM (fmt $format/$channels/$rate/$byte_rate/$align/$bits)"
  elif [[ $id == data ]]; then
    ((byte_rate > 0)) || fail "reply.wav: data before fmt"
    data_bytes=$length
    ((data_bytes % align == 0)) || fail "reply.wav: partial sample frames"
  fi
  at=$((at + 8 + length + length % 2))
done
[[ -n $data_bytes ]] || fail "reply.wav has no data chunk"
((data_bytes > byte_rate)) || fail "reply.wav holds $data_bytes bytes at $byte_rate bytes/s: not over a second"

# ---- The request log -------------------------------------------------------------------------------
log=$gateway/requests.jsonl
grep -v '"status":200' "$log" && fail "a request was refused"
grep -q '"endpoint":"asr","status":200.*"sample_rate":16000' "$log" || fail "no recognition request"
grep -q '"endpoint":"llm","status":200.*"tools":\["set_light"\]' "$log" || fail "no model request offering set_light"
grep '"endpoint":"llm"' "$log" | grep -q '"roles":\[[^]]*"tool"' || fail "no model request with the command's result"
grep -q '"endpoint":"tts","status":200.*"pcm_bytes":[1-9]' "$log" || fail "no synthesis request with audio"
grep -rqF "$KELMO_API_KEY" "$tmp" && fail "the key was written out"
events=$(grep -c . <<<"$types") requests=$(wc -l <"$log")

# ---- Input it cannot read -------------------------------------------------------------------------
# Refused with exit 2 and the reason, before anything runs: a FIFO without a writer (the open must not
# wait for one; `timeout` turns a hang into a failure), a device that never ends, a sparse file larger
# than a RIFF header can describe, and a WAV file of 3 GiB under a 2 GiB address-space limit.
unreadable=$tmp/unreadable  # sparse files of several GiB: removed as soon as the rows are done
mkdir "$unreadable"
mkfifo "$unreadable/fifo.wav"
truncate -s $((4 * 1024 * 1024 * 1024 + 9)) "$unreadable/huge.wav"
# A valid head of mono 16-bit PCM at 16 kHz whose RIFF and data sizes promise the whole 3 GiB.
printf 'RIFF\xf8\xff\xff\xbfWAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00data\xd4\xff\xff\xbf' \
  >"$unreadable/long.wav"
truncate -s $((3 * 1024 * 1024 * 1024)) "$unreadable/long.wav"
refused() {  # file, reason, address-space limit in KiB or none
  local file=$1 reason=$2 limit=${3:-}
  (if [[ -n $limit ]]; then ulimit -v "$limit" || exit 99; fi
   exec timeout 10 "$example" --wav "$file" --out "$unreadable/reply.wav") >/dev/null 2>"$tmp/refused.log"
  local status=$?
  ((status == 2)) || fail "--wav $file exited with $status: $(cat "$tmp/refused.log")"
  [[ $(cat "$tmp/refused.log") == "kelmo-voice-demo: $file: cannot be read ($reason)" ]] ||
    fail "--wav $file refused as: $(cat "$tmp/refused.log")"
}
refused "$unreadable/fifo.wav" "not a regular file"
refused /dev/zero "not a regular file"
refused "$unreadable/huge.wav" "too large for a WAV file"
# AddressSanitizer reserves terabytes of address space up front: such a build cannot start under the limit.
if ldd "$example" | grep -q libasan; then
  echo "the out-of-memory row is for builds without AddressSanitizer: skipped"
else
  refused "$unreadable/long.wav" "out of memory" $((2 * 1024 * 1024))
fi
rm -rf "$unreadable"

# ---- scripts/demo ----------------------------------------------------------------------------------
# The script as a user runs it, in a copy of the checkout whose build/release is this build tree; the
# bootstrap and cmake are stand-ins that only leave a mark.
root=$tmp/root
mkdir -p "$root/scripts" "$root/build" "$tmp/bin"
cp "$source_dir/scripts/demo" "$root/scripts/demo"
echo ': >"$(dirname "$0")/../bootstrapped"' >"$root/scripts/bootstrap"
printf '#!/bin/sh\n: >"%s/built"\n' "$root" >"$tmp/bin/cmake"
chmod +x "$tmp/bin/cmake"
ln -s "$build" "$root/build/release"
demo() { PATH=$tmp/bin:$PATH bash "$root/scripts/demo" "$@" >"$tmp/demo.out" 2>"$tmp/demo.err"; }
out=$root/build/demo
show_demo() { fail "$* (stderr of scripts/demo: $(cat "$tmp/demo.err"))"; }

# A typed turn naming the hall: the double's model picks the room the user named.
demo --text "Turn on the hall light, please." --timeout-s 60 || show_demo "a text-only run exited with $?"
grep -q '"type":"command.called".*"arguments":{"room":"hall","on":true}' "$out/events.jsonl" ||
  show_demo "no set_light call for the hall"
grep -q 'set_light: the hall light is now on' "$tmp/demo.err" || show_demo "the hall light was not switched"
for name in events reply requests; do
  grep -q "^demo: $name: " "$tmp/demo.err" || show_demo "no '$name' line after a run"
done
[[ -s $out/reply.wav ]] || show_demo "no reply.wav"

# Refused arguments or input (exit 2): the outputs of the run before are gone and no path is printed.
printf 'RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x40\x1f\x00\x00\x40\x1f\x00\x00\x01\x00\x08\x00data\x00\x00\x00\x00' \
  >"$tmp/8bit.wav"
mkdir "$tmp/folder.wav"
for args in "--gap-ms soon" "--no-such-flag" "--wav $tmp/missing.wav" "--wav $tmp/8bit.wav" "--wav $tmp/folder.wav"; do
  # shellcheck disable=SC2086  # the cases are word lists
  demo $args
  status=$?
  ((status == 2)) || show_demo "scripts/demo $args exited with $status"
  [[ $(grep -c . "$tmp/demo.err") -eq 1 ]] || show_demo "scripts/demo $args: not a one-line refusal"
  grep -q '^demo: \(events\|reply\|requests\):' "$tmp/demo.err" && show_demo "scripts/demo $args printed output paths"
  [[ -e $out/reply.wav || -s $out/events.jsonl || -s $out/gateway/requests.jsonl ]] &&
    show_demo "scripts/demo $args left an earlier run's output"
done

# The script's own flags are checked before the bootstrap and the build.
rm -f "$root/bootstrapped" "$root/built"
for args in "--transcript" "--say" "--local-gateway $tmp"; do
  # shellcheck disable=SC2086
  demo $args
  status=$?
  ((status == 2)) || show_demo "scripts/demo $args exited with $status"
  [[ -e $root/bootstrapped || -e $root/built ]] && show_demo "scripts/demo $args bootstrapped or built first"
done
grep -rqF "$KELMO_API_KEY" "$tmp" && fail "the key was written out"
echo "ok: $events events, $data_bytes bytes of reply, $requests requests; scripts/demo"
