"""The built kelpos-manager program against the cloud simulator, with a stand-in actions service
and journal service on their sockets and a notification socket owned by the test.

Runs inside scripts/sandbox (test_in_sandbox.py starts it there); collected on the host, it
skips. The program is $KELPOS_MANAGER_BIN, or the one in build/."""

import http.server
import json
import os
import pwd
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "fakes"))
sys.path.insert(0, str(REPO / "tools" / "cloudsim"))
import cloudsim  # noqa: E402
import fakes  # noqa: E402
from programs import PATIENCE, Program, command, wait_for  # noqa: E402

PROGRAM = Path(os.environ.get("KELPOS_MANAGER_BIN",
                              REPO / "build" / "src" / "cmd" / "kelpos-manager")).resolve()

if not fakes.in_sandbox():
    pytest.skip("needs scripts/sandbox (test_in_sandbox.py starts it there)",
                allow_module_level=True)

MANAGER = Path("/run/kelpos-manager/manager")
CONFIG = Path("/data/tavrik/boot/config.json")
BACKUP = Path("/data/tavrik/boot/config.json.backup")
ACTIONS_SOCKET = "/run/kelpos-manager/actions/actions.sock"
JOURNAL_SOCKET = "/run/kelpos-manager/journal/journal.sock"
NOTIFY_SOCKET = "/run/kelpos-fakes/notify.sock"
VERSION = "v0.9.18-beta"
ORG, PROJECT = "org-1", "project-1"
USAGE = ("Usage of kelpos-manager:\n"
         "  -config string\n"
         "    \tConfiguration file location. (default \"/etc/kelpos/manager.conf\")\n"
         "  -version\n"
         "    \tShow kelpos-manager version and exit.\n")
WATCHDOG = 6  # seconds: checks every 3 s


class LocalService:
    """A stand-in for the actions or journal service: records each POST and answers with the
    status of `answer`."""

    def __init__(self, path):
        self.path, self.posts, self.answer = path, [], 200
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def address_string(self):
                return "unix"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                outer.posts.append({"path": self.path, "headers": dict(self.headers),
                                    "body": body, "json": json.loads(body)})
                reply = b'{"statuscode":%d}\n' % outer.answer
                self.send_response(outer.answer)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        Path(path).parent.mkdir(parents=True, exist_ok=True)
        if os.path.exists(path):
            os.unlink(path)
        self.server = socketserver.ThreadingUnixStreamServer(path, Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def jobs(self, read_info=None):
        return [p["json"] for p in self.posts
                if read_info is None or p["json"].get("API_DEVICE_READ_INFO") == read_info]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        os.unlink(self.path)


class Notifications:
    """The service manager's notification socket: collects the datagrams the program sends."""

    def __init__(self):
        if os.path.exists(NOTIFY_SOCKET):
            os.unlink(NOTIFY_SOCKET)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(NOTIFY_SOCKET)
        self.sock.settimeout(0.2)
        self.received = []  # (monotonic time, text)
        self.stopping = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.stopping:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            self.received.append((time.monotonic(), data.decode()))

    def texts(self):
        return [t for _, t in self.received]

    def times(self, text):
        return [at for at, t in self.received if t == text]

    def close(self):
        self.stopping = True
        self.thread.join(2)
        self.sock.close()


class Manager(Program):
    """The program running in the sandbox with a watchdog interval and the test's notification
    socket."""

    def __init__(self, *args, watchdog=WATCHDOG, env=None):
        # the retry marker reports on every pass, not once in a drawn minute
        environment = dict(os.environ, NOTIFY_SOCKET=NOTIFY_SOCKET,
                           KELPOS_TEST_STATUS_RETRY_SECONDS="0")
        if watchdog:
            environment["WATCHDOG_USEC"] = str(watchdog * 1000000)
        environment.update(env or {})
        super().__init__(command(PROGRAM, *args), env=environment)


def run(*args, timeout=30, **env):
    return subprocess.run(command(PROGRAM, *args), capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, **env))


def logged(stderr):
    """The log lines without their date and time prefix."""
    return [line[20:] for line in stderr.splitlines()]


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    with cloudsim.CloudSim(str(tmp_path_factory.mktemp("cloudsim")), poll_timeout=0.5,
                           patience=PATIENCE) as s:
        yield s


def device_config(sim, **changes):
    config = {
        "API_DEVICE_NAME": "device-1", "API_KEY_DEVICES": "key-1",
        "API_KEY_PUBLISH_EVENTS": sim.pub_key, "API_KEY_SUBSCRIBE_EVENTS": sim.sub_key,
        "API_KEY_PUBLISH_RESPONSES": sim.pub_key, "API_KEY_SUBSCRIBE_RESPONSES": sim.sub_key,
        "API_ENDPOINT_DEVICES": "https://127.0.0.1:1/stale", "API_RESOURCE_ORG_ID": ORG,
        "API_PROJECT_ID": PROJECT, "API_DEVICE_UUID": "uuid-1", "API_DEVICE_STATIC_UUID": "static-1",
        "API_DEVICE_M2M_UUID": "m2m-1", "API_DEVICE_PUBLIC_UUID": "public-1",
        "API_PROJECT_DEVICE_TAGS": {"room": "lab"},
    }
    config.update(changes)
    return config


@pytest.fixture
def device(sim):
    """A provisioned device after its boot setup, settings pointing at the simulator."""
    fakes.reset_fakes()
    for top in ("/data", "/run/kelpos-manager", "/etc/kelpos"):
        for entry in Path(top).iterdir():
            subprocess.run(["rm", "-rf", str(entry)], check=True)
    MANAGER.mkdir(parents=True)
    Path("/run/kelpos-manager/kelpos-download").mkdir(mode=0o700)
    (MANAGER / "kelpos-boot-setup.success").write_text("")
    CONFIG.parent.mkdir(parents=True)
    Path("/etc/kelpos/manager.conf").write_text(
        f"endpoints = {sim.endpoints_url}\ncertificate = {sim.ca_file}\n"
        f"pubsub_origin = {sim.pubnub_origin}\n")
    CONFIG.write_text(json.dumps(device_config(sim)))
    fakes.script("systemctl", ["is-system-running"], out="running\n")
    fakes.script("uname", ["-m"], out="x86_64\n")
    sim.clear_answers()
    sim.set_account({"DEVICE_PING_TTL": None})
    sim.clear()
    return sim


@pytest.fixture
def actions(device):
    service = LocalService(ACTIONS_SOCKET)
    yield service
    service.close()


@pytest.fixture
def notify():
    n = Notifications()
    yield n
    n.close()


@pytest.fixture
def manager(device, actions, notify):
    """The manager registered and watching, its first full ping taken."""
    m = Manager()
    m.wait_printed("wait-actions: API Actions: device connected and ready to receive actions\n")
    wait_for(lambda: actions.jobs("full"), 15, "the first full ping")
    m.sim, m.actions, m.notify = device, actions, notify
    yield m
    if m.proc.poll() is None:
        assert m.stop() == 0


def publish(sim, message, sub_key=None):
    sim.publish(cloudsim.project_channel(ORG, PROJECT, "_events"), message, sub_key=sub_key)


# ---------------------------------------------------------------- start-up table

@pytest.mark.board
def test_a_declined_start_is_ready_then_stopping_in_two_datagrams(device, notify):
    # one datagram with both would be taken by systemd as STOPPING=1 alone: a failed start
    (MANAGER / "mode").write_text("1")
    try:
        done = run(NOTIFY_SOCKET=NOTIFY_SOCKET)
    finally:
        (MANAGER / "mode").unlink()
    assert (done.returncode, done.stdout) == (0, "Info: device is running in unregistered mode, "
                                                 "exit now\n")
    wait_for(lambda: len(notify.texts()) >= 3, 5, "the notifications")
    assert notify.texts() == ["READY=1", "STOPPING=1", "BARRIER=1"]


@pytest.mark.board
def test_start_up_table(device):
    marker = "/run/kelpos-manager/manager/kelpos-boot-setup.success"
    # unregistered: before every check and before the arguments are parsed
    CONFIG.write_text(json.dumps(device_config(device, API_RESOURCE_ORG_ID="")))
    done = run("-version")
    assert done.returncode == 0
    assert done.stdout.endswith("Info: device is running in unregistered mode, exit now\n")
    CONFIG.write_text(json.dumps(device_config(device)))
    (MANAGER / "mode").unlink()

    # the mode remembered as managed, then the file gone: status 1
    (MANAGER / "mode").write_text("3")
    CONFIG.rename("/data/tavrik/boot/elsewhere")
    done = run()
    assert (done.returncode, done.stdout) == (
        1, "Info: file '/data/tavrik/boot/config.json' does not exist, device is not managed\n")
    Path("/data/tavrik/boot/elsewhere").rename(CONFIG)

    os.unlink(marker)
    done = run("-version")
    assert (done.returncode, done.stdout) == (0, (
        f"Info: file '{marker}' does not exist, boot setup was not completed device is not "
        "managed\nInfo: for further information run as privileged 'systemctl status "
        "kelpos-boot-setup'\n"))
    Path(marker).write_text("")

    done = run("-h")
    assert (done.returncode, done.stdout, done.stderr) == (0, "", USAGE)
    done = run("-x")
    assert (done.returncode, done.stdout) == (
        1, "Error: parsing arguments: flag provided but not defined: -x\n")
    assert done.stderr == "flag provided but not defined: -x\n" + USAGE
    done = run("-config")
    assert done.returncode == 1 and "flag needs an argument: -config" in done.stdout

    done = run("-config", "/nowhere", "-version")
    assert done.returncode == 0
    lines = done.stdout.split("\n")
    assert lines[0] == VERSION and lines[1].startswith(" - release: stable runtime: g++ ")
    assert lines[2:] == [""]
    assert device.requests() == []  # nothing read or sent before the version

    CONFIG.write_text("{not json")
    BACKUP.unlink(missing_ok=True)
    done = run()
    assert done.returncode == 1
    assert done.stdout.startswith("Error: parsing arguments: Error Parsing KelpOS configuration")


TORN = '{"API_DEVICE_NAME": "device-1", "API_RES'
RESTORING = ("Warning: KelpOS configuration '/data/tavrik/boot/config.json' cannot be used: "
             "Error Parsing KelpOS configuration '/data/tavrik/boot/config.json': invalid JSON "
             "at offset {}: incomplete JSON; restoring it from "
             "'/data/tavrik/boot/config.json.backup'\n")


@pytest.mark.parametrize("main,backup,printed", [
    ("torn", "good", RESTORING.format(len(TORN))),
    ("empty", "good", RESTORING.format(0)),
    ("good", "torn", ""),
], ids=["torn with a good backup", "empty with a good backup", "good with a torn backup"])
def test_a_configuration_with_one_good_copy_starts_and_both_copies_end_good(device, actions,
                                                                           notify, main, backup,
                                                                           printed):
    good = json.dumps(device_config(device))
    copies = {"torn": TORN, "empty": "", "good": good}
    CONFIG.write_text(copies[main])
    BACKUP.write_text(copies[backup])
    m = Manager()
    try:
        m.wait_printed("Info: KelpOS Manager Entered Watching State")
        assert m.stdout.startswith(
            printed + f"Info: KelpOS Manager Starting: release: stable, version: {VERSION}\n")
        # registration saved both copies again, whole
        assert json.loads(CONFIG.read_text()) == json.loads(BACKUP.read_text())
        assert json.loads(CONFIG.read_text())["API_DEVICE_UUID"] == "uuid-1"
        assert (MANAGER / "mode").read_text() == "3"
    finally:
        assert m.stop() == 0


def test_a_configuration_that_cannot_be_read_fails_the_start_until_it_is_repaired(device,
                                                                                  actions,
                                                                                  notify):
    CONFIG.write_text(TORN)
    BACKUP.write_text("{")
    for _ in range(2):  # every start tries again; nothing of the failure is remembered
        done = run()
        assert (done.returncode, done.stdout) == (1, (
            "Error: running mode unknown, the configuration cannot be read: 'Error Parsing "
            "KelpOS configuration '/data/tavrik/boot/config.json': invalid JSON at offset "
            f"{len(TORN)}: incomplete JSON; Error Parsing KelpOS configuration "
            "'/data/tavrik/boot/config.json.backup': invalid JSON at offset 1: incomplete "
            "JSON'\n"))
        assert not (MANAGER / "mode").exists()
        assert CONFIG.read_text() == TORN and BACKUP.read_text() == "{"
    assert device.requests() == []

    # a device not provisioned yet: unregistered, and not remembered as such either
    CONFIG.unlink()
    BACKUP.unlink()
    done = run()
    assert (done.returncode, done.stdout) == (0, (
        "Error: device is running in unregistered mode, no config "
        "'/data/tavrik/boot/config.json'\n"
        "Info: device is running in unregistered mode, exit now\n"))
    assert not (MANAGER / "mode").exists()

    # the file provided: the next start runs, with /run as it was
    CONFIG.write_text(json.dumps(device_config(device)))
    m = Manager()
    try:
        m.wait_printed("Info: KelpOS Manager Entered Watching State")
        assert (MANAGER / "mode").read_text() == "3"
    finally:
        assert m.stop() == 0


def test_start_fails_without_the_download_directory_or_the_watchdog(device, actions):
    os.rmdir("/run/kelpos-manager/kelpos-download")
    done = run()
    assert done.returncode == 1
    assert logged(done.stderr) == [
        "Error: New Daemon failed: chown /run/kelpos-manager/kelpos-download/: no such file "
        "or directory",
        "Error: chown /run/kelpos-manager/kelpos-download/: no such file or directory"]
    assert device.requests() == []

    # as an earlier version left it: the download user's
    os.mkdir("/run/kelpos-manager/kelpos-download")
    user = pwd.getpwnam("kelpos-download")
    os.chown("/run/kelpos-manager/kelpos-download", user.pw_uid, user.pw_gid)
    for env in ({}, {"WATCHDOG_USEC": "6000000", "WATCHDOG_PID": "1"}):
        done = run(**env)
        assert done.returncode == 1
        # registration happened first
        assert "register-device: succeeded: Device 'kelpos-test' 'uuid-1' Registered\n" in done.stdout
        assert done.stdout.endswith(
            "Info: KelpOS Manager Starting Watchdog counters\n"
            "Error: starting watchdog counters: systemd service Watchdog Keep Alive\n")
    # the root-written environment files' directory is root's; the download user keeps its own
    owners = {path: (st.st_uid, st.st_gid, oct(st.st_mode & 0o7777)) for path, st in (
        (p, os.lstat(p)) for p in ("/run/kelpos-manager/kelpos-download", "/data/apps/download",
                                   "/data/apps/extract"))}
    assert owners == {"/run/kelpos-manager/kelpos-download": (0, 0, "0o700"),
                      "/data/apps/download": (user.pw_uid, user.pw_gid, "0o700"),
                      "/data/apps/extract": (user.pw_uid, user.pw_gid, "0o700")}
    done = run(WATCHDOG_USEC="abc")
    assert done.stdout.endswith(
        'Error: starting watchdog counters: error converting WATCHDOG_USEC: strconv.Atoi: '
        'parsing "abc": invalid syntax\n')
    done = run(WATCHDOG_USEC="0")
    assert done.stdout.endswith(
        "Error: starting watchdog counters: error WATCHDOG_USEC must be a positive number\n")


# ---------------------------------------------------------------- registration

@pytest.mark.board
def test_registration_rewrites_the_configuration_and_subscribes_with_its_keys(device, actions,
                                                                               notify):
    device.set_account({"API_KEY_SUBSCRIBE_EVENTS": "sub-rotated",
                        "API_KEY_PUBLISH_EVENTS": "", "DEVICE_PING_TTL": 3})
    m = Manager()
    try:
        m.wait_printed("wait-actions: API Actions: device connected and ready to receive actions\n")
        out = m.stdout
        assert out.startswith(
            f"Info: KelpOS Manager Starting: release: stable, version: {VERSION}\n"
            f"fetch-endpoints: fetching device endpoint from: '{device.endpoints_url}stable.json'\n"
            f"Fetching Device Endpoint Succeeded: Device 'kelpos-test' - Endpoint "
            f"'{device.devices_url}'\n"
            "Trying to Register Device 'kelpos-test' - 'uuid-1' \n"
            "register-device: succeeded: Device 'kelpos-test' 'uuid-1' Registered\n"
            "Info: KelpOS Manager Starting Action Handlers\n"
            "Info: KelpOS Manager Starting Watchdog counters\n"
            "Info: KelpOS Manager Entered Watching State for services and actions\n")

        request = device.requests("new")[0]
        headers = {k.lower(): v for k, v in request["headers"]}
        assert (headers["api_device_static_uuid"], headers["api_device_uuid"],
                headers["x-api-key"], headers["api_device_org_id"]) == (
            "static-1", "uuid-1", "key-1", ORG)
        report = request["json"]
        assert report["API_PROJECT_ACTION"] == "new-device" and report["API_DEVICE_FULL_DETAILS"]
        assert (report["API_DEVICE_STATUS"], report["API_DEVICE_MANAGER_VERSION"],
                report["API_PROJECT_DEVICE_ARCH"], report["API_DEVICE_DOCKER_VERSION"],
                report["API_DEVICE_NAME"]) == ("ONLINE", VERSION, "amd64", "N/A", "kelpos-test")

        saved = json.loads(CONFIG.read_text())
        assert saved == json.loads(BACKUP.read_text())
        assert CONFIG.read_text().startswith("{\n\t\"")
        assert (saved["API_ENDPOINT_DEVICES"], saved["API_KEY_SUBSCRIBE_EVENTS"],
                saved["API_KEY_PUBLISH_EVENTS"], saved["API_DEVICE_MANAGER_VERSION"],
                saved["API_PROJECT_DEVICE_ARCH"], saved["API_DEVICE_NAME"]) == (
            device.devices_url, "sub-rotated", device.pub_key, VERSION, "amd64", "kelpos-test")
        access = json.loads((MANAGER / "access").read_text())
        assert access["ApiDeviceAuthKeys"][0]["Key"] == "cloudsim-device-key-uuid-1"
        assert (MANAGER / "newdevice").exists()
        assert (MANAGER / "state").read_text() == "STATE = ONLINE\n\n"
        for marker in ("registered-actions", "registered-journal"):
            assert (MANAGER / marker).read_text() == ""

        # the loops run on the rotated keys: a job on the old key is not heard
        publish(device, {"API_PROJECT_ACTION": "reboot", "API_PROJECT_ACTION_ID": 1})
        publish(device, {"API_PROJECT_ACTION": "reboot", "API_PROJECT_ACTION_ID": 2},
                sub_key="sub-rotated")
        wait_for(lambda: [j for j in actions.jobs() if j["API_PROJECT_ACTION"] == "reboot"])
        time.sleep(0.5)
        assert [j["API_PROJECT_ACTION_ID"] for j in actions.jobs()
                if j["API_PROJECT_ACTION"] == "reboot"] == [2]

        # notifications: phases, READY once, the watchdog fed every half interval
        wait_for(lambda: len(notify.times("WATCHDOG=1")) >= 3, 15, "three WATCHDOG=1")
        texts = notify.texts()
        assert "STATUS=registering" in texts
        ready = [t for t in texts if t.startswith("READY=1")]
        assert ready == ["READY=1\nSTATUS=watching services and actions"]
        assert texts.index(ready[0]) < texts.index("WATCHDOG=1")
        times = notify.times("WATCHDOG=1")
        gaps = [b - a for a, b in zip(times, times[1:])]
        assert all(2.0 < g < 4.5 for g in gaps), gaps

        # DEVICE_PING_TTL 3: a short ping once 3 s have passed since the last one
        wait_for(lambda: actions.jobs("short"), 20, "a short ping")
        short = actions.jobs("short")[0]
        assert short == {"API_PROJECT_ACTION": "ping", "API_DEVICE_PUBLIC_UUID": "public-1",
                         "API_DEVICE_SYSTEM_SETTINGS": short["API_DEVICE_SYSTEM_SETTINGS"],
                         "API_PROJECT_ACTION_PROGRESS": short["API_PROJECT_ACTION_PROGRESS"],
                         "API_DEVICE_READ_INFO": "short"}
        assert len(actions.jobs("full")) == 1
    finally:
        assert m.stop() == 0


@pytest.mark.parametrize("answer,error", [
    ({"json": {"API_ENDPOINT": "x"}},
     "Error: fetch-endpoints: failed to find Device Endpoints\n"),
    ({"body": "nonjson"}, "Error: fetch-endpoints: failed to decode Device Endpoints: "),
])
def test_discovery_document_without_an_endpoint_ends_the_start(device, answer, error):
    device.set_answer("discovery", **answer)
    done = run()
    assert done.returncode == 1
    assert error in done.stdout
    assert "Error: setup-device: " in done.stdout
    assert logged(done.stderr)[-1].startswith("Error: ")
    assert logged(done.stderr)[0].startswith("Error: Setup Device failed: ")
    assert device.requests("new") == []


def test_registration_reply_that_is_not_json_still_registers(device, actions, notify):
    device.set_answer("new", status=201, body="nonjson")
    m = Manager()
    try:
        m.wait_printed("Info: KelpOS Manager Entered Watching State")
        assert "Error: register-device: registration failed to decode json: " in m.stdout
        assert "register-device: succeeded: Device 'kelpos-test' 'uuid-1' Registered\n" in m.stdout
        assert not (MANAGER / "access").exists() and not (MANAGER / "newdevice").exists()
        assert json.loads(CONFIG.read_text())["API_KEY_SUBSCRIBE_EVENTS"] == device.sub_key
    finally:
        assert m.stop() == 0


# ---------------------------------------------------------------- intake

@pytest.mark.board
def test_jobs_addressed_to_the_device_reach_the_services(manager):
    sim, actions = manager.sim, manager.actions
    journal = LocalService(JOURNAL_SOCKET)
    try:
        before = len(actions.posts)
        publish(sim, {"API_PROJECT_ACTION": "reboot", "API_PROJECT_ACTION_ID": 1,
                      "API_DEVICE_PUBLIC_UUID": "public-2"})  # another device
        publish(sim, {"API_PROJECT_ACTION": "reboot", "API_PROJECT_ACTION_ID": 2,
                      "API_DEVICE_PUBLIC_UUID": "all"})  # "all" is no selector
        publish(sim, {"API_PROJECT_ACTION": "deploy-app https://x/app.tgz",
                      "API_PROJECT_ACTION_ID": 3, "API_PROJECT_DEVICE_TAGS": {"room": "hall"},
                      "API_DEVICE_PUBLIC_UUIDS": ["public-9", "*"], "API_DEVICE_UUID": "u",
                      "UNKNOWN": 1})
        publish(sim, [{"API_PROJECT_ACTION": "status", "API_PROJECT_ACTION_ID": 4,
                       "API_PROJECT_DEVICE_TAGS": {"room": "lab"}},
                      {"API_PROJECT_ACTION": "reboot", "API_PROJECT_ACTION_ID": 5}])
        publish(sim, {"API_PROJECT_ACTION": "blink-leds", "API_PROJECT_ACTION_ID": 6,
                      "API_DEVICE_UUIDS": ["uuid-9"]})  # names nobody by public UUID: all
        publish(sim, {"API_PROJECT_ACTION": "x" * 129, "API_PROJECT_ACTION_ID": 7})
        publish(sim, {"API_PROJECT_ACTION": "x" * 128, "API_PROJECT_ACTION_ID": 8})
        publish(sim, {"API_PROJECT_ACTION": "", "API_PROJECT_ACTION_ID": 9})
        publish(sim, "just text")
        publish(sim, {"API_PROJECT_ACTION": "start-logs", "API_PROJECT_ACTION_ID": 10,
                      "API_DEVICE_PUBLIC_UUID": "ALL"})
        publish(sim, {"API_PROJECT_ACTION": "ping", "API_PROJECT_ACTION_ID": 11,
                      "API_DEVICE_PUBLIC_UUID": "public-1"})
        wait_for(lambda: any(j.get("API_PROJECT_ACTION_ID") == 11 for j in actions.jobs()))
        got = [(j["API_PROJECT_ACTION_ID"], j["API_PROJECT_ACTION"])
               for j in actions.jobs()[before:] if j.get("API_PROJECT_ACTION_ID")]
        assert got == [(3, "deploy-app https://x/app.tgz"), (4, "status"), (6, "blink-leds"),
                       (11, "ping")]
        post = next(p for p in actions.posts if p["json"].get("API_PROJECT_ACTION_ID") == 3)
        assert post["path"] == "/actions/v1.0/actions"
        assert post["headers"]["Content-Type"] == "application/json"
        assert post["body"].startswith(
            b'{"API_PROJECT_ACTION_ID":3,"API_PROJECT_ACTION":"deploy-app https://x/app.tgz",'
            b'"API_DEVICE_UUID":"u","API_DEVICE_PUBLIC_UUIDS":["public-9","*"],'
            b'"API_PROJECT_DEVICE_TAGS":{"room":"hall"},"API_DEVICE_SYSTEM_SETTINGS":{')
        assert [(p["path"], p["json"]["API_PROJECT_ACTION_ID"]) for p in journal.posts] == [
            ("/journal/v1.0/upload", 10)]

        # logged before the job is forwarded, but read from the pipe on a thread of its own
        manager.wait_printed("Received API Actions: ping", stream="stderr")
        out, log = manager.stdout, logged(manager.stderr)
        assert "Scheduling Action: deploy-app https://x/app.tgz\n" in out
        assert "Scheduling Action: start-logs" not in out
        assert f"Error: failed received unsupported Action '{'x' * 128}'" in log
        assert not [line for line in log if "x" * 129 in line] and "x" * 129 not in out
        assert out.count("Error: failed to decode action\n") == 1
        assert "Error: Action: failed to decode action: " in out
        for line in ("Received API Actions: deploy-app https://x/app.tgz",
                     "Received API Actions: start-logs", "Received API Actions: ping"):
            assert line in log
        assert "Received API Actions: reboot" not in log
    finally:
        journal.close()


def test_raw_utf8_of_a_job_reaches_the_actions_service_byte_for_byte(manager):
    sim, actions = manager.sim, manager.actions
    text = "café ✓ 🚀 — ünïcödé"
    # as the cloud's SDK writes it: raw UTF-8 and blanks, which PubNub passes on as they are
    publish(sim, cloudsim.RawJSON(
        '{ "API_PROJECT_ACTION": "ping", "API_PROJECT_ACTION_ID": 31,\n'
        f'  "API_PROJECT_ACTION_MESSAGE": "{text}", "API_DEVICE_READ_INFO": "short" }}'))
    wait_for(lambda: any(j.get("API_PROJECT_ACTION_ID") == 31 for j in actions.jobs()))
    post = next(p for p in actions.posts if p["json"].get("API_PROJECT_ACTION_ID") == 31)
    assert f'"API_PROJECT_ACTION_MESSAGE":"{text}"'.encode() in post["body"]
    assert post["json"]["API_PROJECT_ACTION_MESSAGE"] == text


def test_refused_and_undelivered_jobs_are_logged(manager):
    sim, actions = manager.sim, manager.actions
    actions.answer = 400
    publish(sim, {"API_PROJECT_ACTION": "enable-internet-url", "API_PROJECT_ACTION_ID": 1})
    manager.wait_printed("returned code 'Bad Request'", stream="stderr")
    assert logged(manager.stderr)[-3:] == [
        "Received API Actions: enable-internet-url",
        "Error: failed 'enable-internet-url' action with: 400",
        "Error: failed action 'enable-internet-url' returned code 'Bad Request'"]
    actions.answer = 200
    # no journal service: the dial fails, 500
    publish(sim, {"API_PROJECT_ACTION": "stop-logs", "API_PROJECT_ACTION_ID": 2})
    manager.wait_printed("returned code 'Internal Server Error'", stream="stderr")
    assert logged(manager.stderr)[-4:] == [
        "Received API Actions: stop-logs",
        "Error: failed to schedule: stop-logs",
        "Error: failed 'stop-logs' action with: 500",
        "Error: failed action 'stop-logs' returned code 'Internal Server Error'"]


@pytest.mark.board
def test_a_number_beyond_range_refuses_its_job_and_not_the_channel(manager):
    sim, actions = manager.sim, manager.actions
    # PubNub passes any JSON number on; the poll that carries it must still move on
    publish(sim, cloudsim.RawJSON('{"API_PROJECT_ACTION":"ping","API_PROJECT_ACTION_ID":1e400}'))
    publish(sim, {"API_PROJECT_ACTION": "ping", "API_PROJECT_ACTION_ID": 21})
    wait_for(lambda: any(j.get("API_PROJECT_ACTION_ID") == 21 for j in actions.jobs()))
    assert "Error: Action: failed to decode action: invalid JSON at offset 69: number out of " \
           "range\n" in manager.stdout


# ---------------------------------------------------------------- status loop

@pytest.mark.board
def test_status_loop_pings_full_when_the_device_changes(manager):
    actions = manager.actions
    first = actions.jobs("full")[0]
    assert (first["API_PROJECT_ACTION"], first["API_DEVICE_PUBLIC_UUID"]) == ("ping", "public-1")
    assert ("Status: tavrik-device=kelpos-test status=ONLINE details=full\n"
            in manager.stdout)
    # the actions service would have written the reported status; a different one is a change
    (MANAGER / "state").write_text("STATE = ERRORS\n")
    wait_for(lambda: len(actions.jobs("full")) >= 2, 15, "a second full ping")
    assert "Status: updating tavrik-device=kelpos-test  full status since it has changed\n" in (
        manager.stdout)
    (MANAGER / "state").write_text("STATE = ONLINE\n")
    # the retry marker: a full ping every pass
    (MANAGER / "status_failed").write_text("")
    count = len(actions.jobs("full"))
    wait_for(lambda: len(actions.jobs("full")) >= count + 2, 20, "two more full pings")
    (MANAGER / "status_failed").unlink()
    assert not actions.jobs("short")


def test_a_probe_that_never_ends_costs_its_pass_the_value_never_the_loop(device, actions,
                                                                          notify):
    # /proc/net/wireless names an interface of the host's, so that its probe runs `iw`, which
    # hangs like a stuck Wi-Fi driver
    iface = next((name for _, name in socket.if_nameindex() if name != "lo"), None)
    if iface is None:
        pytest.skip("no network interface besides loopback")
    proc_net = Path(fakes.fakes_dir()) / "proc-net"
    proc_net.mkdir(exist_ok=True)
    (proc_net / "wireless").write_text(
        "Inter-| sta-|   Quality        |   Discarded packets\n"
        " face | tus | link level noise |  nwid  crypt   frag\n"
        f"{iface:>6}: 0000   70.  -40.  -256        0      0      0\n")
    fakes.script("iw", [iface, "link"], delay=3600)
    # probes run on every third of the watchdog interval: every 4 s here
    m = Manager(watchdog=12)
    mounted = f"/proc/{m.proc.pid}/net"
    subprocess.run(["mount", "--bind", str(proc_net), mounted], check=True)
    try:
        timed_out = (f"Error: reading Wi-Fi info of Interface '{iface}' failed: "
                     "command \"iw\" timed out after 5s\n")
        passes = []  # when each "Status: checking" line arrived
        deadline = time.monotonic() + 30 * PATIENCE
        # the pass that timed out, and the one after it
        while timed_out not in m.stdout or len(passes) < 2:
            assert time.monotonic() < deadline, m.stdout + m.stderr
            assert m.proc.poll() is None, m.stdout + m.stderr
            if m.stdout.count("Status: checking Device") > len(passes):
                passes.append(time.monotonic())
            time.sleep(0.05)
        # every pass ends within the probe's limit: the next one comes on time
        gaps = [b - a for a, b in zip(passes, passes[1:])]
        assert gaps and max(gaps) < 6.5 * PATIENCE, gaps
        assert fakes.calls("iw")
        # the loop's counter kept moving: systemd's watchdog is still fed
        fed = len(notify.times("WATCHDOG=1"))
        wait_for(lambda: len(notify.times("WATCHDOG=1")) > fed, 10, "WATCHDOG=1 after the hang")
        assert "failed watchdog service" not in m.stderr
    finally:
        subprocess.run(["umount", "-l", mounted], check=False)
        assert m.stop() == 0


# ---------------------------------------------------------------- supervision

@pytest.mark.board
def test_signal_ends_the_supervision_with_status_zero(manager):
    for sig in (signal.SIGTERM, signal.SIGINT):
        if sig == signal.SIGINT:
            m = Manager()
            m.wait_printed("Info: KelpOS Manager Entered Watching State")
        else:
            m = manager
        assert m.stop(sig) == 0
        assert sorted(logged(m.stderr)[-3:]) == sorted([
            "Deamon received signal, cleaning states",
            "Daemon Notifying service 'deviceactions' to cleanup",
            "Daemon Notifying service 'devicestatus' to cleanup"])


def test_signal_during_registration_ends_the_process(device, notify):
    device.set_answer("discovery", status=503)
    m = Manager()
    m.wait_printed("Error: fetch-endpoints: will retry in 5.000000 minutes\n")
    # the status datagram may follow the printed line by a moment
    wait_for(lambda: "STATUS=fetching the device endpoint: retry in 300 s" in notify.texts(), 5,
             "the retry status")
    assert m.stop() == -signal.SIGTERM
    assert not [t for t in notify.texts() if t.startswith("READY=1")]


@pytest.mark.board
def test_a_frozen_loop_stops_the_watchdog_notifications(manager):
    notify = manager.notify
    (MANAGER / "state").unlink()
    manager.wait_printed("Error: Reading Device status '/run/kelpos-manager/manager/state': ")
    stopped = time.monotonic()
    manager.wait_printed("Error services state: failed watchdog service 'devicestatus'",
                         timeout=3 * WATCHDOG, stream="stderr")
    failed = time.monotonic()
    assert failed - stopped < 2 * WATCHDOG
    # nothing more for systemd from the check that failed on
    time.sleep(WATCHDOG / 2)
    assert not [t for t in notify.times("WATCHDOG=1") if t > failed]
    # the intake's counter alone goes on
    counter = MANAGER / "watchdog_services" / "deviceactions"
    value = counter.read_text()
    wait_for(lambda: counter.read_text() != value, WATCHDOG, "the intake counter")


# ---------------------------------------------------------------- poison messages

POISONS = [
    # (message text, the line that drops it)
    (b"[" * 1001 + b"]" * 1001, "PubSub Error: subscribe: dropped message {tt} on '{ch}': "
     "nested deeper than 1000 levels\n"),
    (b'{"API_PROJECT_ACTION":"ping\\ud800"}',
     "PubSub Error: subscribe: dropped message {tt} on '{ch}': invalid JSON at offset "),
    (b'{"API_PROJECT_ACTION":"ping\xff"}',
     "PubSub Error: subscribe: dropped message {tt} on '{ch}': invalid UTF-8\n"),
    (b'"' + b"x" * (5 << 20) + b'"',
     "PubSub Error: subscribe: dropped message {tt} on '{ch}': larger than the reply bound of "
     "4194304 bytes\n"),
    (b"42", "Error: Action: failed to decode action: "),
    (b'{"job":"none"}', "Error: failed to decode action\n"),
]


def test_a_bad_message_costs_itself_and_the_next_job_arrives(manager):
    sim, actions = manager.sim, manager.actions
    channel = cloudsim.project_channel(ORG, PROJECT, "_events")
    for number, (poison, line) in enumerate(POISONS, 100):
        before = manager.stdout
        tt = sim.inject(channel, poison)
        publish(sim, {"API_PROJECT_ACTION": "reboot", "API_PROJECT_ACTION_ID": number})
        wait_for(lambda: [j for j in actions.jobs() if j.get("API_PROJECT_ACTION_ID") == number],
                 10, f"the job after {poison[:40]!r}")
        printed = manager.stdout[len(before):]
        assert printed.count(line.format(tt=tt, ch=channel)) == 1, printed
        # one line for the bad message, nothing about the subscription itself
        assert "disconnected" not in printed and "afresh" not in printed, printed


# ---------------------------------------------------------------- refused keys

REFUSED = "Error: Device Actions: the cloud has refused the event keys for "


def test_keys_refused_for_long_end_the_process_and_new_keys_bring_jobs(device, actions, notify):
    env = {"KELPOS_TEST_REFUSED_KEYS_SECONDS": "2"}
    device.set_answer("subscribe", times=None, status=403)
    tries = []
    for _ in range(2):
        started = time.monotonic()
        m = Manager(env=env)
        assert m.finish(30) == 1
        tries.append(time.monotonic() - started)
        assert m.stdout.count(REFUSED) == 1, m.stdout
        # the cause once, not once per poll
        assert m.stdout.count("PubSub Error: subscribe: subscribe failed with status 403: "
                              "Forbidden\n") == 1
    assert ("; exiting so that the device registers again and fetches the keys in force\n"
            in m.stdout)
    assert "(try 2: the keys came back unchanged)" in m.stdout
    assert tries[1] > tries[0] + 1, tries  # 2 s, then about 4 s of refusals
    # the cloud rotated the keys: the next start registers and hears jobs on the new ones
    device.clear_answers()
    device.set_account({"API_KEY_SUBSCRIBE_EVENTS": "sub-new", "DEVICE_PING_TTL": None})
    rotated = time.monotonic()
    m = Manager(env=env)
    try:
        m.wait_printed("wait-actions: API Actions: device connected and ready to receive actions\n")
        publish(device, {"API_PROJECT_ACTION": "reboot", "API_PROJECT_ACTION_ID": 5},
                sub_key="sub-new")
        wait_for(lambda: [j for j in actions.jobs() if j.get("API_PROJECT_ACTION_ID") == 5])
        print(f"keys rotated -> job forwarded: {time.monotonic() - rotated:.2f} s")
        assert not (MANAGER / "refused-keys").exists()
    finally:
        assert m.stop() == 0


def test_a_refusal_that_ends_catches_up_from_the_kept_timetoken(manager):
    sim, actions = manager.sim, manager.actions
    sim.set_answer("subscribe", times=3, status=403)
    manager.wait_printed("wait-actions: API Actions: device disconnected\n")
    publish(sim, {"API_PROJECT_ACTION": "reboot", "API_PROJECT_ACTION_ID": 9})
    wait_for(lambda: [j for j in actions.jobs() if j.get("API_PROJECT_ACTION_ID") == 9], 20,
             "the job published during the refusal")
    assert manager.stdout.count("PubSub Error: subscribe: subscribe failed with status 403: "
                                "Forbidden\n") == 1
    assert "device reconnected after downtime" in manager.stdout
    assert REFUSED not in manager.stdout


# ---------------------------------------------------------------- one request per attempt

def test_a_registration_dropped_unanswered_is_sent_once_and_retried_later(device, notify):
    # libcurl would send it again at once on a fresh connection, after the kept connection of
    # the discovery died: the cloud may have acted on the first one
    device.set_answer("new", mode="close")
    m = Manager()
    m.wait_printed("Error: register-device: will retry in 30.000000 seconds\n")
    assert m.stdout.count("Trying to Register Device '") == 1
    assert "Error: register-device: failed to register Device: Post \"" in m.stdout
    assert len(device.requests("new")) == 1
    assert len(device.requests("discovery")) == 1
    assert m.stop() == -signal.SIGTERM


# ---------------------------------------------------------------- a clock not yet right

FAKETIME = Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")


@pytest.mark.skipif(not FAKETIME.exists() or bool(os.environ.get("KELPOS_EMULATOR")),
                    reason="needs Debian's faketime on the host's architecture")
def test_a_clock_before_the_certificate_waits_for_the_time_and_registers_once_it_is_set(
        device, actions, notify, tmp_path):
    # a board without a real-time clock: 30 days behind, before the simulator's certificate
    offset = tmp_path / "faketime"
    offset.write_text("-30d\n")
    m = Manager(env={"LD_PRELOAD": str(FAKETIME), "FAKETIME_TIMESTAMP_FILE": str(offset),
                     "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1"})
    m.wait_printed("Error: fetch-endpoints: will retry in 30.000000 seconds\n")
    m.wait_printed(": waiting for time synchronisation\n")
    line = [l for l in m.stdout.splitlines() if "waiting for time synchronisation" in l][0]
    assert line.startswith("Warning: the system clock reads ")
    assert "; the cloud's certificate is valid from " in line
    assert "certificate is not yet valid" in m.stdout
    assert "network seems unreachable" not in m.stdout
    # the time synchronisation: registered within seconds, not at the next retry
    offset.write_text("+0\n")
    synced = time.monotonic()
    m.wait_printed("register-device: succeeded: Device '",
                   timeout=10)
    took = time.monotonic() - synced
    print(f"from the clock set to registration: {took:.2f} s")
    assert took < 10 * PATIENCE
    assert m.stdout.index("waiting for time synchronisation") < m.stdout.index(
        "register-device: succeeded")
    assert m.stop() == 0
