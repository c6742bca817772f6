"""kelpos-manager as a systemd service in the container, against the cloud simulator: started by
each test from its unit, with a short watchdog by drop-in."""

import json
import time

import pytest

import cloudsim
from conftest import ACTIONS, CONFIG, ORG, PROJECT, wait_for
import test_download as dl
from test_actions_service import UNIT, deploy_test_app, ROOT

MANAGER = "kelpos-manager.service"
DROPIN = "/run/systemd/system/kelpos-manager.service.d/e2e.conf"
WATCHDOG = 6  # seconds
STATE = "/run/kelpos-manager/manager/state"


def manager_lines(box, since):
    return box.run("journalctl", "--no-pager", "-o", "cat", "-u", MANAGER,
                   f"--since=@{int(since)}").stdout  # rounded down: nothing of the first second lost


def restarts(box):
    return int(box.show(MANAGER, "NRestarts"))


@pytest.fixture
def manager(actions, sim):
    """The manager's unit with a 6-second watchdog and a quick restart, not yet started; the
    simulator's records empty. Stopped and reset afterwards."""
    box = actions
    box.write(DROPIN, f"[Service]\nWatchdogSec={WATCHDOG}s\nRestartSec=1s\n")
    box.remove("/run/kelpos-manager/manager/mode")
    box.systemctl("daemon-reload")
    sim.clear_answers()
    sim.set_account({"DEVICE_PING_TTL": None})
    sim.clear()
    box.started = time.time()
    yield box
    box.systemctl("stop", MANAGER, check=False)
    box.systemctl("reset-failed", MANAGER, check=False)
    box.remove(DROPIN.rsplit("/", 1)[0])  # the drop-in directory with it
    box.systemctl("daemon-reload")
    sim.start_server("api")
    sim.clear_answers()


def full_pings(sim, status=None):
    """Status reports the actions service sent for the manager's full pings."""
    found = []
    for request in sim.requests("newdevice"):
        report = request["json"] or {}
        jobs = report.get("API_DEVICE_ACTION_JOBS", {})
        if any(k.startswith("ping/") and j.get("API_DEVICE_READ_INFO") == "full"
               for k, j in jobs.items()):
            if status is None or report.get("API_DEVICE_STATUS") == status:
                found.append(report)
    return found


def test_registers_reaches_ready_and_keeps_the_watchdog_content(manager, sim):
    manager.systemctl("start", MANAGER)  # returns at READY=1
    assert (manager.show(MANAGER, "ActiveState"), manager.show(MANAGER, "SubState")) == (
        "active", "running")
    assert manager.show(MANAGER, "StatusText") == "watching services and actions"
    assert [r["route"] for r in sim.requests() if r["route"] in ("discovery", "new")] == [
        "discovery", "new"]
    saved = json.loads(manager.path(CONFIG).read_text())
    assert (saved["API_ENDPOINT_DEVICES"], saved["API_KEY_SUBSCRIBE_EVENTS"],
            saved["API_DEVICE_MANAGER_VERSION"]) == (sim.devices_url, sim.sub_key, "v0.9.18-beta")
    assert saved == json.loads(manager.path(CONFIG + ".backup").read_text())
    access = json.loads(manager.path("/run/kelpos-manager/manager/access").read_text())
    assert access["ApiDeviceAuthKeys"][0]["Key"] == "cloudsim-device-key-uuid-e2e"
    assert manager.path("/run/kelpos-manager/manager/newdevice").exists() or any(
        "DEVICE_NEW" not in json.dumps(r) for r in sim.requests("new"))
    for path, mode, owner in (("/data/apps", "755", "root"), ("/data/apps/store", "700", "root"),
                              ("/data/apps/download", "700", "kelpos-download"),
                              ("/data/apps/extract", "700", "kelpos-download")):
        assert manager.run("stat", "-c", "%a %U", path).stdout.split() == [mode, owner], path

    # the first full ping, 5 s after the loops start, reaches the cloud through the actions service
    report = sim.wait_until(lambda: full_pings(sim), 30)[0]
    assert report["API_DEVICE_STATUS"] == "ONLINE"
    # three watchdog intervals later: still the same process, never restarted
    pid = manager.show(MANAGER, "MainPID")
    time.sleep(3 * WATCHDOG)
    assert (manager.show(MANAGER, "MainPID"), restarts(manager),
            manager.show(MANAGER, "ActiveState")) == (pid, 0, "active")
    assert "Error services state" not in manager_lines(manager, manager.started)


def test_a_published_ping_travels_to_the_cloud_and_back(manager, sim):
    manager.systemctl("start", MANAGER)
    sim.wait_until(lambda: full_pings(sim), 30)
    channel = cloudsim.project_channel(ORG, PROJECT, "_events")
    sim.publish(channel, {"API_PROJECT_ACTION": "ping", "API_PROJECT_ACTION_ID": 4711,
                          "API_DEVICE_PUBLIC_UUID": "public-e2e"})
    sim.publish(channel, {"API_PROJECT_ACTION": "ping", "API_PROJECT_ACTION_ID": 4712,
                          "API_DEVICE_PUBLIC_UUID": "someone-else"})

    def carried(key):
        return [p for p in sim.publications("_status")
                if key in p["message"].get("API_DEVICE_ACTION_JOBS", {})]
    published = sim.wait_until(lambda: carried("ping/4711"), 30)[-1]
    job = published["message"]["API_DEVICE_ACTION_JOBS"]["ping/4711"]
    assert job["API_PROJECT_ACTION_STATUS"] == "ONLINE"
    assert [r for r in sim.requests("newdevice")
            if "ping/4711" in (r["json"] or {}).get("API_DEVICE_ACTION_JOBS", {})]
    time.sleep(2)
    assert not carried("ping/4712")
    lines = manager_lines(manager, manager.started)
    assert "Received API Actions: ping" in lines and "Scheduling Action: ping" in lines


def test_an_app_deployed_from_the_cloud_runs_and_is_reported(manager, sim):
    """The whole road for an app: a "deploy-app" published on the project's channel, the
    download unit, the deployment, the app's unit running, the results back at the cloud; then
    a "stop-app" the same way."""
    box = manager
    channel = cloudsim.project_channel(ORG, PROJECT, "_events")
    try:
        box.systemctl("start", MANAGER)
        sim.wait_until(lambda: full_pings(sim), 30)
        sim.publish(channel, {"API_PROJECT_ACTION": "deploy-app", "API_PROJECT_ACTION_ID": 8801,
                              "API_DEVICE_PUBLIC_UUID": "public-e2e",
                              "API_PROJECT_APP_NAME": dl.APP, "API_PROJECT_APP_FORMAT": "compressed",
                              "API_PROJECT_APP_URL": sim.put_file("road.tar.gz", dl.archive("3.1"))})
        job = dl.result(box, sim, 8801)
        assert (job["API_PROJECT_ACTION_PROGRESS"]["RESULT"], job["API_PROJECT_ACTION_MESSAGE"]) == (
            "SUCCESS", f"Deploy App '{dl.APP}'"), job
        app = sim.requests("newdevice")[-1]["json"]["API_PROJECT_DEVICE_DEPLOYED_APPS"][dl.APP]
        assert (app["API_PROJECT_APP_STATUS"], app["API_PROJECT_APP_VERSION"]) == ("ACTIVE", "3.1")
        assert box.show(f"{dl.UNIT}.service", "ActiveState") == "active"

        sim.clear()
        sim.publish(channel, {"API_PROJECT_ACTION": "stop-app", "API_PROJECT_ACTION_ID": 8802,
                              "API_DEVICE_PUBLIC_UUID": "*", "API_PROJECT_APP_NAME": dl.APP})

        def stopped():
            for p in sim.publications("_status"):
                job = p["message"].get("API_DEVICE_ACTION_JOBS", {}).get("stop-app/8802")
                if job and job["API_PROJECT_ACTION_PROGRESS"]["RESULT"] != "IN PROGRESS":
                    return job
            return None
        job = sim.wait_until(stopped, 60)
        assert job["API_PROJECT_ACTION_PROGRESS"]["RESULT"] == "SUCCESS", job
        assert box.show(f"{dl.UNIT}.service", "ActiveState") == "inactive"
        lines = manager_lines(box, box.started)
        assert "Scheduling Action: deploy-app" in lines and "Scheduling Action: stop-app" in lines
    finally:
        dl.remove_app(box)


def test_a_failed_app_unit_brings_a_full_ping(manager, sim):
    try:
        deploy_test_app(manager)
        manager.systemctl("start", MANAGER)
        sim.wait_until(lambda: full_pings(sim), 30)
        failed_at = time.monotonic()
        manager.systemctl("kill", "--signal=SIGKILL", f"{UNIT}.service")
        wait_for(lambda: manager.show(f"{UNIT}.service", "ActiveState") == "failed", 10,
                 "the unit to fail")
        report = sim.wait_until(lambda: full_pings(sim, "ERRORS"), 30)[0]
        assert time.monotonic() - failed_at < 20
        assert f"{UNIT}.service" in report["API_DEVICE_ERRORS_LOGS"]
        assert ("full status since it has changed"
                in manager_lines(manager, manager.started))
    finally:
        manager.systemctl("stop", f"{UNIT}.service", check=False)
        manager.systemctl("reset-failed", f"{UNIT}.service", check=False)
        manager.remove(ROOT, f"/etc/systemd/system/{UNIT}.service")
        manager.systemctl("daemon-reload")


@pytest.mark.parametrize("how", ["frozen loop", "stopped process"])
def test_systemd_restarts_a_manager_that_stops_feeding_the_watchdog(manager, sim, how):
    manager.systemctl("start", MANAGER)
    sim.wait_until(lambda: full_pings(sim), 30)
    first = manager.show(MANAGER, "MainPID")
    stopped = time.monotonic()
    if how == "frozen loop":
        manager.remove(STATE)
    else:
        manager.systemctl("kill", "--signal=SIGSTOP", MANAGER)

    def killed():
        return "Watchdog timeout" in manager_lines(manager, manager.started)
    wait_for(killed, 4 * WATCHDOG, "systemd's watchdog timeout")
    # the loop's next pass (at most one 6-second tick) ends it; two intervals later at most
    # systemd steps in
    assert time.monotonic() - stopped < 6 + 2 * WATCHDOG + 2
    wait_for(lambda: restarts(manager) == 1 and manager.show(MANAGER, "SubState") == "running",
             60, "the restart")
    assert manager.show(MANAGER, "MainPID") != first
    lines = manager_lines(manager, manager.started)
    if how == "frozen loop":
        assert "Error: Reading Device status '/run/kelpos-manager/manager/state'" in lines
        assert "Error services state: failed watchdog service 'devicestatus'" in lines


def test_a_probe_that_hangs_costs_its_pass_the_value_never_the_manager(manager, sim):
    # `ip route show` runs on every probing pass, every third of the watchdog interval
    hung = "/run/kelpos-e2e-hung"
    manager.write(f"{hung}/ip", "#!/bin/sh\nexec sleep 3600\n", mode=0o755)
    manager.write(DROPIN, "[Service]\nWatchdogSec=12s\nRestartSec=1s\n"
                          f"Environment=PATH={hung}:/usr/sbin:/usr/bin:/sbin:/bin\n")
    manager.systemctl("daemon-reload")
    try:
        manager.systemctl("start", MANAGER)
        timed_out = 'Error: failed to get Network routes: command "ip" timed out after 5s'
        # longer than systemd's watchdog interval: each pass paid 5 s, the loop went on
        wait_for(lambda: manager_lines(manager, manager.started).count(timed_out) >= 4, 60,
                 lambda: "four time-outs in\n" + manager_lines(manager, manager.started))
        sim.wait_until(lambda: full_pings(sim), 30)
        assert (manager.show(MANAGER, "ActiveState"), restarts(manager)) == ("active", 0)
        lines = manager_lines(manager, manager.started)
        assert "Watchdog timeout" not in lines and "failed watchdog service" not in lines
        # of the hung commands only the current pass's may be there: the others were killed
        assert manager.run("ps", "-eo", "args").stdout.count("sleep 3600") <= 1
    finally:
        manager.remove(hung)


def test_not_killed_while_the_cloud_is_unreachable(manager, sim):
    sim.stop_server("api")
    manager.systemctl("start", "--no-block", MANAGER)
    def this_run():
        invocation = manager.show(MANAGER, "InvocationID")
        return manager.run("journalctl", "--no-pager", "-o", "cat",
                           f"_SYSTEMD_INVOCATION_ID={invocation}").stdout
    wait_for(lambda: "will retry in 30.000000 seconds" in this_run(), 30,
             lambda: "the first retry in\n" + manager.journal(MANAGER)[-2000:])
    pid = manager.show(MANAGER, "MainPID")
    time.sleep(3 * WATCHDOG)
    assert (manager.show(MANAGER, "ActiveState"), manager.show(MANAGER, "MainPID"),
            restarts(manager)) == ("activating", pid, 0)
    assert manager.show(MANAGER, "StatusText").startswith(
        "fetching the device endpoint: retry in 30 s")
    sim.start_server("api")
    wait_for(lambda: manager.show(MANAGER, "ActiveState") == "active", 60, "READY after the wait")
    assert manager.show(MANAGER, "MainPID") == pid and restarts(manager) == 0


def test_sigterm_ends_the_supervision_with_status_zero(manager, sim):
    manager.systemctl("start", MANAGER)
    manager.systemctl("stop", MANAGER)
    assert (manager.show(MANAGER, "ExecMainStatus"), manager.show(MANAGER, "Result")) == (
        "0", "success")
    # the journal reads the last lines from the pipe after the process is gone
    lines = wait_for(lambda: "'deviceactions' to cleanup" in (
        text := manager_lines(manager, manager.started)) and text, 10, "the last lines")
    for line in ("Deamon received signal, cleaning states",
                 "Daemon Notifying service 'devicestatus' to cleanup",
                 "Daemon Notifying service 'deviceactions' to cleanup"):
        assert line in lines


def test_bad_messages_hung_polls_and_outages_never_leave_the_manager_deaf(manager, sim):
    """A message that cannot be decoded, a poll the origin never answers and an origin away for
    longer than two watchdog intervals: each time the next ping is answered, without a restart."""
    hold = 4  # the agent's limit for one poll: the simulator holds idle polls 1 s
    manager.write(DROPIN, f"[Service]\nWatchdogSec={WATCHDOG}s\nRestartSec=1s\n"
                          f"Environment=KELPOS_TEST_SUBSCRIBE_TIMEOUT={hold}\n")
    manager.systemctl("daemon-reload")
    manager.systemctl("start", MANAGER)
    sim.wait_until(lambda: full_pings(sim), 30)
    channel = cloudsim.project_channel(ORG, PROJECT, "_events")

    def ping(number):
        sim.publish(channel, {"API_PROJECT_ACTION": "ping", "API_PROJECT_ACTION_ID": number,
                              "API_DEVICE_PUBLIC_UUID": "*"})

    def answered(number, within):
        sim.wait_until(lambda: [p for p in sim.publications("_status") if f"ping/{number}" in
                                p["message"].get("API_DEVICE_ACTION_JOBS", {})], within)

    # too deep for the decoder, then a ping
    sim.inject(channel, b"[" * 1001 + b"]" * 1001)
    start = time.monotonic()
    ping(1)
    answered(1, 15)
    print(f"poison message -> ping answered: {time.monotonic() - start:.2f} s")
    # the origin keeps the connection and never answers the next poll: the poll's own limit
    # ends it, and the saved timetoken brings what was published meanwhile
    sim.set_answer("subscribe", mode="hang")
    time.sleep(2)
    start = time.monotonic()
    ping(2)
    answered(2, hold + 10)
    print(f"hung poll -> ping answered: {time.monotonic() - start:.2f} s")
    # the origin away for longer than two watchdog intervals
    sim.stop_server("pubnub")
    ping(3)
    time.sleep(2 * WATCHDOG + 2)
    sim.start_server("pubnub")
    start = time.monotonic()
    answered(3, 45)
    print(f"origin back -> ping answered: {time.monotonic() - start:.2f} s")
    assert (restarts(manager), manager.show(MANAGER, "ActiveState")) == (0, "active")
    lines = manager_lines(manager, manager.started)
    assert "Error services state" not in lines
    assert "PubSub Error: subscribe: dropped message " in lines
    assert "nested deeper than 1000 levels" in lines


def test_refused_keys_end_the_run_and_systemd_registers_again_with_new_ones(manager, sim):
    manager.write(DROPIN, f"[Service]\nWatchdogSec={WATCHDOG}s\nRestartSec=1s\n"
                          "Environment=KELPOS_TEST_REFUSED_KEYS_SECONDS=3\n")
    manager.systemctl("daemon-reload")
    sim.set_answer("subscribe", times=None, status=403)
    manager.systemctl("start", MANAGER)
    wait_for(lambda: "the cloud has refused the event keys for " in
             manager_lines(manager, manager.started), 30, "the end of the run")
    # the cloud has rotated the keys: the restart's registration fetches them
    sim.clear_answers()
    sim.set_account({"API_KEY_SUBSCRIBE_EVENTS": "sub-e2e-rotated", "DEVICE_PING_TTL": None})
    rotated = time.monotonic()
    wait_for(lambda: restarts(manager) >= 1 and manager.show(MANAGER, "SubState") == "running",
             30, "the restart")
    wait_for(lambda: "device connected and ready" in manager_lines(manager, manager.started)
             .rsplit("Trying to Register Device", 1)[-1], 30, "the new subscription")
    sim.publish(cloudsim.project_channel(ORG, PROJECT, "_events"),
                {"API_PROJECT_ACTION": "ping", "API_PROJECT_ACTION_ID": 31,
                 "API_DEVICE_PUBLIC_UUID": "*"}, sub_key="sub-e2e-rotated")
    sim.wait_until(lambda: [p for p in sim.publications("_status")
                            if "ping/31" in p["message"].get("API_DEVICE_ACTION_JOBS", {})], 20)
    print(f"keys rotated -> ping answered: {time.monotonic() - rotated:.2f} s")
    assert restarts(manager) == 1
    assert len(sim.requests("new")) == 2


def pings(sim, reason):
    """Status reports the actions service sent for the manager's ping jobs of a reason."""
    return [r for r in sim.requests("newdevice")
            if any(k.startswith("ping/") and j.get("API_DEVICE_READ_INFO") == reason
                   for k, j in ((r["json"] or {}).get("API_DEVICE_ACTION_JOBS") or {}).items())]


FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
FAKE_OFFSET = "/run/kelpos-e2e-faketime"


def test_a_board_booted_with_an_old_clock_registers_once_the_clock_is_set(manager, sim):
    """A board without a real-time clock: the wall clock 30 days behind the simulator's
    certificate (Debian's faketime in the service's environment), then set right, then stepped
    back a day. The unit is ordered after time-sync.target without waiting for it."""
    assert "time-sync.target" in manager.show(MANAGER, "After").split()
    assert "time-sync.target" not in manager.show(MANAGER, "Wants").split()
    if not manager.path(FAKETIME).exists():
        pytest.skip("needs Debian's faketime")
    manager.write(FAKE_OFFSET, "-30d\n")
    manager.write(DROPIN, f"[Service]\nWatchdogSec={WATCHDOG}s\nRestartSec=1s\n"
                  f"Environment=LD_PRELOAD={FAKETIME} FAKETIME_TIMESTAMP_FILE={FAKE_OFFSET} "
                  "FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1\n")
    manager.systemctl("daemon-reload")
    sim.set_account({"DEVICE_PING_TTL": 5})
    manager.systemctl("start", "--no-block", MANAGER)
    wait_for(lambda: "waiting for time synchronisation" in manager_lines(manager, manager.started),
             30, lambda: "the clock's line in\n" + manager.journal(MANAGER)[-2000:])
    assert manager.show(MANAGER, "ActiveState") == "activating"
    manager.write(FAKE_OFFSET, "+0\n")
    synced = time.monotonic()
    wait_for(lambda: manager.show(MANAGER, "ActiveState") == "active", 10, "READY once the clock is set")
    print(f"from the clock set to READY (registered): {time.monotonic() - synced:.2f} s")
    assert restarts(manager) == 0
    # a step back of a day: the short pings (period 5 s, a pass every 6 s) keep their pace
    sim.wait_until(lambda: pings(sim, "short"), 30)
    manager.write(FAKE_OFFSET, "-1d\n")
    before = len(pings(sim, "short"))
    wait_for(lambda: len(pings(sim, "short")) - before >= 3, 4 * 6 + 1,
             "three short pings after the step")


def test_a_registration_dropped_unanswered_is_sent_once(manager, sim):
    sim.set_answer("new", mode="close")
    manager.systemctl("start", "--no-block", MANAGER)
    wait_for(lambda: "Error: register-device: will retry in 30.000000 seconds" in manager_lines(
        manager, manager.started), 30, lambda: manager.journal(MANAGER)[-2000:])
    assert len(sim.requests("new")) == 1
    assert manager_lines(manager, manager.started).count("Trying to Register Device '") == 1
