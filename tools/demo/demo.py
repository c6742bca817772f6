#!/usr/bin/python3
"""The whole road in one run (scripts/demo): the cloud simulator on the host's loopback, a
container booted with systemd and the agent's Debian package installed in it, the device's
registration, a job sent by the cloud over PubNub and its report, then clean tear-down. It
narrates each step and leaves the full logs in build-demo/."""

import json
import shutil
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools" / "cloudsim"))
sys.path.insert(0, str(REPO / "tests" / "fakes"))
import cloudsim  # noqa: E402
import container as containers  # noqa: E402

TAG = "demo"
MACHINE = "kelpos-demo"
LOGS = REPO / "build-demo"
MANAGER = "kelpos-manager.service"
ACTIONS = "kelpos-manager-actions.service"
ACCESS = "/run/kelpos-manager/manager/access"
STARTED = time.monotonic()


def say(text):
    print(f"[{time.monotonic() - STARTED:6.1f}s] {text}", flush=True)


def wait(sim, predicate, what, timeout=60):
    try:
        return sim.wait_until(predicate, timeout)
    except TimeoutError:
        raise SystemExit(f"demo: no {what} within {timeout} s; logs in {LOGS}") from None


def job_seen(sim, key):
    """The "_status" publication carrying the job's final result, and the report before it."""
    def final():
        for p in sim.publications("_status"):
            job = p["message"].get("API_DEVICE_ACTION_JOBS", {}).get(key)
            if job and job.get("API_PROJECT_ACTION_PROGRESS", {}).get("RESULT") != "IN PROGRESS":
                return p
        return None
    publication = wait(sim, final, f"result of {key}")
    reports = [r for r in sim.requests("newdevice")
               if key in (r["json"] or {}).get("API_DEVICE_ACTION_JOBS", {})]
    return publication, reports


def tell_job(sim, key):
    publication, reports = job_seen(sim, key)
    for r in reports:
        job = r["json"]["API_DEVICE_ACTION_JOBS"][key]
        say(f"  cloud: status report POST {r['path']}: device {r['json'].get('API_DEVICE_STATUS')}"
            f", job {job.get('API_PROJECT_ACTION_STATUS')}")
    job = publication["message"]["API_DEVICE_ACTION_JOBS"][key]
    say(f"  cloud: \"_status\" publication: {key} {job['API_PROJECT_ACTION_PROGRESS']['RESULT']}"
        f" {job.get('API_PROJECT_ACTION_STATUS')} \"{job.get('API_PROJECT_ACTION_MESSAGE')}\"")
    return job


def registration(box, sim):
    say("the package's installation started the services; the manager registers:")
    for route, what in (("discovery", "endpoint discovery"), ("new", "registration")):
        r = wait(sim, lambda route=route: sim.requests(route), what)[0]
        say(f"  cloud: {what}: {r['method']} {r['path']}")
    wait(sim, lambda: box.path(ACCESS).exists(), "access file")
    keys = json.loads(box.path(ACCESS).read_text()).get("ApiDeviceAuthKeys", [])
    say(f"  device: access file {ACCESS} written ({len(keys)} key)")
    wait(sim, lambda: box.show(MANAGER, "ActiveState") == "active", "ready manager")
    say(f"  device: {MANAGER} active: \"{box.show(MANAGER, 'StatusText')}\"")


def ping(box, sim, config):
    channel = cloudsim.project_channel(config["API_RESOURCE_ORG_ID"], config["API_PROJECT_ID"],
                                       "_events")
    job = {"API_PROJECT_ACTION": "ping", "API_PROJECT_ACTION_ID": 101,
           "API_DEVICE_PUBLIC_UUID": config["API_DEVICE_PUBLIC_UUID"]}
    # the manager hears the channel once it is ready; a full ping marks that moment
    wait(sim, lambda: sim.publications("_status"), "first status publication")
    say(f"cloud publishes a job on {channel[:40]}...: {json.dumps(job)}")
    sim.publish(channel, job)
    wait(sim, lambda: "Received API Actions: ping" in box.journal(MANAGER), "forwarded job")
    say("  device: the manager heard it on PubNub and handed it to the actions service")
    tell_job(sim, "ping/101")


def save_logs(box):
    units = [MANAGER, ACTIONS, *containers.SERVICES[:1], containers.DOWNLOAD]
    with open(LOGS / "journal.log", "w") as out:
        out.write(box.run("journalctl", "--no-pager", "-o", "short-precise",
                          *[f"--unit={u}" for u in units], check=False).stdout)


def main():
    shutil.rmtree(LOGS, ignore_errors=True)
    LOGS.mkdir()
    deb = containers.package_file()
    with open(LOGS / "cloudsim.log", "w") as simlog:
        def log(record):
            if record["route"] != "subscribe":
                simlog.write(f"{record['method']} {record['path']} [{record['route']}] "
                             f"{record['body']}\n")
                simlog.flush()

        with cloudsim.CloudSim(str(LOGS / "cloudsim"), poll_timeout=1.0, log=log) as sim:
            say(f"cloud simulator: device API {sim.devices_url}, PubNub {sim.pubnub_origin}")
            with containers.booted(MACHINE, LOGS / "container") as box:
                say(f"container {MACHINE} booted with systemd")
                config = containers.device_config(sim, TAG)
                box.point_at(sim)
                box.write(containers.CONFIG, json.dumps(config), 0o600)
                say(f"device image: {containers.SETTINGS} points at the simulator, "
                    f"{containers.CONFIG} names device {config['API_DEVICE_UUID']}")
                box.install(deb)
                say(f"dpkg -i {deb.name}: " + ", ".join(
                    f"{u} {box.systemctl('is-enabled', u, check=False).stdout.strip()}"
                    for u in containers.SERVICES))
                try:
                    registration(box, sim)
                    ping(box, sim, config)
                finally:
                    save_logs(box)
                    (LOGS / "cloud-records.json").write_text(json.dumps(
                        {"requests": sim.requests(), "publications": sim.publications()},
                        indent=1))
                box.dpkg("-P", containers.PACKAGE)
                left = box.run("find", "/etc/systemd/system", "/usr/lib/systemd/system", "-name",
                               "kelpos-*", check=False).stdout.split()
                say(f"dpkg -P {containers.PACKAGE}: services stopped, {len(left)} unit files left")
            say("container powered off")
        say("cloud simulator stopped")
    say(f"full logs: {LOGS}/ (journal.log: the device's services; cloudsim.log and "
        "cloud-records.json: what reached the cloud; container/console.log: the boot)")


if __name__ == "__main__":
    main()
