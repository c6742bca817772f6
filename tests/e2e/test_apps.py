"""The app lifecycle under real systemd: a self-contained busybox app deployed, redeployed, rolled
back, stopped, started, disabled and deleted through the actions service."""

import json
import shutil
from pathlib import Path

from conftest import ACTIONS, PROJECT, wait_for

APP = "busyapp"
UNIT = "busy-web"
DEVICE = "uuid-e2e"
ROOT = f"/data/apps/store/{APP}"
EXTRACT = f"/data/apps/extract/{DEVICE}/{APP}"
GREETING = 'say "hi" to 100% of $HOME'
POINTS = ("dev", "dev/shm", "dev/mqueue", "tmp", "run")
# the app's only program: it stays in its slot, which is its root directory
COMMAND = ("/bin/busybox sh -c 'while true; do echo beat > /heartbeat; "
           "/bin/busybox sleep 1; done'")


def mounts(slot):
    return [f"data-apps-store-{APP}-{slot}-{p.replace('/', '-')}.mount" for p in POINTS]


def unpack(box, version, command=COMMAND):
    """What the download unit leaves: the app in the extract directory, owned by its user."""
    box.remove(EXTRACT)
    box.write(f"{EXTRACT}/app.yaml",
              f"name: {APP}\nversion: '{version}'\napps:\n  {UNIT}:\n    command: \"{command}\"\n")
    binary = box.path(f"{EXTRACT}/bin/busybox")
    binary.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy("/bin/busybox", binary)
    binary.chmod(0o755)
    box.write(f"{EXTRACT}/version.txt", version)
    box.run("chown", "-R", "kelpos-download:kelpos-download", "/data/apps/extract")


def final(box, sim, action, action_id, timeout=90):
    """The published result of a job once it is final, and the status report sent just before."""
    job = finished(box, sim, action, action_id, timeout)
    assert job["API_PROJECT_ACTION_PROGRESS"]["RESULT"] == "SUCCESS", job
    return job, sim.requests("newdevice")[-1]["json"]


def finished(box, sim, action, action_id, timeout=90):
    """The published result of a job once it is final, whatever it is."""
    key = f"{action}/{action_id}"

    def find():
        for p in sim.publications("_status"):
            job = p["message"].get("API_DEVICE_ACTION_JOBS", {}).get(key)
            if job and job["API_PROJECT_ACTION_PROGRESS"]["RESULT"] != "IN PROGRESS":
                return job
        return None
    try:
        return sim.wait_until(find, timeout)
    except TimeoutError:
        raise AssertionError(f"no result of {key}:\n" + box.journal(ACTIONS)[-4000:]) from None


def act(box, sim, action, action_id, **fields):
    sim.clear()
    job = {"API_PROJECT_ACTION_ID": action_id, "API_PROJECT_ACTION": action,
           "API_PROJECT_APP_NAME": APP, **fields}
    assert box.post_job(job)[0] == 200
    reported, report = final(box, sim, "deploy-app" if action == "local-deploy-app" else action,
                             action_id)
    return reported, report.get("API_PROJECT_DEVICE_DEPLOYED_APPS", {}).get(APP)


def deploy(box, sim, action_id, version):
    unpack(box, version)
    return act(box, sim, "local-deploy-app", action_id, API_PROJECT_APP_FORMAT="compressed",
               API_PROJECT_APP_ENV_VARS={"GREETING": GREETING})


def assert_running_in(box, slot):
    path = f"{ROOT}/{slot}"
    assert box.show(f"{UNIT}.service", "ActiveState") == "active"
    assert box.show(f"{UNIT}.service", "RootDirectory") == path
    for name in mounts(slot):
        assert box.show(name, "ActiveState") == "active", name
    heartbeat = box.path(f"{path}/heartbeat")
    heartbeat.unlink(missing_ok=True)
    wait_for(heartbeat.exists, 15, f"a heartbeat in slot {slot}")
    # the tmpfs of the slot is mounted where the app sees /tmp
    assert box.run("findmnt", "-n", "-o", "FSTYPE", f"{path}/tmp").stdout.strip() == "tmpfs"
    pid = box.show(f"{UNIT}.service", "MainPID")
    environ = box.path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    assert f"GREETING={GREETING}".encode() in environ
    assert f"API_PROJECT_ID={PROJECT}".encode() in environ


def remove_app(box):
    """Whatever a test left of the app: its units, mounts, store, extract tree and unit files."""
    box.systemctl("stop", f"{UNIT}.service", *mounts("A"), *mounts("B"), check=False)
    box.remove(ROOT, "/data/apps/extract", "/data/apps/taken", f"/data/apps/shared/{APP}",
               f"/etc/systemd/system/{UNIT}.service",
               *[f"/etc/systemd/system/{m}" for m in mounts("A") + mounts("B")])
    box.systemctl("daemon-reload")


def test_app_lifecycle(actions, sim):
    box = actions
    try:
        job, app = deploy(box, sim, 101, "1.0")
        assert job["API_PROJECT_ACTION_MESSAGE"] == f"Deploy App '{APP}'"
        assert (app["API_PROJECT_APP_STATUS"], app["API_PROJECT_APP_VERSION"]) == ("ACTIVE", "1.0")
        assert box.run("readlink", f"{ROOT}/.###current").stdout == f"{ROOT}/A/\n"
        assert box.run("stat", "-c", "%a %U", f"{ROOT}/A", f"{ROOT}/A/bin/busybox").stdout == (
            "700 root\n755 root\n")
        assert_running_in(box, "A")
        units = [f"/etc/systemd/system/{UNIT}.service"] + [
            f"/etc/systemd/system/{m}" for m in mounts("A")]
        verify = box.run("systemd-analyze", "verify", *units, check=False)
        assert verify.returncode == 0 and verify.stderr == "", verify.stderr

        job, app = deploy(box, sim, 102, "2.0")
        assert (app["API_PROJECT_APP_VERSION"], app["API_PROJECT_APP_PREVIOUS_VERSION"]) == (
            "2.0", "1.0")
        assert box.run("readlink", f"{ROOT}/.###current").stdout == f"{ROOT}/B/\n"
        assert_running_in(box, "B")
        assert box.show(mounts("A")[3], "ActiveState") == "inactive", (
            box.journal(mounts("A")[3]) + box.journal(ACTIONS)[-3000:])

        job, app = act(box, sim, "rollback-app", 103, API_PROJECT_APP_ENV_VARS={"GREETING": GREETING})
        assert (app["API_PROJECT_APP_VERSION"], app["API_PROJECT_APP_PREVIOUS_VERSION"]) == (
            "1.0", "2.0")
        assert_running_in(box, "A")

        job, app = act(box, sim, "stop-app", 104)
        assert app["API_PROJECT_APP_STATUS"] == "INACTIVE"
        assert box.show(f"{UNIT}.service", "ActiveState") == "inactive"
        assert box.show(f"{UNIT}.service", "UnitFileState") == "enabled"

        job, app = act(box, sim, "start-app", 105, API_PROJECT_APP_ENV_VARS={"GREETING": GREETING})
        assert app["API_PROJECT_APP_STATUS"] == "ACTIVE"
        assert_running_in(box, "A")

        job, app = act(box, sim, "disable-app", 106)
        assert app["API_PROJECT_APP_STATUS"] == "INACTIVE"
        assert not box.path(f"/etc/systemd/system/{UNIT}.service").exists()
        assert not any(box.path(f"/etc/systemd/system/{m}").exists() for m in mounts("A"))
        assert box.show(f"{UNIT}.service", "ActiveState") == "inactive"
        assert box.run("findmnt", f"{ROOT}/A/tmp", check=False).returncode != 0

        act(box, sim, "delete-app", 107)
        assert not box.path(ROOT).exists()
        notice, = sim.requests("deleteapp")
        assert notice["json"] == {"API_PROJECT_ID": PROJECT, "API_PROJECT_APP_NAME": APP,
                                  "API_PROJECT_APP_ID": f"{PROJECT}/{APP}",
                                  "API_DEVICE_UUID": DEVICE}
    finally:
        remove_app(box)


def unpack_with_environment_files(box, app, files):
    """An app whose unit <app>-web names environment files, with conf/app.env in its tree."""
    extract = f"/data/apps/extract/{DEVICE}/{app}"
    box.remove(extract)
    listed = "".join(f"      - \"{name}\"\n" for name in files)
    box.write(f"{extract}/app.yaml",
              f"name: {app}\nversion: '1.0'\napps:\n  {app}-web:\n    command: \"{COMMAND}\"\n"
              f"    environmentfiles:\n{listed}")
    box.write(f"{extract}/conf/app.env", "FROM_FILE=read by systemd\nQUOTED='two words'\n")
    binary = box.path(f"{extract}/bin/busybox")
    binary.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy("/bin/busybox", binary)
    binary.chmod(0o755)
    box.run("chown", "-R", "kelpos-download:kelpos-download", "/data/apps/extract")


def deploy_result(box, sim, app, action_id):
    """The final published result of a "local-deploy-app" of app."""
    assert box.post_job({"API_PROJECT_ACTION_ID": action_id, "API_PROJECT_ACTION": "local-deploy-app",
                         "API_PROJECT_APP_NAME": app, "API_PROJECT_APP_FORMAT": "compressed"})[0] == 200

    def find():
        for p in sim.publications("_status"):
            job = p["message"].get("API_DEVICE_ACTION_JOBS", {}).get(f"deploy-app/{action_id}")
            if job and job["API_PROJECT_ACTION_PROGRESS"]["RESULT"] != "IN PROGRESS":
                return job
        return None
    return sim.wait_until(find, 90)


def test_manifest_environment_files_reach_the_app(actions, sim):
    box = actions
    app, bad = "envapp", "envapp-bad"
    root, unit = f"/data/apps/store/{app}", f"{app}-web"
    mount_units = [f"data-apps-store-{app}-A-{p.replace('/', '-')}.mount" for p in POINTS]
    try:
        unpack_with_environment_files(box, app, ["conf/app.env"])
        job = deploy_result(box, sim, app, 201)
        assert job["API_PROJECT_ACTION_PROGRESS"]["RESULT"] == "SUCCESS", job
        text = box.path(f"/etc/systemd/system/{unit}.service").read_text()
        assert f"\n\nEnvironmentFile={root}/A/conf/app.env\n\n" in text
        pid = box.show(f"{unit}.service", "MainPID")
        environ = box.path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
        assert b"FROM_FILE=read by systemd" in environ and b"QUOTED=two words" in environ

        # a name that climbs out of the slot: refused before anything is moved or written
        unpack_with_environment_files(box, bad, ["conf/app.env", "../../../../etc/os-release"])
        job = deploy_result(box, sim, bad, 202)
        assert (job["API_PROJECT_ACTION_PROGRESS"]["RESULT"], job["API_PROJECT_ACTION_MESSAGE"]) == (
            "FAILED", f"Error: Deploy App '{bad}': environment file '../../../../etc/os-release' "
                      "is not a relative path inside the app")
        for path in (f"/data/apps/store/{bad}", f"/data/apps/shared/{bad}",
                     f"/etc/systemd/system/{bad}-web.service"):
            assert not box.path(path).exists(), path
    finally:
        box.systemctl("stop", f"{unit}.service", *mount_units, check=False)
        box.remove(root, "/data/apps/extract", "/data/apps/taken", f"/data/apps/shared/{app}",
                   f"/data/apps/shared/{bad}", f"/etc/systemd/system/{unit}.service",
                   *[f"/etc/systemd/system/{m}" for m in mount_units])
        box.systemctl("daemon-reload")


def test_a_deployment_finished_during_an_outage_is_reported_after_it(actions, sim):
    box = actions
    outbox = box.path("/data/kelpos-manager/outbox")

    def kept_success():
        for entry in outbox.glob("*.json") if outbox.exists() else ():
            job = json.loads(entry.read_text())["publication"]["API_DEVICE_ACTION_JOBS"]
            progress = job.get("deploy-app/201", {}).get("API_PROJECT_ACTION_PROGRESS", {})
            if progress.get("RESULT") == "SUCCESS":
                return True
        return False
    try:
        unpack(box, "1.0")
        sim.stop_server("api")
        sim.stop_server("pubnub")
        try:
            sim.clear()
            assert box.post_job({"API_PROJECT_ACTION_ID": 201,
                                 "API_PROJECT_ACTION": "local-deploy-app",
                                 "API_PROJECT_APP_NAME": APP,
                                 "API_PROJECT_APP_FORMAT": "compressed"})[0] == 200
            wait_for(kept_success, 90, lambda: "the deployment's result kept in the outbox:\n"
                     + box.journal(ACTIONS)[-3000:])
        finally:
            sim.start_server("api")
            sim.start_server("pubnub")
        # the next report that gets through sends what waits
        assert box.post_job({"API_PROJECT_ACTION": "ping"})[0] == 200
        job = finished(box, sim, "deploy-app", 201, timeout=60)
        assert job["API_PROJECT_ACTION_PROGRESS"]["RESULT"] == "SUCCESS", job
        wait_for(lambda: not list(outbox.glob("*.json")), 30, "the outbox emptied")
        act(box, sim, "delete-app", 202)
    finally:
        remove_app(box)


def deploy_failing(box, sim, action_id):
    """Posts a deployment and returns its failed result and the report sent before it."""
    sim.clear()
    assert box.post_job({"API_PROJECT_ACTION_ID": action_id,
                         "API_PROJECT_ACTION": "local-deploy-app", "API_PROJECT_APP_NAME": APP,
                         "API_PROJECT_APP_FORMAT": "compressed",
                         "API_PROJECT_APP_ENV_VARS": {"GREETING": GREETING}})[0] == 200
    job = finished(box, sim, "deploy-app", action_id)
    report = sim.wait_until(lambda: sim.requests("newdevice"))[-1]["json"]
    return job, report.get("API_PROJECT_DEVICE_DEPLOYED_APPS", {}).get(APP)


def test_a_release_that_does_not_come_up_leaves_the_previous_running(actions, sim):
    box = actions
    try:
        job, app = deploy(box, sim, 301, "1.0")
        assert_running_in(box, "A")

        # version 2's unit exits at once
        unpack(box, "2.0", command="/bin/busybox true")
        job, app = deploy_failing(box, sim, 302)
        assert job["API_PROJECT_ACTION_PROGRESS"]["RESULT"] == "FAILED"
        assert job["API_PROJECT_ACTION_MESSAGE"].endswith(": rolled back to 1.0"), job
        assert_running_in(box, "A")
        assert (app["API_PROJECT_APP_VERSION"], app["API_PROJECT_APP_STATUS"]) == ("1.0", "ACTIVE")

        act(box, sim, "delete-app", 304)
    finally:
        remove_app(box)


def test_a_failed_unit_file_write_or_link_switch_leaves_the_previous_running(actions, sim):
    box = actions
    extra = "/etc/systemd/system/busy-extra.service"
    try:
        deploy(box, sim, 311, "1.0")
        # version 2 adds a unit whose file cannot be replaced: the app's own by its copy, and a
        # read-only mount in the way of the file's rename
        box.write(f"{ROOT}/.metafiles/systemd/busy-extra.service", "")
        box.write(extra, "")
        box.run("mount", "--bind", "-o", "ro", extra, extra)
        unpack(box, "2.0")
        yaml = box.path(f"{EXTRACT}/app.yaml")
        yaml.write_text(yaml.read_text() + f"  busy-extra:\n    command: \"{COMMAND}\"\n")
        job, app = deploy_failing(box, sim, 312)
        assert job["API_PROJECT_ACTION_PROGRESS"]["RESULT"] == "FAILED"
        message = job["API_PROJECT_ACTION_MESSAGE"]
        assert "Failed to Generate Systemd file 'busy-extra'" in message, job
        assert message.endswith(": rolled back to 1.0"), job
        assert_running_in(box, "A")
        assert (app["API_PROJECT_APP_VERSION"], app["API_PROJECT_APP_STATUS"]) == ("1.0", "ACTIVE")
        box.run("umount", extra)
        box.remove(extra, f"{ROOT}/.metafiles/systemd/busy-extra.service")

        # something in the way of the new active link
        box.path(f"{ROOT}/.###current.new/x").mkdir(parents=True)
        unpack(box, "3.0")
        job, app = deploy_failing(box, sim, 313)
        assert job["API_PROJECT_ACTION_PROGRESS"]["RESULT"] == "FAILED"
        assert job["API_PROJECT_ACTION_MESSAGE"].endswith(": rolled back to 1.0"), job
        assert box.run("readlink", f"{ROOT}/.###current").stdout == f"{ROOT}/A/\n"
        assert_running_in(box, "A")
        assert (app["API_PROJECT_APP_VERSION"], app["API_PROJECT_APP_STATUS"]) == ("1.0", "ACTIVE")
    finally:
        box.run("umount", extra, check=False)
        box.remove(extra)
        remove_app(box)


def test_a_deployment_cut_by_a_kill_is_reported_interrupted_after_the_restart(actions, sim):
    box = actions
    try:
        deploy(box, sim, 321, "1.0")
        unpack(box, "2.0")
        sim.clear()
        assert box.post_job({"API_PROJECT_ACTION_ID": 322,
                             "API_PROJECT_ACTION": "local-deploy-app", "API_PROJECT_APP_NAME": APP,
                             "API_PROJECT_APP_FORMAT": "compressed",
                             "API_PROJECT_APP_ENV_VARS": {"GREETING": GREETING}})[0] == 200
        # the link has moved; the deployment waits before it commits the app's status
        wait_for(lambda: box.run("readlink", f"{ROOT}/.###current", check=False).stdout
                 == f"{ROOT}/B/\n", 60, "the switch to slot B")
        restarts = int(box.show(ACTIONS, "NRestarts"))
        box.systemctl("kill", "--signal=KILL", ACTIONS)
        # systemd starts the service again; the start reports the job it finds cut off
        job = finished(box, sim, "deploy-app", 322, timeout=90)
        assert (job["API_PROJECT_ACTION_PROGRESS"]["RESULT"],
                job["API_PROJECT_ACTION_MESSAGE"]) == (
            "FAILED", "Action 'deploy-app' interrupted: the agent restarted"), job
        assert int(box.show(ACTIONS, "NRestarts")) == restarts + 1
        wait_for(lambda: not list(box.path("/data/kelpos-manager/taken").glob("*.json")), 30,
                 "the record of the taken job removed")
        # the app is whole: the slot the link names runs, its version written
        assert_running_in(box, "B")
        assert box.path(f"{ROOT}/B/.version").read_text() == "2.0"
        wait_for(box.healthy, 30, "the health endpoint")
    finally:
        remove_app(box)


def test_units_of_the_host_the_agent_and_other_apps_are_refused(actions, sim):
    """A manifest claiming a unit systemd knows that the app did not generate fails before
    anything is stopped or written; the unit keeps running, its file as it was."""
    box = actions
    ssh = "/etc/systemd/system/ssh.service"
    text = ("[Unit]\nDescription=OpenBSD Secure Shell server\n"
            "[Service]\nExecStart=/bin/sleep infinity\n")
    other = "two"
    extract = f"/data/apps/extract/{DEVICE}/{other}"
    try:
        box.write(ssh, text)
        box.systemctl("daemon-reload")
        box.systemctl("start", "ssh.service")
        job, _ = deploy(box, sim, 111, "1.0")
        own = box.path(f"/etc/systemd/system/{UNIT}.service").read_text()
        not_own = f"exists on this device and is not App '{other}''s own"
        for action_id, unit, why in (
                (112, "ssh", f"unit 'ssh' {not_own}"),
                (113, "kelpos-manager-actions", f"unit 'kelpos-manager-actions' {not_own}"),
                (114, "systemd-journald", f"unit 'systemd-journald' {not_own}"),
                (115, UNIT, f"unit '{UNIT}' belongs to App '{APP}'")):
            box.remove(extract)
            box.write(f"{extract}/app.yaml",
                      f"name: {other}\nversion: '1'\napps:\n  {unit}:\n    command: /bin/true\n")
            box.run("chown", "-R", "kelpos-download:kelpos-download", "/data/apps/extract")
            sim.clear()
            assert box.post_job({"API_PROJECT_ACTION_ID": action_id,
                                 "API_PROJECT_ACTION": "local-deploy-app",
                                 "API_PROJECT_APP_NAME": other,
                                 "API_PROJECT_APP_FORMAT": "compressed"})[0] == 200

            def result():
                for p in sim.publications("_status"):
                    got = p["message"].get("API_DEVICE_ACTION_JOBS", {}).get(
                        f"deploy-app/{action_id}")
                    if got and got["API_PROJECT_ACTION_PROGRESS"]["RESULT"] != "IN PROGRESS":
                        return got
                return None
            got = sim.wait_until(result, 60)
            assert (got["API_PROJECT_ACTION_PROGRESS"]["RESULT"],
                    got["API_PROJECT_ACTION_MESSAGE"]) == (
                "FAILED", f"Error: Deploy App '{other}': {why}"), got
        assert box.path(ssh).read_text() == text
        assert box.show("ssh.service", "ActiveState") == "active"
        assert box.show("ssh.service", "UnitFileState") in ("static", "disabled")
        assert box.show(ACTIONS, "ActiveState") == "active"
        assert box.path(f"/etc/systemd/system/{UNIT}.service").read_text() == own
        assert_running_in(box, "A")
        assert not box.path(f"/data/apps/store/{other}").exists()

        # deleted while running: the agent unmounts what the slot holds, deepest first
        act(box, sim, "delete-app", 116)
        assert not box.path(ROOT).exists()
        assert box.run("findmnt", "-rn", "-o", "TARGET", check=False).stdout.count(ROOT) == 0
        assert box.show("ssh.service", "ActiveState") == "active"
    finally:
        box.systemctl("stop", "ssh.service", f"{UNIT}.service", *mounts("A"), check=False)
        for point in ("dev", "tmp", "run"):
            box.run("umount", "-R", f"{ROOT}/A/{point}", check=False)
        box.remove(ssh, ROOT, "/data/apps/extract", "/data/apps/taken", f"/data/apps/shared/{APP}",
                   f"/etc/systemd/system/{UNIT}.service",
                   *[f"/etc/systemd/system/{m}" for m in mounts("A")])
        box.systemctl("daemon-reload")
