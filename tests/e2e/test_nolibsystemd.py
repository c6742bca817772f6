"""Both agents built without libsystemd (as the static ARMv6 build is) running the package's
units under real systemd: the manager's notifications written to systemd's socket by hand, unit
and system states from systemctl."""

import time

import pytest

import programs
from conftest import ACTIONS, wait_for
from test_actions_service import APP, ROOT, UNIT, deploy_test_app
from test_manager import MANAGER, WATCHDOG, full_pings, manager_lines

BIN = "/usr/local/sbin"
# each agent, the program that runs it here, and the variable naming another build of it
AGENTS = {MANAGER: ("kelpos-manager-nolibsystemd", "KELPOS_MANAGER_NOLIBSYSTEMD"),
          ACTIONS: ("kelpos-manager-actions-nolibsystemd", "KELPOS_ACTIONS_NOLIBSYSTEMD")}
MODE = "/run/kelpos-manager/manager/mode"


def dropin(unit):
    return f"/run/systemd/system/{unit}.d/e2e-nolibsystemd.conf"


def main_pid(box, unit):
    return box.show(unit, "MainPID")


def uses_libsystemd(box, unit):
    maps = box.run("cat", f"/proc/{main_pid(box, unit)}/maps").stdout
    return "/libsystemd.so" in maps


def show(box, unit, *props):
    return tuple(box.show(unit, p) for p in props)


@pytest.fixture
def agents(container, sim):
    """The agents' units running this tree's programs without libsystemd, the manager with a
    6-second watchdog; both stopped. Afterwards the package's units and programs again, the
    actions service running."""
    box = container
    box.systemctl("stop", MANAGER, ACTIONS)
    for unit, (name, variable) in AGENTS.items():
        box.path(f"{BIN}/{name}").write_bytes(programs.built_program(variable, name).read_bytes())
        box.path(f"{BIN}/{name}").chmod(0o755)
        extra = f"WatchdogSec={WATCHDOG}s\nRestartSec=1s\n" if unit == MANAGER else ""
        box.write(dropin(unit), f"[Service]\nExecStart=\nExecStart={BIN}/{name}\n{extra}")
    box.remove(MODE)
    box.systemctl("daemon-reload")
    sim.clear_answers()
    sim.clear()
    box.started = time.time()
    try:
        yield box
    finally:
        box.systemctl("stop", MANAGER, ACTIONS, check=False)
        box.systemctl("reset-failed", MANAGER, ACTIONS, check=False)
        box.remove(MODE, *(dropin(u).rsplit("/", 1)[0] for u in AGENTS),
                   *(f"{BIN}/{name}" for name, _ in AGENTS.values()))
        box.systemctl("daemon-reload")
        sim.clear()
        box.systemctl("start", ACTIONS)
        sim.wait_until(lambda: sim.requests("newdevice") and sim.publications("_status"), 30)
        wait_for(box.healthy, 30, "the packaged actions service's health endpoint")


def test_agents_without_libsystemd_under_systemd(agents, sim):
    box = agents
    try:
        deploy_test_app(box)
        box.systemctl("start", ACTIONS)
        wait_for(box.healthy, 30, "the health endpoint")
        assert not uses_libsystemd(box, ACTIONS)

        # a start declined on purpose: READY=1 and STOPPING=1 reach systemd before the end
        # (the barrier), which counts the start as a success
        box.write(MODE, "1")
        box.systemctl("start", MANAGER)
        wait_for(lambda: box.show(MANAGER, "ActiveState") == "inactive", 10, "the manager's end")
        assert show(box, MANAGER, "Result", "ExecMainStatus") == ("success", "0")
        box.remove(MODE)

        box.systemctl("start", MANAGER)  # returns at READY=1
        ready = time.monotonic()
        assert show(box, MANAGER, "ActiveState", "SubState", "StatusText") == (
            "active", "running", "watching services and actions")
        assert box.show(MANAGER, "ExecStart").startswith(f"{{ path={BIN}/kelpos-manager-")
        assert not uses_libsystemd(box, MANAGER)
        assert [r["route"] for r in sim.requests() if r["route"] in ("discovery", "new")] == [
            "discovery", "new"]

        # the first full ping: the system's and the app unit's states, from systemctl
        report = sim.wait_until(lambda: full_pings(sim), 30)[0]
        assert report["API_DEVICE_STATUS"] == "ONLINE"
        app = report["API_PROJECT_DEVICE_DEPLOYED_APPS"][APP]
        assert (app["API_PROJECT_APP_STATUS"], app["API_PROJECT_APP_COMMANDS_STATUS"]) == (
            "ACTIVE", {UNIT: "ACTIVE"})

        # past two watchdog intervals: pings keep arriving, the same process runs
        pid = main_pid(box, MANAGER)
        pinged = int(box.show(MANAGER, "WatchdogTimestampMonotonic"))
        time.sleep(max(0.0, ready + 2 * WATCHDOG - time.monotonic()))
        assert int(box.show(MANAGER, "WatchdogTimestampMonotonic")) > pinged
        assert (main_pid(box, MANAGER), *show(box, MANAGER, "NRestarts", "ActiveState")) == (
            pid, "0", "active")

        stopping = time.monotonic()
        box.systemctl("stop", MANAGER)
        assert time.monotonic() - stopping < 10
        assert show(box, MANAGER, "Result", "ExecMainStatus") == ("success", "0")
        lines = manager_lines(box, box.started)
        assert "timed out" not in lines and "Watchdog timeout" not in lines, lines
    finally:
        box.systemctl("stop", f"{UNIT}.service", check=False)
        box.remove(ROOT, f"/etc/systemd/system/{UNIT}.service")
        box.systemctl("daemon-reload")
