#!/bin/bash
# Measures the actions service in the sandbox against the cloud simulator (not run in CI):
#   memory (RSS, PSS, anonymous) and threads after start and after 1,000 jobs, CPU time while
#   idle for 60 s,
#   requests per second and p50/p99 latency of POST /actions/v1.0/actions, and the time from
#   a posted "ping" to its publication at the simulator.
#
#   bench/actions_bench.sh [PROGRAM]     (default: build/src/cmd/kelpos-manager-actions)
#
# Needs root (the sandbox). The client keeps at most four API jobs in flight, so the API
# queue (5 jobs) never fills and every request is answered 200.
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(readlink -f "${1:-build/src/cmd/kelpos-manager-actions}")
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }

read -r -d '' bench <<'PY' || true
import json, os, socket, statistics, subprocess, sys, time
from pathlib import Path
sys.path[:0] = ["tools/cloudsim", "tests/fakes"]
import cloudsim, fakes

program = sys.argv[1]
# One request on its own connection; its status code. Also run by the clients' process.
POST = """
import json, socket

def post(job, path="/run/kelpos-manager/actions/actions.sock"):
    body = json.dumps(job).encode()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        s.sendall(b"POST /actions/v1.0/actions HTTP/1.1\\r\\nHost: unix\\r\\nConnection: close\\r\\n"
                  b"Content-Length: %d\\r\\n\\r\\n" % len(body) + body)
        data = b""
        while chunk := s.recv(4096):
            data += chunk
    return int(data.split()[1])
"""
exec(POST)

# sys.argv[1] clients, 1,000 jobs numbered from sys.argv[2]; prints the elapsed time and every
# request's latency.
CLIENTS = POST + """
import sys, threading, time
from concurrent.futures import ThreadPoolExecutor

clients, first = int(sys.argv[1]), int(sys.argv[2])
latencies, lock, next_id = [], threading.Lock(), iter(range(first, first + 1000))
def client():
    while True:
        with lock:
            n = next(next_id, None)
        if n is None:
            return
        job = {"API_PROJECT_ACTION_ID": n, "API_PROJECT_ACTION": "feedback-device",
               "API_PROJECT_ACTION_EXTRA": "bench", "API_PROJECT_ACTION_STATUS": "SUCCESS"}
        start = time.perf_counter()
        status = post(job)
        took = time.perf_counter() - start
        assert status == 200, status
        with lock:
            latencies.append(took)
started = time.perf_counter()
with ThreadPoolExecutor(clients) as pool:
    for f in [pool.submit(client) for _ in range(clients)]:
        f.result()
print(json.dumps([time.perf_counter() - started, latencies]))
"""

def memory(pid):
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        name, value = line.split(":")
        fields[name] = int(value.split()[0])
    threads = len(os.listdir(f"/proc/{pid}/task"))
    return (f"RSS {fields['Rss'] / 1024:.1f} MiB, PSS {fields['Pss'] / 1024:.1f} MiB, "
            f"anonymous {fields['Anonymous'] / 1024:.1f} MiB, {threads} threads")

def cpu_seconds(pid):
    stat = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")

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

    proc = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sim.wait_until(lambda: sim.publications("_status"), timeout=30)  # the start-up report
    time.sleep(1)
    print(f"after start:     {memory(proc.pid)}")

    before = cpu_seconds(proc.pid)
    time.sleep(60)
    print(f"idle 60 s:       {cpu_seconds(proc.pid) - before:.3f} s CPU")

    # 1,000 jobs: "feedback-device" runs the whole endpoint, queue and worker path and one
    # publication, without the probes of a status report. The clients run in a process of their
    # own: sharing this one's interpreter lock with the simulator would add its waits to theirs.
    # One client gives the endpoint's latency; four, where each request also waits for the
    # worker to take the others', its throughput.
    def post_jobs(clients, first, published):
        done = subprocess.run([sys.executable, "-c", CLIENTS, str(clients), str(first)],
                              check=True, capture_output=True, text=True)
        elapsed, latencies = json.loads(done.stdout)
        sim.wait_until(lambda: len(sim.publications("_status")) >= published, timeout=120)
        latencies.sort()
        p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
        print(f"POST actions:    {len(latencies) / elapsed:.0f} requests/s, "
              f"p50 {p(0.50):.2f} ms, p99 {p(0.99):.2f} ms ({clients} client(s), 1,000 jobs)")

    post_jobs(1, 1, 1001)
    time.sleep(1)
    print(f"after 1000 jobs: {memory(proc.pid)}")
    post_jobs(4, 1001, 2001)

    samples = []
    for n in range(10):
        sim.clear()
        start = time.perf_counter()
        assert post({"API_PROJECT_ACTION_ID": 5000 + n, "API_PROJECT_ACTION": "ping"}) == 200
        sim.wait_until(lambda: sim.publications("_status"), timeout=60)
        samples.append(time.perf_counter() - start)
        time.sleep(0.2)
    print(f"ping to publish: median {statistics.median(samples) * 1000:.0f} ms, "
          f"max {max(samples) * 1000:.0f} ms (10 pings, full report first)")
    proc.terminate()
    proc.wait(15)
PY

exec scripts/sandbox /usr/bin/python3 -c "$bench" "$program"
