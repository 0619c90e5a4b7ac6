#!/usr/bin/env bash
# A long recording, measured: on the screen recorder's test desktop (headless sway with the
# portal, PipeWire and its PulseAudio service), a moving picture and a 1 kHz tone play while
# four servers record at once: the computer's sound in Opus, in FLAC and in WAV, and the screen
# with its sound. At the end it prints, for each: the size per hour, the processor time per
# hour of the server with everything it started, resident memory of each of its processes at
# the start and the end (goal: no growth beyond 5 MB), whether the file decodes whole and the
# length it decodes to beside the one Files shows; for the movie also the offset between the
# end of its sound and the end of its pictures (goal under 40 ms).
# Usage: scripts/bench-long-run.sh [minutes, default 120] (after a build; as root)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-120}
rig=$top/server/screen-rig/rig.sh
work=$(mktemp -d /tmp/bench-long-run-XXXXXX)
chmod 755 "$work"
cleanup() {
  pkill -KILL -f "$work" 2>/dev/null || true
  bash "$rig" stop "$work/rig" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
bash "$rig" start "$work/rig" >/dev/null
python3 - "$top" "$rig" "$work" "$minutes" <<'PY'
import json, os, socket, subprocess, sys, time, urllib.request
top, rig, work, minutes = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
tick = os.sysconf("SC_CLK_TCK")

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close(); return port

def in_session(*command, **kwargs):
    return subprocess.Popen(["bash", rig, "run", os.path.join(work, "rig"), *command], **kwargs)

def call(port, method, path, body=None):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        return json.load(answer)

def tree(root):
    """The process and its descendants."""
    children = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            ppid = int(open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        children.setdefault(ppid, []).append(int(pid))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found

def name(pid):
    try:
        return open(f"/proc/{pid}/comm").read().strip()
    except OSError:
        return "?"

def cpu(pids):
    total = 0.0
    for pid in pids:
        try:
            fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
        except OSError:
            pass
    return total

def rss(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    except OSError:
        return None

servers = {}
for label, settings in [("opus", {"recordingFormat": "opus"}), ("flac", {"recordingFormat": "flac"}),
                        ("wav", {"recordingFormat": "wav"}), ("screen", {})]:
    data, support = os.path.join(work, label, "Data"), os.path.join(work, label, "Support")
    os.makedirs(data); os.makedirs(support)
    for folder in (os.path.join(work, label), data, support):
        os.chmod(folder, 0o777)
    with open(os.path.join(support, "settings.json"), "w") as f:
        json.dump(settings, f)
    port = free_port()
    env = dict(os.environ, PORT=str(port), QUORVEL_DATA=data, QUORVEL_SUPPORT=support, QUORVEL_VERSION="0.0.0",
               PATH=f"{top}/build/bin:{os.environ['PATH']}")
    process = in_session("node", f"{top}/app/server/index.js", env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    servers[label] = {"port": port, "process": process, "data": data}
for server in servers.values():
    deadline = time.time() + 30
    while True:
        try:
            call(server["port"], "GET", "/api/ping"); break
        except Exception:
            if time.time() > deadline: sys.exit("a server did not start")
            time.sleep(0.2)

player = in_session("gst-launch-1.0", "-q", "videotestsrc", "pattern=ball", "is-live=true", "!",
                    "video/x-raw,width=640,height=360,framerate=30/1", "!", "waylandsink",
                    "audiotestsrc", "freq=1000", "volume=0.5", "is-live=true", "!", "pulsesink",
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(2)
subprocess.run(["bash", rig, "answer", os.path.join(work, "rig"), "HEADLESS-1"], check=True)
for label, server in servers.items():
    server["name"] = call(server["port"], "POST", "/api/recordings", {"kind": "screen" if label == "screen" else "audio"})["name"]
deadline = time.time() + 60
while not all(call(s["port"], "GET", "/api/recordings/current")["state"] == "recording" for s in servers.values()):
    if time.time() > deadline: sys.exit("not every recording started")
    time.sleep(0.5)
time.sleep(10)
began = time.monotonic()
for server in servers.values():
    pids = tree(server["process"].pid)
    server["cpu0"] = cpu(pids)
    server["rss0"] = {pid: (name(pid), rss(pid)) for pid in pids if name(pid) in ("node", "sonacap", "ffmpeg")}
print(f"recording {minutes:g} minutes…", flush=True)
end = began + minutes * 60
while time.monotonic() < end:
    time.sleep(min(300, max(0, end - time.monotonic())))
    done = (time.monotonic() - began) / 60
    if done < minutes - 0.01: print(f"  {done:.0f} of {minutes:g} minutes", flush=True)
hours = (time.monotonic() - began) / 3600
for server in servers.values():
    pids = tree(server["process"].pid)
    server["cpu1"] = cpu(pids)
    server["rss1"] = {pid: rss(pid) for pid in server["rss0"]}
for server in servers.values():
    call(server["port"], "POST", "/api/recordings/current/stop")
deadline = time.time() + 120
while any(call(s["port"], "GET", "/api/recordings/current") for s in servers.values()):
    if time.time() > deadline: sys.exit("a recording did not finish")
    time.sleep(0.5)
player.kill()

print(f"{'':8} {'MB an hour':>10} {'CPU s an hour':>14} {'listed s':>9} {'decoded s':>10}  decodes whole  resident MB start -> end")
for label, server in servers.items():
    listed = [e for e in call(server["port"], "GET", "/api/recordings") if e["name"] == server["name"]][0]
    file = os.path.join(server["data"], "Recordings", server["name"])
    check = subprocess.run(["ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"], capture_output=True, text=True)
    decoded = float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file],
                                   capture_output=True, text=True).stdout.strip() or 0)
    whole = "yes" if check.returncode == 0 and not check.stderr.strip() else "NO: " + check.stderr.strip()[:60]
    memory = ", ".join(f"{n} {start:.1f} -> {server['rss1'][pid]:.1f}" if server["rss1"][pid] is not None else f"{n} {start:.1f} -> ended"
                       for pid, (n, start) in server["rss0"].items() if start is not None)
    total_seconds = listed["seconds"] or decoded
    print(f"{label:8} {os.path.getsize(file) / 1e6 / (total_seconds / 3600):10.1f} {(server['cpu1'] - server['cpu0']) / hours:14.1f}"
          f" {listed['seconds'] or 0:9.1f} {decoded:10.1f}  {whole:13}  {memory}")
    if label == "screen":
        streams = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,start_time,duration", "-of", "csv=p=0", file],
                                 capture_output=True, text=True).stdout.split()
        ends = {}
        for line in streams:
            kind, start, duration = line.split(",")[:3]
            ends[kind] = float(start) + float(duration)
        if "audio" in ends and "video" in ends:
            print(f"movie: sound ends {1000 * (ends['audio'] - ends['video']):+.1f} ms from its pictures (goal under 40 ms)")
PY
