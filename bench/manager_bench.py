"""The measurements of bench/manager_bench.sh; argument: the per-unit manager to compare, or
"latency" for the publish -> POST part alone."""

import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO / "tests" / "e2e"), str(REPO / "tools" / "cloudsim")]
import cloudsim  # noqa: E402
import conftest  # noqa: E402
import container as containers  # noqa: E402
from conftest import ACTIONS, ORG, PROJECT, wait_for  # noqa: E402

MANAGER = "kelpos-manager.service"
STEADY = 120
JOBS = 200


def deploy_apps(box):
    for a in range(10):
        app = f"benchapp{a}"
        slot = f"/data/apps/store/{app}/A"
        units = [f"{app}-u{u}" for u in range(3)]
        box.write(f"{slot}/app.yaml", f"name: {app}\nversion: 1.0\napps:\n" + "".join(
            f"  {unit}:\n    command: /bin/sleep infinity\n" for unit in units))
        box.write(f"{slot}/.version", "1.0")
        box.run("ln", "-sfn", f"{slot}/", f"/data/apps/store/{app}/.###current")
        for unit in units:
            box.write(f"/etc/systemd/system/{unit}.service",
                      "[Service]\nExecStart=/bin/sleep infinity\n")
    box.systemctl("daemon-reload")
    box.run("sh", "-c", "systemctl start benchapp*-u*.service")


def cpu_usec(box):
    """The unit cgroup's cpu.stat usage when the container has the cpu controller; otherwise
    the main process's user and system time with that of its waited-for children (every
    systemctl it runs)."""
    usage = box.show(MANAGER, "CPUUsageNSec")
    if usage.isdigit():
        return int(usage) // 1000
    pid = box.show(MANAGER, "MainPID")
    fields = box.path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = sum(int(f) for f in fields[11:15])  # utime stime cutime cstime
    return ticks * 1000000 // os.sysconf("SC_CLK_TCK")


def start_manager(box, program=None):
    dropin = "/run/systemd/system/kelpos-manager.service.d/bench.conf"
    text = "[Service]\nCPUAccounting=yes\n"
    if program:
        box.write("/run/bench/kelpos-manager", "")
        shutil.copyfile(program, box.path("/run/bench/kelpos-manager"))
        box.run("chmod", "755", "/run/bench/kelpos-manager")
        text += "ExecStart=\nExecStart=/run/bench/kelpos-manager\n"
        # a systemctl that is not the system's own path: every question goes to a process, as
        # in the loop compared with, and not to systemd's bus
        box.run("mkdir", "-p", "/run/bench/bin")
        box.run("ln", "-sf", "/usr/bin/systemctl", "/run/bench/bin/systemctl")
        text += "Environment=PATH=/run/bench/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
    box.write(dropin, text)
    box.systemctl("daemon-reload")
    box.systemctl("start", MANAGER)


def steady_cpu(box, label):
    time.sleep(20)  # past the first full ping and its report
    before, t0 = cpu_usec(box), time.monotonic()
    time.sleep(STEADY)
    used, span = cpu_usec(box) - before, time.monotonic() - t0
    share = used / 1e6 / span * 100
    print(f"CPU {label}: {used / 1e6:.2f} s over {span:.0f} s = {share:.2f} % of one core",
          flush=True)
    return share


def memory(box):
    pid = box.show(MANAGER, "MainPID")
    status = box.path(f"/proc/{pid}/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines())
    threads = []
    for task in sorted(box.path(f"/proc/{pid}/task").iterdir()):
        threads.append((task / "comm").read_text().strip())
    print(f"memory idle: VmRSS {fields['VmRSS'].strip()}, RssAnon {fields['RssAnon'].strip()}, "
          f"RssFile {fields['RssFile'].strip()}, threads {len(threads)}", flush=True)
    stacks = []
    for task in sorted(box.path(f"/proc/{pid}/task").iterdir()):
        stack = box.run("cat", f"/proc/{pid}/task/{task.name}/stack", check=False).stdout
        stacks.append(stack.splitlines()[0] if stack else "?")
    print("thread wait points:", ", ".join(stacks), flush=True)


def binary_size():
    with tempfile.TemporaryDirectory() as d:
        copy = Path(d) / "kelpos-manager"
        shutil.copyfile(REPO / "build" / "src" / "cmd" / "kelpos-manager", copy)
        subprocess.run(["strip", str(copy)], check=True)
        print(f"stripped binary: {copy.stat().st_size / 1e6:.2f} MB", flush=True)


def latency(box, sim):
    """Publish to POST: the actions socket is ours for this part."""
    box.systemctl("stop", ACTIONS)
    path = box.path("/run/kelpos-manager/actions/actions.sock")
    if path.exists():
        path.unlink()
    arrived = {}
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(str(path))
    server.listen(16)

    def serve():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    data += conn.recv(65536)
                head, _, body = data.partition(b"\r\n\r\n")
                length = int(next(line.split(b":")[1] for line in head.split(b"\r\n")
                                  if line.lower().startswith(b"content-length")))
                while len(body) < length:
                    body += conn.recv(65536)
                job = json.loads(body)
                arrived[job.get("API_PROJECT_ACTION_ID")] = time.monotonic()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    threading.Thread(target=serve, daemon=True).start()
    # when the simulator's poll hands over a reply with messages: the split between the
    # simulator (publish -> reply) and the road from there (TLS, the agent, the socket)
    replied = []
    poll = sim.pubnub.poll

    def timed_poll(*args, **kwargs):
        body = poll(*args, **kwargs)
        if body and b'"m":[]' not in body:
            replied.append(time.monotonic())
        return body
    sim.pubnub.poll = timed_poll
    channel = cloudsim.project_channel(ORG, PROJECT, "_events")
    took, sim_part, road = [], [], []
    for i in range(1, JOBS + 1):
        replied.clear()
        start = time.monotonic()
        sim.publish(channel, {"API_PROJECT_ACTION": "reboot", "API_PROJECT_ACTION_ID": i,
                              "API_DEVICE_PUBLIC_UUID": "public-e2e"})
        wait_for(lambda: i in arrived, 10, f"job {i}", pause=0.0005)
        took.append((arrived[i] - start) * 1000)
        if replied:
            sim_part.append((replied[0] - start) * 1000)
            road.append((arrived[i] - replied[0]) * 1000)
    sim.pubnub.poll = poll
    server.close()

    def summary(values):
        values = sorted(values)
        return (f"median {statistics.median(values):.1f} ms, "
                f"p99 {values[int(len(values) * 0.99) - 1]:.1f} ms, max {values[-1]:.1f} ms")
    print(f"publish -> POST over {JOBS} jobs: {summary(took)}", flush=True)
    print(f"  publish -> simulator's reply: {summary(sim_part)}", flush=True)
    print(f"  reply -> POST (TLS, agent, socket): {summary(road)}", flush=True)


def main():
    perunit = sys.argv[1]
    if perunit == "latency":
        with tempfile.TemporaryDirectory() as d, \
                cloudsim.CloudSim(str(Path(d) / "sim"), poll_timeout=280) as sim, \
                containers.booted(conftest.MACHINE, Path(d) / "container") as box:
            box.install(containers.package_file())
            conftest.prepare_device(box, sim)
            box.systemctl("start", ACTIONS)
            start_manager(box)
            time.sleep(8)
            latency(box, sim)
        return
    binary_size()
    with tempfile.TemporaryDirectory() as d, \
            cloudsim.CloudSim(str(Path(d) / "sim"), poll_timeout=280) as sim, \
            containers.booted(conftest.MACHINE, Path(d) / "container") as box:
        # the package of build-deb/; the comparison's manager replaces its program by drop-in
        box.install(containers.package_file())
        conftest.prepare_device(box, sim)
        deploy_apps(box)
        box.systemctl("start", ACTIONS)
        start_manager(box)
        time.sleep(3)
        memory(box)
        steady_cpu(box, "unit states in one call per pass")
        box.systemctl("stop", MANAGER)
        start_manager(box, perunit)
        steady_cpu(box, "one call and summary per unit")
        box.systemctl("stop", MANAGER)
        start_manager(box)
        time.sleep(8)
        latency(box, sim)


if __name__ == "__main__":
    main()
