"""The agent updates itself under real systemd: an "update-manager" job published at the
simulator starts kelpos-manager-update.service, which installs the newest kelpos-manager of the
job's suite from the simulator's signed repository with apt, and puts the running version back
when the new one does not come up."""

import time

import pytest

from conftest import (ORG, PROJECT, build_version, bumped, cloudsim, containers, job_report,
                      settle, wait_for)

MANAGER = "kelpos-manager.service"
ACTIONS = "kelpos-manager-actions.service"
AGENTS = (ACTIONS, MANAGER)
UPDATE = "kelpos-manager-update.service"
# how long the update gives a new version to come up, shortened for the tests
WAIT_SECONDS = 15
DROP_IN = f"/run/systemd/system/{UPDATE}.d/e2e.conf"


@pytest.fixture(scope="session")
def releases(deb):
    """A newer version for stable, a newer still for beta, and one whose actions service
    exits at start: built once (N+1 is the package tests')."""
    n = containers.package_version(deb)
    return {"stable": build_version(bumped(n, 2)), "beta": build_version(bumped(n, 3)),
            "broken": build_version(bumped(n, 4), KELPOS_TEST_ACTIONS_EXIT_AT_START="1")}


def installed_version(box):
    return box.run("dpkg-query", "-W", "-f=${db:Status-Status} ${Version}",
                   containers.PACKAGE).stdout


def running_versions(box):
    """The versions the agents' running programs print."""
    versions = {}
    for unit in AGENTS:
        pid = box.show(unit, "MainPID")
        versions[unit] = (box.run(f"/proc/{pid}/exe", "-version", check=False).stdout
                          .splitlines() or [""])[0] if pid != "0" else ""
    return versions


def agents_run(box, version, timeout=60):
    wanted = {u: containers.program_version(version) for u in AGENTS}
    wait_for(lambda: [box.show(u, "ActiveState") for u in AGENTS] == ["active"] * 2
             and running_versions(box) == wanted, timeout,
             lambda: f"agents at {wanted}: {running_versions(box)}")


def reinstall(box, deb):
    inside = f"/var/tmp/{deb.name}"
    box.path(inside).write_bytes(deb.read_bytes())
    try:
        box.run("sh", "-c", 'exec dpkg -i "$1" </dev/null', "dpkg", inside, timeout=300)
    finally:
        box.remove(inside)


@pytest.fixture
def device(container, sim, deb):
    """Version N installed and both agents running, registered at the simulator; the update
    waits WAIT_SECONDS for a new version. N is installed again afterwards."""
    box = container
    box.write(DROP_IN, f"[Service]\nEnvironment=KELPOS_TEST_UPDATE_WAIT_SECONDS={WAIT_SECONDS}\n")
    box.systemctl("daemon-reload")
    box.systemctl("start", MANAGER)  # returns once registered
    box.systemctl("start", ACTIONS)
    wait_for(box.healthy, 30, "the health endpoint")
    # the running version, where the device got it from
    sim.publish_package("stable", str(deb))
    sim.clear()
    yield box
    box.systemctl("stop", UPDATE, check=False)
    if installed_version(box) != "installed " + containers.package_version(deb):
        reinstall(box, deb)
    box.remove(DROP_IN, "/run/kelpos-manager/manager/kelpos-manager-update.state")
    box.systemctl("daemon-reload")
    settle(box, sim)


def publish_update(sim, action_id, branch=""):
    job = {"API_PROJECT_ACTION": "update-manager", "API_PROJECT_ACTION_ID": action_id,
           "API_DEVICE_PUBLIC_UUID": "public-e2e"}
    if branch:
        job["API_PROJECT_ACTION_EXTRA"] = branch
    sim.publish(cloudsim.project_channel(ORG, PROJECT, "_events"), job)
    return time.monotonic()


def update_results(sim, action_id):
    """The results published under the job's id, oldest first: (result, message)."""
    key = f"update-manager/{action_id}"
    return [(p["message"]["API_DEVICE_ACTION_JOBS"][key]["API_PROJECT_ACTION_PROGRESS"]
             .get("RESULT"), p["message"]["API_DEVICE_ACTION_JOBS"][key]
             .get("API_PROJECT_ACTION_MESSAGE"))
            for p in sim.publications("_status")
            if key in p["message"].get("API_DEVICE_ACTION_JOBS", {})]


def final_result(box, sim, action_id, timeout=240):
    def done():
        return [r for r in update_results(sim, action_id) if r[0] != "IN PROGRESS"]
    try:
        result = sim.wait_until(done, timeout)[-1]
        # the update's last steps once the new version is up
        wait_for(lambda: box.show(UPDATE, "ActiveState") == "inactive", 60, "the update to end")
        return result
    except TimeoutError:
        raise AssertionError(f"no result of update-manager/{action_id}: "
                             f"{update_results(sim, action_id)}\n"
                             + box.journal(UPDATE)[-4000:]) from None


def fetched(box):
    """What apt said it fetched during the last update, as the unit logged it."""
    return [line for line in box.journal(UPDATE).splitlines() if "Update-Manager: Fetched" in line]


def test_a_published_job_updates_the_agent_to_the_suites_newest(device, sim, deb, releases):
    box = device
    new = containers.package_version(releases["stable"])
    sim.publish_package("stable", str(releases["stable"]))
    after = max([r["seq"] for r in sim.requests()], default=0)
    started = publish_update(sim, 9101)
    result = final_result(box, sim, 9101)
    print(f"published job to the new version's report: {time.monotonic() - started:.1f} s; "
          f"{sim.repo_bytes(after)} bytes from the repository; {fetched(box)[-2:]}")
    assert result == ("SUCCESS", "Update-Manager: started manager version: "
                      + containers.program_version(new)), result
    assert ("IN PROGRESS", "Updating Tavrik KelpOS Manager scheduled") in update_results(sim, 9101)
    assert installed_version(box) == "installed " + new
    agents_run(box, new)
    assert not box.path("/run/kelpos-manager/manager/kelpos-manager-update.state").exists()
    assert box.show(UPDATE, "Result") == "success"
    # the kept package is gone once the new version is up
    assert not list(box.path("/data/kelpos-manager/update").glob("*.deb"))

    # nothing newer: success without a reinstall
    pids = {u: box.show(u, "MainPID") for u in AGENTS}
    publish_update(sim, 9102)
    assert final_result(box, sim, 9102) == (
        "SUCCESS", f"Update-Manager: manager version {new} is the newest of stable")
    assert {u: box.show(u, "MainPID") for u in AGENTS} == pids


def test_the_beta_branch_installs_the_beta_suites_version(device, sim, releases):
    box = device
    sim.publish_package("stable", str(releases["stable"]))
    sim.publish_package("beta", str(releases["beta"]))
    publish_update(sim, 9201, "beta")
    beta = containers.package_version(releases["beta"])
    assert final_result(box, sim, 9201) == (
        "SUCCESS", "Update-Manager: started manager version: " + containers.program_version(beta))
    assert installed_version(box) == "installed " + beta
    agents_run(box, beta)


def test_a_repository_whose_signature_fails_changes_nothing(device, sim, deb, releases):
    box = device
    sim.publish_package("stable", str(releases["stable"]))
    pids = {u: box.show(u, "MainPID") for u in AGENTS}
    sim.corrupt_repository("stable")
    try:
        publish_update(sim, 9301)
        result, message = final_result(box, sim, 9301)
    finally:
        # signed again with the repository's key
        sim.publish_package("stable", str(releases["stable"]))
    assert result == "FAILED"
    assert message.startswith("Update-Manager: Error failed: refreshing the repository: "), message
    assert installed_version(box) == "installed " + containers.package_version(deb)
    assert {u: box.show(u, "MainPID") for u in AGENTS} == pids
    assert not box.path("/run/kelpos-manager/manager/kelpos-manager-update.state").exists()


def test_a_release_that_does_not_come_up_is_rolled_back(device, sim, deb, releases):
    box = device
    old = containers.package_version(deb)
    sim.publish_package("stable", str(releases["broken"]))
    started = publish_update(sim, 9401)
    result, message = final_result(box, sim, 9401)
    print(f"published job to the rollback's report: {time.monotonic() - started:.1f} s")
    assert result == "FAILED"
    broken = containers.package_version(releases["broken"])
    assert message == (f"Update-Manager: Error failed: version {broken}: the actions service "
                       f"does not answer its health check after {WAIT_SECONDS} s: "
                       f"rolled back to {old}")
    assert installed_version(box) == "installed " + old
    agents_run(box, old)
    # the rolled-back version does not claim the update
    assert not [r for r in update_results(sim, 9401) if r[0] == "SUCCESS"]
    assert not box.path("/data/kelpos-manager/update/under-way").exists()


def test_an_unknown_branch_is_refused_without_starting_the_update(device, sim):
    box = device
    runs = box.show(UPDATE, "ExecMainStartTimestampMonotonic")
    box.post_job({"API_PROJECT_ACTION_ID": 9501, "API_PROJECT_ACTION": "update-manager",
                  "API_PROJECT_ACTION_EXTRA": "Beta"})
    _, message = job_report(box, sim, "update-manager", 9501)
    job = message["API_DEVICE_ACTION_JOBS"]["update-manager/9501"]
    assert (job["API_PROJECT_ACTION_HTTP_CODE"], job["API_PROJECT_ACTION_PROGRESS"]["RESULT"],
            job["API_PROJECT_ACTION_MESSAGE"]) == (
        400, "FAILED", "Update-Manager: Error branch 'Beta' not supported")
    time.sleep(1)
    assert box.show(UPDATE, "ExecMainStartTimestampMonotonic") == runs


def test_an_update_cut_short_is_undone_at_the_next_boot(device, deb, releases):
    """What a power cut during the install leaves: the new version unpacked over the kept one
    and the record of the update under way. The recovery unit, enabled by the package, puts the
    kept version back (started here as the boot would start it)."""
    box = device
    old = containers.package_version(deb)
    kept = f"/data/kelpos-manager/update/{deb.name}"
    box.path(kept).parent.mkdir(parents=True, exist_ok=True)
    box.path(kept).write_bytes(deb.read_bytes())
    box.write("/data/kelpos-manager/update/under-way", kept + "\n", 0o600)
    reinstall(box, releases["stable"])
    assert box.systemctl("is-enabled", "kelpos-manager-update-recover.service").stdout.strip() == (
        "enabled")
    box.systemctl("start", "kelpos-manager-update-recover.service")
    assert installed_version(box) == "installed " + old
    agents_run(box, old)
    assert not box.path("/data/kelpos-manager/update/under-way").exists()
    assert not box.path(kept).exists()
    # nothing under way: the unit is not run
    box.systemctl("start", "kelpos-manager-update-recover.service")
    assert box.show("kelpos-manager-update-recover.service", "ConditionResult") == "no"
