"""Self-test of scripts/sandbox, run on the host:

    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/fakes

It starts sandboxes, checks what the command sees inside, and checks that the
host is the same afterwards. test_fakes.py and the C++ support test run
inside a sandbox from here."""

import json
import os
import shutil
import signal
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
SANDBOX = REPO / "scripts" / "sandbox"
FAKE = HERE / "fake"
sys.path.insert(0, str(HERE))
import fakes  # noqa: E402

if fakes.in_sandbox():
    pytest.skip("checks the host, so runs outside the sandbox", allow_module_level=True)
if os.geteuid() != 0:
    pytest.skip("the sandbox needs root", allow_module_level=True)

AGENT_PATHS = [
    "/data",
    "/run/kelpos-manager",
    "/etc/systemd/system",
    "/boot",
    "/etc/kelpos",
    "/etc/wpa_supplicant",
    "/sys/class/leds",
    "/run/kelpos-fakes",
]
# Host paths the sandbox must neither create nor change.
WATCHED = AGENT_PATHS + ["/run/kelpos-sandbox", "/dev/shm", "/tmp/.oldroot", "/etc", "/run"]

# Runs inside the sandbox: looks at every agent path, then writes everywhere
# a careless test could.
PROBE = r"""
import json, os, pwd, shutil, socket, sys
sys.path.insert(0, sys.argv[1])
import fakes
paths = json.loads(sys.argv[2])
report = {"problem": fakes.sandbox_problem(), "paths": {}}
for path in paths:
    entries = sorted(os.listdir(path))
    probe = os.path.join(path, "probe")
    with open(probe, "w") as f:
        f.write("x")
    report["paths"][path] = {"tmpfs": fakes._is_tmpfs(path), "entries": entries,
                             "writable": open(probe).read() == "x"}
report["hostname"] = socket.gethostname()
report["etc_hostname"] = open("/etc/hostname").read()
report["fakes_env"] = os.environ.get("KELPOS_FAKES")
report["which"] = {p: shutil.which(p) for p in ("systemctl", "ip", "uname", "hostname", "reboot")}
report["full_paths_faked"] = {p: os.path.exists(p) and os.path.samefile(p, sys.argv[3])
                              for p in ("/usr/bin/systemctl", "/usr/sbin/reboot", "/usr/sbin/shutdown")}
report["download_user"] = pwd.getpwnam("kelpos-download").pw_uid > 0
report["ps"] = sorted(int(p) for p in os.listdir("/proc") if p.isdigit())
socket.sethostname("changed-inside")
with open("/etc/hostname", "w") as f:
    f.write("changed-inside\n")
with open("/etc/passwd", "a") as f:
    f.write("intruder:x:4242:4242::/:/bin/false\n")
for path in ("/etc/kelpos-probe", "/etc/systemd/system/probe.service", "/boot/config.json",
             "/sys/class/leds/led0", "/dev/shm/kelpos-probe", "/run/probe"):
    if path.endswith("led0"):
        os.makedirs(path)
        path += "/brightness"
    with open(path, "w") as f:
        f.write("x")
print(json.dumps(report))
"""


def sandbox(*command, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("timeout", 120)
    return subprocess.run([str(SANDBOX), *command], check=False, **kwargs)


def host_state():
    def describe(path):
        p = Path(path)
        if not p.exists():
            return None
        st = p.stat()
        listing = sorted(os.listdir(p)) if p.is_dir() else None
        return (st.st_mode, st.st_ino, st.st_mtime_ns, listing)

    return {
        "hostname": Path("/proc/sys/kernel/hostname").read_text(),
        "etc_hostname": (Path("/etc/hostname").read_bytes(), describe("/etc/hostname")),
        "passwd": Path("/etc/passwd").read_bytes(),
        "group": Path("/etc/group").read_bytes(),
        "mounts": Path("/proc/self/mountinfo").read_text(),
        "paths": {p: describe(p) for p in WATCHED},
    }


@pytest.fixture(scope="module")
def probed():
    before = host_state()
    done = sandbox("/usr/bin/python3", "-c", PROBE, str(HERE), json.dumps(AGENT_PATHS), str(FAKE))
    after = host_state()
    assert done.returncode == 0, done.stderr.decode()
    return before, json.loads(done.stdout), after


def test_inside_is_recognised_as_the_sandbox(probed):
    assert probed[1]["problem"] == ""


@pytest.mark.parametrize("path", AGENT_PATHS)
def test_agent_path_is_a_fresh_writable_tmpfs(probed, path):
    assert probed[1]["paths"][path] == {"tmpfs": True, "entries": [], "writable": True}


def test_host_is_unchanged_after_writes_inside(probed):
    before, _, after = probed
    assert after == before


def test_own_host_name_and_hostname_file(probed):
    report = probed[1]
    assert (report["hostname"], report["etc_hostname"]) == ("kelpos-test", "kelpos-test\n")


def test_fakes_come_first_on_path(probed):
    report = probed[1]
    assert report["fakes_env"] == "/run/kelpos-fakes"
    assert report["which"] == {p: str(HERE / "bin" / p) for p in report["which"]}


def test_system_programs_that_stop_hosts_are_fakes_by_full_path(probed):
    existing = {p: v for p, v in probed[1]["full_paths_faked"].items() if os.path.exists(p)}
    assert existing and all(existing.values())


def test_download_user_exists_inside(probed):
    assert probed[1]["download_user"]


def test_only_sandbox_processes_are_visible(probed):
    # process 1 is the sandbox's shell, then the probe itself
    assert probed[1]["ps"][0] == 1 and len(probed[1]["ps"]) == 2


STATUSES = {"zero": ("exit 0", 0), "three": ("exit 3", 3), "max": ("exit 255", 255),
            "killed by TERM": ("kill -TERM $$", 143), "killed by KILL": ("kill -KILL $$", 137)}


@pytest.mark.parametrize("script,status", STATUSES.values(), ids=STATUSES.keys())
def test_exit_status_is_the_commands(script, status):
    assert sandbox("sh", "-c", script).returncode == status


def test_missing_command_exits_127():
    assert sandbox("kelpos-no-such-command").returncode == 127


def test_standard_streams_pass_through():
    data = bytes(range(256)) * 400
    done = sandbox("sh", "-c", "cat; echo to-stderr >&2", input=data)
    assert (done.returncode, done.stdout, done.stderr) == (0, data, b"to-stderr\n")


@pytest.mark.parametrize("where", ["repo subdirectory", "outside the repo"])
def test_works_from_any_directory(where, tmp_path):
    cwd, program = (REPO / "tests", "../scripts/sandbox") if where == "repo subdirectory" else (tmp_path, str(SANDBOX))
    done = subprocess.run([program, "sh", "-c", "pwd; command -v systemctl"], cwd=cwd, capture_output=True,
                          check=False, timeout=120)
    assert done.stdout.decode().split() == [str(cwd), str(HERE / "bin" / "systemctl")]


def test_term_reaches_the_command():
    proc = subprocess.Popen([str(SANDBOX), "sh", "-c", 'trap "echo got-term; exit 9" TERM; echo ready; sleep 600 & wait'],
                            stdout=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == b"ready\n"
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == 9
        assert proc.stdout.read() == b"got-term\n"
    finally:
        proc.kill()
        proc.stdout.close()


def test_processes_left_behind_are_ended():
    marker = f"kelpos-left-{uuid.uuid4()}"
    done = sandbox("sh", "-c", f'/usr/bin/python3 -c "import time; time.sleep(600)" {marker} & echo started')
    assert done.stdout == b"started\n"
    leftovers = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if marker.encode() in Path(f"/proc/{pid}/cmdline").read_bytes():
                leftovers.append(pid)
        except OSError:
            pass
    assert leftovers == []


def test_private_network_has_only_loopback_up():
    done = sandbox("--net", "/usr/bin/python3", "-c",
                   "import os; print(os.listdir('/sys/class/net'), int(open('/sys/class/net/lo/flags').read(), 16) & 1)")
    assert done.stdout == b"['lo'] 1\n"


def test_sandbox_inside_a_sandbox():
    code = f"import sys; sys.path.insert(0, {str(HERE)!r}); import fakes; print(repr(fakes.sandbox_problem()))"
    done = sandbox(str(SANDBOX), "/usr/bin/python3", "-c", code)
    assert (done.returncode, done.stdout) == (0, b"''\n"), done.stderr.decode()


def test_host_is_not_taken_for_the_sandbox(monkeypatch, tmp_path):
    monkeypatch.setenv("KELPOS_FAKES", str(tmp_path))
    assert fakes.sandbox_problem() != ""


def test_fakes_suite_inside_the_sandbox():
    done = sandbox("env", "PYTHONDONTWRITEBYTECODE=1", "/usr/bin/python3", "-m", "pytest", "-q",
                   "-p", "no:cacheprovider", str(HERE / "test_fakes.py"))
    assert done.returncode == 0, done.stdout.decode() + done.stderr.decode()


def test_cxx_support_inside_the_sandbox(tmp_path):
    if not shutil.which("g++") or not Path("/usr/include/gtest/gtest.h").exists():
        pytest.skip("needs g++ and GoogleTest")
    binary = tmp_path / "fakes_support_test"
    unit = REPO / "tests" / "unit"
    subprocess.run(["g++", "-std=c++23", "-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Wconversion",
                    "-Wno-sign-conversion", "-Werror", "-I", str(unit),
                    str(HERE / "fakes_support_test.cpp"), str(unit / "support" / "fakes.cpp"),
                    "-lgtest", "-lgtest_main", "-pthread", "-o", str(binary)], check=True)
    done = sandbox(str(binary))
    assert done.returncode == 0, done.stdout.decode() + done.stderr.decode()
