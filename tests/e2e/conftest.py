"""The agent's Debian package installed with apt from the simulator's signed repository in a
container booted with real systemd (tests/fakes/container.py), and the cloud simulator on the
host's loopback. One container serves the whole session."""

import hashlib
import json
import os
import shutil
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tools" / "cloudsim"))
sys.path.insert(0, str(REPO / "tests" / "fakes"))
import cloudsim  # noqa: E402
import container as containers  # noqa: E402
import programs  # noqa: E402
from container import CONFIG, MODEL, SOCKET  # noqa: E402,F401

# several checkouts may run the suite at once on one machine, and each pytest-xdist worker
# ("gw0" ...) boots a container of its own
MACHINE = os.environ.get("KELPOS_E2E_MACHINE", "kelpos-e2e")
if os.environ.get("PYTEST_XDIST_WORKER"):
    MACHINE += "-" + os.environ["PYTEST_XDIST_WORKER"]
TAG = "e2e"
ORG, PROJECT = f"org-{TAG}", f"project-{TAG}"
ACTIONS = "kelpos-manager-actions.service"
# the watch that starts the agents (a oneshot service, which starts the target) once the
# device's configuration exists
WATCH = "kelpos-provisioned.path"
PROVISIONED = ("kelpos-provisioned.service", "kelpos-provisioned.target")
LED_TRIGGERS = "none rc-feature kbd-scrolllock [mmc0] timer heartbeat"
# what the host's dpkg knows: the container's installs must leave it as it was
HOST_DPKG_STATUS = Path("/var/lib/dpkg/status")


def wait_for(predicate, timeout=30.0, what="condition", pause=0.1):
    return programs.wait_for(predicate, timeout, what, pause)


# Where LEDs would be: /sys is read-only in the container, so /sys/class becomes a tmpfs with
# the real classes bound back and a leds class of plain files.
LEDS_SETUP = r"""
set -e
mkdir -p /run/kelpos-e2e/sys-class
mount --bind /sys/class /run/kelpos-e2e/sys-class
mount --make-rprivate /run/kelpos-e2e/sys-class
mount -t tmpfs -o mode=0755 kelpos-e2e-class /sys/class
for c in /run/kelpos-e2e/sys-class/*; do
    n=${c##*/}
    [ "$n" = leds ] && continue
    mkdir "/sys/class/$n" && mount --rbind "$c" "/sys/class/$n"
done
mkdir -p /sys/class/leds/led0
"""


def require_host():
    if os.geteuid() != 0:
        pytest.skip("the container needs root")
    for tool in ("systemd-nspawn", "nsenter", "dpkg-deb"):
        if not shutil.which(tool):  # a missing install step, not a reason to skip
            pytest.fail(f"{tool} is not installed (scripts/install-deps)")


def host_dpkg_status():
    return hashlib.sha256(HOST_DPKG_STATUS.read_bytes()).hexdigest()


@pytest.fixture(scope="session")
def deb():
    try:
        return containers.package_file()
    except FileNotFoundError as err:
        pytest.exit(str(err), returncode=1)


@pytest.fixture(scope="session")
def sim(tmp_path_factory):
    require_host()
    with cloudsim.CloudSim(str(tmp_path_factory.mktemp("cloudsim")), poll_timeout=1.0) as s:
        yield s


@pytest.fixture(scope="session")
def container(tmp_path_factory, sim, deb):
    """The booted container with the package installed and the device prepared. `installed`
    holds what the installation left, before the tests touched anything: the units' states and
    the actions service's journal."""
    require_host()
    host_status = host_dpkg_status()
    with containers.booted(MACHINE, tmp_path_factory.mktemp("container")) as box:
        box.host_status = host_status
        sim.publish_package("stable", str(deb))
        box.installed_by = box.install_from(sim)
        box.installed = installed_state(box)
        prepare_device(box, sim)
        yield box


def installed_state(box):
    """The units' states right after the installation, before the device had its configuration:
    the agents are not started, the watch waits for the file."""
    units = (*containers.SERVICES, containers.DOWNLOAD, WATCH)
    return {
        "enabled": {u: box.systemctl("is-enabled", u, check=False).stdout.strip() for u in units},
        "boot-setup": box.show("kelpos-boot-setup.service", "ActiveState"),
        "agents": {u: (box.show(u, "ActiveState"), box.show(u, "ConditionResult"),
                       box.show(u, "NRestarts")) for u in containers.SERVICES[1:]},
        "watch": box.show(WATCH, "SubState"),
        "journals": {u: box.journal(u) for u in containers.SERVICES},
    }


def prepare_device(box, sim):
    """What the device's image would hold: settings, configuration and an LED."""
    box.point_at(sim)
    box.run("sh", "-c", LEDS_SETUP)
    settle(box, sim)


def settle(box, sim):
    """The services stopped and the device's configuration as before its registration; tests
    start them again. While the watch waits for a first configuration, as on a device being
    provisioned, it would start both agents once the file appears: they are masked while it
    sees the file."""
    agents = ("kelpos-manager.service", ACTIONS)
    config = json.dumps(containers.device_config(sim, TAG))
    if box.show(WATCH, "SubState") == "waiting":
        box.systemctl("mask", "--runtime", *agents)
        try:
            box.write(CONFIG, config, 0o600)
            wait_for(lambda: [box.show(u, "ActiveState") for u in PROVISIONED] == ["active"] * 2,
                     30, "the watch to see the configuration")
        finally:
            box.systemctl("unmask", "--runtime", *agents)
    box.systemctl("stop", *agents)
    box.systemctl("reset-failed", *agents, check=False)
    box.write(CONFIG, config, 0o600)
    box.remove("/run/kelpos-manager/manager/mode")


@pytest.fixture
def actions(container, sim):
    """kelpos-manager-actions running under systemd, its start-up announcement already taken,
    the simulator's records empty."""
    if container.show(ACTIONS, "ActiveState") != "active":
        sim.clear()
        container.systemctl("start", ACTIONS)
        sim.wait_until(lambda: sim.requests("newdevice") and sim.publications("_status"), 30)
    wait_for(container.healthy, 30, "the health endpoint")
    sim.clear_answers()
    sim.clear()
    return container


def job_report(box, sim, action, action_id, timeout=60):
    """The publication of one job's result, and the status report sent before it that carries
    the job (None when the report carries none)."""
    key = f"{action}/{action_id}"

    def find():
        return [p["message"] for p in sim.publications("_status")
                if key in p["message"].get("API_DEVICE_ACTION_JOBS", {})]
    try:
        message = sim.wait_until(find, timeout)[-1]
    except TimeoutError:
        raise AssertionError(f"no publication of {key}; the service wrote:\n"
                             + "\n".join(box.journal(ACTIONS).splitlines()[-40:])) from None
    reports = [r["json"] for r in sim.requests("newdevice")
               if key in (r["json"] or {}).get("API_DEVICE_ACTION_JOBS", {})]
    return (reports[-1] if reports else None), message
