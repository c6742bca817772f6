#!/bin/bash
# Figures of the static ARMv6 build beside the armhf one, both under qemu's user-mode emulator
# (not run in CI; emulated figures say how the builds compare, not what a board does):
#   - the stripped size of each program;
#   - the start-up time of each program (median of 5 runs of "-version", or of kelpos-download's
#     usage), the armv6 build on the ARM1176 model, the armhf build on qemu's default CPU;
#   - memory (RSS, PSS) of each agent 20 s after its start against the cloud simulator: the
#     emulator's own memory is in the figure, the same for both builds.
#
#   bench/armv6_bench.sh       (needs root; scripts/build armv6 and scripts/build cross-armhf first)
set -euo pipefail
cd "$(dirname "$0")/.."
out="build-bench-armv6"
mkdir -p "$out"
for build in armv6 armhf; do
    for program in kelpos-manager kelpos-manager-actions kelpos-download; do
        cp "build-$build/src/cmd/$program" "$out/$program-$build"
        arm-linux-gnueabihf-strip "$out/$program-$build"
        stat -c %s "$out/$program-$build" |
            awk -v p="$program" -v b="$build" '{ printf "%-24s %-6s stripped %6.2f MiB\n", p, b, $1 / 1048576 }'
    done
done

read -r -d '' bench <<'PY' || true
import json, os, socket, statistics, subprocess, sys, time
from pathlib import Path
sys.path[:0] = ["tools/cloudsim", "tests/fakes"]
import cloudsim, fakes

out = sys.argv[1]
EMULATORS = {"armv6": ["/usr/bin/qemu-arm-static", "-cpu", "arm1176"],
             "armhf": ["/usr/bin/qemu-arm-static"]}

def memory(pid):
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        name, value = line.split(":")
        fields[name] = int(value.split()[0])
    return f"RSS {fields['Rss'] / 1024:5.1f} MiB, PSS {fields['Pss'] / 1024:5.1f} MiB"

with cloudsim.CloudSim("/tmp/kelpos-bench-cloudsim", poll_timeout=0.5) as sim:
    for d in ("/run/kelpos-manager/jobs", "/run/kelpos-manager/manager",
              "/run/kelpos-manager/kelpos-download", "/data/tavrik/boot"):
        os.makedirs(d, exist_ok=True)
    Path("/etc/kelpos/manager.conf").write_text(
        f"endpoints = {sim.endpoints_url}\ncertificate = {sim.ca_file}\n"
        f"pubsub_origin = {sim.pubnub_origin}\n")
    Path("/run/kelpos-manager/manager/kelpos-boot-setup.success").touch()
    Path("/data/tavrik/boot/config.json").write_text(json.dumps({
        "API_DEVICE_NAME": "bench", "API_KEY_DEVICES": "key",
        "API_KEY_PUBLISH_EVENTS": sim.pub_key, "API_KEY_SUBSCRIBE_EVENTS": sim.sub_key,
        "API_KEY_PUBLISH_RESPONSES": sim.pub_key, "API_KEY_SUBSCRIBE_RESPONSES": sim.sub_key,
        "API_ENDPOINT_DEVICES": sim.devices_url, "API_RESOURCE_ORG_ID": "org",
        "API_PROJECT_ID": "project", "API_DEVICE_UUID": "uuid", "API_DEVICE_STATIC_UUID": "s",
        "API_DEVICE_M2M_UUID": "m2m", "API_DEVICE_PUBLIC_UUID": "public"}))
    fakes.script("systemctl", ["is-system-running"], out="running\n")
    # the manager runs only under a service manager's watchdog
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind("/run/kelpos-bench-notify.sock")
    env = dict(os.environ, NOTIFY_SOCKET="/run/kelpos-bench-notify.sock", WATCHDOG_USEC="60000000")

    for build, emulator in EMULATORS.items():
        for program in ("kelpos-manager", "kelpos-manager-actions", "kelpos-download"):
            argv = emulator + [f"{out}/{program}-{build}", "-version"]
            times = []
            for _ in range(5):
                start = time.perf_counter()
                subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                times.append(time.perf_counter() - start)
            print(f"{program:24} {build:6} start-up {statistics.median(times) * 1000:6.0f} ms")
        for program in ("kelpos-manager-actions", "kelpos-manager"):
            log = open(f"{out}/{program}-{build}.log", "w")
            proc = subprocess.Popen(emulator + [f"{out}/{program}-{build}"], stdout=log,
                                    stderr=subprocess.STDOUT, env=env)
            time.sleep(20)
            alive = "running" if proc.poll() is None else f"exited {proc.returncode}"
            print(f"{program:24} {build:6} after 20 s: {memory(proc.pid) if proc.poll() is None else ''} ({alive})")
            proc.terminate()
            proc.wait(30)
PY

exec scripts/sandbox /usr/bin/python3 -c "$bench" "$out"
