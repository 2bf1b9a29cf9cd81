#!/usr/bin/env bash
# velmora_kb under 400 connections that drip their request header a byte a
# second (without the token): latency of GET /ping and of an authorised GET
# of the knowledge-base list before and while they drip, the service's peak
# resident memory, and how long the server lets a dripping connection live.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kb="${KB:-$here/build/release/bin/velmora_kb}"
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

coproc KB { HOME="$work" exec "$kb" 2>/dev/null; }
pid=$KB_PID
read -r line <&"${KB[0]}"

python3 - "$line" "$pid" "${DRIPPERS:-400}" "${SECONDS_DRIP:-25}" <<'PY'
import json, socket, statistics, sys, time

report = json.loads(sys.argv[1])
pid, drippers, duration = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
port, token = report["port"], report["auth"]

def rss_kb():
    with open(f"/proc/{pid}/status") as f:
        for l in f:
            if l.startswith("VmRSS:"):
                return int(l.split()[1])
    return 0

def timed_get(path, auth):
    """Milliseconds to a whole answer on a new connection; None on failure."""
    t0 = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        hdr = f"Authorization: {token}\r\n" if auth else ""
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n{hdr}Connection: close\r\n\r\n".encode())
        data = b""
        while True:
            c = s.recv(65536)
            if not c:
                break
            data += c
        s.close()
        if not data.startswith(b"HTTP/1.1 200"):
            return None
    except OSError:
        return None
    return (time.monotonic() - t0) * 1000

# Samples are spaced as they are while the connections drip (a request
# after a pause costs more than one right after another).
def sample(n):
    out = {"ping": [], "list": []}
    for _ in range(n):
        out["ping"].append(timed_get("/ping", False))
        out["list"].append(timed_get("/api/v1/knowledge-bases", True))
        time.sleep(0.2)
    return out

def summary(xs):
    ok = [x for x in xs if x is not None]
    if not ok:
        return "no answer"
    return (f"median {statistics.median(ok):.2f} ms, p95 {p95(ok):.2f} ms, max {max(ok):.2f} ms, "
            f"failed {len(xs) - len(ok)}/{len(xs)}")

def p95(xs):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * 0.95))]

base = sample(30)
print(f"before: GET /ping {summary(base['ping'])}")
print(f"before: authorised GET /api/v1/knowledge-bases {summary(base['list'])}")
rss_before = rss_kb()

line = b"GET /api/v1/knowledge-bases HTTP/1.1\r\nX-Slow: " + b"a" * 4096
conns = {}  # socket -> (opened at, bytes sent)
lifetimes, cut = [], 0

def open_one():
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setblocking(False)
    conns[s] = [time.monotonic(), 0]

for _ in range(drippers):
    open_one()
during = {"ping": [], "list": []}
peak = rss_kb()
end = time.monotonic() + duration
next_drip = time.monotonic()
while time.monotonic() < end:
    now = time.monotonic()
    if now >= next_drip:
        next_drip = now + 1.0
        for s in list(conns):
            opened, sent = conns[s]
            try:
                s.send(line[sent:sent + 1])
                conns[s][1] = sent + 1
                # A closed connection shows as readable with nothing to read.
                if s.recv(1, socket.MSG_PEEK) == b"":
                    raise ConnectionError
            except BlockingIOError:
                pass
            except OSError:
                lifetimes.append(now - opened)
                cut += 1
                s.close()
                del conns[s]
                open_one()  # keep the number dripping
    during["ping"].append(timed_get("/ping", False))
    during["list"].append(timed_get("/api/v1/knowledge-bases", True))
    peak = max(peak, rss_kb())
    time.sleep(0.2)

print(f"while {drippers} connections drip for {duration:.0f} s: GET /ping {summary(during['ping'])}")
print(f"while {drippers} connections drip: authorised GET /api/v1/knowledge-bases {summary(during['list'])}")
print(f"resident memory: {rss_before} kB before, peak {peak} kB while dripping (limit 262144 kB)")
if lifetimes:
    print(f"dripping connections cut by the server: {cut}, lived median {statistics.median(lifetimes):.1f} s, "
          f"max {max(lifetimes):.1f} s")
else:
    print("dripping connections cut by the server: none")
for s in conns:
    s.close()

# One body of 60 MiB that is an array of zeros: the service's peak memory
# while it refuses it.
import threading
body = b"[" + b"0," * (30 << 20) + b"0]"
peak_body, done = rss_kb(), False
def watch():
    global peak_body
    while not done:
        peak_body = max(peak_body, rss_kb())
        time.sleep(0.005)
w = threading.Thread(target=watch)
w.start()
t0 = time.monotonic()
s = socket.create_connection(("127.0.0.1", port), timeout=60)
s.sendall(b"POST /api/v1/knowledge-bases HTTP/1.1\r\nHost: x\r\nAuthorization: " + token.encode() +
          b"\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
          str(len(body)).encode() + b"\r\n\r\n" + body)
answer = b""
while True:
    c = s.recv(65536)
    if not c:
        break
    answer += c
s.close()
done = True
w.join()
code = json.loads(answer.split(b"\r\n\r\n", 1)[1]).get("code")
print(f"one 60 MiB array body: code {code} after {(time.monotonic() - t0) * 1000:.0f} ms, "
      f"peak resident memory {peak_body} kB")

# The usual time: five times the p95 before the drip, at least 20 ms.
usual = max(5 * p95([x for x in base["ping"] + base["list"] if x is not None]), 20)
seen = p95([x for x in during["ping"] + during["list"] if x is not None] or [float("inf")])
failed = sum(x is None for x in during["ping"] + during["list"])
good = failed == 0 and seen <= usual and peak < 262144 and code == 400
print(("ok" if good else "FAILED") + f": p95 while dripping {seen:.2f} ms (bound {usual:.1f} ms), {failed} failed, "
      f"peak {peak} kB, big body answered {code}")
sys.exit(0 if good else 1)
PY
