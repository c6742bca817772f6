"""The built kelpos-manager-actions program against the cloud simulator.

Runs inside scripts/sandbox, where the agent's paths are fresh tmpfs and the
system programs are fakes (test_in_sandbox.py starts it there); collected on
the host, it skips. The program is $KELPOS_ACTIONS_BIN, or the one in build/."""

import json
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "fakes"))
sys.path.insert(0, str(REPO / "tools" / "cloudsim"))
import cloudsim  # noqa: E402
import fakes  # noqa: E402
from programs import EMULATOR, PATIENCE, Program, command, wait_for  # noqa: E402

PROGRAM = Path(os.environ.get("KELPOS_ACTIONS_BIN",
                              REPO / "build" / "src" / "cmd" / "kelpos-manager-actions")).resolve()

if not fakes.in_sandbox():
    pytest.skip("needs scripts/sandbox (test_in_sandbox.py starts it there)",
                allow_module_level=True)

SOCKET = "/run/kelpos-manager/actions/actions.sock"
JOBS = Path("/run/kelpos-manager/jobs")
MANAGER = Path("/run/kelpos-manager/manager")
CONFIG = Path("/data/tavrik/boot/config.json")
MARKER = MANAGER / "status_failed"
VERSION = "v0.9.18-beta"
USAGE = ("Usage of kelpos-manager-actions:\n  -version\n"
         "    \tShow kelpos-manager-actions version and exit\n")
OK = b'{"statuscode":200,"body":{"message":"OK"}}\n'
BAD = b'{"statuscode":400,"body":{"error":"Bad Request"}}\n'
UNAVAILABLE = b'{"statuscode":503,"body":{"error":"Service Unavailable"}}\n'
ORG, PROJECT = "org-1", "project-1"


def exchange(raw, timeout=10.0):
    """Sends raw bytes on the service socket; returns (status, headers, body) or None when the
    connection ends without a reply."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout * PATIENCE)
        s.connect(SOCKET)
        s.sendall(raw)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    if not data:
        return None
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:])
    return int(lines[0].split()[1]), headers, body


def request(method, path, body=b""):
    if isinstance(body, str):
        body = body.encode()
    return exchange(f"{method} {path} HTTP/1.1\r\nHost: unix\r\nConnection: close\r\n"
                    f"Content-Length: {len(body)}\r\n\r\n".encode() + body)


def post_job(job):
    return request("POST", "/actions/v1.0/actions", json.dumps(job))


class Service(Program):
    """The program running in the sandbox, its output collected as it comes; address_space
    limits it (prlimit --as)."""

    def __init__(self, *args, address_space=None, env=None):
        argv = command(PROGRAM, *args)
        if address_space:
            argv = ["prlimit", f"--as={address_space}", "--", *argv]
        super().__init__(argv, env=dict(os.environ, **env) if env else None)

    def wait_serving(self):
        def healthy():
            assert self.proc.poll() is None, self.stdout + self.stderr
            try:
                return request("GET", "/actions/v1.0/health")[0] == 200
            except OSError:
                return False
        wait_for(healthy, what="the health endpoint")


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    with cloudsim.CloudSim(str(tmp_path_factory.mktemp("cloudsim")), poll_timeout=0.5,
                           patience=PATIENCE) as s:
        yield s


def device_config(sim, **changes):
    config = {
        "API_DEVICE_NAME": "device-1", "API_KEY_DEVICES": "key-1",
        "API_KEY_PUBLISH_RESPONSES": sim.pub_key, "API_KEY_SUBSCRIBE_RESPONSES": sim.sub_key,
        "API_ENDPOINT_DEVICES": sim.devices_url, "API_RESOURCE_ORG_ID": ORG,
        "API_PROJECT_ID": PROJECT, "API_DEVICE_UUID": "uuid-1", "API_DEVICE_STATIC_UUID": "static-1",
        "API_DEVICE_M2M_UUID": "m2m-1", "API_DEVICE_PUBLIC_UUID": "public-1",
    }
    config.update(changes)
    return config


@pytest.fixture
def device(sim):
    """A registered device whose settings point at the simulator, and nothing else."""
    fakes.reset_fakes()
    for top in ("/data", "/run/kelpos-manager", "/etc/kelpos"):
        for entry in Path(top).iterdir():
            subprocess.run(["rm", "-rf", str(entry)], check=True)
    for d in (JOBS, MANAGER, CONFIG.parent):
        d.mkdir(parents=True, exist_ok=True)
    Path("/etc/kelpos/manager.conf").write_text(
        f"endpoints = {sim.endpoints_url}\ncertificate = {sim.ca_file}\n"
        f"pubsub_origin = {sim.pubnub_origin}\n")
    CONFIG.write_text(json.dumps(device_config(sim)))
    # the probes of a full report: no interfaces' wireless details, nothing failed
    fakes.script("systemctl", ["is-system-running"], out="running\n")
    sim.clear_answers()
    sim.clear()
    return sim


def started(device, svc):
    """svc once serving, its start-up report made and forgotten, so tests see only their own."""
    svc.wait_serving()
    try:
        device.wait_until(lambda: device.requests("newdevice") and device.publications("_status"))
    except TimeoutError:
        pytest.fail(f"no start-up report; the service printed:\n{svc.stdout}{svc.stderr}")
    svc.wait_printed("Pubsub: publish() 'ping' succeeded\n")
    device.clear()
    svc.sim = device
    return svc


@pytest.fixture
def service(device):
    svc = started(device, Service())
    yield svc
    if svc.proc.poll() is None:
        assert svc.stop() == 0


def header(record, name):
    return next((v for k, v in record["headers"] if k.lower() == name.lower()), None)


def job_of(report, key):
    return report["API_DEVICE_ACTION_JOBS"][key]


# ---------------------------------------------------------------- command line

@pytest.mark.board
def test_version_help_and_unknown_flag(device):
    done = subprocess.run(command(PROGRAM, "-version"), capture_output=True, text=True)
    assert done.returncode == 0
    lines = done.stdout.split("\n")
    assert lines[0] == VERSION and lines[1].startswith("runtime: g++ ") and lines[2:] == [""]

    for flag in ("-h", "--help"):
        done = subprocess.run(command(PROGRAM, flag), capture_output=True, text=True)
        assert (done.returncode, done.stdout, done.stderr) == (0, "", USAGE)

    done = subprocess.run(command(PROGRAM, "--verbose"), capture_output=True, text=True)
    assert done.returncode == 1 and done.stdout == ""
    complaint = "flag provided but not defined: -verbose\n"
    assert done.stderr.startswith(complaint + USAGE)
    logged = done.stderr[len(complaint + USAGE):]
    assert logged.endswith(" " + complaint) and logged[4] == "/" and len(logged) == 20 + len(complaint)


def test_unregistered_device_exits_zero(device):
    CONFIG.write_text(json.dumps(device_config(device, API_RESOURCE_ORG_ID="")))
    done = subprocess.run(command(PROGRAM), capture_output=True, text=True, timeout=10)
    assert done.returncode == 0
    assert done.stdout.endswith("Info: device is running in unregistered mode, exit now\n")


def test_configuration_copies_torn_restored_or_repaired(device):
    backup = CONFIG.with_name("config.json.backup")
    good = json.dumps(device_config(device))
    torn = good[:40]
    # torn with a good backup: the backup serves and takes the file's place
    CONFIG.write_text(torn)
    backup.write_text(good)
    svc = Service()
    svc.wait_serving()
    assert svc.stop() == 0
    assert svc.stdout.startswith(
        "Warning: KelpOS configuration '/data/tavrik/boot/config.json' cannot be used: Error "
        "Parsing KelpOS configuration '/data/tavrik/boot/config.json': invalid JSON at offset "
        "40: incomplete JSON; restoring it from '/data/tavrik/boot/config.json.backup'\n"
        f"Handling Actions with version: {VERSION}\n")
    assert CONFIG.read_text() == good
    assert stat.S_IMODE(os.stat(CONFIG).st_mode) == 0o600

    # both torn: a failure that names both files, every start; nothing remembered
    (MANAGER / "mode").unlink()
    CONFIG.write_text(torn)
    backup.write_text("")
    for _ in range(2):
        done = subprocess.run(command(PROGRAM), capture_output=True, text=True, timeout=10)
        assert (done.returncode, done.stdout) == (1, "")
        assert done.stderr[20:] == (
            "Error Parsing KelpOS configuration '/data/tavrik/boot/config.json': invalid JSON at "
            "offset 40: incomplete JSON; Error Parsing KelpOS configuration "
            "'/data/tavrik/boot/config.json.backup': invalid JSON at offset 0: incomplete JSON\n")
        assert not (MANAGER / "mode").exists()
    # repaired: the next start serves, with /run as it was
    CONFIG.write_text(good)
    svc = Service()
    svc.wait_serving()
    assert svc.stop() == 0
    assert (MANAGER / "mode").read_text() == "3"


# ---------------------------------------------------------------- start and stop

@pytest.mark.board
def test_start_replaces_stale_files_and_announces_starting(device):
    Path(SOCKET).parent.mkdir(parents=True, exist_ok=True)
    Path(SOCKET).write_text("stale")  # left by a crashed run
    for name in ("pending_api.json", "pending.json"):
        (JOBS / name).write_text('[{"API_PROJECT_ACTION":"reboot"}]')
    svc = Service()
    svc.wait_serving()
    st = os.stat(SOCKET)
    assert stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700
    assert stat.S_IMODE(os.stat(Path(SOCKET).parent).st_mode) == 0o700
    for name in ("pending_api.json", "pending.json"):
        st = os.stat(JOBS / name)
        assert (st.st_size, stat.S_IMODE(st.st_mode)) == (0, 0o600)

    report = device.wait_until(lambda: device.requests("newdevice"))[0]["json"]
    assert report["API_DEVICE_STATUS"] == "STARTING"
    (key, job), = report["API_DEVICE_ACTION_JOBS"].items()
    assert key.startswith("ping/") and job["API_PROJECT_ACTION_STATUS"] == "STARTING"
    assert job["API_PROJECT_ACTION_PROGRESS"] == {"RESULT": "IN PROGRESS"}
    message = device.wait_until(lambda: device.publications("_status"))[0]["message"]
    assert message["API_DEVICE_STATUS"] == "STARTING" and "API_DEVICE_UUID" not in message
    # the queued jobs are not run again: each is reported failed, after the start-up report
    not_run = device.wait_until(lambda: [p["message"] for p in device.publications("_status")
                                         if p["message"]["API_DEVICE_STATUS"] == "ERRORS"]
                                if len(device.publications("_status")) >= 3 else None)
    assert len(not_run) == 2
    for message in not_run:
        (key, job), = message["API_DEVICE_ACTION_JOBS"].items()
        assert key.startswith("reboot/")
        assert (job["API_PROJECT_ACTION_PROGRESS"], job["API_PROJECT_ACTION_MESSAGE"]) == (
            {"RESULT": "FAILED"}, "Action 'reboot' not run: the agent restarted")
    assert svc.stop() == 0
    assert svc.stdout.startswith(f"Handling Actions with version: {VERSION}\nManager is starting\n")
    assert svc.stdout.count("Error: Action 'reboot' not run: the agent restarted\n") == 2
    assert not fakes.calls("reboot")


@pytest.mark.board
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGQUIT])
def test_signal_stops_worker_first_removes_socket_exits_zero(service, sig):
    assert service.stop(sig) == 0
    assert not os.path.exists(SOCKET)
    assert service.stdout.endswith("execute-job: exit work and terminating\n")
    assert service.stderr.endswith(" Actions received signal, cleaning\n")


def test_failed_health_check_exits_one_and_removes_socket(service):
    # something else answers 500 on the socket path: the next check (within 60 s) fails
    os.unlink(SOCKET)
    impostor = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    impostor.bind(SOCKET)
    impostor.listen(8)

    def answer():
        while True:
            try:
                conn, _ = impostor.accept()
            except OSError:
                return
            with conn:
                conn.recv(65536)
                conn.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
    threading.Thread(target=answer, daemon=True).start()
    try:
        assert service.finish(timeout=75) == 1
    finally:
        impostor.close()
    assert "Healtch check failed: Health check failed: 500\n" in service.stdout
    assert "Error: wait for handlers failed with: failed wait returned non zero\n" in service.stdout
    assert service.stdout.endswith("Error: Health check failed: 500\n")
    assert not os.path.exists(SOCKET)


# ---------------------------------------------------------------- endpoint

@pytest.mark.board
def test_endpoint_replies_byte_for_byte(service):
    cases = [
        ("GET", "/actions/v1.0/health", b"", 200, OK),
        ("POST", "/actions/v1.0/health", b"{}", 400, BAD),
        ("GET", "/actions/v1.0/actions", b"", 400, BAD),
        ("POST", "/actions/v1.0/actions", b"", 400, BAD),
        ("POST", "/actions/v1.0/actions", b"{oops", 400, BAD),
        ("POST", "/actions/v1.0/actions", b'{"API_PROJECT_ACTION":"no-such-action"}', 400, BAD),
        ("POST", "/actions/v1.0/actions", b'{"API_PROJECT_ACTION":"' + b"p" * 2048 + b'"}', 400,
         BAD),
        ("POST", "/actions/v1.0/actions", b'{"API_PROJECT_ACTION":"status"}', 200, OK),
    ]
    for method, path, body, status, reply in cases:
        got = request(method, path, body)
        assert (got[0], got[2]) == (status, reply), (method, path, body[:40])
        assert got[1]["Content-Type"] == "application/json"
    status, headers, body = request("GET", "/actions/v1.0/nothing")
    assert (status, body) == (404, b"404 page not found\n")
    service.wait_printed("Error: failure received unsupported Job Action: 'no-such-action'\n")
    service.wait_printed("Action: Scheduling Job 'status' succeeded: progress IN QUEUE\n")


def test_sixth_api_job_is_refused_while_five_wait(service):
    # the start-up report's two wake-ups are taken first, so the worker leaves the files alone
    service.wait_printed("execute-jobs: scheduling jobs: empty queue\n", count=2)
    pending = JOBS / "pending_api.json"
    waiting = [{"API_PROJECT_ACTION_ID": n, "API_PROJECT_ACTION": "assign-tag"}
               for n in range(1, 6)]
    pending.write_text(json.dumps(waiting))

    status, headers, body = post_job({"API_PROJECT_ACTION_ID": 6, "API_PROJECT_ACTION": "ping"})
    assert (status, headers["Content-Type"], body) == (503, "application/json", UNAVAILABLE)
    service.wait_printed("Error: Scheduling Job 'ping' failed: 503 - Service Unavailable\n")
    assert (f"Error: Reached MAX QUEUED JOBS 5 for Device: {socket.gethostname()}, "
            "ignoring from now\n") in service.stdout
    assert [job["API_PROJECT_ACTION_ID"] for job in json.loads(pending.read_text())] == [
        1, 2, 3, 4, 5]
    # local jobs are not counted against that limit
    assert post_job({"API_PROJECT_ACTION": "assign-tag"})[2] == OK


# ---------------------------------------------------------------- reports

@pytest.mark.board
def test_ping_job_reports_over_http_and_publishes(service):
    assert post_job({"API_PROJECT_ACTION_ID": 42, "API_PROJECT_ACTION": "ping",
                     "API_DEVICE_PUBLIC_UUID": "public-1"})[2] == OK
    sim = service.sim
    record = sim.wait_until(lambda: sim.requests("newdevice"))[0]
    assert record["path"] == f"/devices/project/v01/{PROJECT}/newdevice"
    for name, value in (("X-Api-Key", "key-1"), ("Api_key_devices", "key-1"),
                        ("Api_device_org_id", ORG), ("Api_device_static_uuid", "static-1"),
                        ("Api_device_uuid", "uuid-1"), ("Content-Type", "application/json")):
        assert header(record, name) == value, name
    report = record["json"]
    assert report["API_PROJECT_ACTION"] == "new-device"
    assert report["API_DEVICE_STATUS"] == "ONLINE" and report["API_DEVICE_FULL_DETAILS"] is True
    assert {"API_DEVICE_UUID", "API_DEVICE_PUBLIC_UUID", "API_DEVICE_SYSTEM_SETTINGS",
            "API_DEVICE_UPTIME", "API_DEVICE_NAME"} <= report.keys()
    job = job_of(report, "ping/42")
    assert (job["API_PROJECT_ACTION_STATUS"], job["API_PROJECT_ACTION_HTTP_CODE"],
            job["API_PROJECT_ACTION_MESSAGE"], job["API_PROJECT_ACTION_PROGRESS"]) == (
        "ONLINE", 200, "Device is Online", {"RESULT": "SUCCESS"})

    publication = sim.wait_until(lambda: sim.publications("_status"))[0]
    assert publication["channel"] == cloudsim.project_channel(ORG, PROJECT, "_status")
    assert publication["uuid"] == "device-m2m-1"
    message = publication["message"]
    assert "API_DEVICE_UUID" not in message
    assert message["API_DEVICE_ACTION_JOBS"] == {"ping/42": job}
    assert message["API_DEVICE_STATUS"] == "ONLINE"
    service.wait_printed("Action: started Ping Device job for this Device, public UUID 'public-1'\n")


def test_short_status_report(service):
    post_job({"API_PROJECT_ACTION": "status", "API_DEVICE_READ_INFO": "short"})
    sim = service.sim
    report = sim.wait_until(lambda: sim.requests("newdevice"))[0]["json"]
    assert report["API_DEVICE_SYSTEM_SETTINGS"] == {"SYSTEM_NETWORK": {"WIFI": {}}}
    assert not {"API_DEVICE_FULL_DETAILS", "API_DEVICE_ERRORS_LOGS",
                "API_PROJECT_DEVICE_DEPLOYED_APPS"} & report.keys()


def test_publications_fit_the_service_limit_and_the_report_stays_whole(service):
    sim = service.sim
    # four apps whose status displays make the full report larger than a publication may be
    display = "".join(f"Jan 03 00:00:{i:02d} device web[42]: état ✓ line {i}\n" for i in range(150))
    for n in range(4):
        slot = Path(f"/data/apps/store/app-{n}/A")
        slot.mkdir(parents=True)
        (slot / "app.yaml").write_text(f"name: app-{n}\nversion: '1'\napps:\n  web-{n}:\n"
                                       "    command: bin/web\n")
        (slot.parent / ".###current").symlink_to(f"{slot}/")
    fakes.script("systemctl", ["show", "-p", "ActiveState"], out="ActiveState=active\n",
                 match="prefix")
    fakes.script("systemctl", ["--no-pager", "-n", "10", "status"], out=display, match="prefix")
    # a message from the cloud that fits as text and is too large URL-encoded (6 bytes for é)
    message = "é" * 6000
    assert post_job({"API_PROJECT_ACTION_ID": 43, "API_PROJECT_ACTION": "ping",
                     "API_PROJECT_ACTION_MESSAGE": message})[2] == OK
    assert post_job({"API_PROJECT_ACTION_ID": 7, "API_PROJECT_ACTION": "feedback-device",
                     "API_PROJECT_ACTION_EXTRA": "deploy-app", "API_PROJECT_ACTION_STATUS": "SUCCESS",
                     "API_PROJECT_ACTION_MESSAGE": message})[2] == OK
    channel = cloudsim.project_channel(ORG, PROJECT, "_status")
    pubs = sim.wait_until(lambda: len(sim.publications("_status")) >= 2
                          and sim.publications("_status"), timeout=30)
    record, = sim.requests("newdevice")

    # the report is whole: every display and the message as they were
    report = record["json"]
    assert len(record["body"].encode()) > cloudsim.MAX_MESSAGE_SIZE
    apps = report["API_PROJECT_DEVICE_DEPLOYED_APPS"]
    assert sorted(apps) == [f"app-{n}" for n in range(4)]
    assert all(apps[f"app-{n}"]["API_PROJECT_APP_COMMANDS_LOGS"] == {f"web-{n}": display + "\n"}
               for n in range(4))
    reported = job_of(report, "ping/43")
    assert reported["API_PROJECT_ACTION_MESSAGE"] == message

    # the publications fit, sent without the messages, and say so
    assert [p["status"] for p in pubs] == [200, 200]
    assert all(cloudsim.message_size(channel, p["text"]) <= cloudsim.MAX_MESSAGE_SIZE
               for p in pubs)
    published = {k: j for p in pubs for k, j in p["message"]["API_DEVICE_ACTION_JOBS"].items()}
    assert published["ping/43"] == {k: v for k, v in reported.items()
                                    if k != "API_PROJECT_ACTION_MESSAGE"}
    assert (published["deploy-app/7"]["API_PROJECT_ACTION_STATUS"],
            "API_PROJECT_ACTION_MESSAGE" in published["deploy-app/7"]) == ("SUCCESS", False)
    for label in ("ping", "deploy-app"):
        service.wait_printed(f"Pubsub: publish() '{label}' succeeded\n")
        assert service.stdout.count(f"Warning: publish() '{label}' above 32768 bytes, left out: "
                                    "API_PROJECT_ACTION_MESSAGE\n") == 1


def test_refused_report_prints_and_clears_marker(service):
    sim = service.sim
    MARKER.write_text("")
    sim.set_answer("newdevice", status=500)
    post_job({"API_PROJECT_ACTION": "ping"})
    service.wait_printed("Error: Failed to Send Device Info: 500 - 'Internal Server Error'\n\n")
    wait_for(lambda: not MARKER.exists(), what="the marker to go")


def test_no_reply_sets_marker_and_reconfigures_at_most_three_times(service):
    sim = service.sim
    sim.stop_server("api")
    try:
        for n in range(1, 6):
            post_job({"API_PROJECT_ACTION": "ping"})
            service.wait_printed("Error: Failed to Send Device Info: Post ", count=n)
            service.wait_printed("Pubsub: publish() 'ping' succeeded\n", count=n)
        assert MARKER.exists()
        assert service.stdout.count("Error: network seems unreachable\n") == 3
    finally:
        sim.start_server("api")


# ---------------------------------------------------------------- start-up states

@pytest.mark.parametrize("markers, reported, published", [
    ({"newdevice": "", "kelpos-manager-maintenance.state": ""}, ["MAINTENANCE"],
     {("NEW", "ping"), ("MAINTENANCE", "ping")}),
    ({"kelpos-manager-update.state": "1234"}, ["UPDATE"], {("UPDATE", "update-manager/1234")}),
    ({}, ["STARTING"], {("STARTING", "ping")}),
])
def test_startup_notifications(device, markers, reported, published):
    for name, content in markers.items():
        (MANAGER / name).write_text(content)
    svc = Service()
    try:
        svc.wait_serving()
        want = len(published)
        pubs = device.wait_until(lambda: len(device.publications("_status")) >= want and
                                 device.publications("_status"))
        time.sleep(0.5)  # nothing more may come
        reports = device.requests("newdevice")
        assert [r["json"]["API_DEVICE_STATUS"] for r in reports] == reported
        got = set()
        for p in device.publications("_status"):
            (key, job), = p["message"]["API_DEVICE_ACTION_JOBS"].items()
            got.add((p["message"]["API_DEVICE_STATUS"],
                     key if key.startswith("update") else key.split("/")[0]))
            if key.startswith("update"):
                assert job["API_PROJECT_ACTION_MESSAGE"] == (
                    f"Update-Manager: started manager version: {VERSION}")
                assert job_of(reports[0]["json"], key) == job
        assert got == published and len(pubs) == want
        assert not any((MANAGER / name).exists() for name in markers)
    finally:
        assert svc.stop() == 0


# ---------------------------------------------------------------- robustness

def test_bad_input_never_takes_the_service_down(service):
    big = b'{"API_PROJECT_ACTION":"ping","API_DEVICE_LOGS":["' + b"x" * (5 << 20) + b'"]}'
    within = b"[" + b"1," * (1 << 20) + b"1]"
    junk = [
        b"GARBAGE\r\n\r\n",
        b"POST /actions/v1.0/actions HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
        b"POST /actions/v1.0/actions HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        b"GET /" + b"a" * 100000 + b" HTTP/1.1\r\n\r\n",
        b"\x00\xff\xfe" * 100,
    ]
    bodies = [b"not json", b"[1,2,3]", b'{"API_PROJECT_ACTION":{"a":1}}', b'"ping"', b"null",
              b'{"API_PROJECT_ACTION_ID":"x","API_PROJECT_ACTION":"ping"}',
              b'{"API_PROJECT_ACTION":"' + b"q" * 2048 + b'"}', within, big]

    def one(n):
        kind = n % 5
        try:
            if kind == 0:
                exchange(junk[n % len(junk)] + b"Connection: close\r\n\r\n", timeout=40)
            elif kind == 1:
                request("POST", "/actions/v1.0/actions", bodies[n % len(bodies)])
            elif kind == 2:  # opened and dropped
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(SOCKET)
                    if n % 2:
                        s.sendall(b"POST /actions/v1.0/actions HTTP/1.1\r\nContent-Length: 100\r\n")
            elif kind == 3 and n % 50 == 3:  # slow: a few bytes at a time
                raw = (b"POST /actions/v1.0/actions HTTP/1.1\r\nConnection: close\r\n"
                       b"Content-Length: 6\r\n\r\n{oops}")
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.settimeout(40)
                    s.connect(SOCKET)
                    for i in range(0, len(raw), 8):
                        s.sendall(raw[i:i + 8])
                        time.sleep(0.05)
                    s.recv(4096)
            else:
                request("PUT", "/actions/v1.0/actions", b"{}")
        except OSError:
            pass  # refused or reset under load is fine; the service must live on

    with ThreadPoolExecutor(16) as pool:
        list(pool.map(one, range(3000)))
    assert service.proc.poll() is None
    assert request("GET", "/actions/v1.0/health")[2] == OK
    sim = service.sim
    sim.clear()
    assert post_job({"API_PROJECT_ACTION_ID": 77, "API_PROJECT_ACTION": "ping"})[2] == OK
    report = sim.wait_until(lambda: sim.requests("newdevice"))[0]["json"]
    assert "ping/77" in report["API_DEVICE_ACTION_JOBS"]


# ---------------------------------------------------------------- load

def raise_descriptor_limit():
    import resource
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def idle_connections(count):
    conns = []
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(SOCKET)
        conns.append(s)
    return conns


def feedback_job(n, **extra):
    return {"API_PROJECT_ACTION": "feedback-device", "API_PROJECT_ACTION_EXTRA": f"job-{n}",
            "API_PROJECT_ACTION_STATUS": "SUCCESS", **extra}


STARTED_FEEDBACK = "execute-job: starting action job 'feedback-device'\n"


def test_idle_connections_and_a_busy_worker_starve_neither_health_nor_jobs(service):
    raise_descriptor_limit()
    idle = idle_connections(1000)
    try:
        assert request("GET", "/actions/v1.0/health")[2] == OK
        # the worker spends 2 s on this one while 100 local jobs queue up behind it
        assert post_job({"API_PROJECT_ACTION": "reset-failed-services"})[2] == OK
        with ThreadPoolExecutor(100) as pool:
            replies = list(pool.map(post_job, [feedback_job(n) for n in range(100)]))
        assert [r[2] for r in replies] == [OK] * 100
        service.wait_printed(STARTED_FEEDBACK, count=100)
        assert request("GET", "/actions/v1.0/health")[2] == OK

        # 1,000 idle connections held through the next self health check (every 60 s); the
        # server closes idle ones after 30 s, so they are opened again as they go
        until = time.monotonic() + 65
        while time.monotonic() < until:
            time.sleep(10)
            for s in idle:
                s.close()
            idle = idle_connections(1000)
            assert service.proc.poll() is None, service.stdout
        assert "Healtch check failed" not in service.stdout
        assert request("GET", "/actions/v1.0/health")[2] == OK
    finally:
        for s in idle:
            s.close()
    assert service.stdout.count(STARTED_FEEDBACK) == 100
    assert (JOBS / "pending.json").read_text() == ""


def test_jobs_answered_without_a_result_of_their_own_leave_no_record(service):
    taken = Path("/data/kelpos-manager/taken")
    for n, action in ((71, "assign-tag"), (72, "status-app"), (73, "ping")):
        assert post_job({"API_PROJECT_ACTION_ID": n, "API_PROJECT_ACTION": action})[2] == OK
    service.sim.wait_until(lambda: [p for p in service.sim.publications("_status")
                                    if "ping/73" in p["message"]["API_DEVICE_ACTION_JOBS"]])
    wait_for(lambda: taken.exists() and not list(taken.iterdir()), what="no record left")


def test_sigkill_during_a_burst_loses_no_job_answered_200(service):
    assert post_job({"API_PROJECT_ACTION": "reset-failed-services"})[2] == OK
    answered = []

    def one(n):
        try:
            if post_job(feedback_job(n))[2] == OK:
                answered.append(f"job-{n}")
        except (OSError, TypeError):
            pass  # cut off by the kill

    with ThreadPoolExecutor(60) as pool:
        for n in range(60):
            pool.submit(one, n)
        wait_for(lambda: len(answered) >= 10, what="ten answered jobs")
        service.proc.kill()
        service.finish()
    # the pending file is whole, and every answered job is either in it or was taken out; the
    # kill may fall between the worker's take-out and its start line, so one may be unsaid
    text = (JOBS / "pending.json").read_text()
    kept = {job["API_PROJECT_ACTION_EXTRA"] for job in (json.loads(text) if text else [])}
    started = service.stdout.count(STARTED_FEEDBACK)
    assert len(set(answered) - kept) <= started + 1, (len(answered), len(kept), started)


def test_jobs_answered_while_the_run_directory_is_full_run_once_space_is_back(device):
    subprocess.run(["mount", "-n", "-t", "tmpfs", "-o", "size=128k,mode=0755", "kelpos-jobs",
                    str(JOBS)], check=True)
    svc = None
    try:
        svc = Service()
        svc.wait_serving()
        svc.wait_printed("execute-jobs: scheduling jobs: empty queue\n", count=2)  # start-up
        assert post_job({"API_PROJECT_ACTION": "reset-failed-services"})[2] == OK
        with ThreadPoolExecutor(3) as pool:
            replies = [pool.submit(post_job, {"API_PROJECT_ACTION_ID": n,
                                              "API_PROJECT_ACTION": "ping"}) for n in (1, 2, 3)]
            pending = JOBS / "pending_api.json"
            wait_for(lambda: pending.read_text().count("API_PROJECT_ACTION_ID") == 3,
                     what="three stored jobs")
            filler = os.open(JOBS / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                while True:
                    os.write(filler, b"x" * 4096)
            except OSError:
                pass
            finally:
                os.close(filler)
            assert [r.result()[2] for r in replies] == [OK] * 3
        svc.wait_printed("Error: failed writing jobs queue '/run/kelpos-manager/jobs/"
                         "pending_api.json': ", count=3)
        # the report of reset-failed-services hands out its wake-ups while the disk is full
        svc.wait_printed("execute-jobs: scheduling jobs: empty queue\n", count=3, timeout=30)
        assert "starting action job 'ping'" not in svc.stdout
        (JOBS / "filler").unlink()

        sim = device
        keys = lambda: [key for r in sim.requests("newdevice")
                        for key in r["json"].get("API_DEVICE_ACTION_JOBS", {})]
        wait_for(lambda: {"ping/1", "ping/2", "ping/3"} <= set(keys()), timeout=60,
                 what="every stranded job to run")
        time.sleep(2)
        ours = {"ping/1", "ping/2", "ping/3"}
        assert sorted(k for k in keys() if k in ours) == sorted(ours)  # each exactly once
        assert svc.stdout.count("execute-job: starting action job 'ping'\n") == 3
        assert pending.read_text() == ""
        assert svc.stop() == 0
    finally:
        if svc and svc.proc.poll() is None:
            svc.stop()
        # the real umount: the one on PATH is the sandbox's fake
        subprocess.run(["/usr/bin/umount", "-n", str(JOBS)], check=False)


def test_concurrent_posts_are_stored_at_once_while_the_worker_is_busy(service):
    """Six API jobs and twelve local ones posted at once while the worker is held: every job
    is stored (or the sixth API one refused) at once, each request waits only for its wake-up,
    and then every stored job runs, the API ones in the order stored."""
    service.wait_printed("execute-jobs: scheduling jobs: empty queue\n", count=2)  # start-up
    # the worker spends 2 s on this one
    assert post_job({"API_PROJECT_ACTION": "reset-failed-services"})[2] == OK
    service.wait_printed("execute-job: starting action job 'reset-failed-services'\n")
    api = [{"API_PROJECT_ACTION_ID": n, "API_PROJECT_ACTION": "ping",
            "API_DEVICE_PUBLIC_UUID": f"p-{n}"} for n in range(1, 7)]
    local = [feedback_job(n) for n in range(12)]
    pending_api, pending = JOBS / "pending_api.json", JOBS / "pending.json"
    stored = lambda path: json.loads(path.read_text() or "[]")
    with ThreadPoolExecutor(18) as pool:
        replies = {id(job): pool.submit(post_job, job) for job in api + local}
        refused = wait_for(lambda: [j for j in api if replies[id(j)].done()], what="the 503")
        # at the 503 the worker is still held: nothing else is answered or has run
        assert len(refused) == 1 and replies[id(refused[0])].result()[2] == UNAVAILABLE
        wait_for(lambda: len(stored(pending)) == 12, what="twelve stored local jobs")
        kept = [job["API_PROJECT_ACTION_ID"] for job in stored(pending_api)]
        assert len(kept) == 5 and refused[0]["API_PROJECT_ACTION_ID"] not in kept
        assert "starting action job 'ping'" not in service.stdout
        assert "starting action job 'feedback-device'" not in service.stdout
        assert sum(f.done() for f in replies.values()) == 1
        assert sorted(r.result()[2] for r in replies.values()) == [OK] * 17 + [UNAVAILABLE]
    service.wait_printed(STARTED_FEEDBACK, count=12)
    pinged = [line for line in service.stdout.splitlines()
              if line.startswith("Action: started Ping Device job")]
    assert pinged == [f"Action: started Ping Device job for this Device, public UUID 'p-{n}'"
                      for n in kept]
    assert (f"Error: Reached MAX QUEUED JOBS 5 for Device: {socket.gethostname()}, "
            "ignoring from now\n") in service.stdout
    sim = service.sim
    keys = lambda: {key for r in sim.requests("newdevice")
                    for key in r["json"].get("API_DEVICE_ACTION_JOBS", {})}
    wait_for(lambda: {f"ping/{n}" for n in kept} <= keys(), what="a report for every ping")
    published = lambda: {key for p in sim.publications("_status")
                         for key in p["message"]["API_DEVICE_ACTION_JOBS"]}
    wait_for(lambda: {f"job-{n}" for n in range(12)} <= {k.split("/")[0] for k in published()},
             what="every local job's publication")
    assert stored(pending_api) == [] and stored(pending) == []


# What the service may use while a burst of jobs waits for a cloud that stalls: a thread and a
# descriptor per job would pass these at once (400 jobs). Fixed threads: main, signals, worker,
# watch loop and its timer, server loop, 4 handler threads, 4 report and 4 action tasks.
MAX_THREADS = 32
# Descriptors: the standard ones, the listener and the loop's, one per client connection (16
# here) and one cloud connection per report task.
MAX_DESCRIPTORS = 64


def test_a_burst_of_pings_while_the_cloud_stalls_costs_no_thread_per_job(device):
    svc = started(device, Service(address_space=None if EMULATOR else 1 << 30))
    try:
        pid = svc.proc.pid
        usage = lambda: (len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd")))
        peak = list(usage())
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[:] = map(max, peak, usage())
                time.sleep(0.005)

        sampler = threading.Thread(target=sample)
        sampler.start()
        for route in ("newdevice", "publish"):
            device.set_answer(route, mode="hold", times=None)
        try:
            # local pings, and three from the cloud, which get reports of their own
            jobs = [{"API_PROJECT_ACTION": "ping"}] * 400 + [
                {"API_PROJECT_ACTION_ID": n, "API_PROJECT_ACTION": "ping"} for n in (501, 502, 503)]
            with ThreadPoolExecutor(16) as pool:
                assert [r[2] for r in pool.map(post_job, jobs)] == [OK] * len(jobs)
            # the report tasks are all held by the cloud; the other pings wait as one
            device.wait_until(lambda: len(device.requests("newdevice")) >= 4)
            time.sleep(0.5)
        finally:
            sampling.set()
            sampler.join()
            released = max((r["seq"] for r in device.requests()), default=0)
            device.clear_answers()
            device.release_held()
        print(f"peak threads {peak[0]}, descriptors {peak[1]}")
        assert peak[0] <= MAX_THREADS and peak[1] <= MAX_DESCRIPTORS, peak
        assert len(device.requests("newdevice")) == 4

        # once the cloud answers, the device's state reaches it: the held reports, then one
        # more for the pings that waited, and every publication
        reported = lambda: [r["json"] for r in device.requests("newdevice", after=released)]
        late = device.wait_until(lambda: reported())[0]
        assert late["API_DEVICE_STATUS"] == "ONLINE"
        (key, job), = late["API_DEVICE_ACTION_JOBS"].items()
        assert key.startswith("ping/") and job["API_PROJECT_ACTION_MESSAGE"].endswith(
            "Device is Online")
        keys = lambda: [k for p in device.publications("_status")
                        for k in p["message"]["API_DEVICE_ACTION_JOBS"]]
        # (the local pings' keys carry the second they were made in, so two may be equal)
        wait_for(lambda: {"ping/501", "ping/502", "ping/503"} <= set(keys()) and len(keys()) == 5,
                 what="the publications")
        time.sleep(0.5)
        assert len(device.requests("newdevice")) == 5 and not MARKER.exists()
        assert svc.proc.poll() is None and request("GET", "/actions/v1.0/health")[2] == OK
        assert "failed to start a task" not in svc.stdout + svc.stderr
    finally:
        assert svc.stop() == 0, svc.stdout + svc.stderr


# ---------------------------------------------------------------- results kept through an outage

def test_results_of_an_outage_survive_a_restart_and_arrive_once_in_order(device):
    sim = device
    with open("/etc/kelpos/manager.conf", "a") as conf:
        conf.write("outbox_retry_seconds = 1\n")
    svc = Service()
    svc.wait_serving()
    sim.wait_until(lambda: sim.publications("_status"))
    sim.stop_server("api")
    sim.stop_server("pubnub")
    try:
        assert post_job({"API_PROJECT_ACTION_ID": 42, "API_PROJECT_ACTION": "ping"})[2] == OK
        svc.wait_printed("Info: Outbox: kept the result of 'ping/42' until the cloud answers\n")
        assert post_job({"API_PROJECT_ACTION_ID": 7, "API_PROJECT_ACTION": "feedback-device",
                         "API_PROJECT_ACTION_EXTRA": "deploy-app",
                         "API_PROJECT_ACTION_STATUS": "SUCCESS"})[2] == OK
        svc.wait_printed("Info: Outbox: kept the result of 'deploy-app/7' until the cloud "
                         "answers\n")
        # an automatic status report is renewed by the next one, never kept
        post_job({"API_PROJECT_ACTION": "ping"})
        svc.wait_printed("PubSub Error: failed publish() 'ping'", count=2)
        assert svc.stop() == 0
        assert len(list(Path("/data/kelpos-manager/outbox").iterdir())) == 2

        # the service starts again during the outage; the results wait on disk
        svc = Service()
        svc.wait_serving()
        sim.clear()
    finally:
        sim.start_server("api")
        sim.start_server("pubnub")
    svc.wait_printed("Info: Outbox: delivered the result of 'deploy-app/7'\n", timeout=30)
    time.sleep(2.5 * PATIENCE)  # more than two retry periods: nothing is sent twice
    reports = [r["json"] for r in sim.requests("newdevice")
               if "ping/42" in r["json"].get("API_DEVICE_ACTION_JOBS", {})]
    assert len(reports) == 1
    assert job_of(reports[0], "ping/42")["API_PROJECT_ACTION_STATUS"] == "ONLINE"
    kept = [p["message"]["API_DEVICE_ACTION_JOBS"] for p in sim.publications("_status")
            if {"ping/42", "deploy-app/7"} & p["message"]["API_DEVICE_ACTION_JOBS"].keys()]
    assert [list(jobs) for jobs in kept] == [["ping/42"], ["deploy-app/7"]]
    assert kept[1]["deploy-app/7"]["API_PROJECT_ACTION_STATUS"] == "SUCCESS"
    assert list(Path("/data/kelpos-manager/outbox").iterdir()) == []
    assert svc.stop() == 0


# ---------------------------------------------------------------- a clock not yet right

FAKETIME = Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")


@pytest.mark.skipif(not FAKETIME.exists() or bool(os.environ.get("KELPOS_EMULATOR")),
                    reason="needs Debian's faketime on the host's architecture")
def test_a_publication_refused_for_the_clock_names_the_clock(device, tmp_path):
    offset = tmp_path / "faketime"
    offset.write_text("-30d\n")  # before the simulator's certificate
    svc = Service(env={"LD_PRELOAD": str(FAKETIME), "FAKETIME_TIMESTAMP_FILE": str(offset),
                       "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1"})
    try:
        svc.wait_serving()
        svc.wait_printed("PubSub Error: failed publish() 'ping': ", timeout=30)
        svc.wait_printed("PubSub Warning: the system clock reads ")
        line = [l for l in svc.stdout.splitlines() if l.startswith("PubSub Warning: ")][0]
        assert "; PubNub's certificate is valid from " in line
        assert line.endswith(" UTC: waiting for time synchronisation")
    finally:
        assert svc.stop() == 0
