"""A container booted with real systemd, with the agent installed as its package would place it,
and the cloud simulator on the host's loopback.

The container is `systemd-nspawn -D / --volatile=yes`: its root is a tmpfs and the host's /usr
is shared read-only, with the staged install (`cmake --install` of build/, or of
$KELPOS_BUILD_DIR) laid over it. Nothing on the host changes. It shares the host's network, so
the simulator on 127.0.0.1 is reachable from inside. One container serves the whole session."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tools" / "cloudsim"))
sys.path.insert(0, str(REPO / "tests" / "fakes"))
import cloudsim  # noqa: E402
import programs  # noqa: E402

BUILD = Path(os.environ.get("KELPOS_BUILD_DIR", REPO / "build")).resolve()
# several checkouts may run the suite at once on one machine
MACHINE = os.environ.get("KELPOS_E2E_MACHINE", "kelpos-e2e")
ORG, PROJECT = "org-e2e", "project-e2e"
ACTIONS = "kelpos-manager-actions.service"
SOCKET = "/run/kelpos-manager/actions/actions.sock"
CONFIG = "/data/tavrik/boot/config.json"
MODEL = "Raspberry Pi 4 Model B Rev 1.4"
LED_TRIGGERS = "none rc-feature kbd-scrolllock [mmc0] timer heartbeat"


def wait_for(predicate, timeout=30.0, what="condition", pause=0.1):
    return programs.wait_for(predicate, timeout, what, pause)


class Container:
    """The booted container: commands run inside through nsenter, files are reached through
    /proc/<leader>/root."""

    def __init__(self, nspawn, leader, log):
        self.nspawn, self.leader, self.log = nspawn, leader, log

    def run(self, *args, check=True, timeout=120):
        done = subprocess.run(["nsenter", "-t", str(self.leader), "-a", *args],
                              capture_output=True, text=True, timeout=timeout, check=False)
        if check and done.returncode != 0:
            raise AssertionError(f"{args} exited {done.returncode}: {done.stdout}{done.stderr}")
        return done

    def systemctl(self, *args, check=True):
        return self.run("systemctl", *args, check=check)

    def path(self, inside):
        return Path(f"/proc/{self.leader}/root{inside}")

    def write(self, inside, text, mode=0o644):
        target = self.path(inside)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
        target.chmod(mode)

    def remove(self, *inside):
        for p in inside:
            self.run("rm", "-rf", "--", p)

    def journal(self, unit):
        return self.run("journalctl", "--no-pager", "-o", "cat", "-u", unit).stdout

    def show(self, unit, prop):
        return self.systemctl("show", "-p", prop, "--value", unit).stdout.strip()

    def exchange(self, method, path, body=b"", timeout=30.0):
        """One HTTP request on the actions socket: (status, body)."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(str(self.path(SOCKET)))
            s.sendall(f"{method} {path} HTTP/1.1\r\nHost: unix\r\nConnection: close\r\n"
                      f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        head, _, payload = data.partition(b"\r\n\r\n")
        return int(head.split()[1]), payload

    def post_job(self, job):
        return self.exchange("POST", "/actions/v1.0/actions", json.dumps(job).encode())

    def healthy(self):
        try:
            return self.exchange("GET", "/actions/v1.0/health", timeout=5)[0] == 200
        except OSError:
            return False


def stage_install(root):
    if not (BUILD / "src" / "cmd" / "kelpos-manager-actions").exists():
        pytest.exit(f"{BUILD} holds no built programs (scripts/build)", returncode=1)
    subprocess.run(["cmake", "--install", str(BUILD)], env=dict(os.environ, DESTDIR=str(root)),
                   check=True, capture_output=True)
    return root / "usr"


def leader_of(nspawn_pid):
    """The container's init: the process named systemd below systemd-nspawn."""
    def children(pid):
        try:
            text = Path(f"/proc/{pid}/task/{pid}/children").read_text()
        except OSError:
            return []
        return [int(c) for c in text.split()]

    for child in children(nspawn_pid):
        for pid in [child, *children(child)]:
            try:
                if Path(f"/proc/{pid}/comm").read_text().strip() == "systemd":
                    return pid
            except OSError:
                pass
    return None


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
    for tool in ("systemd-nspawn", "nsenter", "cmake"):
        if not shutil.which(tool):  # a missing install step, not a reason to skip
            pytest.fail(f"{tool} is not installed (scripts/install-deps)")


@pytest.fixture(scope="session")
def sim(tmp_path_factory):
    require_host()
    with cloudsim.CloudSim(str(tmp_path_factory.mktemp("cloudsim")), poll_timeout=1.0) as s:
        yield s


@pytest.fixture(scope="session")
def container(tmp_path_factory, sim):
    require_host()
    work = tmp_path_factory.mktemp("container")
    usr = stage_install(work / "stage")
    log = work / "console.log"
    with open(log, "wb") as out:
        nspawn = subprocess.Popen(
            ["systemd-nspawn", "-D", "/", "--volatile=yes", "--register=no", "--keep-unit",
             f"--machine={MACHINE}", f"--overlay-ro=/usr:{usr}:/usr", "--console=read-only",
             "-b", "systemd.firstboot=off"],
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    leader = None
    try:
        leader = wait_for(lambda: nspawn.poll() is None and leader_of(nspawn.pid), 30,
                          "the container's systemd")
        box = Container(nspawn, leader, log)
        state = wait_for(lambda: box.run("systemctl", "is-system-running", "--wait",
                                         check=False, timeout=120).stdout.strip(),
                         60, "the boot to finish")
        assert state == "running", (state + box.systemctl("--failed", check=False).stdout
                                    + log.read_text(errors="replace")[-3000:])
        prepare_device(box, sim)
        yield box
    finally:
        power_off(nspawn, leader)


def power_off(nspawn, leader):
    def alive():
        try:
            return Path(f"/proc/{leader}/comm").read_text().strip() == "systemd"
        except OSError:
            return False

    if leader and alive():
        os.kill(leader, signal.SIGRTMIN + 4)  # systemd's request to power off
        try:
            wait_for(lambda: not alive(), 60, "the container to power off", pause=0.5)
        except AssertionError:
            os.kill(leader, signal.SIGKILL)  # init of its PID namespace: takes everything along
    try:
        nspawn.wait(30)
    except subprocess.TimeoutExpired:
        nspawn.kill()
        nspawn.wait()


def device_config(sim):
    return {
        "API_DEVICE_NAME": "e2e-device", "API_KEY_DEVICES": "key-e2e",
        "API_KEY_PUBLISH_RESPONSES": sim.pub_key, "API_KEY_SUBSCRIBE_RESPONSES": sim.sub_key,
        "API_ENDPOINT_DEVICES": sim.devices_url, "API_RESOURCE_ORG_ID": ORG,
        "API_PROJECT_ID": PROJECT, "API_PROJECT_OS": "debian", "API_DEVICE_MODEL": MODEL, "API_DEVICE_UUID": "uuid-e2e",
        "API_DEVICE_STATIC_UUID": "static-e2e", "API_DEVICE_M2M_UUID": "m2m-e2e",
        "API_DEVICE_PUBLIC_UUID": "public-e2e",
    }


def prepare_device(box, sim):
    """What the device's image and its boot would hold: settings, configuration, an LED, and the
    boot setup enabled and run as the package's installation does."""
    box.write("/etc/kelpos/ca.pem", Path(sim.ca_file).read_text())
    box.write("/etc/kelpos/manager.conf",
              f"endpoints = {sim.endpoints_url}\ncertificate = /etc/kelpos/ca.pem\n"
              f"pubsub_origin = {sim.pubnub_origin}\n")
    box.write(CONFIG, json.dumps(device_config(sim)), 0o600)
    # the boot started both services before the device had its configuration: they found it
    # unregistered (and remembered so in the mode file); tests start them again
    box.systemctl("stop", "kelpos-manager.service", ACTIONS)
    box.systemctl("reset-failed", "kelpos-manager.service", ACTIONS, check=False)
    box.remove("/run/kelpos-manager/manager/mode")
    box.run("sh", "-c", LEDS_SETUP)
    box.systemctl("enable", "--now", "kelpos-boot-setup.service")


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
