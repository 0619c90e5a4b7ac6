#!/usr/bin/env bash
# The server's event loop while a 300 MB update is checked during a recording: the longest
# time the loop was held up before and during the check, and whether the recording lost any
# sound. Run after a build: bash scripts/bench-event-loop.sh [OTHER_CHECKOUT]
# With another checkout of the project, its server component is measured the same way
# beside this one's (the tools are this build's for both).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
others=("$top")
[ $# -ge 1 ] && others+=("$(cd "$1" && pwd)")
work=$(mktemp -d /tmp/quorvel-bench-loop-XXXXXX)
sound=$work/sound
player=
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  [ -n "$player" ] && kill "$player" 2>/dev/null
  bash "$top/server/sound-server.sh" stop "$sound" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# An update of 300 MB: the built bundle, newer, with random files to make up the size.
mkdir -p "$work/update"
cp -a "$top/build/Quorvel.app" "$work/update/Quorvel.app"
perl -0pi -e 's|(<key>CFBundleShortVersionString</key>\s*<string>)[^<]*|${1}99.0.0|' \
  "$work/update/Quorvel.app/Contents/Info.plist"
mkdir -p "$work/update/Quorvel.app/Contents/Resources/bulk"
have=$(du -sm "$work/update/Quorvel.app" | cut -f1)
for i in $(seq 1 $(((300 - have) / 10))); do
  head -c 10M /dev/urandom >"$work/update/Quorvel.app/Contents/Resources/bulk/part$i"
done
tar -C "$work/update" -cf "$work/update.tar" Quorvel.app
echo "update archive: $(du -m "$work/update.tar" | cut -f1) MB"

bash "$top/server/sound-server.sh" start "$sound" pulseaudio >/dev/null
export PULSE_SERVER=unix:$sound/native
gst-launch-1.0 -q audiotestsrc freq=1000 volume=0.5 ! pulsesink >/dev/null 2>&1 &
player=$!
sleep 1

measure() {
  local checkout=$1 data=$work/data-$RANDOM port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  local delays=$work/delays-$port
  : >"$delays"
  PATH="$top/build/bin:$PATH" PORT=$port QUORVEL_DATA=$data QUORVEL_VERSION=0.1.0 LOOP_DELAY_FILE=$delays \
    node -r "$top/scripts/bench/loop-delay.cjs" "$checkout/app/server/index.js" >"$work/server-$port.log" 2>&1 &
  server=$!
  local url=http://127.0.0.1:$port
  for _ in $(seq 100); do curl -sf "$url/api/ping" >/dev/null && break; sleep 0.1; done
  local post=(curl -sf -H 'Content-Type: application/json')
  "${post[@]}" -d '{"kind":"audio"}' "$url/api/recordings" >/dev/null
  sleep 3
  kill -USR2 "$server"
  sleep 0.2
  local began ended
  began=$(date +%s.%N)
  "${post[@]}" -d "{\"path\":\"$work/update.tar\"}" "$url/api/update/check" >/dev/null
  ended=$(date +%s.%N)
  kill -USR2 "$server"
  sleep 2
  "${post[@]}" -d '{}' "$url/api/recordings/current/stop" >/dev/null
  sleep 1.5
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=
  local wav
  wav=$(ls "$data"/Recordings/*.wav)
  python3 - "$wav" "$delays" "$began" "$ended" "$checkout" <<'PY'
import struct, sys
wav, delays, began, ended, checkout = sys.argv[1:]
data = open(wav, 'rb').read()
samples = struct.unpack('<%df' % ((len(data) - 58) // 4), data[58:58 + (len(data) - 58) // 4 * 4])
# The longest run of silence inside the tone, past the first half second.
longest = run = 0
for value in samples[24000:]:
    run = run + 1 if abs(value) < 1e-4 else 0
    longest = max(longest, run)
before, during = [float(line) for line in open(delays).read().split()[:2]]
print(f"{checkout}: check {float(ended) - float(began):.2f} s; longest event-loop delay "
      f"before the check {before:.1f} ms, during it {during:.1f} ms; "
      f"recording {len(samples) / 48000:.2f} s, longest silence {longest / 48:.1f} ms")
PY
}

for checkout in "${others[@]}"; do measure "$checkout"; done
