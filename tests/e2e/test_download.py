"""The download unit under real systemd: a "deploy-app" posted on the actions socket with the URL
of an archive the simulator serves over HTTPS is fetched by kelpos-download as its own user,
handed back as "local-deploy-app", and runs; a bad archive is reported "FAILED" and leaves the
store as it was; a "deploy-app" that arrives during a download runs after it. Also the unit's
exposure rating."""

import io
import json
import re
import tarfile

from conftest import ACTIONS, wait_for

APP = "dlapp"
UNIT = "dl-web"
ROOT = f"/data/apps/store/{APP}"
POINTS = ("dev", "dev/shm", "dev/mqueue", "tmp", "run")
COMMAND = ("/bin/busybox sh -c 'while true; do echo beat > /heartbeat; "
           "/bin/busybox sleep 1; done'")
DOWNLOAD = "kelpos-download.service"


def archive(version, app=APP, unit=UNIT):
    out = io.BytesIO()
    manifest = (f"name: {app}\nversion: '{version}'\napps:\n  {unit}:\n"
                f"    command: \"{COMMAND}\"\n").encode()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for name, data, mode in ((f"{app}/app.yaml", manifest, 0o644),
                                 (f"{app}/bin/busybox", open("/bin/busybox", "rb").read(), 0o755)):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def result(box, sim, action_id, timeout=120):
    key = f"deploy-app/{action_id}"

    def find():
        for p in sim.publications("_status"):
            job = p["message"].get("API_DEVICE_ACTION_JOBS", {}).get(key)
            if job and job["API_PROJECT_ACTION_PROGRESS"]["RESULT"] in ("SUCCESS", "FAILED"):
                return job
        return None
    try:
        return sim.wait_until(find, timeout)
    except TimeoutError:
        raise AssertionError(f"no result of {key}:\n" + box.journal(DOWNLOAD)[-3000:]
                             + box.journal(ACTIONS)[-3000:]) from None


def post_deploy(box, action_id, url, app=APP):
    assert box.post_job({"API_PROJECT_ACTION_ID": action_id, "API_PROJECT_ACTION": "deploy-app",
                         "API_PROJECT_APP_NAME": app, "API_PROJECT_APP_URL": url,
                         "API_PROJECT_APP_FORMAT": "compressed"})[0] == 200


def deploy(box, sim, action_id, url):
    sim.clear()
    post_deploy(box, action_id, url)
    return result(box, sim, action_id)


def store(box):
    return box.run("find", ROOT, "-not", "-name", "heartbeat", "-printf", "%p %l %U\n").stdout


def remove_app(box, app=APP, unit=UNIT):
    """Everything a deployment of the app left: units, mounts, store, extract and shared."""
    mounts = [f"data-apps-store-{app}-{slot}-{p.replace('/', '-')}.mount"
              for slot in "AB" for p in POINTS]
    box.systemctl("stop", f"{unit}.service", *mounts, check=False)
    box.remove(f"/data/apps/store/{app}", f"/data/apps/extract/uuid-e2e/{app}", "/data/apps/taken",
               f"/data/apps/shared/{app}", f"/etc/systemd/system/{unit}.service",
               *[f"/etc/systemd/system/{m}" for m in mounts])
    box.systemctl("daemon-reload")


def make_app_dirs(box):
    """What the manager sets up at its start (an earlier test may have removed it)."""
    box.run("install", "-d", "-m", "0700", "/data/apps/store")
    for d in ("/data/apps/download", "/data/apps/extract"):
        box.run("install", "-d", "-m", "0700", "-o", "kelpos-download", "-g", "kelpos-download", d)


def test_unit_is_rated_ok_or_better(container):
    out = container.run("systemd-analyze", "security", "--no-pager", DOWNLOAD).stdout
    level = re.search(r"Overall exposure level for kelpos-download\.service: ([0-9.]+) (\w+)", out)
    assert level and level.group(2) in ("SAFE", "OK"), out[-2000:]
    print(f"exposure {level.group(1)} {level.group(2)}")


# Upper bounds of `systemd-analyze security` for the installed units. The actions service runs
# the device's jobs (host name, Wi-Fi and network, unit files, app slots and their mounts), so
# it keeps root, the host's network and UTS namespace, and the capabilities those need.
EXPOSURE_BOUNDS = {
    "kelpos-manager.service": 2.5,
    "kelpos-manager-actions.service": 3.4,
    DOWNLOAD: 1.5,
    "kelpos-boot-setup.service": 1.0,
}


def test_units_stay_within_their_exposure_bounds(container):
    figures = {}
    for unit, bound in EXPOSURE_BOUNDS.items():
        out = container.run("systemd-analyze", "security", "--no-pager", unit).stdout
        level = re.search(rf"Overall exposure level for {re.escape(unit)}: ([0-9.]+)", out)
        assert level, out[-2000:]
        figures[unit] = float(level.group(1))
    print(f"exposure {figures}")
    assert all(figures[u] <= b for u, b in EXPOSURE_BOUNDS.items()), figures


def test_deploy_app_from_the_cloud_runs_and_a_bad_archive_changes_nothing(actions, sim):
    box = actions
    make_app_dirs(box)
    try:
        job = deploy(box, sim, 9101, sim.put_file("dlapp-1.tar.gz", archive("1.0")))
        assert (job["API_PROJECT_ACTION_PROGRESS"]["RESULT"],
                job["API_PROJECT_ACTION_MESSAGE"]) == ("SUCCESS", f"Deploy App '{APP}'"), job
        app = sim.requests("newdevice")[-1]["json"]["API_PROJECT_DEVICE_DEPLOYED_APPS"][APP]
        assert (app["API_PROJECT_APP_STATUS"], app["API_PROJECT_APP_VERSION"]) == ("ACTIVE", "1.0")
        assert box.show(f"{UNIT}.service", "ActiveState") == "active"
        wait_for(lambda: box.path(f"{ROOT}/A/heartbeat").exists(), 15, "the app's heartbeat")
        assert box.run("stat", "-c", "%U", f"{ROOT}/A/bin/busybox").stdout == "root\n"
        # taken from the download user by the report step, moved on into the slot
        assert box.run("stat", "-c", "%U %a", "/data/apps/taken").stdout == "root 700\n"
        assert box.run("find", "/data/apps/taken", "/data/apps/extract", "-mindepth", "1",
                       "-not", "-type", "d").stdout == ""

        # the download itself ran as the unit's user; its report as root
        uid = box.run("id", "-u", "kelpos-download").stdout.strip()
        lines = [json.loads(line) for line in box.run(
            "journalctl", "--no-pager", "-o", "json", "-u", DOWNLOAD).stdout.splitlines()]
        said = {entry.get("MESSAGE"): entry.get("_UID") for entry in lines}
        assert said[f"Info: Downloaded App '{APP}': {len(archive('1.0'))} bytes"] == uid
        assert said[f"Info: App '{APP}' unpacked into /data/apps/extract/uuid-e2e/{APP}, "
                    "deployment requested"] == "0"
        assert box.show(DOWNLOAD, "Result") == "success"

        before = store(box)
        bad = io.BytesIO()
        with tarfile.open(fileobj=bad, mode="w:gz") as tar:
            info = tarfile.TarInfo("../../escape")
            tar.addfile(info, io.BytesIO(b""))
        job = deploy(box, sim, 9102, sim.put_file("dlapp-bad.tar.gz", bad.getvalue()))
        assert (job["API_PROJECT_ACTION_PROGRESS"]["RESULT"], job["API_PROJECT_ACTION_STATUS"],
                job["API_PROJECT_ACTION_MESSAGE"]) == (
            "FAILED", "ERRORS",
            f"Error: Deploy App '{APP}': archive entry \"../../escape\": \"..\" in its path")
        assert store(box) == before
        assert box.run("find", "/data/apps/extract", "/data/apps/download", "-mindepth", "1",
                       "-not", "-type", "d").stdout == ""
        assert box.show(f"{UNIT}.service", "ActiveState") == "active"
        # reported to the cloud; nothing is wrong with the device
        assert box.show(DOWNLOAD, "Result") == "success"
    finally:
        remove_app(box)


def test_a_deploy_app_that_arrives_during_a_download_runs_after_it(actions, sim):
    box = actions
    make_app_dirs(box)
    second_app, second_unit = f"{APP}two", f"{UNIT}-two"
    try:
        # the first download trickles, so that the second request comes while it runs
        sim.set_answer("files", times=1, mode="trickle", chunk=128 * 1024, delay=0.5)
        post_deploy(box, 9103, sim.put_file("dlapp-slow.tar.gz", archive("1.0")))
        wait_for(lambda: box.show(DOWNLOAD, "ActiveState") == "activating", 30, "the download")
        post_deploy(box, 9104, sim.put_file("dlapp2.tar.gz", archive("2.0", second_app, second_unit)),
                    second_app)
        for action_id in (9103, 9104):
            job = result(box, sim, action_id)
            assert job["API_PROJECT_ACTION_PROGRESS"]["RESULT"] == "SUCCESS", job
        for unit in (UNIT, second_unit):
            wait_for(lambda: box.show(f"{unit}.service", "ActiveState") == "active", 30, unit)
        assert f"Info: Deploy App '{second_app}': asked for during this download, downloading it " \
            "next" in box.journal(DOWNLOAD)
    finally:
        remove_app(box)
        remove_app(box, second_app, second_unit)
