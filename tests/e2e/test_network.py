"""Both agents and the download unit behind an HTTP proxy under real systemd. The simulator is
named cloudsim.test, a name that only the proxy can resolve (tinyproxy on the host's loopback,
with a hosts file of its own and Basic authentication): every connection that reaches the
simulator (the manager's registration and PubNub poll, the actions service's reports and
publications, the download unit's fetch) went through the proxy. And both agents with the
simulator on ::1 only."""

import shutil
import socket
import subprocess
from pathlib import Path

import pytest

import cloudsim
from conftest import ACTIONS, ORG, PROJECT, settle, wait_for
from container import SETTINGS
import test_download as dl
from test_manager import full_pings

MANAGER = "kelpos-manager.service"
TINYPROXY = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
USER, PASSWORD = "kelpos", "pw-s3cret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proxy:
    def __init__(self, directory):
        directory = Path(directory)
        self.port = free_port()
        self.log = directory / "tinyproxy.log"
        (directory / "hosts").write_text("127.0.0.1 cloudsim.test\n")
        conf = directory / "tinyproxy.conf"
        conf.write_text(f"Port {self.port}\nListen 127.0.0.1\nTimeout 600\nLogFile \"{self.log}\"\n"
                        f"LogLevel Connect\nBasicAuth {USER} {PASSWORD}\n")
        # its own mount namespace: the host's /etc/hosts stays as it is
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "sh", "-c",
             f"mount --bind {directory}/hosts /etc/hosts && exec {TINYPROXY} -d -c {conf}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return True
            except OSError:
                return False
        wait_for(listening, 10, "tinyproxy listening")

    def tunnels(self):
        return [line for line in self.log.read_text().splitlines() if "CONNECT cloudsim.test:" in line]

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture
def proxy(tmp_path):
    if not Path(TINYPROXY).exists():
        pytest.skip("needs Debian's tinyproxy (scripts/install-deps)")
    p = Proxy(tmp_path)
    yield p
    p.close()


@pytest.fixture
def named_sim(tmp_path):
    with cloudsim.CloudSim(str(tmp_path / "cloudsim"), poll_timeout=1.0, name="cloudsim.test") as s:
        yield s


def test_behind_a_proxy_every_connection_goes_through_it(container, sim, named_sim, proxy):
    box, named = container, named_sim
    try:
        box.point_at(named)
        box.write(SETTINGS, box.path(SETTINGS).read_text()
                  + f"proxy = http://{USER}:{PASSWORD}@127.0.0.1:{proxy.port}\n")
        settle(box, named)
        box.systemctl("start", ACTIONS)
        box.systemctl("start", MANAGER)  # returns at READY=1: registered
        assert [r["route"] for r in named.requests() if r["route"] in ("discovery", "new")] == [
            "discovery", "new"]
        named.wait_until(lambda: full_pings(named), 30)  # the manager's first: it is subscribed
        named.publish(cloudsim.project_channel(ORG, PROJECT, "_events"), {
            "API_PROJECT_ACTION": "deploy-app", "API_PROJECT_ACTION_ID": 8901,
            "API_DEVICE_PUBLIC_UUID": "public-e2e", "API_PROJECT_APP_NAME": dl.APP,
            "API_PROJECT_APP_FORMAT": "compressed",
            "API_PROJECT_APP_URL": named.put_file("proxied.tar.gz", dl.archive("4.2"))})
        job = dl.result(box, named, 8901)
        assert (job["API_PROJECT_ACTION_PROGRESS"]["RESULT"], job["API_PROJECT_ACTION_MESSAGE"]) == (
            "SUCCESS", f"Deploy App '{dl.APP}'"), job
        assert named.requests("newdevice"), "the actions service's reports"
        tunnels = proxy.tunnels()
        assert any(f"cloudsim.test:{named.ports['api']}" in t for t in tunnels), tunnels
        assert any(f"cloudsim.test:{named.ports['pubnub']}" in t for t in tunnels), tunnels
        for unit in (MANAGER, ACTIONS, dl.DOWNLOAD):
            assert PASSWORD not in box.journal(unit)
    finally:
        dl.remove_app(box)
        box.systemctl("stop", MANAGER, ACTIONS, check=False)
        box.point_at(sim)
        settle(box, sim)


@pytest.fixture
def ipv6_sim(tmp_path):
    with cloudsim.CloudSim(str(tmp_path / "cloudsim"), poll_timeout=1.0, host="::1") as s:
        yield s


def test_over_ipv6_the_agents_register_and_a_job_travels_both_ways(container, sim, ipv6_sim):
    """The simulator on ::1 only: the manager registers and polls PubNub over IPv6, the actions
    service reports and publishes over it."""
    box, v6 = container, ipv6_sim
    try:
        box.point_at(v6)
        settle(box, v6)
        box.systemctl("start", ACTIONS)
        box.systemctl("start", MANAGER)  # returns at READY=1: registered
        assert v6.endpoints_url.startswith("https://[::1]:")
        v6.wait_until(lambda: full_pings(v6), 30)  # the manager's first: it is subscribed
        v6.publish(cloudsim.project_channel(ORG, PROJECT, "_events"), {
            "API_PROJECT_ACTION": "ping", "API_PROJECT_ACTION_ID": 8902,
            "API_DEVICE_PUBLIC_UUID": "public-e2e"})
        wait_for(lambda: [p for p in v6.publications("_status")
                          if "ping/8902" in p["message"].get("API_DEVICE_ACTION_JOBS", {})], 30,
                 lambda: box.journal(MANAGER)[-3000:] + box.journal(ACTIONS)[-3000:])
    finally:
        box.systemctl("stop", MANAGER, ACTIONS, check=False)
        box.point_at(sim)
        settle(box, sim)
