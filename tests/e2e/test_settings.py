""""deploy-system-settings" under real systemd: the real hostname program renames the container,
/etc/hostname follows, and the next report carries the new device name."""

import json
import time

import pytest

from conftest import ACTIONS, CONFIG, TAG, containers, job_report, wait_for

ACTION = "deploy-system-settings"
NEW_NAME = "e2e-renamed-7"


def kernel_name(box):
    # read inside the container's UTS namespace, not through /proc from the host
    return box.run("hostname").stdout.strip()


def result_of(box, sim, action_id):
    """The published outcome, and the status report sent just before it (it carries no job)."""
    _, message = job_report(box, sim, ACTION, action_id)
    job = message["API_DEVICE_ACTION_JOBS"][f"{ACTION}/{action_id}"]
    report = sim.requests("newdevice")[-1]["json"]
    return report, (job["API_PROJECT_ACTION_STATUS"], job["API_PROJECT_ACTION_HTTP_CODE"],
                    job["API_PROJECT_ACTION_PROGRESS"], job["API_PROJECT_ACTION_MESSAGE"])


def reported_name(box, sim, action_id):
    box.post_job({"API_PROJECT_ACTION_ID": action_id, "API_PROJECT_ACTION": "ping"})
    report, message = job_report(box, sim, "ping", action_id)
    assert report["API_DEVICE_NAME"] == message["API_DEVICE_NAME"]
    return report["API_DEVICE_NAME"]


@pytest.fixture
def named(actions):
    """The container's host name and /etc/hostname as they were, given back afterwards: the
    other tests expect the machine's name."""
    etc = actions.path("/etc/hostname")
    saved = (kernel_name(actions), etc.read_text() if etc.exists() else None)
    yield saved
    actions.run("hostname", saved[0])
    if saved[1] is None:
        actions.remove("/etc/hostname")
    else:
        actions.write("/etc/hostname", saved[1])


def test_deployment_renames_the_device(actions, sim, named):
    assert actions.post_job({"API_PROJECT_ACTION_ID": 31, "API_PROJECT_ACTION": ACTION,
                             "API_DEVICE_NAME": NEW_NAME})[0] == 200
    report, outcome = result_of(actions, sim, 31)
    assert outcome == ("DEPLOYING", 200, {"RESULT": "SUCCESS"}, "Deploy Settings: applied")
    assert kernel_name(actions) == NEW_NAME
    assert actions.path("/etc/hostname").read_text() == NEW_NAME + "\n"
    assert report["API_DEVICE_NAME"] == NEW_NAME
    assert json.loads(actions.path(CONFIG).read_text())["API_DEVICE_NAME"] == NEW_NAME
    assert reported_name(actions, sim, 32) == NEW_NAME


def test_refused_name_changes_nothing(actions, sim, named):
    name, etc = named
    actions.post_job({"API_PROJECT_ACTION_ID": 33, "API_PROJECT_ACTION": ACTION,
                      "API_DEVICE_NAME": "-b e2e"})
    _, outcome = result_of(actions, sim, 33)
    assert outcome == ("ERRORS", 500, {"RESULT": "FAILED"},
                       "Deploy Settings: failed: Hostname '-b e2e' is not a valid host name")
    assert kernel_name(actions) == name
    assert (actions.path("/etc/hostname").read_text() if etc is not None else None) == etc
    assert reported_name(actions, sim, 34) == name


SUPPLICANTS = ("/etc/wpa_supplicant/wpa_supplicant.conf", "/boot/wpa_supplicant.conf")
OLD_SUPPLICANT = b'country=GB\nupdate_config=1\n\nnetwork={\n\tssid="old"\n\tkey_mgmt=NONE\n}'
OLD_NETWORKS = {"WIFI_COUNTRY": "GB", "WIFI_NETWORKS": [{"SSID": "old", "SECURITY": "NONE"}]}
REVERT_FILE = "/data/kelpos-manager/network-revert.json"
BOUND = 5


@pytest.fixture
def wifi_device(actions, sim):
    """The actions service on a raspbian device with old networks and a short bound; the
    device as it was afterwards."""
    box = actions
    box.systemctl("stop", ACTIONS)
    config = containers.device_config(sim, TAG)
    box.write(CONFIG, json.dumps({**config, "API_PROJECT_OS": "raspbian",
                                  "SYSTEM_NETWORK": OLD_NETWORKS}), 0o600)
    for path in SUPPLICANTS:
        box.write(path, "", 0o644)
        box.path(path).write_bytes(OLD_SUPPLICANT)
    settings = box.path(containers.SETTINGS)
    saved_settings = settings.read_text()
    settings.write_text(saved_settings + f"network_revert_seconds = {BOUND}\n"
                        "outbox_retry_seconds = 1\n")
    sim.clear()
    box.systemctl("start", ACTIONS)
    sim.wait_until(lambda: sim.requests("newdevice") and sim.publications("_status"), 30)
    wait_for(box.healthy, 30, "the health endpoint")
    sim.clear()
    yield box
    sim.start_server("api")
    sim.start_server("pubnub")
    box.systemctl("stop", ACTIONS)
    settings.write_text(saved_settings)
    box.write(CONFIG, json.dumps(config), 0o600)
    box.remove(*SUPPLICANTS, REVERT_FILE)


def test_wifi_change_that_cuts_the_device_off_is_undone(wifi_device, sim):
    box = wifi_device
    journal = lambda: box.journal(ACTIONS)  # noqa: E731
    scheduled = "Update Network: new network configuration scheduleted to be deployed"
    reverting = ("Warning: Update Network: no answer from the cloud on the new networks within "
                 f"{BOUND} s, restoring the previous ones")
    seen = journal().count(reverting)
    assert box.post_job({"API_PROJECT_ACTION_ID": 35, "API_PROJECT_ACTION": ACTION,
                         "API_DEVICE_SYSTEM_SETTINGS": {"SYSTEM_NETWORK": {
                             "WIFI_COUNTRY": "DE",
                             "WIFI_NETWORKS": [{"SSID": "unreachable", "PASSWORD": ""}]}}})[0] == 200
    wait_for(lambda: scheduled in journal(), 30, "the new networks written")
    cut = time.monotonic()
    sim.stop_server("api")
    sim.stop_server("pubnub")
    assert b'ssid="unreachable"' in box.path(SUPPLICANTS[0]).read_bytes()
    assert box.path(REVERT_FILE).exists()

    wait_for(lambda: journal().count(reverting) > seen, BOUND + 30, "the change undone")
    print(f"time to revert under systemd: {time.monotonic() - cut:.2f} s")
    for path in SUPPLICANTS:
        assert box.path(path).read_bytes() == OLD_SUPPLICANT, path
    saved = json.loads(box.path(CONFIG).read_text())["SYSTEM_NETWORK"]
    assert [n["SSID"] for n in saved["WIFI_NETWORKS"]] == ["old"]
    assert saved["WIFI_COUNTRY"] == "GB"
    wait_for(lambda: "Info: Outbox: kept the result of 'deploy-system-settings/35'" in journal(),
             30, "the result kept")

    sim.start_server("api")
    sim.start_server("pubnub")
    _, message = job_report(box, sim, ACTION, 35)
    job = message["API_DEVICE_ACTION_JOBS"][f"{ACTION}/35"]
    assert (job["API_PROJECT_ACTION_STATUS"], job["API_PROJECT_ACTION_HTTP_CODE"],
            job["API_PROJECT_ACTION_PROGRESS"], job["API_PROJECT_ACTION_MESSAGE"]) == (
        "ERRORS", 500, {"RESULT": "FAILED"},
        "network change reverted: the cloud was not reachable on the new networks")
    assert not box.path(REVERT_FILE).exists()
