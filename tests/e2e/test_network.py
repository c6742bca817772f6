"""Both agents and the download unit behind an HTTP proxy under real systemd. The simulator is
named cloudsim.test, a name that only the proxy can resolve (tinyproxy on the host's loopback,
with a hosts file of its own and Basic authentication): every connection that reaches the
simulator (the manager's registration and PubNub poll, the actions service's reports and
publications, the download unit's fetch) went through the proxy."""

import shutil
import socket
import subprocess
from pathlib import Path

import pytest

import cloudsim
from conftest import ACTIONS, ORG, PROJECT, settle, wait_for
from container import SETTINGS
import test_download as dl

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
