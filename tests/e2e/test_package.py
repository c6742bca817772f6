"""The Debian package: what its installation left in the container, its version, its removal and
purge, and lintian's verdict."""

import fnmatch
import re
import shutil
import subprocess

import pytest

import container as containers
from conftest import ACTIONS, HERE, host_dpkg_status, settle

MANAGER = "kelpos-manager.service"
UNIT_DIRS = ("/etc/systemd/system", "/run/systemd/system", "/usr/lib/systemd/system")
OVERRIDES = HERE.parents[1] / "debian" / "kelpos-manager.lintian-overrides"


def package_state(box):
    return box.run("dpkg-query", "-W", "-f=${db:Status-Status}", containers.PACKAGE,
                   check=False).stdout


def unit_files(box):
    """Every file or link named after one of the package's units, wherever systemd looks."""
    found = box.run("find", *UNIT_DIRS, "-name", "kelpos-*", check=False).stdout.split()
    return sorted(found)


def test_installation_enables_and_starts_the_services(container):
    installed = container.installed
    assert installed["enabled"] == {**{u: "enabled" for u in containers.SERVICES},
                                    containers.DOWNLOAD: installed["enabled"][containers.DOWNLOAD]}
    assert installed["enabled"][containers.DOWNLOAD] != "enabled"
    assert installed["boot-setup"] == "active"
    # started by the package before the device had a configuration
    journals = installed["journals"]
    assert "Failed to find Device UUID" in journals[ACTIONS]
    assert "Info: device is running in unregistered mode, exit now" in journals[MANAGER]
    conffiles = container.run("dpkg-query", "-W", "-f=${Conffiles}", containers.PACKAGE).stdout
    assert conffiles.split()[0] == containers.SETTINGS
    # the package landed in the container's overlays only
    assert package_state(container) == "installed"
    assert host_dpkg_status() == container.host_status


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
    done = subprocess.run(["lintian", "--show-overrides", str(deb)],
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
