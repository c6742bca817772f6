#!/usr/bin/python3
"""The whole road in one run (scripts/demo): the cloud simulator on the host's loopback, a
container booted with systemd and the agent's Debian package installed in it, the device's
registration, a job sent by the cloud over PubNub and its report, an app the cloud deploys from
an archive it serves over HTTPS, run and stopped and deleted, the agent updated to the next
version from the simulator's APT repository, then clean tear-down. It narrates each step and
leaves the full logs in build-demo/.

`demo.py next-version` prints the version the demo updates to, which scripts/demo builds."""

import io
import json
import re
import shutil
import subprocess
import tarfile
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
APP = "demoapp"
APP_UNIT = "demo-web"
# the app's only program, from its own root: busybox, which prints a line every two seconds
APP_COMMAND = ("/bin/busybox sh -c 'while true; do echo demo-web is serving; "
               "/bin/busybox sleep 2; done'")
STARTED = time.monotonic()


def say(text):
    print(f"[{time.monotonic() - STARTED:6.1f}s] {text}", flush=True)


def wait(sim, predicate, what, timeout=60):
    try:
        return sim.wait_until(predicate, timeout)
    except TimeoutError:
        raise SystemExit(f"demo: no {what} within {timeout} s; logs in {LOGS}") from None


def tell_job(sim, key, after):
    """Narrates the status reports sent since the job was published (seq after) and the
    "_status" publication of the job's final result; returns that result."""
    def final():
        for p in sim.publications("_status"):
            job = p["message"].get("API_DEVICE_ACTION_JOBS", {}).get(key)
            if job and job.get("API_PROJECT_ACTION_PROGRESS", {}).get("RESULT") != "IN PROGRESS":
                return job
        return None
    job = wait(sim, final, f"result of {key}", timeout=120)
    for r in sim.requests("newdevice", after=after):
        report = r["json"] or {}
        app = report.get("API_PROJECT_DEVICE_DEPLOYED_APPS", {}).get(APP)
        said = f", {APP} {app['API_PROJECT_APP_STATUS']} {app['API_PROJECT_APP_VERSION']}" if (
            app) else ""
        say(f"  cloud: status report POST {r['path']}: device "
            f"{report.get('API_DEVICE_STATUS')}{said}")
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


def publish(box, sim, config, action, action_id, **fields):
    """A job on the project's events channel, as the cloud sends it; returns its final result."""
    channel = cloudsim.project_channel(config["API_RESOURCE_ORG_ID"], config["API_PROJECT_ID"],
                                       "_events")
    job = {"API_PROJECT_ACTION": action, "API_PROJECT_ACTION_ID": action_id,
           "API_DEVICE_PUBLIC_UUID": config["API_DEVICE_PUBLIC_UUID"], **fields}
    say(f"cloud publishes a job on {channel[:40]}...: {json.dumps(job)}")
    heard = box.journal(MANAGER).count(f"Received API Actions: {action}")
    after = max([r["seq"] for r in sim.requests()], default=0)
    sim.publish(channel, job)
    wait(sim, lambda: box.journal(MANAGER).count(f"Received API Actions: {action}") > heard,
         "forwarded job")
    say("  device: the manager heard it on PubNub and handed it to the actions service")
    return tell_job(sim, f"{action}/{action_id}", after)


def app_archive():
    """demoapp 1.0: its manifest and busybox, packed as the cloud's users upload apps."""
    manifest = (f"name: {APP}\nversion: '1.0'\napps:\n  {APP_UNIT}:\n"
                f"    command: \"{APP_COMMAND}\"\n").encode()
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for name, data, mode in (("app.yaml", manifest, 0o644),
                                 ("bin/busybox", Path("/bin/busybox").read_bytes(), 0o755)):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def app_road(box, sim, config):
    url = sim.put_file(f"{APP}-1.0.tar.gz", app_archive())
    say(f"cloud serves the app archive {APP}-1.0.tar.gz at {url}")
    job = publish(box, sim, config, "deploy-app", 102, API_PROJECT_APP_NAME=APP,
                  API_PROJECT_APP_URL=url, API_PROJECT_APP_FORMAT="compressed")
    for r in sim.requests("files"):
        say(f"  cloud: the device fetched {r['path']}")
    for line in box.journal(containers.DOWNLOAD).splitlines():
        if not line.startswith(("Starting", "Started", "Finished", "kelpos-download.service")):
            say(f"  device: {containers.DOWNLOAD}: {line}")
    if job["API_PROJECT_ACTION_PROGRESS"]["RESULT"] != "SUCCESS":
        raise SystemExit(f"demo: the deployment failed; logs in {LOGS}")
    service = f"{APP_UNIT}.service"
    say(f"  device: {service} {box.show(service, 'ActiveState')}, its root "
        f"{box.show(service, 'RootDirectory')}")
    wait(sim, lambda: "serving" in box.journal(service), "output of the app")
    for line in box.run("journalctl", "--no-pager", "-o", "short", "-n", "3", "-u", service
                        ).stdout.splitlines():
        say(f"  device: journal: {line}")
    publish(box, sim, config, "stop-app", 103, API_PROJECT_APP_NAME=APP)
    say(f"  device: {service} {box.show(service, 'ActiveState')}")
    publish(box, sim, config, "delete-app", 104, API_PROJECT_APP_NAME=APP)
    notices = [r["path"] for r in sim.requests("deleteapp")]
    say(f"  cloud: deletion notice {notices[-1] if notices else '(none)'}; device: app store "
        f"{'still there' if box.path(f'/data/apps/store/{APP}').exists() else 'empty'}")


def next_version(version):
    """The next patch version: "0.9.18~beta" -> "0.9.19~beta"."""
    major, minor, patch, tag = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)(~\w+)?", version).groups()
    return f"{major}.{minor}.{int(patch) + 1}{tag or ''}"


def next_package(deb):
    version = next_version(containers.package_version(deb))
    found = sorted((REPO / "build-deb" / version).glob(f"{containers.PACKAGE}_*.deb"))
    return found[0] if found else None


UPDATE = "kelpos-manager-update.service"


def update_road(box, sim, config, deb, new):
    version = containers.package_version(new)
    # the running version is there too: the update keeps it to roll back to
    sim.publish_package("stable", str(deb))
    sim.publish_package("stable", str(new))
    say(f"cloud publishes {new.name} in the repository's \"stable\" suite")
    pids = {u: box.show(u, "MainPID") for u in (MANAGER, ACTIONS)}
    job = publish(box, sim, config, "update-manager", 105)
    wait(sim, lambda: box.show(UPDATE, "ActiveState") == "inactive", "end of the update")
    for line in box.journal(UPDATE).splitlines():
        if "Update-Manager" in line:
            say(f"  device: {UPDATE}: {line}")
    installed = box.run("dpkg-query", "-W", "-f=${Version}", containers.PACKAGE).stdout
    say(f"  device: {containers.PACKAGE} {installed} installed; "
        + ", ".join(f"{u} restarted ({pids[u]} -> {box.show(u, 'MainPID')})"
                    for u in (MANAGER, ACTIONS)))
    expected = "Update-Manager: started manager version: " + containers.program_version(version)
    if job.get("API_PROJECT_ACTION_MESSAGE") != expected:
        raise SystemExit(f"demo: the update did not report {expected!r}; logs in {LOGS}")


def has_download_unit(deb):
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True,
                             check=True).stdout
    return f"/{containers.DOWNLOAD}" in listing


def save_logs(box):
    units = [MANAGER, ACTIONS, *containers.SERVICES[:1], containers.DOWNLOAD, UPDATE]
    with open(LOGS / "journal.log", "w") as out:
        out.write(box.run("journalctl", "--no-pager", "-o", "short-precise",
                          *[f"--unit={u}" for u in units], check=False).stdout)


def main():
    if sys.argv[1:] == ["next-version"]:
        print(next_version(containers.package_version(containers.package_file())))
        return
    shutil.rmtree(LOGS, ignore_errors=True)
    LOGS.mkdir()
    deb = containers.package_file()
    new = next_package(deb)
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
                    # the manager hears the channel once it is ready; a full ping marks that
                    wait(sim, lambda: sim.publications("_status"), "first status publication")
                    publish(box, sim, config, "ping", 101)
                    if has_download_unit(deb):
                        app_road(box, sim, config)
                    else:
                        say("this package has no download unit: no app deployment")
                    if new:
                        update_road(box, sim, config, deb, new)
                    else:
                        say("no next version built (scripts/demo builds it): no update")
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
