#!/usr/bin/env bash
# The update end to end, on a 300 MB bundle: Quorvel 1.0.0 (the built bundle with 300 MB of
# extra files, signed and notarised with a throw-away authority) is installed in a private
# home and started with the quorvel command; 1.1.0 is published with its signed feed on a
# loopback web server. As the page does, the server is asked to check the feed, download 1.1.0
# and install it. Prints the download's time beside `curl -o` of the same URL from the same
# server, and the time from "Install and restart" to the relaunched server answering with
# 1.1.0, broken down by what a watcher sees happen (polled every 5 ms): the old launcher
# ending, the installer's settle pause, the copy, the verification and exchange, the relaunch
# and the launcher's start; beside it a plain `cp -a` of the same bundle on the same disk.
# Run after a build: scripts/bench-update.sh (curl from scripts/packages/bench.txt)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-update-XXXXXX")
trap 'pkill -KILL -f "$work" 2>/dev/null || true; rm -rf "$work"' EXIT
command -v curl >/dev/null || { echo "bench-update: needs curl (scripts/packages/bench.txt)" >&2; exit 2; }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

bash "$top/bundleswap/tests/make-test-ca.sh" "$work/ca" >/dev/null 2>&1
mkdir -p "$work/trust"
cp "$work/ca/root.pem" "$work/trust/publisher-roots.pem"
cp "$work/ca/notary-root.pem" "$work/trust/notary-roots.pem"
export QUORVEL_TRUST_DIR=$work/trust
export QUORVEL_SIGN_KEY=$work/ca/leaf.key QUORVEL_SIGN_CERT=$work/ca/leaf.pem
export QUORVEL_SIGN_CHAIN=$work/ca/intermediate.pem
export QUORVEL_NOTARY_KEY=$work/ca/notary.key QUORVEL_NOTARY_CERT=$work/ca/notary.pem

# The built bundle and 300 MB more in 5000 files of random bytes.
cp -a "$top/build/Quorvel.app" "$work/Quorvel.app"
base=$(du -sm "$work/Quorvel.app" | cut -f1)
extra=$((300 - base))
per_file=$((extra * 1048576 / 5000))
for d in $(seq -w 0 49); do
  mkdir -p "$work/Quorvel.app/Contents/Resources/data/$d"
  head -c $((100 * per_file)) /dev/urandom | split -b "$per_file" -a 3 - "$work/Quorvel.app/Contents/Resources/data/$d/part"
done
site_port=$(free_port)
feed=http://127.0.0.1:$site_port/feed.json
echo "Faster recordings." > "$work/notes"
release() {  # version folder: the archive's path
  bash "$top/scripts/release.sh" --bundle "$work/Quorvel.app" --version "$1" --team TEAMA12345 \
    --out "$2" --feed "$feed" --notes "en=$work/notes" | sed -n 1p
}
older=$(release 1.0.0 "$work")
mkdir "$work/site"
newer=$(release 1.1.0 "$work/site")
python3 -m http.server --bind 127.0.0.1 --directory "$work/site" "$site_port" >/dev/null 2>&1 &
disown
mkdir "$work/a" "$work/b"
tar -C "$work/a" -xzf "$older"
tar -C "$work/b" -xzf "$newer"
until curl -sf -o /dev/null "$feed"; do sleep 0.1; done
# Once to warm the page cache and the server, as the updater's own run finds them; then the
# best of five, so the peer's figure is the kindest one.
curl -sf -o /dev/null "http://127.0.0.1:$site_port/$(basename "$newer")"
curl_seconds=
for _ in 1 2 3 4 5; do
  start=$(date +%s.%N)
  curl -sf -o "$work/curl-copy" "http://127.0.0.1:$site_port/$(basename "$newer")"
  took=$(echo "$(date +%s.%N) - $start" | bc)
  if [ -z "$curl_seconds" ] || [ "$(echo "$took < $curl_seconds" | bc)" = 1 ]; then curl_seconds=$took; fi
  rm -f "$work/curl-copy"
done
# The updater's transfer alone, best of five likewise: bundleswap --download until it says the
# bytes are in (it then hashes the file, which the check of the download counts).
tool_seconds=$(python3 - "$top/build/bin/bundleswap" "http://127.0.0.1:$site_port/$(basename "$newer")" "$work/tool-copy" <<'PY'
import os, subprocess, sys, time
tool, url, part = sys.argv[1:]
best = None
for _ in range(5):
    if os.path.exists(part): os.remove(part)
    start = time.monotonic()
    run = subprocess.Popen([tool, "--download", url, part], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in run.stderr:
        if line.strip() == "downloaded":
            took = time.monotonic() - start
            best = took if best is None else min(best, took)
    run.wait()
os.remove(part)
print("%.3f" % best)
PY
)
echo "bundle: $(du -sm "$work/b/Quorvel.app" | cut -f1) MB, $(find "$work/b/Quorvel.app" -type f | wc -l) files"

home=$work/home
mkdir -p "$home"
HOME=$home sh "$work/a/install.sh" >/dev/null
target=$home/.local/lib/quorvel/Quorvel.app

# The plain copy the goal is measured against, on the same disk, before anything runs; like
# the installer's, it does not wait for the disk to have written it all.
sync
start=$(date +%s.%N)
cp -a "$work/b/Quorvel.app" "$home/.local/lib/quorvel/.plain-copy.app"
plain=$(echo "$(date +%s.%N) - $start" | bc)
rm -rf "$home/.local/lib/quorvel/.plain-copy.app"
sync

port=$(free_port)
env -i HOME="$home" PATH="$home/.local/bin:/usr/bin:/bin" LANG=C.UTF-8 \
  quorvel --no-browser --port "$port" </dev/null >/dev/null 2>&1 &

python3 - "$port" "$target" "$plain" "$curl_seconds" "$tool_seconds" <<'PY'
import glob, json, os, sys, time, urllib.request
port, target, plain, curl_seconds, tool_seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
base = "http://127.0.0.1:%d" % port

def ping():
    try:
        with urllib.request.urlopen(base + "/api/ping", timeout=1) as r:
            return json.load(r)
    except Exception:
        return None

def state():
    with urllib.request.urlopen(base + "/api/update", timeout=5) as r:
        return json.load(r)

def post(path, body={}):
    request = urllib.request.Request(base + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json", "Host": "127.0.0.1:%d" % port})
    with urllib.request.urlopen(request, timeout=30) as r:
        return json.load(r)

def processes(executable_prefix=None, argument=None):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            exe = os.readlink("/proc/%s/exe" % pid)
            args = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
        except OSError:
            continue
        if executable_prefix and exe.startswith(executable_prefix):
            found.append(int(pid))
        if argument and any(argument.encode() in a for a in args) and exe.endswith("/cp"):
            found.append(int(pid))
    return found

deadline = time.time() + 60
while (ping() or {}).get("version") != "1.0.0":
    if time.time() > deadline: sys.exit("Quorvel 1.0.0 did not start")
    time.sleep(0.1)
launcher_exe = target + "/Contents/MacOS/Quorvel"
old = processes(launcher_exe)
post("/api/update/find")
deadline = time.time() + 60
while state()["state"] != "available":
    if time.time() > deadline: sys.exit("1.1.0 was not offered: %s" % state())
    time.sleep(0.05)
offered = state()
assert offered["state"] == "available" and offered["feed"]["version"] == "1.1.0", offered
d0 = time.monotonic()
post("/api/update/download")
# The transfer runs in bundleswap, so asking the server every 5 ms does not slow it.
while state()["state"] == "downloading":
    time.sleep(0.005)
downloaded = time.monotonic() - d0
while state()["state"] == "verifying":
    time.sleep(0.02)
checked = time.monotonic() - d0 - downloaded
assert state()["state"] == "ready", state()
print("%-42s %6.2f s" % ("bundleswap --download, best of five", tool_seconds))
print("%-42s %6.2f s" % ("curl -o of the same URL, best of five", curl_seconds))
print("transfer against curl: %.2fx (goal <= 1.10x)" % (tool_seconds / curl_seconds))
print("%-42s %6.2f s" % ("download asked of the server, one run", downloaded))
print("%-42s %6.2f s" % ("unpacking and checking the download", checked))
parent = os.path.dirname(target)
inode = os.stat(target).st_ino
marks = {}
copiers = []
t0 = time.monotonic()
try:
    post("/api/update/install-ready")
except Exception:
    pass  # the server exits as it answers
def mark(name):
    if name not in marks: marks[name] = time.monotonic() - t0
while time.monotonic() - t0 < 300:
    staged = glob.glob(os.path.join(parent, ".Quorvel-1.1.0-*.app"))
    if "launcher ended" not in marks and not any(os.path.exists("/proc/%d" % p) for p in old): mark("launcher ended")
    if staged and "copy began" not in marks: mark("copy began")
    if "copy began" in marks and "copy ended" not in marks:
        # Found once, then only looked up, so that watching does not take the copy's processor.
        copiers = copiers or processes(argument=".Quorvel-1.1.0-")
        if not any(os.path.exists("/proc/%d" % p) for p in copiers): mark("copy ended")
    try:
        if os.stat(target).st_ino != inode: mark("exchanged")
    except OSError:
        pass
    if "exchanged" in marks and "relaunched" not in marks and processes(launcher_exe): mark("relaunched")
    if "relaunched" in marks:
        answer = ping()
        if answer and answer.get("version") == "1.1.0":
            mark("answering 1.1.0")
            break
    time.sleep(0.005)
if "answering 1.1.0" not in marks: sys.exit("no answer from 1.1.0: %s" % marks)
steps = [("wait for the launcher to end", None, "launcher ended"),
         ("settle pause", "launcher ended", "copy began"),
         ("copy", "copy began", "copy ended"),
         ("verification and exchange", "copy ended", "exchanged"),
         ("relaunch", "exchanged", "relaunched"),
         ("launcher's start to its server answering", "relaunched", "answering 1.1.0")]
for name, begin, end in steps:
    print("%-42s %6.2f s" % (name, marks[end] - (marks[begin] if begin else 0)))
total = marks["answering 1.1.0"]
print("%-42s %6.2f s" % ("Install and restart to 1.1.0 answering", total))
print("%-42s %6.2f s" % ("plain cp -a of the same bundle", plain))
print("over the plain copy: %+.2f s (goal <= +2.00 s)" % (total - plain))
# The old bundle waits beside the new one until 1.1.0 has answered; then it goes.
while glob.glob(os.path.join(parent, ".Quorvel-*.app")) and time.monotonic() - t0 < 120:
    time.sleep(0.05)
print("%-42s %6.2f s" % ("old bundle removed after", time.monotonic() - t0))
PY
