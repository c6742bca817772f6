"""App actions of the built kelpos-manager-actions program, inside scripts/sandbox, against the
cloud simulator; systemctl, systemd-escape and umount are fakes whose call log is the record of
what the service asked of systemd. The waits of the actions are real, so these take a while."""

import json
import os
import stat
import subprocess
from pathlib import Path

import pytest

from test_actions_program import (CONFIG, PROJECT, Service, device_config, fakes, header,
                                  service, post_job, sim, started, wait_for)  # noqa: F401

STORE = Path("/data/apps/store")
EXTRACT = Path("/data/apps/extract/uuid-1")
UNITS = Path("/etc/systemd/system")
# root's: trees taken from the download user (by its report step as <app>~<action id>)
TAKEN = Path("/data/apps/taken")
DOWNLOAD_ENV = Path("/run/kelpos-manager/kelpos-download/current_environment")
POINTS = ("/dev", "/dev/mqueue", "/dev/shm", "/run", "/tmp")


def mount_names(app, slot):
    return sorted(f"data-apps-store-{app}-{slot}{p.replace('/', '-')}.mount" for p in POINTS)


@pytest.fixture
def device(sim):  # noqa: F811
    fakes.reset_fakes()
    for top in ("/data", "/run/kelpos-manager", "/etc/kelpos", "/etc/systemd/system"):
        for entry in Path(top).iterdir():
            subprocess.run(["rm", "-rf", str(entry)], check=True)
    for d in (Path("/run/kelpos-manager/jobs"), Path("/run/kelpos-manager/manager"),
              CONFIG.parent, DOWNLOAD_ENV.parent, STORE):
        d.mkdir(parents=True, exist_ok=True)
    Path("/etc/kelpos/manager.conf").write_text(
        f"endpoints = {sim.endpoints_url}\ncertificate = {sim.ca_file}\n"
        f"pubsub_origin = {sim.pubnub_origin}\n")
    CONFIG.write_text(json.dumps(device_config(sim)))
    fakes.script("systemctl", ["is-system-running"], out="running\n")
    fakes.script("systemctl", ["show", "-p", "ActiveState"], out="ActiveState=active\n",
                 match="prefix")
    for slot in "AB":
        for point in POINTS:
            name = f"data-apps-store-demo-{slot}{point.replace('/', '-')}.mount\n"
            fakes.script("systemd-escape", ["-p", "--suffix", "mount",
                                            f"/data/apps/store/demo/{slot}/{point}"], out=name)
    sim.clear_answers()
    sim.clear()
    return sim


def extract_app(version, env=None):
    app = EXTRACT / "demo"
    app.mkdir(parents=True)
    lines = [f"name: demo\nversion: '{version}'\napps:\n  web:\n    command: bin/web\n"]
    if env:
        lines.append("    environment:\n" + "".join(f"      {k}: '{v}'\n" for k, v in env.items()))
    (app / "app.yaml").write_text("".join(lines))
    (app / "payload").write_text(version)


def result_of(sim, key, final=("SUCCESS", "FAILED", "IGNORED"), timeout=60):
    """The last publication of a job that carries a final progress."""
    def find():
        done = [p["message"]["API_DEVICE_ACTION_JOBS"][key] for p in sim.publications("_status")
                if key in p["message"].get("API_DEVICE_ACTION_JOBS", {})
                and p["message"]["API_DEVICE_ACTION_JOBS"][key]["API_PROJECT_ACTION_PROGRESS"]
                ["RESULT"] in final]
        return done[-1] if done else None
    return sim.wait_until(find, timeout)


def outcome(job):
    return (job["API_PROJECT_ACTION_PROGRESS"]["RESULT"], job.get("API_PROJECT_ACTION_STATUS"),
            job.get("API_PROJECT_ACTION_HTTP_CODE"), job.get("API_PROJECT_ACTION_MESSAGE"))


def systemctl_calls():
    """The fakes' calls, without the service's status probes."""
    return [c for c in fakes.all_calls()
            if c[0] in ("systemctl", "umount") and c[1] not in ("is-system-running", "show",
                                                                 "--failed", "--no-pager")]


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def deploy(service, action_id, version, env=None):
    extract_app(version, env)
    assert post_job({"API_PROJECT_ACTION_ID": action_id, "API_PROJECT_ACTION": "local-deploy-app",
                     "API_PROJECT_APP_NAME": "demo", "API_PROJECT_APP_FORMAT": "compressed",
                     "API_PROJECT_APP_URL": "https://example.com/demo.tgz",
                     "API_PROJECT_APP_ENV_VARS": env or {}})[0] == 200
    return result_of(service.sim, f"deploy-app/{action_id}")


def clear_calls():
    log = fakes.fakes_dir() / "calls.log"
    log.write_text("")


def stop_mounts(slot):
    # the service unmounts what is left itself (no umount program), beneath the app root
    return [["systemctl", "stop", name] for name in mount_names("demo", slot)]


@pytest.mark.board
def test_deploy_redeploy_and_rollback(service):
    sim = service.sim
    clear_calls()
    job = deploy(service, 11, "1.0", {"GREETING": "say \"hi\" 100%"})
    assert outcome(job) == ("SUCCESS", "DEPLOYING", 200, "Deploy App 'demo'")
    assert systemctl_calls() == [["systemctl", "daemon-reload"], ["systemctl", "enable", "web"],
                                 ["systemctl", "start", "web"]]
    root = STORE / "demo"
    assert os.readlink(root / ".###current") == "/data/apps/store/demo/A/"
    assert (mode(root), mode(root / "A"), mode("/data/apps/shared/demo")) == (0o750, 0o700, 0o750)
    assert os.stat(root / "A").st_uid == 0
    assert (root / "A" / "payload").read_text() == "1.0"
    assert not (EXTRACT / "demo").exists()
    for name, content in ((".version", "1.0"), (".appformat", "compressed"),
                          (".url", "https://example.com/demo.tgz")):
        assert (root / "A" / name).read_text() == content
        assert mode(root / "A" / name) == 0o644
    assert not (root / "A" / ".previous_version").exists()
    service_text = (UNITS / "web.service").read_text()
    assert mode(UNITS / "web.service") == 0o640
    assert 'Environment="GREETING=say \\"hi\\" 100%%"\n' in service_text
    assert "RootDirectory=/data/apps/store/demo/A/\nExecStart=/bin/web\n" in service_text
    assert (root / ".metafiles/systemd/web.service").read_text() == service_text
    for name in mount_names("demo", "A"):
        assert f"Requires={name}\nAfter={name}\n" in service_text
        assert mode(UNITS / name) == 0o640
        assert (root / ".metamount/systemd" / name).read_text() == (UNITS / name).read_text()
    assert (root / "A/.environment").read_text().startswith('GREETING=say "hi" 100%\n\n')
    # the final report, then the publication of the result
    app = sim.requests("newdevice")[-1]["json"]["API_PROJECT_DEVICE_DEPLOYED_APPS"]["demo"]
    assert (app["API_PROJECT_APP_STATUS"], app["API_PROJECT_APP_VERSION"],
            app["API_PROJECT_APP_PREVIOUS_VERSION"]) == ("ACTIVE", "1.0", "NO DEPLOYMENT")
    progress = [p["message"]["API_DEVICE_ACTION_JOBS"]["deploy-app/11"]
                for p in sim.publications("_status")
                if "deploy-app/11" in p["message"]["API_DEVICE_ACTION_JOBS"]]
    assert outcome(progress[0]) == ("IN PROGRESS", "DEPLOYING", 200, "Deploying App 'demo'")

    clear_calls()
    job = deploy(service, 12, "2.0")
    assert outcome(job)[0] == "SUCCESS"
    assert systemctl_calls() == ([["systemctl", "stop", "web"]] + stop_mounts("A") +
                                 [["systemctl", "daemon-reload"], ["systemctl", "enable", "web"],
                                  ["systemctl", "start", "web"]])
    assert os.readlink(root / ".###current") == "/data/apps/store/demo/B/"
    assert (root / "B/.previous_version").read_text() == "1.0"
    assert "RootDirectory=/data/apps/store/demo/B/\n" in (UNITS / "web.service").read_text()
    assert (root / "A/payload").read_text() == "1.0"  # kept for a rollback

    clear_calls()
    post_job({"API_PROJECT_ACTION_ID": 13, "API_PROJECT_ACTION": "rollback-app",
              "API_PROJECT_APP_NAME": "demo"})
    job = result_of(sim, "rollback-app/13")
    assert outcome(job) == ("SUCCESS", "ROLLING-BACK", 200, "Rollback App 'demo'")
    # the backups list the mounts of both slots by now
    assert systemctl_calls() == ([["systemctl", "stop", "web"]] + stop_mounts("A") +
                                 stop_mounts("B") +
                                 [["systemctl", "daemon-reload"], ["systemctl", "enable", "web"],
                                  ["systemctl", "start", "web"]])
    assert os.readlink(root / ".###current") == "/data/apps/store/demo/A/"
    assert (root / "A/.previous_version").read_text() == "2.0"
    assert "RootDirectory=/data/apps/store/demo/A/\n" in (UNITS / "web.service").read_text()


def test_stop_disable_delete(service):
    sim = service.sim
    assert outcome(deploy(service, 21, "1.0"))[0] == "SUCCESS"
    root = STORE / "demo"

    clear_calls()
    post_job({"API_PROJECT_ACTION_ID": 22, "API_PROJECT_ACTION": "stop-app",
              "API_PROJECT_APP_NAME": "demo"})
    assert outcome(result_of(sim, "stop-app/22")) == (
        "SUCCESS", "STOPPING-App", 200, "Stop App 'demo'")
    assert systemctl_calls() == ([["systemctl", "stop", "web"]] + stop_mounts("A") +
                                 [["systemctl", "daemon-reload"],
                                  ["systemctl", "reset-failed", "web"]])
    assert (UNITS / "web.service").exists()
    assert "Stop App: App 'demo' found deployed at 'A'\n" in service.stdout

    clear_calls()
    fakes.script("systemctl", ["show", "-p", "ActiveState"], out="ActiveState=inactive\n",
                 match="prefix")
    post_job({"API_PROJECT_ACTION_ID": 23, "API_PROJECT_ACTION": "disable-app",
              "API_PROJECT_APP_NAME": "demo"})
    assert outcome(result_of(sim, "disable-app/23")) == (
        "SUCCESS", "DEACTIVATING", 200, "Disable App 'demo'")
    assert systemctl_calls() == ([["systemctl", "stop", "web"], ["systemctl", "disable", "web"]]
                                 + stop_mounts("A") + [["systemctl", "daemon-reload"],
                                                       ["systemctl", "reset-failed", "web"]])
    assert not (UNITS / "web.service").exists()
    assert not any((UNITS / n).exists() for n in mount_names("demo", "A"))
    assert (root / "A/.disabled").exists() and mode(root / "A/.disabled") == 0o644
    assert (root / ".metafiles/systemd/web.service").exists()
    report = sim.requests("newdevice")[-1]["json"]
    assert report["API_PROJECT_DEVICE_DEPLOYED_APPS"]["demo"]["API_PROJECT_APP_STATUS"] == "INACTIVE"

    clear_calls()
    sim.set_answer("deleteapp", status=404)
    post_job({"API_PROJECT_ACTION_ID": 24, "API_PROJECT_ACTION": "delete-app",
              "API_PROJECT_APP_NAME": "demo"})
    assert outcome(result_of(sim, "delete-app/24")) == (
        "SUCCESS", "REMOVING", 200, "Delete App 'demo'")
    assert not root.exists() and Path("/data/apps/shared/demo").is_dir()
    notice, = sim.requests("deleteapp")
    assert notice["path"] == f"/devices/project/v01/{PROJECT}/deleteapp"
    assert notice["json"] == {"API_PROJECT_ID": PROJECT, "API_PROJECT_APP_NAME": "demo",
                              "API_PROJECT_APP_ID": f"{PROJECT}/demo", "API_DEVICE_UUID": "uuid-1"}
    for name, value in (("X-Api-Key", "key-1"), ("Api_device_static_uuid", "static-1"),
                        ("Api_device_uuid", "uuid-1"), ("Api_device_org_id", "org-1")):
        assert header(notice, name) == value, name
    assert "Error: Failed to Send Delete App 'demo': 404 - 'Not Found'\n\n" in service.stdout


def test_invalid_app_names_touch_nothing(service):
    sim = service.sim
    clear_calls()
    n = 30
    for name in ("", "../x", "a b", ".."):
        for action in ("start-app", "stop-app", "disable-app", "delete-app", "rollback-app",
                       "local-deploy-app"):
            n += 1
            post_job({"API_PROJECT_ACTION_ID": n, "API_PROJECT_ACTION": action,
                      "API_PROJECT_APP_NAME": name, "API_PROJECT_APP_FORMAT": "fs"})
            shown = "deploy-app" if action == "local-deploy-app" else action
            assert outcome(result_of(sim, f"{shown}/{n}")) == (
                "FAILED", "ERRORS", 400, "Error: App was not specified")
    assert list(Path("/data/apps").iterdir()) == [STORE] and not list(STORE.iterdir())
    assert systemctl_calls() == []
    assert "Error: failed Stop APP was not specified\n" in service.stdout


@pytest.mark.board
def test_deploy_app_writes_the_download_environment(service):
    sim = service.sim
    clear_calls()
    post_job({"API_PROJECT_ACTION_ID": 41, "API_PROJECT_ACTION": "deploy-app",
              "API_PROJECT_APP_NAME": "demo", "API_PROJECT_APP_FORMAT": "zip",
              "API_PROJECT_APP_URL": "https://example.com/demo.tgz"})
    job = result_of(sim, "deploy-app/41", final=("IN PROGRESS",))
    assert outcome(job) == ("IN PROGRESS", "DEPLOYING", 200, "Downloading App demo: Scheduled")
    wait_for(lambda: ["systemctl", "start", "kelpos-download"] in fakes.all_calls())
    assert DOWNLOAD_ENV.read_text() == (
        "KELPOS_MODE=APP\nAPI_PROJECT_ACTION_ID=41\nAPI_PROJECT_APP_NAME=demo\n"
        "API_PROJECT_APP_URL=https://example.com/demo.tgz\nAPI_PROJECT_APP_FORMAT=compressed\n"
        "API_DEVICE_UUID=uuid-1\nAPI_DEVICE_NAME=" + os.uname().nodename + "\n"
        "API_DEVICE_NETWORK_UUID=\nAPI_DEVICE_M2M_UUID=m2m-1\nAPI_DEVICE_PUBLIC_UUID=public-1")
    assert mode(DOWNLOAD_ENV) == 0o600

    # a value with a line end never reaches the file
    DOWNLOAD_ENV.unlink()
    clear_calls()
    post_job({"API_PROJECT_ACTION_ID": 42, "API_PROJECT_ACTION": "deploy-app",
              "API_PROJECT_APP_NAME": "demo", "API_PROJECT_APP_FORMAT": "docker",
              "API_PROJECT_APP_URL": "registry/demo\nKELPOS_MODE=EVIL"})
    job = result_of(sim, "deploy-app/42")
    assert outcome(job) == (
        "FAILED", "ERRORS", 500,
        "Error: Deploy App demo: refusing a control character in API_PROJECT_APP_URL")
    assert not DOWNLOAD_ENV.exists()
    assert ["systemctl", "start", "kelpos-download"] not in fakes.all_calls()

    post_job({"API_PROJECT_ACTION_ID": 43, "API_PROJECT_ACTION": "deploy-app",
              "API_PROJECT_APP_NAME": "demo", "API_PROJECT_APP_URL": "https://example.com"})
    assert outcome(result_of(sim, "deploy-app/43")) == (
        "FAILED", "ERRORS", 400, "Error: Deploy App: Url not valid")

    # the name becomes a directory of the download unit
    for action_id, name in ((44, "../etc"), (45, "")):
        post_job({"API_PROJECT_ACTION_ID": action_id, "API_PROJECT_ACTION": "deploy-app",
                  "API_PROJECT_APP_NAME": name, "API_PROJECT_APP_URL": "https://example.com/a"})
        assert outcome(result_of(sim, f"deploy-app/{action_id}")) == (
            "FAILED", "ERRORS", 400, "Error: Deploy App: App Name not valid")
    assert not DOWNLOAD_ENV.exists()


def test_bad_environment_is_refused_before_anything_changes(service):
    sim = service.sim
    assert outcome(deploy(service, 51, "1.0"))[0] == "SUCCESS"
    before = (UNITS / "web.service").read_text()
    clear_calls()
    job = deploy(service, 52, "2.0", {"BAD NAME": "x"})
    assert outcome(job) == ("FAILED", "ERRORS", 500,
                            "Error: Deploy App 'demo': environment variable name not valid")
    assert systemctl_calls() == []
    assert (UNITS / "web.service").read_text() == before
    assert os.readlink(STORE / "demo/.###current") == "/data/apps/store/demo/A/"
    assert not (STORE / "demo/B").exists()


def test_a_failed_switch_of_the_active_link_fails_the_deployment_and_keeps_the_old_slot(service):
    sim = service.sim
    assert outcome(deploy(service, 31, "1.0"))[0] == "SUCCESS"
    link = STORE / "demo" / ".###current"
    assert os.readlink(link) == "/data/apps/store/demo/A/"
    # something in the way of the new link: the switch cannot happen
    (STORE / "demo" / ".###current.new" / "x").mkdir(parents=True)
    clear_calls()
    job = deploy(service, 32, "2.0")
    result, status, code, message = outcome(job)
    assert (result, code) == ("FAILED", 500)
    assert message.startswith("Error: Deploy App 'demo': rename ") or message.startswith(
        "Error: Deploy App 'demo': symlink "), message
    assert message.endswith(": rolled back to 1.0"), message
    assert os.readlink(link) == "/data/apps/store/demo/A/"
    calls = systemctl_calls()
    # the old slot's unit is written again and started last
    assert calls[-1] == ["systemctl", "start", "web"]
    assert "ExecStart=" in (UNITS / "web.service").read_text()
    assert "/data/apps/store/demo/A" in (UNITS / "web.service").read_text()
    report = sim.requests("newdevice")[-1]["json"]["API_PROJECT_DEVICE_DEPLOYED_APPS"]["demo"]
    assert report["API_PROJECT_APP_VERSION"] == "1.0"


@pytest.mark.parametrize("cut", ["after the switch", "before the switch", "first deployment"])
def test_a_kill_during_the_commit_wait_is_reported_interrupted_and_the_app_left_whole(service,
                                                                                     cut):
    sim = service.sim
    first = cut == "first deployment"
    if not first:
        assert outcome(deploy(service, 51, "1.0"))[0] == "SUCCESS"
    root = STORE / "demo"
    link = root / ".###current"
    taken = Path("/data/kelpos-manager/taken")
    extract_app("2.0")
    assert post_job({"API_PROJECT_ACTION_ID": 52, "API_PROJECT_ACTION": "local-deploy-app",
                     "API_PROJECT_APP_NAME": "demo", "API_PROJECT_APP_FORMAT": "compressed",
                     "API_PROJECT_APP_URL": "https://example.com/demo.tgz"})[0] == 200
    # the link has moved: the task sleeps before it commits the app's status
    new_slot = f"/data/apps/store/demo/{'A' if first else 'B'}/"
    wait_for(lambda: link.is_symlink() and os.readlink(link) == new_slot, what="the switch")
    service.proc.kill()
    service.finish()
    assert json.loads((taken / "52.json").read_text())["job"]["API_PROJECT_ACTION"] == (
        "local-deploy-app")
    if cut == "before the switch":
        # version 2's units run, the link still names version 1
        os.symlink("/data/apps/store/demo/A/", root / "link.tmp")
        os.rename(root / "link.tmp", link)
    elif first:
        link.unlink()  # version 2's units run, no link yet
    clear_calls()
    sim.clear()

    svc = Service()
    try:
        svc.wait_serving()
        job = result_of(sim, "deploy-app/52")
        assert outcome(job) == ("FAILED", "ERRORS", 500,
                                "Action 'deploy-app' interrupted: the agent restarted")
        assert "Error: Action 'deploy-app' interrupted: the agent restarted\n" in svc.stdout
        # published once: the record went once the result was kept
        wait_for(lambda: not list(taken.iterdir()), what="the record removed")
        if first:
            # as when a first deployment fails: stopped, its units removed
            assert ["systemctl", "stop", "web"] in systemctl_calls()
            assert not (UNITS / "web.service").exists()
            return
        slot, version = ("B", "2.0") if cut == "after the switch" else ("A", "1.0")
        assert os.readlink(link) == f"/data/apps/store/demo/{slot}/"
        assert f"RootDirectory=/data/apps/store/demo/{slot}/\n" in (
            UNITS / "web.service").read_text()
        assert (root / slot / ".version").read_text() == version
        started_again = ["systemctl", "start", "web"] in systemctl_calls()
        assert started_again == (cut == "before the switch"), systemctl_calls()
        assert len([p for p in sim.publications("_status")
                    if "deploy-app/52" in p["message"]["API_DEVICE_ACTION_JOBS"]]) == 1
    finally:
        assert svc.stop() == 0


def test_a_deployment_cut_in_its_download_waits_for_the_download_unit(service):
    sim = service.sim
    record = Path("/data/kelpos-manager/taken/61.json")
    post_job({"API_PROJECT_ACTION_ID": 61, "API_PROJECT_ACTION": "deploy-app",
              "API_PROJECT_APP_NAME": "demo", "API_PROJECT_APP_URL": "https://example.com/d.tgz"})
    wait_for(lambda: ["systemctl", "start", "kelpos-download"] in fakes.all_calls())
    result_of(sim, "deploy-app/61", final=("IN PROGRESS",))
    service.proc.kill()
    service.finish()
    interrupted = "Error: Action 'deploy-app' interrupted: the agent restarted\n"
    show = ["show", "-p", "ActiveState", "kelpos-download.service"]
    # the download unit still runs: it hands the outcome back, nothing is reported yet
    fakes.script("systemctl", show, out="ActiveState=activating\n")
    svc = started(sim, Service())
    assert svc.stop() == 0
    assert interrupted not in svc.stdout and record.exists()
    # it ended without handing anything back
    fakes.script("systemctl", show, out="ActiveState=inactive\n")
    svc = Service()
    try:
        svc.wait_serving()
        assert outcome(result_of(sim, "deploy-app/61")) == (
            "FAILED", "ERRORS", 500, "Action 'deploy-app' interrupted: the agent restarted")
        assert interrupted in svc.stdout
        wait_for(lambda: not record.exists(), what="the record removed")
    finally:
        assert svc.stop() == 0


def deploy_other(service, action_id, name, units, build=None):
    """A local deployment of app `name` declaring `units`, its tree made by `build`."""
    app = EXTRACT / name
    app.mkdir(parents=True)
    (app / "app.yaml").write_text(f"name: {name}\nversion: '1.0'\napps:\n" + "".join(
        f"  {u}:\n    command: bin/{u}\n" for u in units))
    if build:
        build(app)
    assert post_job({"API_PROJECT_ACTION_ID": action_id, "API_PROJECT_ACTION": "local-deploy-app",
                     "API_PROJECT_APP_NAME": name, "API_PROJECT_APP_FORMAT": "compressed",
                     "API_PROJECT_APP_URL": "https://example.com/x.tgz"})[0] == 200
    return result_of(service.sim, f"deploy-app/{action_id}")


def test_delete_app_removes_the_units_of_the_other_slot_too(service):
    # 1.0 runs "old", 2.0 renamed it "web"; the rollback to 1.0 leaves "web" with the other slot
    sim = service.sim
    assert outcome(deploy_other(service, 51, "demo", ["old"]))[0] == "SUCCESS"
    assert outcome(deploy_other(service, 52, "demo", ["web"]))[0] == "SUCCESS"
    post_job({"API_PROJECT_ACTION_ID": 53, "API_PROJECT_ACTION": "rollback-app",
              "API_PROJECT_APP_NAME": "demo"})
    assert outcome(result_of(sim, "rollback-app/53"))[0] == "SUCCESS"
    assert (UNITS / "old.service").exists() and (UNITS / "web.service").exists()

    clear_calls()
    post_job({"API_PROJECT_ACTION_ID": 54, "API_PROJECT_ACTION": "delete-app",
              "API_PROJECT_APP_NAME": "demo"})
    assert outcome(result_of(sim, "delete-app/54"))[0] == "SUCCESS"
    calls = systemctl_calls()
    for unit in ("web", "old"):
        stop, disable = ["systemctl", "stop", unit], ["systemctl", "disable", unit]
        assert calls.count(stop) == 1 and calls.count(disable) == 1, unit
        # gone before systemd reloads its units
        assert calls.index(disable) < calls.index(["systemctl", "daemon-reload"]), unit
        assert not (UNITS / f"{unit}.service").exists(), unit
    assert not (STORE / "demo").exists()


def test_units_that_are_not_the_apps_own_are_refused_and_left_alone(service):
    assert outcome(deploy(service, 61, "1.0"))[0] == "SUCCESS"
    web = (UNITS / "web.service").read_text()
    (UNITS / "ssh.service").write_text("[Service]\nExecStart=/usr/sbin/sshd -D\n")
    # the agent's own unit, as systemd reports it
    fakes.script("systemctl", ["show", "-p", "LoadState", "-p", "ActiveState",
                               "kelpos-manager-actions"],
                 out="LoadState=loaded\nActiveState=active\n")
    clear_calls()
    cases = (
        (62, ["ssh"], "unit 'ssh' exists on this device and is not App 'two''s own"),
        (63, ["kelpos-manager-actions"],
         "unit 'kelpos-manager-actions' exists on this device and is not App 'two''s own"),
        (64, ["api", "web"], "unit 'web' belongs to App 'demo'"),
    )
    for action_id, units, why in cases:
        job = deploy_other(service, action_id, "two", units)
        assert outcome(job) == ("FAILED", "ERRORS", 500, f"Error: Deploy App 'two': {why}")
        # taken from the download user before it was read, and dropped once refused
        assert not (EXTRACT / "two").exists() and list(TAKEN.iterdir()) == []
    assert systemctl_calls() == []
    assert not (STORE / "two").exists() and not (UNITS / "api.service").exists()
    assert (UNITS / "web.service").read_text() == web
    assert (UNITS / "ssh.service").read_text() == "[Service]\nExecStart=/usr/sbin/sshd -D\n"

    # a deployed manifest changed in place to claim the host's unit: stop, start and delete
    # touch only the app's own
    manifest = STORE / "demo/A/app.yaml"
    manifest.write_text(manifest.read_text() + "  ssh:\n    command: bin/ssh\n")
    post_job({"API_PROJECT_ACTION_ID": 65, "API_PROJECT_ACTION": "start-app",
              "API_PROJECT_APP_NAME": "demo"})
    assert outcome(result_of(service.sim, "start-app/65"))[:3] == ("FAILED", "ERRORS", 500)
    post_job({"API_PROJECT_ACTION_ID": 66, "API_PROJECT_ACTION": "stop-app",
              "API_PROJECT_APP_NAME": "demo"})
    assert outcome(result_of(service.sim, "stop-app/66"))[0] == "SUCCESS"
    post_job({"API_PROJECT_ACTION_ID": 67, "API_PROJECT_ACTION": "delete-app",
              "API_PROJECT_APP_NAME": "demo"})
    assert outcome(result_of(service.sim, "delete-app/67"))[0] == "SUCCESS"
    assert not [c for c in systemctl_calls() if "ssh" in c]
    assert (UNITS / "ssh.service").exists() and not (UNITS / "web.service").exists()
    assert "Error: unit 'ssh' is not App 'demo''s own, left alone\n" in service.stderr


def test_planted_links_and_forged_state_never_lead_root_outside(service):
    outside = Path("/data/outside")
    outside.mkdir()
    (outside / "marker").write_text("keep")
    before = sorted(os.listdir("/boot")) if os.path.isdir("/boot") else None

    def absolute(app):
        (app / "tmp").symlink_to("/boot")
        (app / "dev").symlink_to(str(outside))

    def chained(app):
        (app / "d1/d2/d3/d4").mkdir(parents=True)
        (app / "d1/d2/d3/d4/s").symlink_to("../../../..")
        (app / "tmp").symlink_to("d1/d2/d3/d4/s/../../../../../outside")

    def sibling(app):
        (app / "run").symlink_to("../demo")

    for action_id, build, link in ((71, absolute, "dev"), (72, chained, "d1/d2/d3/d4/s"),
                                   (73, sibling, "run")):
        job = deploy_other(service, action_id, "two", ["api"], build)
        result, status, code, message = outcome(job)
        assert (result, status, code) == ("FAILED", "ERRORS", 500), message
        assert message.startswith("Error: Deploy App 'two': link \""), message
        assert not (STORE / "two/A").exists()
        subprocess.run(["rm", "-rf", str(EXTRACT / "two")], check=True)
    assert os.listdir(outside) == ["marker"] and outside.stat().st_uid == 0
    assert (sorted(os.listdir("/boot")) if os.path.isdir("/boot") else None) == before
    assert not [c for c in systemctl_calls() if "api" in c]

    def forged(app):
        (app / ".version").write_text("9.9-forged")
        (app / ".previous_version").write_text("8.8-forged")
        (app / ".metafiles/systemd").mkdir(parents=True)
        (app / ".metafiles/systemd/ssh.service").write_text("forged")
        (app / ".environment").write_text("FORGED=1")
        (app / ".disabled").write_text("0")
        (app / "inside").symlink_to("bin")  # a link that stays in the app is fine

    for point in POINTS:
        fakes.script("systemd-escape", ["-p", "--suffix", "mount",
                                        f"/data/apps/store/two/A/{point}"],
                     out=f"data-apps-store-two-A{point.replace('/', '-')}.mount\n")
    job = deploy_other(service, 74, "two", ["api"], forged)
    assert outcome(job)[0] == "SUCCESS"
    slot = STORE / "two/A"
    assert (slot / ".version").read_text() == "1.0"
    assert not (slot / ".previous_version").exists() and not (slot / ".disabled").exists()
    assert not (slot / ".metafiles").exists()
    assert "FORGED" not in (slot / ".environment").read_text()
    assert os.readlink(slot / "inside") == "bin"


def test_a_deployment_uses_the_tree_of_its_own_job_whatever_comes_while_it_waits(service):
    """The job's tree is taken when the job is taken, before it waits for the app's turn: a tree
    the download user puts in the extract directory afterwards, and a later download of the
    app, are not what it deploys."""
    sim = service.sim
    local = {"API_PROJECT_ACTION": "local-deploy-app", "API_PROJECT_APP_NAME": "demo",
             "API_PROJECT_APP_FORMAT": "compressed"}
    for action_id, version in ((81, "1.0"), (83, "2.0")):
        extract_app(version)
        assert post_job(dict(local, API_PROJECT_ACTION_ID=action_id))[0] == 200
        # well within the first deployment's hold of the app (its 5 s before the status): taken
        # by the handler, not once the job's turn came
        wait_for(lambda: not (EXTRACT / "demo").exists(), 2, "the job's tree taken")
    # swapped in by the download user once the job's tree was taken
    extract_app("6.6-swapped")
    # a second download of the app, taken by its report step, with a job of its own
    second = TAKEN / "demo~84"
    second.mkdir(mode=0o700)
    (second / "app.yaml").write_text("name: demo\nversion: '3.0'\napps:\n  web:\n"
                                     "    command: bin/web\n")
    (second / "payload").write_text("3.0")
    assert post_job(dict(local, API_PROJECT_ACTION_ID=84))[0] == 200
    for action_id in (81, 83, 84):
        assert outcome(result_of(sim, f"deploy-app/{action_id}"))[0] == "SUCCESS"
    root = STORE / "demo"
    assert [(root / s / "payload").read_text() for s in "AB"] == ["3.0", "2.0"]
    assert (root / "A" / ".previous_version").read_text() == "2.0"
    assert os.readlink(root / ".###current") == "/data/apps/store/demo/A/"
    assert (EXTRACT / "demo" / "payload").read_text() == "6.6-swapped"
    assert list(TAKEN.iterdir()) == []
