#!/usr/bin/env bash
# The processor time of encoding an hour of sound as a recording does it (the server's encoder,
# fed 20 ms pieces as the recorder delivers them, piped to ffmpeg) beside ffmpeg encoding the
# same hour from a file with the same codec and settings, in Opus and FLAC, and their sizes.
# The recording's cost of encoding is its whole time less that of the same feed with nothing
# encoded (the pieces taken and dropped), which every format pays. Three rounds in turn; the
# medians are printed. The sound: pink noise with a slow tremolo, mono 32-bit float at 48000 Hz.
# Usage: scripts/bench-encode.sh [minutes, default 60]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-60}
rounds=3
work=$(mktemp -d /tmp/bench-encode-XXXXXX)
trap 'rm -rf "$work"' EXIT
sox -n -r 48000 -c 1 -t f32 "$work/sound.f32" synth "$((minutes * 60))" pinknoise tremolo 3 60 vol 0.3

# Processor seconds (user and system) of the command and everything it waited for.
cpu() {
  bash -c '"$@" >/dev/null; times' cpu "$@" | tail -1 |
    awk '{ split($1, u, /m|s/); split($2, s, /m|s/); printf "%.2f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }'
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
codec() { node -e 'console.log(require(process.argv[1]).FORMATS[process.argv[2]].codec.join("\n"))' "$top/app/server/encoder.js" "$1"; }
# The recorder's feed: 20 ms pieces to the encoder (format "none": taken and dropped).
feed() {
  node -e '
    const fs = require("node:fs");
    const { EncodedWriter } = require(process.argv[1]);
    const [file, out, format] = process.argv.slice(2);
    const writer = format === "none" ? null : new EncodedWriter(out, 48000, format);
    const fd = fs.openSync(file, "r");
    (async () => {
      for (;;) {
        const piece = Buffer.alloc(960 * 4);
        const got = fs.readSync(fd, piece, 0, piece.length, null);
        if (got === 0) break;
        if (!writer) continue;
        writer.write(piece.subarray(0, got));
        if (writer.child.stdin.writableLength > 1 << 20) await new Promise((resolve) => writer.child.stdin.once("drain", resolve));
      }
      if (writer) await writer.close();
    })();' "$top/app/server/encoder.js" "$work/sound.f32" "$@"
}
export -f feed
export top work

for format in opus flac; do
  mapfile -t settings < <(codec "$format")
  theirs=() ours=() whole=() bare=()
  for _ in $(seq "$rounds"); do
    rm -f "$work/peer.$format" "$work/ours.$format"
    theirs+=("$(cpu ffmpeg -hide_banner -loglevel error -nostdin -f f32le -ar 48000 -ac 1 -i "$work/sound.f32" \
      "${settings[@]}" -y "$work/peer.$format")")
    all=$(cpu feed "$work/ours.$format" "$format")
    none=$(cpu feed - none)
    whole+=("$all") bare+=("$none")
    ours+=("$(echo "$all - $none" | bc)")
  done
  ours=$(median "${ours[@]}") theirs=$(median "${theirs[@]}")
  size() { echo "scale=1; $(stat -c %s "$1") * 60 / $minutes / 1000000" | bc; }
  echo "$format: the recording's encoding ${ours} s of processor time (feed and encoding $(median "${whole[@]}") s," \
    "feed alone $(median "${bare[@]}") s), ffmpeg from a file ${theirs} s: $(echo "scale=2; $ours / $theirs" | bc)x" \
    "(goal <= 1.10x); $(size "$work/ours.$format") MB an hour (ffmpeg's $(size "$work/peer.$format") MB)"
done
