"""The built kelpos-manager on networks of its own: behind an HTTP proxy (Debian's tinyproxy)
that is its only way to the simulator, on IPv6 only, and on dual stack with a dead IPv4 route.

Each network is made of network namespaces inside the sandbox (the host's network is never
touched): behind the proxy, the device's, where the manager runs, and the cloud's, where the
simulator listens (its sockets opened by a thread that entered the namespace) and the proxy
runs; for IPv6, one namespace holds both. Also PubNub's certificate refused for the clock."""

import ctypes
import os
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from test_manager_program import (FAKETIME, PROGRAM, Manager, actions, cloudsim,  # noqa: F401
                                  device, notify, publish, wait_for)
from programs import Program  # noqa: E402 - its path comes with the module above

IP = "/usr/sbin/ip"
TINYPROXY = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
CLONE_NEWNET = 0x40000000
USER, PASSWORD = "kelpos", "pw-s3cret"  # tinyproxy takes no "%" in it
READY = "wait-actions: API Actions: device connected and ready to receive actions\n"

if not Path(TINYPROXY).exists():
    pytest.skip("needs Debian's tinyproxy (scripts/install-deps)", allow_module_level=True)
if os.environ.get("KELPOS_EMULATOR"):
    pytest.skip("the network namespaces' programs run natively", allow_module_level=True)

_libc = ctypes.CDLL(None, use_errno=True)


class Namespace:
    """A network namespace held by a sleeping process, with its loopback up."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
        self.path = f"/proc/{self.holder.pid}/ns/net"
        wait_for(lambda: os.readlink(self.path) != os.readlink("/proc/self/ns/net"), 5,
                 "the new network namespace")
        self.run(IP, "link", "set", "lo", "up")

    def argv(self, *args):
        return ["nsenter", f"--net={self.path}", "--", *[str(a) for a in args]]

    def run(self, *args):
        subprocess.run(self.argv(*args), check=True, capture_output=True)

    def call(self, function):
        """function() on a thread inside the namespace: the sockets it opens live there."""
        result = {}

        def inside():
            fd = os.open(self.path, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
                result["value"] = function()
            except BaseException as e:  # noqa: BLE001 - handed to the caller
                result["error"] = e
            finally:
                os.close(fd)

        thread = threading.Thread(target=inside)
        thread.start()
        thread.join()
        if "error" in result:
            raise result["error"]
        return result["value"]

    def close(self):
        self.holder.kill()
        self.holder.wait()


def link(device_ns, cloud_ns, device_address, cloud_address):
    """A veth pair between the two namespaces, with an address on each end."""
    device_ns.run(IP, "link", "add", "dev0", "type", "veth", "peer", "name", "cloud0", "netns",
                  str(cloud_ns.holder.pid))
    for ns, name, address in ((device_ns, "dev0", device_address),
                              (cloud_ns, "cloud0", cloud_address)):
        ns.run(IP, "addr", "add", address, "dev", name)
        ns.run(IP, "link", "set", name, "up")


class Proxy:
    """tinyproxy in a namespace, listening on address:port, with Basic authentication when
    asked for; its log names every connection it made."""

    def __init__(self, ns, directory, address, port, auth):
        self.log = Path(directory) / f"tinyproxy-{port}.log"
        conf = Path(directory) / f"tinyproxy-{port}.conf"
        lines = [f"Port {port}", f"Listen {address}", "Timeout 600", "MaxClients 20",
                 f'LogFile "{self.log}"', "LogLevel Connect", "DisableViaHeader Yes"]
        if auth:
            lines.append(f"BasicAuth {USER} {PASSWORD}")
        conf.write_text("\n".join(lines) + "\n")
        self.proc = subprocess.Popen(ns.argv(TINYPROXY, "-d", "-c", conf),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def listening():
            try:
                ns.call(lambda: socket.create_connection((address, port), 1).close())
                return True
            except OSError:
                return False

        wait_for(listening, 10, "tinyproxy listening")

    def connects(self):
        return [line for line in self.log.read_text().splitlines() if "CONNECT" in line]

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def start_sim(ns, directory, **where):
    return ns.call(lambda: cloudsim.CloudSim(str(directory), poll_timeout=0.5, **where).start())


@pytest.fixture(scope="module")
def proxied(tmp_path_factory):
    """The device's namespace reaches 10.231.0.1 only: the two proxies there; the simulator
    listens on the cloud namespace's 127.0.0.1."""
    directory = tmp_path_factory.mktemp("proxy")
    device_ns, cloud_ns = Namespace(), Namespace()
    link(device_ns, cloud_ns, "10.231.0.2/30", "10.231.0.1/30")
    sim = start_sim(cloud_ns, directory)
    with_auth = Proxy(cloud_ns, directory, "10.231.0.1", 3128, auth=True)
    open_proxy = Proxy(cloud_ns, directory, "10.231.0.1", 3129, auth=False)
    yield device_ns, sim, with_auth, open_proxy
    for part in (with_auth, open_proxy, sim, device_ns, cloud_ns):
        part.close() if hasattr(part, "close") else part.stop()


@pytest.fixture(scope="module")
def plain_sim(tmp_path_factory):
    with cloudsim.CloudSim(str(tmp_path_factory.mktemp("cloudsim")), poll_timeout=0.5) as s:
        yield s


@pytest.fixture
def sim(request):
    """The simulator of the network the test runs on, for the device fixture; by default one
    on the sandbox's own loopback."""
    return request.getfixturevalue(getattr(request, "param", "plain_sim"))


def start_manager(ns, env=None, wrapper=()):
    """The manager in ns, as Manager starts it, behind the wrapper's argv."""
    environment = dict(os.environ, NOTIFY_SOCKET="/run/kelpos-fakes/notify.sock",
                       KELPOS_TEST_STATUS_RETRY_SECONDS="0", WATCHDOG_USEC="6000000")
    environment.update(env or {})
    return Program(ns.argv(*wrapper, PROGRAM), env=environment)


def settings(**extra):
    path = Path("/etc/kelpos/manager.conf")
    text = path.read_text() + "".join(f"{k} = {v}\n" for k, v in extra.items())
    path.write_text(text)


def sim_fixture(name):
    return pytest.mark.parametrize("sim", [name], indirect=True)


# ---------------------------------------------------------------- a proxy

@sim_fixture("proxied_sim")
def test_behind_a_proxy_with_authentication_everything_goes_through_it(
        proxied, device, actions, notify):
    device_ns, sim, with_auth, _ = proxied
    proxy = f"http://{USER}:{PASSWORD}@10.231.0.1:3128"
    settings(proxy=proxy, no_proxy="")
    before = len(with_auth.connects())
    # the service's environment names another proxy, which is never asked
    m = start_manager(device_ns, {"https_proxy": "http://10.231.0.1:9", "no_proxy": "*"})
    try:
        m.wait_printed("register-device: succeeded: Device '")
        m.wait_printed(READY)
        publish(sim, {"API_PROJECT_ACTION": "reboot", "API_PROJECT_ACTION_ID": 7,
                      "API_DEVICE_PUBLIC_UUID": "public-1"})
        wait_for(lambda: [j for j in actions.jobs() if j.get("API_PROJECT_ACTION_ID") == 7], 15,
                 "the job published on PubNub, through the proxy")
        connects = with_auth.connects()[before:]
        api, pubnub = sim.ports["api"], sim.ports["pubnub"]
        assert any(f"127.0.0.1:{api}" in line for line in connects), connects
        assert any(f"127.0.0.1:{pubnub}" in line for line in connects), connects
        output = m.stdout + m.stderr
        assert "s3cret" not in output
    finally:
        m.stop()


@sim_fixture("proxied_sim")
def test_a_proxy_without_authentication_and_no_setting_means_no_proxy(proxied, device, actions,
                                                                       notify):
    device_ns, sim, _, open_proxy = proxied
    # no setting: the environment's proxy is not read, and the device cannot reach the cloud
    m = start_manager(device_ns, {"https_proxy": "http://10.231.0.1:3129",
                                  "HTTPS_PROXY": "http://10.231.0.1:3129"})
    try:
        m.wait_printed("Error: fetch-endpoints: will retry in 30.000000 seconds\n")
        assert "failed to fetch Device Endpoints: Get \"https://127.0.0.1:" in m.stdout
        assert "(tried over IPv4 only)" in m.stdout
    finally:
        m.stop()
    before = len(open_proxy.connects())
    settings(proxy="http://10.231.0.1:3129/")
    m = start_manager(device_ns)
    try:
        m.wait_printed("register-device: succeeded: Device '")
        m.wait_printed(READY)
        assert len(open_proxy.connects()) > before
    finally:
        m.stop()


@sim_fixture("proxied_sim")
def test_a_wrong_proxy_password_gives_a_clear_line_and_never_shows(proxied, device, actions,
                                                                  notify):
    device_ns, sim, _, _ = proxied
    for proxy, reason in (
            (f"http://{USER}:wrong-s3cret@10.231.0.1:3128",
             "the proxy refused its user and password (it answered 401 to CONNECT)"),
            ("http://10.231.0.1:3128",
             "the proxy asks for a user and password (it answered 407 to CONNECT)")):
        Path("/etc/kelpos/manager.conf").write_text(
            f"endpoints = {sim.endpoints_url}\ncertificate = {sim.ca_file}\n"
            f"pubsub_origin = {sim.pubnub_origin}\nproxy = {proxy}\n")
        m = start_manager(device_ns)
        try:
            m.wait_printed("Error: fetch-endpoints: will retry in 30.000000 seconds\n")
        finally:
            m.stop()
        assert (f"Error: fetch-endpoints: failed to fetch Device Endpoints: Get "
                f"\"{sim.endpoints_url}{cloudsim.RELEASE}.json\": {reason}\n") in m.stdout, m.stdout
        assert "s3cret" not in m.stdout + m.stderr


@pytest.fixture
def proxied_sim(proxied):
    return proxied[1]


# ---------------------------------------------------------------- IPv6

def start_manager_with_hosts(ns, directory, hosts):
    """The manager in ns, with its own /etc/hosts and an /etc/gai.conf that sorts IPv4
    addresses first (as devices tuned for a poor IPv6 uplink do)."""
    Path(directory, "hosts").write_text(hosts)
    Path(directory, "gai.conf").write_text("precedence ::ffff:0:0/96 100\n")
    script = (f"mount --bind {directory}/hosts /etc/hosts && "
              f"mount --bind {directory}/gai.conf /etc/gai.conf && exec \"$0\"")
    return start_manager(ns, wrapper=("unshare", "--mount", "sh", "-c", script))


@pytest.fixture(scope="module")
def ipv6_only(tmp_path_factory):
    """A namespace whose only address is ::1, the simulator listening there."""
    ns = Namespace()
    ns.run(IP, "addr", "del", "127.0.0.1/8", "dev", "lo")
    sim = start_sim(ns, tmp_path_factory.mktemp("ipv6"), host="::1")
    yield ns, sim
    sim.stop()
    ns.close()


@pytest.fixture
def ipv6_sim(ipv6_only):
    return ipv6_only[1]


@sim_fixture("ipv6_sim")
def test_on_an_ipv6_only_network(ipv6_only, device, actions, notify):
    ns, sim = ipv6_only
    assert sim.endpoints_url.startswith("https://[::1]:")
    m = start_manager(ns)
    try:
        m.wait_printed("register-device: succeeded: Device '")
        m.wait_printed(READY)
        publish(sim, {"API_PROJECT_ACTION": "reboot", "API_PROJECT_ACTION_ID": 8,
                      "API_DEVICE_PUBLIC_UUID": "public-1"})
        wait_for(lambda: [j for j in actions.jobs() if j.get("API_PROJECT_ACTION_ID") == 8], 15,
                 "the job published on PubNub, over IPv6")
    finally:
        m.stop()


@pytest.fixture(scope="module")
def dual_stack(tmp_path_factory):
    """IPv4 and IPv6 on one link, where IPv4 packets are lost (they go to a hardware address
    no one has) and the simulator answers on IPv6 only, under the name cloudsim.test."""
    ns = Namespace()
    ns.run(IP, "link", "add", "d0", "type", "veth", "peer", "name", "d1")
    ns.run(IP, "addr", "add", "10.232.0.1/24", "dev", "d0")
    ns.run(IP, "addr", "add", "fd00:232::1/64", "dev", "d0", "nodad")
    for name in ("d0", "d1"):
        ns.run(IP, "link", "set", name, "up")
    ns.run(IP, "neigh", "add", "10.232.0.2", "lladdr", "02:00:00:00:02:32", "dev", "d0", "nud",
           "permanent")
    directory = tmp_path_factory.mktemp("dual")
    sim = start_sim(ns, directory, host="fd00:232::1", name="cloudsim.test")
    yield ns, sim, directory
    sim.stop()
    ns.close()


@pytest.fixture
def dual_sim(dual_stack):
    return dual_stack[1]


@sim_fixture("dual_sim")
def test_dual_stack_with_a_dead_ipv4_route_falls_back_to_ipv6_at_once(dual_stack, device,
                                                                      actions, notify):
    ns, sim, directory = dual_stack
    started = time.monotonic()
    m = start_manager_with_hosts(ns, directory,
                                 "10.232.0.2 cloudsim.test\nfd00:232::1 cloudsim.test\n")
    try:
        m.wait_printed("Fetching Device Endpoint Succeeded: ")
        took = time.monotonic() - started
        print(f"start to the endpoint fetched on dual stack, IPv4 dead: {took:.3f} s")
        # the connect limit is 50 s: without the fallback the dead IPv4 attempt would hold it
        assert took < 5
        m.wait_printed(READY)
    finally:
        m.stop()
    assert "Error:" not in m.stdout


@sim_fixture("dual_sim")
def test_when_neither_family_connects_the_error_names_both(dual_stack, device, actions, notify):
    ns, sim, directory = dual_stack
    Path("/etc/kelpos/manager.conf").write_text(
        f"endpoints = https://nothing.test:1/endpoints/\ncertificate = {sim.ca_file}\n")
    m = start_manager_with_hosts(ns, directory, "127.0.0.1 nothing.test\n::1 nothing.test\n")
    try:
        m.wait_printed("Error: fetch-endpoints: will retry in 30.000000 seconds\n")
    finally:
        m.stop()
    assert ("Error: fetch-endpoints: failed to fetch Device Endpoints: Get "
            "\"https://nothing.test:1/endpoints/stable.json\": Failed to connect to nothing.test "
            "port 1 after ") in m.stdout
    assert "Couldn't connect to server (tried over IPv4 and IPv6)\n" in m.stdout
    assert "Error: network seems unreachable\n" in m.stdout


# ---------------------------------------------------------------- a clock not yet right

@pytest.mark.skipif(not FAKETIME.exists(), reason="needs Debian's faketime")
def test_pubnub_refused_for_the_clock_says_so_and_subscribes_once_the_clock_is_set(
        device, actions, notify, tmp_path):
    offset = tmp_path / "faketime"
    offset.write_text("+0\n")
    m = Manager(env={"LD_PRELOAD": str(FAKETIME), "FAKETIME_TIMESTAMP_FILE": str(offset),
                     "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1"})
    try:
        m.wait_printed(READY)
        # the clock stepped 30 days back, before the certificate; the poll's connection dropped,
        # so the next one is a new TLS handshake
        offset.write_text("-30d\n")
        device.stop_server("pubnub")
        device.start_server("pubnub")
        warning = "PubSub Warning: the system clock reads "
        m.wait_printed(warning, count=3, timeout=20)  # its back-off has grown to 4 s
        line = [l for l in m.stdout.splitlines() if l.startswith(warning)][0]
        assert "; PubNub's certificate is valid from " in line
        assert line.endswith(" UTC: waiting for time synchronisation")
        assert "certificate is not yet valid" in m.stdout
        offset.write_text("+0\n")
        synced = time.monotonic()
        m.wait_printed("PubSub Info: the system clock was set, subscribing again now\n",
                       timeout=5)
        m.wait_printed("device reconnected after downtime", timeout=5)
        took = time.monotonic() - synced
        print(f"from the clock set to PubNub subscribed again: {took:.2f} s")
        assert took < 3
        publish(device, {"API_PROJECT_ACTION": "reboot", "API_PROJECT_ACTION_ID": 11,
                         "API_DEVICE_PUBLIC_UUID": "public-1"})
        wait_for(lambda: [j for j in actions.jobs() if j.get("API_PROJECT_ACTION_ID") == 11], 15,
                 "a job after the clock was set")
    finally:
        assert m.stop() == 0
