"""The package for Raspberry Pi OS 32-bit, whose armhf is ARMv6 (scripts/build deb-armv6): its
files, its control fields, and that each of its programs is static ARMv6-or-older code that
starts on qemu's ARM1176, the Pi Zero's and Pi 1's processor."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
PROGRAMS = ("kelpos-manager", "kelpos-manager-actions", "kelpos-download", "kelpos-manager-update")
UNITS = ("kelpos-manager.service", "kelpos-manager-actions.service", "kelpos-download.service",
         "kelpos-boot-setup.service", "kelpos-provisioned.path", "kelpos-provisioned.service",
         "kelpos-provisioned.target", "kelpos-manager-update.service",
         "kelpos-manager-update-recover.service")
# what the ARM1176 (ARMv6KZ) executes: no Thumb-2 (v6T2), nothing of ARMv7
ARMV6_OR_OLDER = {"v4", "v4T", "v5T", "v5TE", "v5TEJ", "v6", "v6K", "v6KZ"}
QEMU = shutil.which("qemu-arm-static")
SIGILL = 4


def package():
    found = sorted((REPO / "build-deb" / "rpi-armv6").glob("kelpos-manager_*+armv6_armhf.deb"))
    if not found:
        pytest.skip("no package: scripts/build deb-armv6")
    return found[-1]


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args], check=True, capture_output=True, text=True).stdout


@pytest.fixture(scope="module")
def unpacked(tmp_path_factory):
    root = tmp_path_factory.mktemp("armv6")
    dpkg_deb("-x", str(package()), str(root))
    return root


def test_contents_are_the_programs_units_and_settings_owned_by_root():
    entries = {}
    for line in dpkg_deb("-c", str(package())).splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        entries[path] = (mode, owner)
    expected = [f"./usr/sbin/{p}" for p in PROGRAMS]
    expected += [f"./lib/systemd/system/{u}" for u in UNITS]
    expected += ["./etc/kelpos/manager.conf", "./usr/lib/tmpfiles.d/kelpos-manager.conf",
                 "./usr/lib/sysusers.d/kelpos-manager.conf"]
    for path in expected:
        assert path in entries, path
    for program in PROGRAMS:
        assert entries[f"./usr/sbin/{program}"] == ("-rwxr-xr-x", "root/root")
    assert all(owner == "root/root" for _mode, owner in entries.values())


def test_control_names_raspberry_pi_os_armhf_and_only_packages_it_has():
    fields = dict(line.split(": ", 1) for line in
                  dpkg_deb("-f", str(package()), "Package", "Version", "Architecture",
                           "Depends", "Built-Using").splitlines())
    assert fields["Package"] == "kelpos-manager"
    assert fields["Architecture"] == "armhf"
    changelog = (REPO / "debian" / "changelog").read_text().split("\n", 1)[0]
    release = re.match(r"kelpos-manager \(([^)]+)\)", changelog).group(1)
    assert fields["Version"] == f"{release}+armv6"
    # static programs: no library of the OS, only what every Raspberry Pi OS has
    depends = {d.strip().split()[0] for d in fields["Depends"].split(",")}
    assert depends == {"ca-certificates", "iproute2", "mount", "systemd"}
    for source in ("openssl", "curl", "libarchive", "cross-toolchain-base"):
        assert f"{source} (= " in fields["Built-Using"], source


def test_apt_source_names_the_component_of_the_static_build(unpacked):
    source = (unpacked / "etc" / "apt" / "sources.list.d" / "kelpos-manager.sources").read_text()
    shipped = (REPO / "packaging" / "kelpos-manager.sources").read_text()
    assert "Components: main\n" in shipped
    assert source == shipped.replace("Components: main\n", "Components: rpi-armv6\n")


@pytest.mark.parametrize("program", PROGRAMS)
def test_program_is_static_armv6_or_older_code(unpacked, program):
    path = unpacked / "usr" / "sbin" / program
    attributes = subprocess.run(["readelf", "-A", str(path)], check=True, capture_output=True,
                                text=True).stdout
    arch = re.search(r"Tag_CPU_arch: (\S+)", attributes).group(1)
    assert arch in ARMV6_OR_OLDER, attributes
    assert "Thumb-2" not in attributes and "NEON" not in attributes, attributes
    # no dynamic loader: Raspberry Pi OS's is the hard-float one, this code is soft-float
    headers = subprocess.run(["readelf", "-lW", str(path)], check=True, capture_output=True,
                             text=True).stdout
    assert "INTERP" not in headers and "DYNAMIC" not in headers


@pytest.mark.skipif(QEMU is None, reason="needs qemu-user-static")
@pytest.mark.parametrize("program", PROGRAMS)
def test_program_starts_on_the_arm1176(unpacked, program):
    """An instruction the ARM1176 lacks ends the program with SIGILL; each prints its version
    or its usage (kelpos-download and kelpos-manager-update know no -version)."""
    path = unpacked / "usr" / "sbin" / program
    result = subprocess.run([str(REPO / "scripts" / "sandbox"), QEMU, "-cpu", "arm1176",
                             str(path), "-version"], capture_output=True, text=True, timeout=120,
                            env=dict(os.environ, KELPOS_EMULATED="1"))
    assert result.returncode != 128 + SIGILL and result.returncode >= 0, result.stderr
    if program in ("kelpos-download", "kelpos-manager-update"):
        assert result.returncode == 2 and f"Usage: {program}" in result.stdout + result.stderr
    else:
        assert result.returncode == 0, result.stdout + result.stderr


def test_the_update_installs_from_the_armv6_component(unpacked):
    """A Pi Zero's self-update must never install the ARMv7 build of "main"."""
    program = (unpacked / "usr" / "sbin" / "kelpos-manager-update").read_bytes()
    assert b"rpi-armv6" in program
