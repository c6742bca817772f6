""""deploy-system-settings" in the built kelpos-manager-actions program, against the cloud
simulator, with the fake hostname and wpa_passphrase of tests/fakes.

Runs inside scripts/sandbox (test_in_sandbox.py starts it there); collected on the host, it
skips."""

import json
import os
import shutil
import socket
import stat
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1] / "tests" / "fakes"))
import fakes  # noqa: E402

if not fakes.in_sandbox():
    pytest.skip("needs scripts/sandbox (test_in_sandbox.py starts it there)",
                allow_module_level=True)

from programs import PATIENCE  # noqa: E402
from test_actions_program import (  # noqa: E402,F401  (fixtures used by name)
    CONFIG, MARKER, Service, device, device_config, post_job, service, sim, started)

BACKUP = Path(str(CONFIG) + ".backup")
HOSTNAME = Path("/etc/hostname")
SUPPLICANTS = (Path("/etc/wpa_supplicant/wpa_supplicant.conf"), Path("/boot/wpa_supplicant.conf"))
KEY = "4f1c0a9e8b7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a392817a6f5e4d3"
PASSWORDS = ("password-home", "short77")
ACTION = "deploy-system-settings"


def wpa_passphrase_answers(key=KEY):
    """The fake answers like the real program: the passphrase commented, then the key."""
    fakes.script_default("wpa_passphrase",
                         out=f'network={{\n\tssid="x"\n\t#psk="secret"\n\tpsk={key}\n}}\n')


def settings_job(action_id, name="", project=None, device=None, networks=None, country="DE"):
    job = {"API_PROJECT_ACTION_ID": action_id, "API_PROJECT_ACTION": ACTION,
           "API_DEVICE_SYSTEM_SETTINGS": {"SYSTEM_NETWORK": {"WIFI_COUNTRY": country}}}
    if name:
        job["API_DEVICE_NAME"] = name
    settings = job["API_DEVICE_SYSTEM_SETTINGS"]
    if project is not None:
        settings["API_PROJECT_ENV_VARS"] = project
    if device is not None:
        settings["API_DEVICE_ENV_VARS"] = device
    if networks is not None:
        settings["SYSTEM_NETWORK"]["WIFI_NETWORKS"] = networks
    return job


def deploy(svc, job):
    """Posts the job; returns the published result and the status report sent before it."""
    sim = svc.sim
    key = f"{ACTION}/{job['API_PROJECT_ACTION_ID']}"
    assert post_job(job)[0] == 200

    def published():
        return [p["message"] for p in sim.publications("_status")
                if key in p["message"].get("API_DEVICE_ACTION_JOBS", {})]
    message = sim.wait_until(published, 20)[-1]
    reports = [r["json"] for r in sim.requests("newdevice")]
    assert reports, "no status report before the publication"
    return message["API_DEVICE_ACTION_JOBS"][key], reports[-1]


def outcome(result):
    return (result["API_PROJECT_ACTION_STATUS"], result["API_PROJECT_ACTION_HTTP_CODE"],
            result["API_PROJECT_ACTION_PROGRESS"], result["API_PROJECT_ACTION_MESSAGE"])


APPLIED = ("DEPLOYING", 200, {"RESULT": "SUCCESS"}, "Deploy Settings: applied")


def failed(reasons):
    return ("ERRORS", 500, {"RESULT": "FAILED"}, "Deploy Settings: failed: " + reasons)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def saved_config():
    """The saved configuration, checked to be the file, its backup and the /boot links."""
    text = CONFIG.read_bytes()
    assert BACKUP.read_bytes() == text
    assert (mode(CONFIG), mode(BACKUP)) == (0o600, 0o600)
    assert os.readlink("/boot/config.json") == str(CONFIG)
    assert os.readlink("/boot/config.json.backup") == str(BACKUP)
    parsed = json.loads(text)
    # one tab per level, a final line break, <>& as they are
    assert text.decode() == json.dumps(parsed, indent="\t", ensure_ascii=False) + "\n"
    return parsed


def prepare(device, **config):
    """The device's configuration before the service starts, the sandbox's own /etc/hostname
    and no supplicant files."""
    CONFIG.write_text(json.dumps(device_config(device, **config)))
    if HOSTNAME.is_dir():
        HOSTNAME.rmdir()
    HOSTNAME.write_text("kelpos-test\n")
    HOSTNAME.chmod(0o644)
    for path in SUPPLICANTS:
        if path.is_dir():
            shutil.rmtree(path)
        path.unlink(missing_ok=True)
    wpa_passphrase_answers()
    return device


@pytest.fixture
def raspbian(device):
    return prepare(device, API_PROJECT_OS="raspbian", API_DEVICE_MODEL="Raspberry Pi 4",
                   API_PROJECT_ENV_VARS={"KEEP": "old"}, API_DEVICE_ENV_VARS={"DEV": "old"},
                   LEGACY_KEY="dropped")


@pytest.fixture
def debian(device):
    return prepare(device, API_PROJECT_OS="debian")


def no_secrets(svc):
    for secret in PASSWORDS + (KEY,):
        assert secret not in svc.stdout and secret not in svc.stderr, secret


NETWORKS = [
    {"SSID": "home", "PASSWORD": "password-home", "PRIORITY": 2, "SECURITY": "WEP",
     "INTERFACE": "wlan7"},
    {"SSID": "home", "PASSWORD": "", "PRIORITY": 9},
    {"SSID": "guest", "PASSWORD": "", "FALLBACK": "true", "PRIORITY": 4, "SCAN_SSID": 1},
]
SAVED_NETWORKS = {
    "WIFI_COUNTRY": "DE",
    "WIFI": {"SSID": "", "SCAN_SSID": 0, "PASSWORD": "", "PSK": "", "SECURITY": "", "PRIORITY": 0},
    "WIFI_NETWORKS": [
        {"SSID": "home", "SCAN_SSID": 0, "PASSWORD": "password-home", "PSK": KEY,
         "SECURITY": "WPA-WPA2", "PRIORITY": 2},
        {"SSID": "guest", "SCAN_SSID": 1, "PASSWORD": "", "PSK": "", "SECURITY": "NONE",
         "PRIORITY": 0, "FALLBACK": "true"},
    ],
}
SUPPLICANT = ("country=DE\nctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev\n"
              "update_config=1\n\nnetwork={\n\tssid=\"home\"\n\tpsk=" + KEY +
              "\n\tpriority=2\n}\nnetwork={\n\tssid=\"guest\"\n\tscan_ssid=1\n\tkey_mgmt=NONE\n}")


@pytest.mark.board
def test_raspbian_applies_and_saves_everything(raspbian, request):
    svc = request.getfixturevalue("service")
    job = settings_job(1, name="new-name", project={"A": "1", "B": "x<&>y"},
                       device={"N/A": "whatever"}, networks=NETWORKS)
    result, report = deploy(svc, job)
    assert outcome(result) == APPLIED

    assert fakes.calls("hostname") == [["new-name"]]
    assert HOSTNAME.read_text() == "new-name\n" and mode(HOSTNAME) == 0o644
    assert fakes.calls("wpa_passphrase") == [["home", "password-home"]]

    config = saved_config()
    assert config["API_PROJECT_ENV_VARS"] == {"A": "1", "B": "x<&>y"}
    assert "API_DEVICE_ENV_VARS" not in config and "LEGACY_KEY" not in config
    assert config["SYSTEM_NETWORK"] == SAVED_NETWORKS
    # the device name is the kernel's host name (the fake hostname left it alone)
    assert config["API_DEVICE_NAME"] == socket.gethostname() == report["API_DEVICE_NAME"]
    assert config["API_DEVICE_UUID"] == "uuid-1"

    for path in SUPPLICANTS:
        assert path.read_text() == SUPPLICANT and mode(path) == 0o600, path
    assert "Setting hostname to 'new-name'\n" in svc.stdout
    assert "Update Network: new network configuration scheduleted to be deployed\n" in svc.stdout
    # the full report carries the new variables
    assert report["API_DEVICE_SYSTEM_SETTINGS"]["API_PROJECT_ENV_VARS"] == {"A": "1", "B": "x<&>y"}
    no_secrets(svc)


def test_same_networks_twice_leave_the_supplicant_alone(raspbian, request):
    svc = request.getfixturevalue("service")
    assert outcome(deploy(svc, settings_job(2, networks=NETWORKS))[0]) == APPLIED
    before = [(p.stat().st_ino, p.stat().st_mtime_ns) for p in SUPPLICANTS]
    assert outcome(deploy(svc, settings_job(3, networks=NETWORKS))[0]) == APPLIED
    assert svc.stdout.count("Update Network: nothing to do same configuration\n") == 1
    assert [(p.stat().st_ino, p.stat().st_mtime_ns) for p in SUPPLICANTS] == before
    assert saved_config()["SYSTEM_NETWORK"] == SAVED_NETWORKS
    assert fakes.calls("hostname") == []


def test_debian_records_the_networks_without_a_supplicant(debian, request):
    svc = request.getfixturevalue("service")
    result, _ = deploy(svc, settings_job(4, networks=NETWORKS))
    assert outcome(result) == APPLIED
    assert saved_config()["SYSTEM_NETWORK"] == SAVED_NETWORKS
    assert not any(p.exists() for p in SUPPLICANTS)
    assert ("Setting up Network Configuration failed: Failed: OS 'debian' not supported\n"
            "Deploy Network: Failed: OS 'debian' not supported\n") in svc.stdout
    no_secrets(svc)


def test_device_name_rules(debian, request):
    svc = request.getfixturevalue("service")
    # three bytes: ignored
    assert outcome(deploy(svc, settings_job(5, name="abc"))[0]) == APPLIED
    assert fakes.calls("hostname") == [] and HOSTNAME.read_text() == "kelpos-test\n"
    # "*": a number in its place, the rest dropped
    assert outcome(deploy(svc, settings_job(6, name="sensor-*-x"))[0]) == APPLIED
    calls = fakes.calls("hostname")
    assert len(calls) == 1 and len(calls[0]) == 1
    name = calls[0][0]
    number = name.removeprefix("sensor-")
    assert number.isdigit() and number == str(int(number)) and int(number) <= 99999, name
    assert HOSTNAME.read_text() == name + "\n"


def twenty_one():
    return {f"V{i}": "x" for i in range(21)}


def make_dir(path):
    path = Path(path)
    path.unlink(missing_ok=True)
    path.mkdir(parents=True)


# name, job changes, what to break before, the reasons (or a check of them)
FAILURES = [
    ("environment", dict(project=twenty_one(), device={"D": "1"}), None,
     "ignoring Environment, max length is 20 envs"),
    ("environment entries apps would refuse",
     dict(project={"BAD-NAME": "x", "GOOD": "1"}, device={"LINE": "a\nb", "OK": "2"}), None,
     "ignoring Environment 'BAD-NAME': environment variable name not valid; ignoring "
     "Environment 'LINE': environment variable 'LINE' has a control character in its value"),
    ("too many networks", dict(networks=[{"SSID": f"n{i}"} for i in range(6)]), None,
     "ignoring Wifi Networks, max length is 5 networks"),
    ("password and SSID",
     dict(networks=[{"SSID": "cafe", "PASSWORD": "short77"}, {"SSID": "s" * 33},
                    {"SSID": "home", "PASSWORD": "password-home"}]), None,
     "Wifi 'cafe' Password length is not valid; Wifi '" + "s" * 33 + "' SSID length is not valid"),
    ("no key", dict(networks=[{"SSID": "home", "PASSWORD": "password-home"}]),
     lambda: fakes.script("wpa_passphrase", ["home", "password-home"], out=""),
     "Wifi 'home' Not able to generate WPA KEY"),
    ("invalid host name", dict(name="--help"), None,
     "Hostname '--help' is not a valid host name"),
    ("host name with a line break", dict(name="good\nbad"), None,
     "Hostname 'good\nbad' is not a valid host name"),
    ("hostname fails", dict(name="new-name"),
     lambda: fakes.script_default("hostname", status=1,
                                  err="hostname: you must be root to change the host name\n"),
     "failed to set hostname: hostname: you must be root to change the host name"),
    ("/etc/hostname unwritable", dict(name="new-name"), lambda: make_dir(HOSTNAME),
     lambda reasons: "/etc/hostname" in reasons and "; " not in reasons),
    ("several", dict(name="-xy-", project=twenty_one(), device=twenty_one()), None,
     "Hostname '-xy-' is not a valid host name; ignoring Environment, max length is 20 envs; "
     "ignoring Environment, max length is 20 envs"),
]


@pytest.mark.parametrize("name, changes, breaking, reasons", FAILURES,
                         ids=[f[0] for f in FAILURES])
def test_report_for_each_failure_kind(raspbian, request, name, changes, breaking, reasons):
    svc = request.getfixturevalue("service")
    if breaking:
        breaking()
    result, _ = deploy(svc, settings_job(10, **changes))
    if callable(reasons):
        status, code, progress, message = outcome(result)
        assert (status, code, progress) == failed("")[:3]
        prefix = "Deploy Settings: failed: "
        assert message.startswith(prefix) and reasons(message[len(prefix):]), message
    else:
        assert outcome(result) == failed(reasons)
    config = saved_config()
    # what was refused stays as it was
    if name == "environment entries apps would refuse":  # the other entries are applied
        assert config["API_PROJECT_ENV_VARS"] == {"GOOD": "1"}
        assert config["API_DEVICE_ENV_VARS"] == {"OK": "2"}
    elif "project" in changes:
        assert config["API_PROJECT_ENV_VARS"] == {"KEEP": "old"}
    if "networks" in changes and name != "password and SSID":
        assert config["SYSTEM_NETWORK"]["WIFI_NETWORKS"] is None
        assert not any(p.exists() for p in SUPPLICANTS)
    if name == "password and SSID":  # the valid network is applied all the same
        assert [n["SSID"] for n in config["SYSTEM_NETWORK"]["WIFI_NETWORKS"]] == ["home"]
        assert "Error: Wifi 'cafe' Password length is not valid\nError: Wifi 'cafe' ignoring\n" in (
            svc.stdout)
    if name.startswith(("invalid", "host name", "several")):
        assert fakes.calls("hostname") == [] and HOSTNAME.read_text() == "kelpos-test\n"
        assert "Setting hostname" not in svc.stdout
    if name == "/etc/hostname unwritable":  # the kernel's name is changed all the same
        assert fakes.calls("hostname") == [["new-name"]]
    if name == "hostname fails":
        assert HOSTNAME.read_text() == "new-name\n"
        assert ("Error: failed to set hostname: hostname: you must be root to change the host "
                "name\n\n") in svc.stdout
    no_secrets(svc)


def test_failed_supplicant_write_and_failed_save(raspbian, request):
    svc = request.getfixturevalue("service")
    make_dir(SUPPLICANTS[0])
    result, _ = deploy(svc, settings_job(20, networks=NETWORKS))
    status, code, progress, message = outcome(result)
    assert (status, code, progress) == failed("")[:3]
    assert message.startswith("Deploy Settings: failed: ") and str(SUPPLICANTS[0]) in message
    assert "; " not in message
    # the networks are recorded all the same
    assert saved_config()["SYSTEM_NETWORK"] == SAVED_NETWORKS
    shutil.rmtree(SUPPLICANTS[0])

    # a configuration that cannot be replaced
    make_dir(CONFIG)
    result, _ = deploy(svc, settings_job(21, project={"A": "2"}))
    status, code, progress, message = outcome(result)
    assert (status, code, progress) == failed("")[:3]
    assert message.startswith("Deploy Settings: failed: failed to save configuration: ")
    assert str(CONFIG) in message
    assert "Error: failed to save configuration: " in svc.stdout


# ---------------------------------------------------------------- a Wi-Fi change that cuts the device off

REVERT = Path("/data/kelpos-manager/network-revert.json")
REVERTED = ("ERRORS", 500, {"RESULT": "FAILED"},
            "network change reverted: the cloud was not reachable on the new networks")
# the supplicant files before the change, with a byte no JSON text holds as it is
OLD_SUPPLICANTS = (b"country=GB\nupdate_config=1\n\nnetwork={\n\tssid=\"caf\xe9\"\n\tkey_mgmt=NONE\n}",
                   b"# the spare under /boot\n")
OLD_NETWORKS = {"WIFI_COUNTRY": "GB", "WIFI": SAVED_NETWORKS["WIFI"],
                "WIFI_NETWORKS": [{"SSID": "old", "SCAN_SSID": 0, "PASSWORD": "", "PSK": "",
                                   "SECURITY": "NONE", "PRIORITY": 0}]}
BOUND = 3  # network_revert_seconds of these tests
SCHEDULED = "Update Network: new network configuration scheduleted to be deployed\n"


def reverting(bound=BOUND):
    return ("Warning: Update Network: no answer from the cloud on the new networks within "
            f"{bound} s, restoring the previous ones\n")


@pytest.fixture
def wifi(device):
    """A raspbian device on its old networks, with a short bound."""
    prepare(device, API_PROJECT_OS="raspbian", API_DEVICE_MODEL="Raspberry Pi 4",
            SYSTEM_NETWORK=OLD_NETWORKS)
    for path, data in zip(SUPPLICANTS, OLD_SUPPLICANTS):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        path.chmod(0o644)
    with open("/etc/kelpos/manager.conf", "a") as conf:
        conf.write(f"network_revert_seconds = {BOUND}\noutbox_retry_seconds = 1\n")
    return device


def published_results(sim, key):
    return [p["message"]["API_DEVICE_ACTION_JOBS"][key] for p in sim.publications("_status")
            if key in p["message"].get("API_DEVICE_ACTION_JOBS", {})]


def cut_off(svc, action_id):
    """Deploys new networks and stops the simulator once they are written; the time then."""
    sim = svc.sim
    assert post_job(settings_job(action_id, networks=NETWORKS))[0] == 200
    svc.wait_printed(SCHEDULED)
    cut = time.monotonic()
    sim.stop_server("api")
    sim.stop_server("pubnub")
    assert [p.read_text() for p in SUPPLICANTS] == [SUPPLICANT, SUPPLICANT]
    assert REVERT.exists() and mode(REVERT) == 0o600
    return cut


def assert_reverted(svc, key):
    """The old networks back byte for byte, then the FAILED result once the cloud answers."""
    sim = svc.sim
    assert [p.read_bytes() for p in SUPPLICANTS] == list(OLD_SUPPLICANTS)
    assert all(mode(p) == 0o600 for p in SUPPLICANTS)
    assert saved_config()["SYSTEM_NETWORK"] == OLD_NETWORKS
    svc.wait_printed("Update Network: previous network configuration scheduleted to be deployed\n")
    svc.wait_printed(f"Info: Outbox: kept the result of '{key}' until the cloud answers\n")
    assert not REVERT.exists()
    sim.start_server("api")
    sim.start_server("pubnub")
    results = sim.wait_until(lambda: published_results(sim, key), 30)
    assert [outcome(r) for r in results] == [REVERTED]
    no_secrets(svc)


def test_wifi_change_without_answer_is_undone_and_reported_failed(wifi, request):
    svc = started(wifi, Service())
    try:
        cut = cut_off(svc, 40)
        svc.wait_printed(reverting(), timeout=BOUND + 20)
        took = time.monotonic() - cut
        # from the reconfiguration: the bound, a little more than the 3 s before the first report
        assert BOUND - 0.5 < took < BOUND + 10 * PATIENCE, took
        print(f"time to revert: {took:.2f} s")
        assert_reverted(svc, f"{ACTION}/40")
    finally:
        wifi.start_server("api")
        wifi.start_server("pubnub")
        assert svc.stop() == 0


@pytest.mark.parametrize("cloud_back", [False, True], ids=["still-cut-off", "cloud-back"])
def test_restart_during_the_bound_resumes_the_watch(wifi, request, cloud_back):
    # long enough for the result to be built (3 s) and reported once before the restart
    bound = 6
    settings = Path("/etc/kelpos/manager.conf")
    settings.write_text(settings.read_text().replace(f"network_revert_seconds = {BOUND}",
                                                     f"network_revert_seconds = {bound}"))
    svc = started(wifi, Service())
    key = f"{ACTION}/41"
    try:
        cut_off(svc, 41)
        # the result built and its first report gone nowhere, before the bound ends
        svc.wait_printed("Error: Failed to Send Device Info: ")
        assert svc.stop() == 0  # the previous networks wait on disk
        assert REVERT.exists() and SUPPLICANTS[0].read_text() == SUPPLICANT
        if cloud_back:
            wifi.start_server("api")
            wifi.start_server("pubnub")
        svc = Service()
        svc.sim = wifi
        svc.wait_printed(f"Info: Update Network: the networks of '{key}' wait for the cloud to "
                         "answer\n")
        if not cloud_back:
            svc.wait_printed(reverting(bound), timeout=bound + 20)
            assert_reverted(svc, key)
            return
        # the start-up report's answer keeps them, and the result built before goes out
        svc.wait_printed("Info: Update Network: the cloud answers on the new networks, keeping "
                         "them\n")
        results = wifi.wait_until(lambda: published_results(wifi, key), 20)
        assert [outcome(r) for r in results] == [APPLIED]
        # the watch's job, not one the restart cut off
        assert "interrupted" not in svc.stdout
        assert [p.read_text() for p in SUPPLICANTS] == [SUPPLICANT, SUPPLICANT]
        assert saved_config()["SYSTEM_NETWORK"] == SAVED_NETWORKS and not REVERT.exists()
    finally:
        wifi.start_server("api")
        wifi.start_server("pubnub")
        assert svc.stop() == 0


def test_wifi_change_the_cloud_answers_on_is_kept(wifi, request):
    svc = request.getfixturevalue("service")
    result, _ = deploy(svc, settings_job(42, networks=NETWORKS))
    assert outcome(result) == APPLIED
    svc.wait_printed("Info: Update Network: the cloud answers on the new networks, keeping them\n")
    time.sleep(BOUND + 1)  # past the bound: nothing undone
    assert [p.read_text() for p in SUPPLICANTS] == [SUPPLICANT, SUPPLICANT]
    assert saved_config()["SYSTEM_NETWORK"] == SAVED_NETWORKS
    assert not REVERT.exists() and "restoring the previous ones" not in svc.stdout
    assert [outcome(r) for r in published_results(svc.sim, f"{ACTION}/42")] == [APPLIED]


def test_wifi_change_of_a_device_already_cut_off_is_not_watched(wifi, request):
    svc = request.getfixturevalue("service")
    MARKER.write_text("")  # the last report reached no cloud: nothing known good to go back to
    result, _ = deploy(svc, settings_job(43, networks=NETWORKS))
    assert outcome(result) == APPLIED
    assert not REVERT.exists() and "keeping them" not in svc.stdout
    assert [p.read_text() for p in SUPPLICANTS] == [SUPPLICANT, SUPPLICANT]
