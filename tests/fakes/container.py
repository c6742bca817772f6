"""A container booted with real systemd, with the agent's Debian package installed, for the
end-to-end suite and the demo.

The package comes from the simulator's signed APT repository through apt (`install_from`), as a
device installs it, or from the built file through dpkg (`install`).

The container is `systemd-nspawn -D / --volatile=yes`: its root is a tmpfs and the host's /usr
is shared read-only. /usr and the dpkg database (/var/lib/dpkg) are overlays with temporary
upper directories (/usr's in the caller's work directory, the database's in the container), so
`dpkg -i` works inside while nothing on the host changes. It shares the host's network, so the cloud simulator on 127.0.0.1
is reachable from inside."""

import contextlib
import json
import os
import signal
import socket
import subprocess
from pathlib import Path

from programs import REPO, wait_for

SOCKET = "/run/kelpos-manager/actions/actions.sock"
CONFIG = "/data/tavrik/boot/config.json"
SETTINGS = "/etc/kelpos/manager.conf"
APT_SOURCE = "/etc/apt/sources.list.d/kelpos-manager.sources"
ARCHIVE_KEYRING = "/usr/share/keyrings/kelpos-manager-archive-keyring.gpg"
# the simulator's CA, for apt's connections to it only
APT_TRUST = "/etc/apt/apt.conf.d/50kelpos-cloudsim"
# what apt needs of /etc and /var, which start empty in the container
APT_DIRS = ("/etc/apt/apt.conf.d", "/etc/apt/preferences.d", "/etc/apt/trusted.gpg.d",
            "/var/lib/apt/lists/partial", "/var/cache/apt/archives/partial", "/var/log/apt")
APT_GET = ("env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-q", "-o", "APT::Sandbox::User=root")
PACKAGE = "kelpos-manager"
# installed enabled and started; the download unit only when the actions service starts it
SERVICES = ("kelpos-boot-setup.service", "kelpos-manager-actions.service",
            "kelpos-manager.service")
DOWNLOAD = "kelpos-download.service"
MODEL = "Raspberry Pi 4 Model B Rev 1.4"
# The host's dpkg database, read-only in the container under an overlay whose upper directory
# is on the container's tmpfs. (nspawn's --overlay cannot make the mount point: /var/lib is not
# there before the boot.)
HOST_DPKG = "/run/kelpos-host-dpkg"
DPKG_OVERLAY = f"""
set -e
mkdir -p /var/lib/dpkg /run/kelpos-dpkg/upper /run/kelpos-dpkg/work
mount -t overlay kelpos-dpkg -o lowerdir={HOST_DPKG},upperdir=/run/kelpos-dpkg/upper,\
workdir=/run/kelpos-dpkg/work /var/lib/dpkg
# the host's overrides name groups that the container's fresh /etc lacks, which stops dpkg
: > /var/lib/dpkg/statoverride
# a container image's policy forbids packages to start services; a device has none
rm -f /usr/sbin/policy-rc.d
"""


def package_file():
    """The package to install: $KELPOS_DEB, or the one `scripts/build deb` made."""
    if os.environ.get("KELPOS_DEB"):
        deb = Path(os.environ["KELPOS_DEB"])
        if not deb.is_file():
            raise FileNotFoundError(f"KELPOS_DEB={deb} is not a file")
        return deb
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    # the boards' packages (scripts/build deb-arm64 ...) lie beside it
    found = sorted((REPO / "build-deb").glob(f"{PACKAGE}_*_{arch}.deb"))
    if len(found) != 1:
        raise FileNotFoundError(f"{REPO / 'build-deb'} holds {len(found)} packages, not one: "
                                "build it with `scripts/build deb` or set KELPOS_DEB")
    return found[0]


def package_version(deb):
    return subprocess.run(["dpkg-deb", "-f", str(deb), "Version"], capture_output=True,
                          text=True, check=True).stdout.strip()


def program_version(version):
    """The version the programs print for a package version: "0.9.18~beta" -> "v0.9.18-beta"."""
    return "v" + version.replace("~", "-")


def reply_of(connection):
    """The status and body of the one reply on an open connection, read to its end."""
    data = b""
    while chunk := connection.recv(65536):
        data += chunk
    head, _, payload = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), payload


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

    def install(self, deb):
        """dpkg -i of the package: its maintainer scripts enable and start the services."""
        inside = f"/var/tmp/{deb.name}"
        self.path(inside).write_bytes(deb.read_bytes())
        try:
            return self.run("dpkg", "-i", "--force-confold", inside, timeout=300)
        finally:
            self.remove(inside)

    def install_from(self, sim):
        """apt-get install of the package from the simulator's repository, as a device installs
        it: the package's source, here pointing at the simulator, is kept as a device's edited
        configuration."""
        self.trust_repository(sim)
        self.run("mkdir", "-p", *APT_DIRS)
        self.run(*APT_GET, "update", timeout=120)
        return self.run(*APT_GET, "install", "-y", "-o", "Dpkg::Options::=--force-confold",
                        PACKAGE, timeout=300)

    def trust_repository(self, sim):
        """apt trusts the simulator's CA and its repository's key, at the path the package's
        source names. The package's own key goes aside (a local diversion, kept through every
        install, upgrade and purge of the package), so the simulator's stays in force."""
        self.run("dpkg-divert", "--local", "--rename", "--divert", ARCHIVE_KEYRING + ".package",
                 "--add", ARCHIVE_KEYRING)
        self.write("/etc/kelpos/ca.pem", Path(sim.ca_file).read_text())
        self.write(APT_TRUST, 'Acquire::https::127.0.0.1::CaInfo "/etc/kelpos/ca.pem";\n')
        self.path(ARCHIVE_KEYRING).parent.mkdir(parents=True, exist_ok=True)
        self.path(ARCHIVE_KEYRING).write_bytes(Path(sim.repo_key_file).read_bytes())
        self.write(APT_SOURCE, apt_source(sim.repository_url))

    def dpkg(self, *args):
        return self.run("dpkg", *args, timeout=300)

    def exchange(self, method, path, body=b"", timeout=30.0):
        """One HTTP request on the actions socket: (status, body)."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(str(self.path(SOCKET)))
            s.sendall(f"{method} {path} HTTP/1.1\r\nHost: unix\r\nConnection: close\r\n"
                      f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
            return reply_of(s)

    def post_job(self, job):
        return self.exchange("POST", "/actions/v1.0/actions", json.dumps(job).encode())

    def healthy(self):
        try:
            return self.exchange("GET", "/actions/v1.0/health", timeout=5)[0] == 200
        except OSError:
            return False

    def point_at(self, sim):
        """Settings that make the agents trust the simulator's CA and talk to it, and apt trust
        its repository."""
        self.trust_repository(sim)
        self.write(SETTINGS, f"endpoints = {sim.endpoints_url}\ncertificate = /etc/kelpos/ca.pem\n"
                   f"pubsub_origin = {sim.pubnub_origin}\nrepository = {sim.repository_url}\n")


def apt_source(url, suite="stable"):
    """The package's APT source, for the repository at url."""
    return (f"Types: deb\nURIs: {url}\nSuites: {suite}\nComponents: main\n"
            f"Signed-By: {ARCHIVE_KEYRING}\n")


def device_config(sim, tag):
    """A device configuration as the device's image holds it before registration; every name
    carries the tag ("org-<tag>", "uuid-<tag>" ...)."""
    return {
        "API_DEVICE_NAME": f"{tag}-device", "API_KEY_DEVICES": f"key-{tag}",
        "API_KEY_PUBLISH_RESPONSES": sim.pub_key, "API_KEY_SUBSCRIBE_RESPONSES": sim.sub_key,
        "API_ENDPOINT_DEVICES": sim.devices_url, "API_RESOURCE_ORG_ID": f"org-{tag}",
        "API_PROJECT_ID": f"project-{tag}", "API_PROJECT_OS": "debian",
        "API_DEVICE_MODEL": MODEL, "API_DEVICE_UUID": f"uuid-{tag}",
        "API_DEVICE_STATIC_UUID": f"static-{tag}", "API_DEVICE_M2M_UUID": f"m2m-{tag}",
        "API_DEVICE_PUBLIC_UUID": f"public-{tag}",
    }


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


@contextlib.contextmanager
def booted(machine, work):
    """The container booted to "running", its console in work/console.log; powered off on leaving.
    work also holds the overlays' upper directories."""
    work = Path(work)
    upper = work / "upper-usr"
    upper.mkdir(parents=True, exist_ok=True)
    log = work / "console.log"
    cgroups = own_cgroups(machine)
    with open(log, "wb") as out:
        nspawn = subprocess.Popen(
            ["systemd-nspawn", "-D", "/", "--volatile=yes", "--register=no", "--keep-unit",
             f"--machine={machine}", "--console=read-only", f"--overlay=/usr:{upper}:/usr",
             f"--bind-ro=/var/lib/dpkg:{HOST_DPKG}", "-b", "systemd.firstboot=off"],
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
            preexec_fn=lambda: join_cgroups(cgroups))
    leader = None
    try:
        leader = wait_for(lambda: nspawn.poll() is None and leader_of(nspawn.pid), 30,
                          lambda: "the container's systemd: " + log.read_text(errors="replace"))
        box = Container(nspawn, leader, log)
        box.run("sh", "-c", DPKG_OVERLAY)
        state = wait_for(lambda: box.run("systemctl", "is-system-running", "--wait",
                                         check=False, timeout=120).stdout.strip(),
                         60, "the boot to finish")
        if state != "running":
            raise AssertionError(state + box.systemctl("--failed", check=False).stdout
                                 + log.read_text(errors="replace")[-3000:])
        yield box
    finally:
        power_off(nspawn, leader)
        remove_cgroups(cgroups)


# With --keep-unit the container's systemd keeps its units below nspawn's own cgroup. On a host
# with the legacy or hybrid hierarchies every process here shares one, so two containers at once
# (two checkouts' suites) would share their services' cgroups, and a signal to a unit would meet
# the other container's processes. Each container gets a cgroup of its own there.
HIERARCHIES = ("/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified")


def own_cgroups(machine):
    made = []
    for hierarchy in HIERARCHIES:
        if Path(hierarchy, "cgroup.procs").exists():
            path = Path(hierarchy, f"kelpos-{machine}")
            path.mkdir(exist_ok=True)
            made.append(path)
    return made


def join_cgroups(cgroups):
    for path in cgroups:
        (path / "cgroup.procs").write_text(str(os.getpid()))


def remove_cgroups(cgroups):
    for path in cgroups:
        for d in sorted((p for p in path.rglob("*") if p.is_dir()), key=lambda p: -len(p.parts)):
            with contextlib.suppress(OSError):
                d.rmdir()
        with contextlib.suppress(OSError):
            path.rmdir()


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
