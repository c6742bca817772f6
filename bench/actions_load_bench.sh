#!/bin/bash
# Measures the actions service's local API under heavy local load, in the sandbox against the
# cloud simulator (not run in CI):
#   - 1,000 idle connections held open: health latency (p50/p99/max of 100 checks), jobs still
#     accepted, the service's memory with and without them;
#   - 100 concurrent local jobs behind a busy worker ("reset-failed-services" keeps it 2 s):
#     how many were answered 200, how many 503, how many ran, and how long it took.
#
#   bench/actions_load_bench.sh [PROGRAM]     (default: build/src/cmd/kelpos-manager-actions)
#
# Needs root (the sandbox).
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(readlink -f "${1:-build/src/cmd/kelpos-manager-actions}")
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }

read -r -d '' bench <<'PY' || true
import json, os, resource, socket, statistics, subprocess, sys, time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
sys.path[:0] = ["tools/cloudsim", "tests/fakes"]
import cloudsim, fakes

program = sys.argv[1]
SOCKET = "/run/kelpos-manager/actions/actions.sock"
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)

def call(method, path, body=b""):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(60)
        s.connect(SOCKET)
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: unix\r\nConnection: close\r\n"
                  f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        data = b""
        while chunk := s.recv(4096):
            data += chunk
    return int(data.split()[1])

def post(job):
    return call("POST", "/actions/v1.0/actions", json.dumps(job).encode())

def memory(pid):
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        name, value = line.split(":")
        fields[name] = int(value.split()[0])
    threads = len(os.listdir(f"/proc/{pid}/task"))
    return f"RSS {fields['Rss'] / 1024:.1f} MiB, {threads} threads"

def health_latencies(n):
    samples = []
    for _ in range(n):
        start = time.perf_counter()
        assert call("GET", "/actions/v1.0/health") == 200
        samples.append((time.perf_counter() - start) * 1000)
    samples.sort()
    return (f"p50 {samples[n // 2]:.2f} ms, p99 {samples[int(n * 0.99) - 1]:.2f} ms, "
            f"max {samples[-1]:.2f} ms")

with cloudsim.CloudSim("/tmp/kelpos-bench-cloudsim", poll_timeout=0.5) as sim:
    for d in ("/run/kelpos-manager/jobs", "/run/kelpos-manager/manager", "/data/tavrik/boot"):
        os.makedirs(d, exist_ok=True)
    Path("/etc/kelpos/manager.conf").write_text(
        f"endpoints = {sim.endpoints_url}\ncertificate = {sim.ca_file}\n"
        f"pubsub_origin = {sim.pubnub_origin}\n")
    Path("/data/tavrik/boot/config.json").write_text(json.dumps({
        "API_DEVICE_NAME": "bench", "API_KEY_DEVICES": "key",
        "API_KEY_PUBLISH_RESPONSES": sim.pub_key, "API_KEY_SUBSCRIBE_RESPONSES": sim.sub_key,
        "API_ENDPOINT_DEVICES": sim.devices_url, "API_RESOURCE_ORG_ID": "org",
        "API_PROJECT_ID": "project", "API_DEVICE_UUID": "uuid", "API_DEVICE_M2M_UUID": "m2m",
        "API_DEVICE_PUBLIC_UUID": "public"}))
    fakes.script("systemctl", ["is-system-running"], out="running\n")

    log = open("/tmp/kelpos-load-bench.out", "wb")
    proc = subprocess.Popen([program], stdout=log, stderr=subprocess.DEVNULL)
    sim.wait_until(lambda: sim.publications("_status"), timeout=30)  # the start-up report
    time.sleep(1)
    print(f"after start:               {memory(proc.pid)}")
    print(f"health, no load:           {health_latencies(100)}")

    start = time.perf_counter()
    idle = []
    for _ in range(1000):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(SOCKET)
        idle.append(s)
    print(f"1,000 idle connections:    opened in {(time.perf_counter() - start) * 1000:.0f} ms, "
          f"{memory(proc.pid)}")
    print(f"health, 1,000 idle:        {health_latencies(100)}")
    codes = [post({"API_PROJECT_ACTION_ID": n, "API_PROJECT_ACTION": "ping"}) for n in (1, 2)]
    print(f"jobs, 1,000 idle:          answered {codes}")
    time.sleep(5)  # their reports

    # 100 local jobs at once while the worker spends 2 s on one job
    assert post({"API_PROJECT_ACTION": "reset-failed-services"}) == 200
    start = time.perf_counter()
    jobs = [{"API_PROJECT_ACTION": "feedback-device", "API_PROJECT_ACTION_EXTRA": f"job-{n}",
             "API_PROJECT_ACTION_STATUS": "SUCCESS"} for n in range(100)]
    with ThreadPoolExecutor(100) as pool:
        health = pool.submit(health_latencies, 20)
        codes = list(pool.map(post, jobs))
        during = health.result()
    took = time.perf_counter() - start
    out = lambda: Path("/tmp/kelpos-load-bench.out").read_text()
    deadline = time.monotonic() + 60
    while out().count("execute-job: starting action job 'feedback-device'") < 100 \
            and time.monotonic() < deadline:
        time.sleep(0.1)
    ran = out().count("execute-job: starting action job 'feedback-device'")
    print(f"100 jobs, busy worker:     {codes.count(200)} answered 200, {codes.count(503)} 503, "
          f"{ran} ran, all answered in {took:.2f} s")
    print(f"health during the burst:   {during}")
    print(f"after the burst:           {memory(proc.pid)}")
    for s in idle:
        s.close()
    proc.terminate()
    proc.wait(15)
PY

exec scripts/sandbox /usr/bin/python3 -c "$bench" "$program"
