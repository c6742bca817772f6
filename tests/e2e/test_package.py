"""The Debian package: what its installation left in the container, its version, the paths of a
device's life through dpkg (upgrade, a failed unpack, a failed configure, a device not yet
provisioned), its removal and purge, and lintian's verdict."""

import fnmatch
import json
import os
import re
import shutil
import subprocess
import time

import pytest

import container as containers
from conftest import (ACTIONS, CONFIG, HERE, PROVISIONED, REPO, TAG, WATCH, host_dpkg_status,
                      settle, wait_for)

MANAGER = "kelpos-manager.service"
AGENTS = (ACTIONS, MANAGER)
MODE = "/run/kelpos-manager/manager/mode"
# systemd's line for an agent started before the device has its configuration
WAITING = "was skipped because no trigger condition checks were met"
UNIT_DIRS = ("/etc/systemd/system", "/run/systemd/system", "/usr/lib/systemd/system")
OVERRIDES = HERE.parents[1] / "debian" / "kelpos-manager.lintian-overrides"


def package_state(box):
    return box.run("dpkg-query", "-W", "-f=${db:Status-Status}", containers.PACKAGE,
                   check=False).stdout


def unit_files(box):
    """Every file or link named after one of the package's units, wherever systemd looks."""
    found = box.run("find", *UNIT_DIRS, "-name", "kelpos-*", check=False).stdout.split()
    return sorted(found)


def test_installation_enables_the_services_which_wait_for_the_configuration(container):
    installed = container.installed
    assert installed["enabled"] == {**{u: "enabled" for u in (*containers.SERVICES, WATCH)},
                                    containers.DOWNLOAD: installed["enabled"][containers.DOWNLOAD]}
    assert installed["enabled"][containers.DOWNLOAD] != "enabled"
    assert installed["boot-setup"] == "active"
    # installed before the device had a configuration: started, the agents did not run
    assert installed["agents"] == {u: ("inactive", "no", "0") for u in AGENTS}
    assert installed["watch"] == "waiting"
    journals = installed["journals"]
    for unit in AGENTS:
        assert WAITING in journals[unit], unit
    assert "Failed to find Device UUID" not in journals[ACTIONS]
    assert "unregistered mode" not in journals[MANAGER]
    conffiles = container.run("dpkg-query", "-W", "-f=${Conffiles}", containers.PACKAGE).stdout
    assert set(conffiles.split()[::2]) == {containers.SETTINGS, containers.APT_SOURCE}
    # the package landed in the container's overlays only
    assert package_state(container) == "installed"
    assert host_dpkg_status() == container.host_status


def test_manual_pages_are_installed_and_named_by_the_units(container):
    pages = {"kelpos-manager": 8, "kelpos-manager-actions": 8, "kelpos-download": 8,
             "kelpos-manager.conf": 5}
    listed = container.run("dpkg", "-L", containers.PACKAGE).stdout.split()
    for page, section in pages.items():
        assert f"/usr/share/man/man{section}/{page}.{section}.gz" in listed, page
    for unit in (*containers.SERVICES, containers.DOWNLOAD, WATCH, *PROVISIONED):
        docs = container.show(unit, "Documentation").strip("\"")
        assert re.fullmatch(r"man:kelpos-[a-z.-]+\(\d\)", docs), (unit, docs)
        assert docs[4:docs.index("(")] in pages, unit


def test_installed_programs_report_the_package_version(container, deb):
    version = containers.package_version(deb)
    changelog = subprocess.run(["dpkg-parsechangelog", "-l", str(HERE.parents[1] / "debian" /
                                                               "changelog"), "-S", "Version"],
                               capture_output=True, text=True, check=True).stdout.strip()
    assert container.run("dpkg-query", "-W", "-f=${Version}", containers.PACKAGE).stdout == (
        version) == changelog
    expected = containers.program_version(version)
    for argv in (["kelpos-manager-actions", "-version"], ["kelpos-manager", "-version"]):
        assert container.run(*argv).stdout.splitlines()[0] == expected, argv
    assert re.fullmatch(r"v\d+\.\d+\.\d+(-[a-z0-9]+)?", expected)


def test_installed_by_apt_from_the_signed_repository(container, sim, deb, tmp_path):
    version = containers.package_version(deb)
    assert f"Setting up {containers.PACKAGE} ({version})" in container.installed_by.stdout
    policy = container.run("apt-cache", "policy", containers.PACKAGE).stdout
    assert f"*** {version} 500\n        500 {sim.repository_url.rstrip('/')} stable/main" in policy
    # the package's own source and key name the production repository
    subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp_path)], check=True)
    assert (tmp_path / containers.APT_SOURCE[1:]).read_text() == containers.apt_source(
        "https://cdn.tavrik.io/kelpos-manager/")
    assert (tmp_path / containers.ARCHIVE_KEYRING[1:]).read_bytes() == (
        REPO / "packaging" / "kelpos-manager-archive-keyring.gpg").read_bytes()

    # apt refuses a suite signed by another key, and takes it once signed by the repository's
    box = container
    parts, lists = "/run/kelpos-e2e/apt-beta", "/run/kelpos-e2e/apt-beta-lists"
    box.run("mkdir", "-p", parts, lists + "/partial")
    box.write(parts + "/beta.sources", containers.apt_source(sim.repository_url, "beta"))
    update = (*containers.APT_GET, "-o", f"Dir::Etc::SourceParts={parts}", "-o",
              "Dir::Etc::SourceList=/dev/null", "-o", f"Dir::State::Lists={lists}", "update")
    try:
        sim.publish_package("beta", str(deb))
        sim.corrupt_repository("beta")
        refused = box.run(*update, check=False)
        assert refused.returncode != 0
        assert "NO_PUBKEY" in refused.stdout + refused.stderr
        sim.publish_package("beta", str(deb))
        box.run(*update)
    finally:
        box.remove(parts, lists)


@pytest.fixture
def reinstalled(container, sim, deb):
    """Installs the package again after the test, settings and configuration as before."""
    yield container
    if package_state(container) != "installed":
        # an existing conffile is kept on a new installation: the services start towards the
        # simulator
        container.point_at(sim)
        container.install(deb)
    settle(container, sim)


def test_remove_stops_the_services_and_purge_leaves_no_unit(actions, reinstalled, sim):
    box = actions
    box.systemctl("start", MANAGER)
    assert box.show(MANAGER, "ActiveState") == "active"
    box.dpkg("-r", containers.PACKAGE)
    for unit in containers.SERVICES:
        assert box.show(unit, "ActiveState") == "inactive", unit
        assert box.systemctl("is-enabled", unit, check=False).stdout.strip() != "enabled", unit
    assert "Actions received signal, cleaning" in box.journal(ACTIONS)
    # the links of the enabled units stay until the purge, as with every Debian package
    assert [f for f in unit_files(box) if not f.startswith("/etc/")] == []
    assert box.path(containers.SETTINGS).exists()  # a removal keeps the configuration
    box.dpkg("-P", containers.PACKAGE)
    assert unit_files(box) == []
    assert not box.path(containers.SETTINGS).exists()
    assert package_state(box) in ("not-installed", "")
    state = box.path("/var/lib/systemd/deb-systemd-helper-enabled")
    assert not [p for p in state.rglob("*") if "kelpos" in p.name]
    assert not box.systemctl("list-units", "--all", "--plain", "--no-legend",
                             "kelpos-*").stdout.strip()


def test_lintian_reports_only_the_explained_tags(deb):
    if not shutil.which("lintian"):
        pytest.fail("lintian is not installed (scripts/install-deps)")
    # shown overrides of errors would count as failures: the lines below are the verdict, the
    # exit status tells only that lintian ran
    done = subprocess.run(["lintian", "-EvIL", "+pedantic", "--show-overrides", "--fail-on", "none",
                           str(deb)],
                          capture_output=True, text=True, timeout=300, check=False)
    overridden = [line.split(": ", 2)[2] for line in done.stdout.splitlines()
                  if line.startswith("O: ")]
    explained = [line for line in OVERRIDES.read_text().splitlines()
                 if line and not line.startswith("#")]
    # every explained override is in use (a context may hold "*"): none hides a fixed tag
    unused = [e for e in explained
              if not any(fnmatch.fnmatchcase(o, e.replace("[", "[[]")) for o in overridden)]
    assert overridden and unused == []
    assert [line for line in done.stdout.splitlines()
            if not line.startswith(("O: ", "N: "))] == []
    assert done.returncode == 0, done.stdout + done.stderr


def test_an_unprovisioned_device_waits_quietly_and_starts_once_configured(container, sim, deb):
    """As a device boots before provisioning: the agents are started and do not run, nothing
    restarts them and nothing caches a mode; writing the configuration starts both."""
    box = container
    box.systemctl("stop", *AGENTS)
    box.remove(CONFIG, CONFIG + ".backup", MODE)  # neither the file nor its backup
    box.systemctl("stop", *PROVISIONED)  # the watch waits again
    box.systemctl("reset-failed", *AGENTS, check=False)
    before = {u: box.journal(u) for u in AGENTS}
    try:
        box.systemctl("start", *AGENTS)  # what the boot does
        assert box.show(WATCH, "SubState") == "waiting"
        # longer than two restart periods of either agent's unit
        time.sleep(20)
        for unit in AGENTS:
            assert (box.show(unit, "ActiveState"), box.show(unit, "ConditionResult"),
                    box.show(unit, "NRestarts")) == ("inactive", "no", "0"), unit
            lines = box.journal(unit).removeprefix(before[unit])
            # said at the start (the manager's start also asks for the actions service), not
            # again; no line of the programs
            assert 1 <= lines.count(WAITING) <= 2 and len(lines.splitlines()) == lines.count(
                WAITING), (unit, lines)
        assert not box.path(MODE).exists()
        box.write(CONFIG, json.dumps(containers.device_config(sim, TAG)), 0o600)
        agents_run(box, containers.package_version(deb))
        assert box.path(MODE).read_text() == "3"
    finally:
        settle(box, sim)


def bumped(version):
    """The next patch version: "0.9.18~beta" -> "0.9.19~beta"."""
    major, minor, patch, tag = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)(~\w+)?", version).groups()
    return f"{major}.{minor}.{int(patch) + 1}{tag or ''}"


@pytest.fixture(scope="session")
def next_deb(deb):
    """The package N+1: built once from this tree with the next version."""
    version = bumped(containers.package_version(deb))
    done = subprocess.run([str(REPO / "scripts" / "build"), "deb"], capture_output=True,
                          text=True, timeout=1800, env={**os.environ,
                                                        "KELPOS_DEB_VERSION": version})
    assert done.returncode == 0, done.stdout + done.stderr
    return REPO / "build-deb" / version / done.stdout.split()[-1].rsplit("/", 1)[-1]


def dpkg_file(box, deb, *options):
    """dpkg with the package file, no terminal and no answer on standard input, as an
    unattended upgrade runs it: a question would fail it."""
    inside = f"/var/tmp/{deb.name}"
    box.path(inside).write_bytes(deb.read_bytes())
    try:
        return box.run("sh", "-c", 'exec dpkg "$@" </dev/null', "dpkg", *options,
                       inside, check=False, timeout=300)
    finally:
        box.remove(inside)


def running_version(box, unit):
    """The version the unit's running program prints (its binary, also once replaced)."""
    pid = box.show(unit, "MainPID")
    assert pid != "0", unit
    return box.run(f"/proc/{pid}/exe", "-version").stdout.splitlines()[0]


def agents_run(box, version):
    def states():
        return "both agents to run: " + "; ".join(
            f"{u} {box.show(u, 'ActiveState')} {box.show(u, 'ConditionResult')}: "
            + " | ".join(box.journal(u).splitlines()[-5:]) for u in (*AGENTS, *PROVISIONED))
    wait_for(lambda: [box.show(u, "ActiveState") for u in AGENTS] == ["active"] * 2, 60, states)
    assert {u: running_version(box, u) for u in AGENTS} == {
        u: containers.program_version(version) for u in AGENTS}


def installed_version(box):
    return box.run("dpkg-query", "-W", "-f=${db:Status-Status} ${Version}",
                   containers.PACKAGE).stdout


@pytest.fixture
def running(actions, sim, deb):
    """Both agents running version N; version N installed again and the device settled
    afterwards."""
    actions.systemctl("start", MANAGER)  # returns once registered
    yield actions
    if installed_version(actions) != "installed " + containers.package_version(deb):
        done = dpkg_file(actions, deb, "-i")
        assert done.returncode == 0, done.stdout + done.stderr
    settle(actions, sim)


APP_UNIT = "e2e-kept-app.service"
APP_ROOT = "/data/apps/store/e2e-kept"


def test_upgrade_keeps_settings_configuration_and_apps_without_a_prompt(running, sim, deb,
                                                                         next_deb):
    box = running
    settings = box.path(containers.SETTINGS).read_text()
    kept = sorted(p.name for p in box.path("/etc/kelpos").iterdir())
    # an app as the actions service leaves one: its tree in the store and its running unit
    box.write(f"{APP_ROOT}/A/app.yaml", "name: e2e-kept\n")
    box.run("ln", "-sfn", f"{APP_ROOT}/A/", f"{APP_ROOT}/.###current")
    box.write(f"/etc/systemd/system/{APP_UNIT}", "[Service]\nExecStart=/bin/sleep infinity\n")
    box.systemctl("daemon-reload")
    box.systemctl("start", APP_UNIT)
    app_pid = box.show(APP_UNIT, "MainPID")
    try:
        done = dpkg_file(box, next_deb, "-i")
        assert done.returncode == 0, done.stdout + done.stderr
        assert "conffile" not in done.stdout + done.stderr
        new = containers.package_version(next_deb)
        assert installed_version(box) == "installed " + new
        agents_run(box, new)
        assert box.path(containers.SETTINGS).read_text() == settings
        assert sorted(p.name for p in box.path("/etc/kelpos").iterdir()) == kept  # no .dpkg-*
        # the device's identity and keys (its name follows the host name)
        config = json.loads(box.path(CONFIG).read_text())
        provisioned = containers.device_config(sim, TAG)
        del provisioned["API_DEVICE_NAME"]
        assert {k: config[k] for k in provisioned} == provisioned
        assert (box.show(APP_UNIT, "MainPID"), box.path(f"{APP_ROOT}/A/app.yaml").read_text(),
                box.run("readlink", f"{APP_ROOT}/.###current").stdout.strip()) == (
            app_pid, "name: e2e-kept\n", f"{APP_ROOT}/A/")
        # and back to N, as a rolled-back release would
        done = dpkg_file(box, deb, "-i")
        assert done.returncode == 0, done.stdout + done.stderr
        agents_run(box, containers.package_version(deb))
    finally:
        box.systemctl("stop", APP_UNIT, check=False)
        box.remove(f"/etc/systemd/system/{APP_UNIT}", APP_ROOT)
        box.systemctl("daemon-reload")


def test_a_failed_unpack_leaves_the_old_agents_running(running, deb, next_deb, tmp_path):
    box = running
    # another package took over one of the package's files
    taken = "/usr/share/doc/kelpos-manager/copyright"
    content = box.path(taken).read_bytes()
    root = tmp_path / "conflict"
    (root / "DEBIAN").mkdir(parents=True)
    (root / "DEBIAN" / "control").write_text(
        "Package: kelpos-e2e-conflict\nVersion: 1\nArchitecture: all\n"
        "Maintainer: e2e <e2e@example.com>\nDescription: takes over a file\n")
    (root / taken[1:]).parent.mkdir(parents=True)
    (root / taken[1:]).write_bytes(content)
    conflict = tmp_path / "kelpos-e2e-conflict_1_all.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(root), str(conflict)],
                   capture_output=True, check=True)
    done = dpkg_file(box, conflict, "-i", "--force-overwrite")
    assert done.returncode == 0, done.stdout + done.stderr
    try:
        done = dpkg_file(box, next_deb, "-i")
        assert done.returncode != 0 and "trying to overwrite" in done.stderr, done.stderr
        old = containers.package_version(deb)
        assert installed_version(box) == "installed " + old
        agents_run(box, old)
    finally:
        box.dpkg("-P", "kelpos-e2e-conflict")
        if not box.path(taken).exists():
            box.path(taken).write_bytes(content)


def test_a_failed_configure_leaves_the_agents_running(running, deb, next_deb):
    box = running
    pids = {u: box.show(u, "MainPID") for u in AGENTS}
    done = dpkg_file(box, next_deb, "--unpack")
    assert done.returncode == 0, done.stdout + done.stderr
    # the postinst's first step fails, as it would on a full /etc
    box.write("/run/kelpos-e2e/failing/systemd-sysusers",
              "#!/bin/sh\necho 'systemd-sysusers: failing for the test' >&2\nexit 1\n", 0o755)
    try:
        path = box.run("printenv", "PATH").stdout.strip()
        done = box.run("env", f"PATH=/run/kelpos-e2e/failing:{path}", "sh", "-c",
                       "exec dpkg --configure kelpos-manager </dev/null", check=False)
        assert done.returncode != 0 and "failing for the test" in done.stderr, done.stderr
    finally:
        box.remove("/run/kelpos-e2e/failing")
    new = containers.package_version(next_deb)
    assert installed_version(box) == "half-configured " + new
    # never stopped: the same processes, still the old programs
    assert {u: box.show(u, "MainPID") for u in AGENTS} == pids
    agents_run(box, containers.package_version(deb))
    done = box.run("sh", "-c", "exec dpkg --configure -a </dev/null", check=False)
    assert done.returncode == 0, done.stdout + done.stderr
    assert installed_version(box) == "installed " + new
    agents_run(box, new)
