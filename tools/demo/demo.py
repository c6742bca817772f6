#!/usr/bin/python3
"""Runs kelpos-manager-actions against the cloud simulator (inside scripts/sandbox): a device
configuration and settings pointing at the simulator, a "ping" and a "status" job posted on the
service's socket, and what reached the cloud printed."""

import json
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools" / "cloudsim"))
sys.path.insert(0, str(REPO / "tests" / "fakes"))
import cloudsim  # noqa: E402
import fakes  # noqa: E402

SOCKET = "/run/kelpos-manager/actions/actions.sock"


def post(job):
    body = json.dumps(job).encode()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(15)
        s.connect(SOCKET)
        s.sendall(b"POST /actions/v1.0/actions HTTP/1.1\r\nHost: unix\r\nConnection: close\r\n"
                  b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return reply.decode(errors="replace").split("\r\n\r\n", 1)[-1].strip()


def wait(predicate, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def main(program):
    with cloudsim.CloudSim(tempfile.mkdtemp(prefix="cloudsim-")) as sim:
        for d in ("/data/tavrik/boot", "/run/kelpos-manager/manager", "/run/kelpos-manager/jobs"):
            Path(d).mkdir(parents=True, exist_ok=True)
        Path("/etc/kelpos/manager.conf").write_text(
            f"endpoints = {sim.endpoints_url}\ncertificate = {sim.ca_file}\n"
            f"pubsub_origin = {sim.pubnub_origin}\n")
        Path("/data/tavrik/boot/config.json").write_text(json.dumps({
            "API_DEVICE_NAME": "demo-device", "API_KEY_DEVICES": "demo-key",
            "API_KEY_PUBLISH_RESPONSES": sim.pub_key, "API_KEY_SUBSCRIBE_RESPONSES": sim.sub_key,
            "API_ENDPOINT_DEVICES": sim.devices_url, "API_RESOURCE_ORG_ID": "demo-org",
            "API_PROJECT_ID": "demo-project", "API_DEVICE_UUID": "demo-uuid",
            "API_DEVICE_STATIC_UUID": "demo-static", "API_DEVICE_M2M_UUID": "demo-m2m",
            "API_DEVICE_PUBLIC_UUID": "demo-public", "API_PROJECT_OS": "debian"}))
        # the sandbox's systemctl stands in for the device's: a healthy system
        fakes.script("systemctl", ["is-system-running"], out="running\n")
        print(f"== cloud simulator: {sim.devices_url}, PubNub origin {sim.pubnub_origin}")
        service = subprocess.Popen([program])
        try:
            if not wait(lambda: Path(SOCKET).exists()):
                sys.exit("the service did not start")
            wait(lambda: sim.publications("_status"))
            for job in ({"API_PROJECT_ACTION_ID": 101, "API_PROJECT_ACTION": "ping"},
                        {"API_PROJECT_ACTION_ID": 102, "API_PROJECT_ACTION": "status",
                         "API_DEVICE_READ_INFO": "short"}):
                seen = len(sim.publications("_status"))
                print(f"== posting {json.dumps(job)}: {post(job)}")
                wait(lambda: len(sim.publications("_status")) > seen)
            print("== status reports received by the cloud:")
            for r in sim.requests("newdevice"):
                report = r["json"] or {}
                print(f"  POST {r['path']}: status {report.get('API_DEVICE_STATUS')}, "
                      f"jobs {sorted(report.get('API_DEVICE_ACTION_JOBS', {}))}")
            print("== publications on the project's _status channel:")
            for p in sim.publications("_status"):
                jobs = (p["message"] or {}).get("API_DEVICE_ACTION_JOBS", {})
                for key, job in jobs.items():
                    print(f"  {key}: {job.get('API_PROJECT_ACTION_STATUS')} "
                          f"\"{job.get('API_PROJECT_ACTION_MESSAGE')}\"")
        finally:
            service.terminate()
            print(f"== service stopped with status {service.wait(15)}")


if __name__ == "__main__":
    main(sys.argv[1])
