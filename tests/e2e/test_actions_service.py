"""kelpos-manager-actions as a systemd service in the container, against the cloud simulator."""

import json
import select
import socket
import stat

from container import reply_of
from conftest import ACTIONS, LED_TRIGGERS, MACHINE, SOCKET, job_report, wait_for

OK = b'{"statuscode":200,"body":{"message":"OK"}}\n'
UNAVAILABLE = b'{"statuscode":503,"body":{"error":"Service Unavailable"}}\n'
FAILING = "kelpos-e2e-failing.service"


def test_boot_prepares_what_the_services_expect(container):
    user = container.run("getent", "passwd", "kelpos-download").stdout.split(":")
    assert user[6].strip().endswith("nologin") and int(user[2]) < 1000
    for path, mode, owner in (("/run/kelpos-manager/actions", 0o700, "root"),
                              ("/run/kelpos-manager/jobs", 0o700, "root"),
                              ("/run/kelpos-manager/manager", 0o755, "root"),
                              ("/run/kelpos-manager/kelpos-download", 0o700, "root")):
        got = container.run("stat", "-c", "%a %U %G", path).stdout.split()
        assert got == [f"{mode:o}", owner, owner], path
    assert container.path("/run/kelpos-manager/manager/kelpos-boot-setup.success").is_file()
    assert container.show("kelpos-boot-setup.service", "ActiveState") == "active"
    # the manager's unit as installed: its watchdog (systemd shows it once the unit ran) and
    # restart policy
    unit = container.systemctl("cat", "kelpos-manager.service").stdout.splitlines()
    assert ("WatchdogSec=60s" in unit,
            container.show("kelpos-manager.service", "Restart")) == (True, "on-failure")


def test_started_and_stopped_by_systemd(container, sim):
    if container.show(ACTIONS, "ActiveState") == "active":
        container.systemctl("stop", ACTIONS)
    sim.clear()
    container.systemctl("start", ACTIONS)
    try:
        report = sim.wait_until(lambda: sim.requests("newdevice"), 30)[0]["json"]
        assert report["API_DEVICE_STATUS"] == "STARTING"
        message = sim.wait_until(lambda: sim.publications("_status"), 30)[0]["message"]
        assert message["API_DEVICE_STATUS"] == "STARTING" and "API_DEVICE_UUID" not in message
        mode = container.path(SOCKET).lstat().st_mode
        assert stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o700
        assert "Handling Actions with version: v0.9.18-beta" in container.journal(ACTIONS)
    finally:
        container.systemctl("stop", ACTIONS)
    assert (container.show(ACTIONS, "ExecMainStatus"), container.show(ACTIONS, "Result")) == (
        "0", "success")
    assert not container.path(SOCKET).exists()
    assert "Actions received signal, cleaning" in container.journal(ACTIONS)



def test_restarted_by_systemd_after_a_crash(actions, sim):
    first = actions.show(ACTIONS, "MainPID")
    actions.systemctl("kill", "--signal=SIGKILL", ACTIONS)
    wait_for(lambda: actions.show(ACTIONS, "MainPID") not in ("0", first), 30, "a new process")
    wait_for(actions.healthy, 30, "the health endpoint")
    message = sim.wait_until(lambda: sim.publications("_status"), 30)[0]["message"]
    assert message["API_DEVICE_STATUS"] == "STARTING"
    assert actions.show(ACTIONS, "NRestarts") == "1"

def test_ping_reports_online_then_errors_of_a_failed_unit(actions, sim):
    assert actions.run("systemctl", "is-system-running", check=False).stdout.strip() == "running"
    assert actions.post_job({"API_PROJECT_ACTION_ID": 1, "API_PROJECT_ACTION": "ping"}) == (
        200, OK)
    report, message = job_report(actions, sim, "ping", 1)
    assert report["API_DEVICE_STATUS"] == message["API_DEVICE_STATUS"] == "ONLINE"
    assert "API_DEVICE_ERRORS_LOGS" not in report

    actions.write(f"/etc/systemd/system/{FAILING}",
                  "[Service]\nType=oneshot\nExecStart=/bin/sh -c 'echo e2e-broken; exit 3'\n")
    try:
        actions.systemctl("daemon-reload")
        actions.systemctl("start", FAILING, check=False)
        assert actions.show(FAILING, "ActiveState") == "failed"
        actions.post_job({"API_PROJECT_ACTION_ID": 2, "API_PROJECT_ACTION": "ping"})
        report, message = job_report(actions, sim, "ping", 2)
        assert report["API_DEVICE_STATUS"] == message["API_DEVICE_STATUS"] == "ERRORS"
        summary = report["API_DEVICE_ERRORS_LOGS"][FAILING]
        assert "Status: failed" in summary or "failed" in summary, summary
        assert "e2e-broken" in summary, summary

        # reset-failed-services clears it on the real systemd
        actions.post_job({"API_PROJECT_ACTION_ID": 3, "API_PROJECT_ACTION": "reset-failed-services"})
        _, message = job_report(actions, sim, "reset-failed-services", 3)
        assert message["API_DEVICE_ACTION_JOBS"]["reset-failed-services/3"][
            "API_PROJECT_ACTION_STATUS"] == "OK"
        assert actions.show(FAILING, "ActiveState") == "inactive"
        actions.post_job({"API_PROJECT_ACTION_ID": 4, "API_PROJECT_ACTION": "ping"})
        assert job_report(actions, sim, "ping", 4)[0]["API_DEVICE_STATUS"] == "ONLINE"
    finally:
        actions.systemctl("reset-failed", FAILING, check=False)
        actions.remove(f"/etc/systemd/system/{FAILING}")
        actions.systemctl("daemon-reload")


def test_blink_leds_on_led_files(actions, sim):
    led = "/sys/class/leds/led0"
    actions.write(f"{led}/trigger", LED_TRIGGERS)
    actions.write(f"{led}/brightness", "0")
    actions.post_job({"API_PROJECT_ACTION_ID": 5, "API_PROJECT_ACTION": "blink-leds"})
    _, message = job_report(actions, sim, "blink-leds", 5)
    job = message["API_DEVICE_ACTION_JOBS"]["blink-leds/5"]
    assert (job["API_PROJECT_ACTION_STATUS"], job["API_PROJECT_ACTION_MESSAGE"]) == (
        "OK", "Blinking leds 'led0': performed")
    # blinking takes over the LED, then gives it back to the trigger it had
    trigger = actions.path(f"{led}/trigger")
    wait_for(lambda: trigger.read_text() == "none", 10, "the LED taken over")
    wait_for(lambda: actions.path(f"{led}/brightness").read_text() == "1", 10, "the LED lit")
    wait_for(lambda: trigger.read_text() == "mmc0", 20, "the trigger given back")
    assert actions.path(f"{led}/brightness").read_text() == "0"


def test_system_update_is_ignored(actions, sim):
    actions.post_job({"API_PROJECT_ACTION_ID": 6, "API_PROJECT_ACTION": "update"})
    _, message = job_report(actions, sim, "update", 6)
    job = message["API_DEVICE_ACTION_JOBS"]["update/6"]
    assert (job["API_PROJECT_ACTION_PROGRESS"], job["API_PROJECT_ACTION_MESSAGE"]) == (
        {"RESULT": "IGNORED"},
        "Update-Device: Failed OS 'debian' atomic updates not supported, use distro tools")


APP = "e2eapp"
UNIT = "e2eapp-web"
ROOT = f"/data/apps/store/{APP}"


def deploy_test_app(box):
    """An app as the store keeps it: slot A active, its manifest and state files, and a service
    unit running a program from the slot."""
    slot = f"{ROOT}/A"
    box.write(f"{slot}/app.yaml", f"name: {APP}\nversion: 1.4.2\napps:\n"
                                  f"  {UNIT}:\n    command: {slot}/run.sh\n")
    box.write(f"{slot}/run.sh", "#!/bin/sh\necho e2eapp serving\nexec sleep infinity\n", 0o755)
    for name, content in ((".version", "1.4.2"), (".appformat", "compressed"),
                          (".deployment_date", "1765000000"), (".environment", "PORT=8080\n")):
        box.write(f"{slot}/{name}", content)
    box.run("ln", "-sfn", f"{slot}/", f"{ROOT}/.###current")
    box.write(f"/etc/systemd/system/{UNIT}.service",
              f"[Service]\nExecStart={slot}/run.sh\nEnvironmentFile={slot}/.environment\n")
    box.systemctl("daemon-reload")
    box.systemctl("start", f"{UNIT}.service")


def reported_app(box, sim, action_id):
    box.post_job({"API_PROJECT_ACTION_ID": action_id, "API_PROJECT_ACTION": "status"})
    report, _ = job_report(box, sim, "status", action_id)
    return report["API_PROJECT_DEVICE_DEPLOYED_APPS"][APP]


def test_app_store_in_the_full_report(actions, sim):
    try:
        deploy_test_app(actions)
        app = reported_app(actions, sim, 11)
        assert (app["API_PROJECT_APP_STATUS"], app["API_PROJECT_APP_VERSION"],
                app["API_PROJECT_APP_FORMAT"], app["API_PROJECT_APP_DEPLOYMENT_DATE"],
                app["API_PROJECT_APP_ID"], app["API_PROJECT_APP_ENV_VARS"]) == (
            "ACTIVE", "1.4.2", "compressed", 1765000000, f"project-e2e/{APP}", {"PORT": "8080"})
        assert app["API_PROJECT_APP_COMMANDS_STATUS"] == {UNIT: "ACTIVE"}
        summary = app["API_PROJECT_APP_COMMANDS_LOGS"][UNIT]
        assert summary.startswith(f"● {UNIT}.service"), summary
        assert "Active: active (running)" in summary and "sleep infinity" in summary, summary

        actions.systemctl("stop", f"{UNIT}.service")
        app = reported_app(actions, sim, 12)
        assert app["API_PROJECT_APP_STATUS"] == "INACTIVE"
        assert app["API_PROJECT_APP_COMMANDS_STATUS"] == {UNIT: "INACTIVE"}
        assert "Active: inactive (dead)" in app["API_PROJECT_APP_COMMANDS_LOGS"][UNIT]

        actions.write(f"{ROOT}/A/.disabled", "1765000100")
        app = reported_app(actions, sim, 13)
        assert app["API_PROJECT_APP_STATUS"] == "INACTIVE"
        assert not {"API_PROJECT_APP_COMMANDS", "API_PROJECT_APP_COMMANDS_STATUS",
                    "API_PROJECT_APP_COMMANDS_LOGS"} & app.keys()
    finally:
        actions.systemctl("stop", f"{UNIT}.service", check=False)
        actions.remove(ROOT, f"/etc/systemd/system/{UNIT}.service")
        actions.systemctl("daemon-reload")


def test_disable_device_stops_the_agents_last_itself(actions, sim):
    journal_unit = "kelpos-manager-journal.service"
    actions.write(f"/etc/systemd/system/{journal_unit}", "[Service]\nExecStart=/bin/sleep infinity\n")
    try:
        actions.systemctl("daemon-reload")
        actions.systemctl("start", journal_unit)
        actions.post_job({"API_PROJECT_ACTION_ID": 21, "API_PROJECT_ACTION": "disable-device"})
        _, message = job_report(actions, sim, "disable-device", 21)
        assert message["API_DEVICE_ACTION_JOBS"]["disable-device/21"][
            "API_PROJECT_ACTION_MESSAGE"] == f"Disable Device '{MACHINE}' scheduled"
        assert actions.path("/data/tavrik/disable").exists()
        wait_for(lambda: actions.show(ACTIONS, "ActiveState") == "inactive", 30,
                 "the actions service to stop")
        assert actions.show(journal_unit, "ActiveState") == "inactive"
        assert actions.show(ACTIONS, "Result") == "success"
        assert not actions.path(SOCKET).exists()
    finally:
        actions.systemctl("stop", journal_unit, check=False)
        actions.remove("/data/tavrik/disable", f"/etc/systemd/system/{journal_unit}")
        actions.systemctl("daemon-reload")


def test_sixth_concurrent_cloud_job_is_refused_at_once_while_the_worker_is_busy(actions, sim):
    jobs = [{"API_PROJECT_ACTION_ID": 900 + n, "API_PROJECT_ACTION": "feedback-device",
             "API_PROJECT_ACTION_EXTRA": f"e2e-{n}", "API_PROJECT_ACTION_STATUS": "SUCCESS"}
            for n in range(6)]
    pending = actions.path("/run/kelpos-manager/jobs/pending_api.json")
    # the connections are open before the worker is held, so that the six requests arrive
    # within its 2 s however slow the machine
    connections = [socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) for _ in jobs]
    try:
        for connection in connections:
            connection.settimeout(30)
            connection.connect(str(actions.path(SOCKET)))
        # the worker spends 2 s on this one; six jobs from the cloud arrive meanwhile
        assert actions.post_job({"API_PROJECT_ACTION": "reset-failed-services"}) == (200, OK)
        for connection, job in zip(connections, jobs):
            body = json.dumps(job).encode()
            connection.sendall(f"POST /actions/v1.0/actions HTTP/1.1\r\nHost: unix\r\n"
                               f"Connection: close\r\nContent-Length: {len(body)}\r\n\r\n"
                               .encode() + body)
        # the refusal comes at once, while the five others are stored and wait for the worker
        first, _, _ = select.select(connections, [], [], 10)
        assert [reply_of(c) for c in first] == [(503, UNAVAILABLE)]
        stored = [job["API_PROJECT_ACTION_ID"] for job in json.loads(pending.read_text())]
        assert len(stored) == 5
        assert sorted(reply_of(c) for c in connections if c not in first) == [(200, OK)] * 5
    finally:
        for connection in connections:
            connection.close()
    assert "Error: Reached MAX QUEUED JOBS 5 for Device: " in actions.journal(ACTIONS)
    published = lambda: {key for p in sim.publications("_status")
                         for key in p["message"].get("API_DEVICE_ACTION_JOBS", {})}
    sim.wait_until(lambda: {f"e2e-{n - 900}/{n}" for n in stored} <= published(), 30)
