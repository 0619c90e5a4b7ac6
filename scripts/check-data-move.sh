#!/usr/bin/env bash
# Checks by hand that moving the data folder loses nothing, against the server component of
# this checkout: a move onto a link to the data folder itself is refused and keeps every file;
# a move onto a disk that runs out of room leaves the old folder whole and in use. The small
# disks are tmpfs mounts, so run it as root. Prints one line per check and "N passed, N failed".
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "check-data-move: run as root (it mounts small disks)" >&2; exit 2; }

work=$(mktemp -d /tmp/quorvel-check-move-XXXXXX)
server=
mounts=()
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[$i]}"; done
  rm -rf "$work"
}
trap cleanup EXIT

support=$work/Support
data=$support/Data
for folder in Recordings Documents Texts; do
  mkdir -p "$data/$folder"
  for i in 1 2 3 4 5 6 7; do head -c $((200000 * i)) /dev/urandom >"$data/$folder/file $i.bin"; done
done
# One digest over every file's name and bytes.
digest() {
  (cd "$1" 2>/dev/null && find Recordings Documents Texts -type f -print0 2>/dev/null | sort -z |
    xargs -0 -r sha256sum | sha256sum | cut -c1-16)
}
before=$(digest "$data")

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
PORT=$port QUORVEL_DATA=$data QUORVEL_SUPPORT=$support QUORVEL_VERSION=0 \
  node "$top/app/server/index.js" >"$work/server.out" 2>&1 &
server=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/ping" >/dev/null && break; sleep 0.1; done

move() {
  curl -s -o "$work/answer.json" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data "{\"path\":\"$1\"}" "http://127.0.0.1:$port/api/settings/data-folder"
}
passed=0
failed=0
check() {
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
    echo "ok: $1"
  else
    failed=$((failed + 1))
    echo "FAILED: $1 (got $2, wanted $3)"
  fi
}

ln -s "$data" "$work/alias"
check "a move onto a link to the data folder is refused" "$(move "$work/alias")" 400
check "and every file is kept" "$(digest "$data")" "$before"
check "through /proc/self/root too" "$(move "/proc/self/root$data")" 400
check "and every file is still kept" "$(digest "$data")" "$before"

# 3 MB for about 8 MB of files: refused before anything is copied.
mkdir -p "$work/small"
mount -t tmpfs -o size=3m tmpfs "$work/small"
mounts+=("$work/small")
check "a move onto a disk without room is refused" "$(move "$work/small/Quorvel")" 507
check "and nothing was copied there" "$(ls -A "$work/small")" ""
# Room on the disk, but its Documents folder is a 1 MB disk of its own: the move runs out
# of room half-way and takes back what it had copied.
umount "$work/small"
mount -t tmpfs -o size=40m tmpfs "$work/small"
mkdir -p "$work/small/Quorvel/Documents"
mount -t tmpfs -o size=1m tmpfs "$work/small/Quorvel/Documents"
mounts+=("$work/small/Quorvel/Documents")
check "a move that runs out of room half-way fails" "$(move "$work/small/Quorvel")" 507
check "and takes back its copy" "$(cd "$work/small/Quorvel" && find . -type f | wc -l)" 0
check "the old folder is whole" "$(digest "$data")" "$before"
check "no data-location names the partial copy" "$(cat "$support/data-location" 2>/dev/null || echo none)" none
listed=$(curl -s "http://127.0.0.1:$port/api/recordings" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')
check "the server still lists the recordings" "$listed" 7

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
