#!/usr/bin/env bash
# Memory of the running Tessary under 32 requests at once, each just under the socket's 1 MiB
# limit and made of "[{},{},...]" (about 350,000 values, so refused by the 100,000-value bound
# once read), then 32 at once that hold exactly 100,000 values and are answered: peak resident
# memory while they are served and resident memory afterwards, from /proc. Goals: a peak under
# 64 MiB and, afterwards, back near the idle figure.
# Usage: bash bench/app-requests.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/default}"
rounds="${2:-3}"
home="$(mktemp -d)"
trap 'kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
XDG_STATE_HOME="$home/state" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" HOME="$home" \
  TESSARY_SOCKET_PATH="$home/mcp.sock" "$build/Tessary.app/Contents/MacOS/Tessary" 2>/dev/null &
pid=$!
python3 - "$pid" "$home/mcp.sock" "$rounds" <<'PY'
import socket, sys, threading, time
pid, path, rounds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])

def status(field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    raise SystemExit("no %s for pid %d" % (field, pid))

deadline = time.monotonic() + 20
while True:
    try:
        s = socket.socket(socket.AF_UNIX); s.connect(path); s.close(); break
    except OSError:
        if time.monotonic() > deadline: raise SystemExit("Tessary did not open its socket")
        time.sleep(0.1)
time.sleep(2)  # the first samples
idle = status("VmRSS")

near_limit = b'{"id":1,"tool":"get_cpu","args":{"pad":[' + b",".join([b"{}"] * 349000) + b"]}}\n"
at_bound = b'{"id":1,"tool":"get_cpu","args":{"pad":[' + b",".join([b"{}"] * 99995) + b"]}}\n"
assert len(near_limit) < 1 << 20, len(near_limit)
replies, lock = [], threading.Lock()

def client(body):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.sendall(body)
    reply = b""
    while not reply.endswith(b"\n"):
        chunk = s.recv(65536)
        if not chunk: break
        reply += chunk
    s.close()
    with lock: replies.append(reply)

for body in [near_limit] * rounds + [at_bound] * rounds:
    threads = [threading.Thread(target=client, args=(body,)) for _ in range(32)]
    for t in threads: t.start()
    for t in threads: t.join()
time.sleep(1.5)  # connection threads finish their drain and exit
after = status("VmRSS")
peak = status("VmHWM")
refused = sum(1 for r in replies if b"100,000 values" in r)
answered = sum(1 for r in replies if r.startswith(b'{"json"') or b'"ok":true' in r)
print("32 requests at once, %d rounds of each: %d bytes refused for their values (%d of %d), "
      "%d bytes of 100,000 values answered (%d of %d)" %
      (rounds, len(near_limit), refused, 32 * rounds, len(at_bound), answered, 32 * rounds))
print("resident memory: idle %.1f MiB, peak %.1f MiB (goal: under 64 MiB), afterwards %.1f MiB" %
      (idle, peak, after))
sys.exit(0 if peak < 64 and refused + answered == len(replies) else 1)
PY
