"""The built kelpos-download program against the cloud simulator, its three steps run the way
its unit runs them: prepare and report as root, fetch as the user kelpos-download. A listener
owned by the test stands in for the actions service's socket and keeps the jobs posted to it.

Runs inside scripts/sandbox (test_download_in_sandbox.py starts it there); collected on the
host, it skips. The program is $KELPOS_DOWNLOAD_BIN, or the one in build/."""

import http.server
import io
import json
import os
import pwd
import shutil
import socketserver
import subprocess
import sys
import tarfile
import threading
import zipfile
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "fakes"))
sys.path.insert(0, str(REPO / "tools" / "cloudsim"))
import cloudsim  # noqa: E402
import fakes  # noqa: E402
import programs  # noqa: E402

PROGRAM = programs.built_program("KELPOS_DOWNLOAD_BIN", "kelpos-download")

if not fakes.in_sandbox():
    pytest.skip("needs scripts/sandbox (test_download_in_sandbox.py starts it there)",
                allow_module_level=True)

SOCKET = "/run/kelpos-manager/actions/actions.sock"
DOWNLOAD = Path("/data/apps/download")
EXTRACT = Path("/data/apps/extract")
APP_DIR = EXTRACT / "uuid-1" / "demo"
# where the report step takes the tree, named after the app and the action id: root's alone
TAKEN = Path("/data/apps/taken")
TAKEN_DIR = TAKEN / "demo~42"
CA = Path("/etc/kelpos/ca.pem")
USER = pwd.getpwnam("kelpos-download")
MANIFEST = b"name: demo\nversion: '1'\napps:\n  web:\n    command: bin/web\n"
OK = b'{"statuscode":200,"body":{"message":"OK"}}\n'


def tar_gz(files, top=""):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for name, data in files.items():
            info = tarfile.TarInfo(top + name)
            info.size, info.mode = len(data), 0o755 if name.startswith("bin/") else 0o644
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def zipped(files, top=""):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data in files.items():
            info = zipfile.ZipInfo(top + name)
            info.external_attr = (0o755 if name.startswith("bin/") else 0o644) << 16
            z.writestr(info, data)
    return out.getvalue()


APP = {"app.yaml": MANIFEST, "bin/web": b"#!/bin/sh\necho hello\n"}


class ActionsSocket(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    """Answers every POST like the actions service does and keeps the bodies."""

    daemon_threads = True

    def __init__(self):
        self.bodies, self.status = [], 200
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                owner.bodies.append((self.path, self.headers["Content-Type"], body))
                reply = OK if owner.status == 200 else json.dumps(
                    {"statuscode": owner.status, "body": {"error": "Service Unavailable"}}).encode()
                self.send_response(owner.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        super().__init__(SOCKET, Handler)
        os.chmod(SOCKET, 0o700)
        threading.Thread(target=self.serve_forever, daemon=True).start()


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    with cloudsim.CloudSim(str(tmp_path_factory.mktemp("cloudsim")), poll_timeout=0.5,
                           patience=programs.PATIENCE) as s:
        yield s


@pytest.fixture
def device(sim):
    for top in ("/data", "/run/kelpos-manager", "/etc/kelpos"):
        for entry in Path(top).iterdir():
            subprocess.run(["rm", "-rf", str(entry)], check=True)
    Path(SOCKET).parent.mkdir(parents=True, mode=0o700)
    for d in (DOWNLOAD, EXTRACT):
        d.mkdir(parents=True, mode=0o700)
        os.chown(d, USER.pw_uid, USER.pw_gid)
    # readable by the download user, as a certificate in /etc is
    shutil.copy(sim.ca_file, CA)
    CA.chmod(0o644)
    Path("/etc/kelpos/manager.conf").write_text(f"certificate = {CA}\n")
    sim.clear_answers()
    sim.clear()
    sim.remove_files()
    actions = ActionsSocket()
    yield actions
    actions.shutdown()
    actions.server_close()


def environment(url, **changes):
    env = {"KELPOS_MODE": "APP", "API_PROJECT_ACTION_ID": "42", "API_PROJECT_APP_NAME": "demo",
           "API_PROJECT_APP_URL": url, "API_PROJECT_APP_FORMAT": "compressed",
           "API_DEVICE_UUID": "uuid-1", "API_DEVICE_NAME": "device-1"}
    env.update(changes)
    return env


def step(name, env, as_user=False, **extra):
    user = {"user": USER.pw_uid, "group": USER.pw_gid, "extra_groups": []} if as_user else {}
    return subprocess.run(programs.command(PROGRAM, name),
                          env=dict(env, **{"PATH": "/usr/bin:/bin", **extra}),
                          capture_output=True, text=True, timeout=60, **user)


def run_unit(env):
    """prepare, fetch and report as systemd runs them; the three results."""
    prepare = step("prepare", env)
    fetch = step("fetch", env, as_user=True)
    result = {"SERVICE_RESULT": "success", "EXIT_CODE": "exited", "EXIT_STATUS": "0"} \
        if fetch.returncode == 0 else \
        {"SERVICE_RESULT": "exit-code", "EXIT_CODE": "exited", "EXIT_STATUS": str(fetch.returncode)}
    report = step("report", env, **result)
    return prepare, fetch, report


def tree(path):
    return sorted(str(p.relative_to(path)) for p in Path(path).rglob("*"))


def feedback(message):
    return ('{"API_PROJECT_ACTION_ID":42,"API_PROJECT_ACTION":"feedback-device",'
            '"API_DEVICE_SYSTEM_SETTINGS":{"SYSTEM_NETWORK":{"WIFI":{}}},'
            '"API_PROJECT_APP_NAME":"demo","API_PROJECT_ACTION_STATUS":"ERRORS",'
            f'"API_PROJECT_ACTION_MESSAGE":{json.dumps(message)},'
            '"API_PROJECT_ACTION_PROGRESS":{"RESULT":"FAILED"},'
            '"API_PROJECT_ACTION_EXTRA":"deploy-app"}').encode()


@pytest.mark.board
@pytest.mark.parametrize("archive", [tar_gz(APP), zipped(APP, top="demo-1.0/")],
                         ids=["tar.gz", "zip with a top directory"])
def test_good_archive_is_unpacked_made_roots_and_handed_to_the_actions_service(device, sim,
                                                                               archive):
    url = sim.put_file("demo.tar.gz", archive)
    prepare, fetch, report = run_unit(environment(url))
    assert (prepare.returncode, fetch.returncode, report.returncode) == (0, 0, 0), \
        fetch.stdout + report.stdout
    assert device.bodies == [(
        "/actions/v1.0/actions", "application/json",
        b'{"API_PROJECT_ACTION_ID":42,"API_PROJECT_ACTION":"local-deploy-app",'
        b'"API_DEVICE_UUID":"uuid-1","API_DEVICE_SYSTEM_SETTINGS":{"SYSTEM_NETWORK":{"WIFI":{}}},'
        b'"API_PROJECT_APP_NAME":"demo","API_PROJECT_APP_FORMAT":"compressed",'
        b'"API_PROJECT_APP_URL":"' + url.encode() + b'","API_PROJECT_ACTION_PROGRESS":{}}')]
    assert tree(TAKEN_DIR) == ["app.yaml", "bin", "bin/web"]
    assert (TAKEN_DIR / "app.yaml").read_bytes() == MANIFEST
    assert all(os.lstat(p).st_uid == 0 for p in [TAKEN, TAKEN_DIR, *TAKEN_DIR.rglob("*")])
    assert os.stat(TAKEN).st_mode & 0o777 == 0o700 and os.stat(TAKEN_DIR).st_mode & 0o777 == 0o700
    assert os.stat(TAKEN_DIR / "bin/web").st_mode & 0o777 == 0o755
    assert tree(DOWNLOAD) == [] and tree(EXTRACT) == ["uuid-1"]
    assert fetch.stdout.startswith(f"Info: Downloading App 'demo' from {url}\n")
    assert f"Info: Downloaded App 'demo': {len(archive)} bytes\n" in fetch.stdout
    assert report.stdout == ("Info: App 'demo' unpacked into /data/apps/extract/uuid-1/demo, "
                             "deployment requested\n")

    # the next download for the same job replaces what the earlier one left
    (TAKEN_DIR / "stale").write_text("x")
    assert [r.returncode for r in run_unit(environment(url))] == [0, 0, 0]
    assert tree(TAKEN_DIR) == ["app.yaml", "bin", "bin/web"]


BAD_ARCHIVE = tar_gz({"app.yaml": MANIFEST, "../../../evil": b"x"})


@pytest.mark.parametrize("setup, changes, reason", [
    (None, {"API_PROJECT_APP_URL": "http://127.0.0.1:1/demo.tar.gz"},
     "the app URL's scheme \"http\" is refused: only https is downloaded"),
    (None, {"API_PROJECT_APP_FORMAT": "docker"},
     "app format \"docker\" is not supported on this device"),
    (None, {"API_PROJECT_APP_URL": "https://127.0.0.1:1/demo.tar.gz"},
     "download: Get \"https://127.0.0.1:1/demo.tar.gz\": Failed to connect to 127.0.0.1 port 1"),
    ({"status": 404}, {}, "download: the server answered 404 Not Found"),
    ({"mode": "truncate"}, {}, "download: Get \""),
    ("bad archive", {}, "archive entry \"../../../evil\": \"..\" in its path"),
    ("garbage", {}, "read archive: Unrecognized archive format"),
], ids=["http", "docker", "unreachable", "404", "truncated", "dot-dot", "garbage"])
def test_failure_is_reported_with_its_reason_and_leaves_nothing(device, sim, setup, changes,
                                                                 reason):
    archives = {"bad archive": BAD_ARCHIVE, "garbage": b"\x00garbage" * 100}
    url = sim.put_file("demo.tar.gz", archives.get(setup, tar_gz(APP)) if isinstance(setup, str)
                       else tar_gz(APP))
    if isinstance(setup, dict):
        sim.set_answer("files", **setup)
    prepare, fetch, report = run_unit(environment(url, **changes))
    assert (fetch.returncode, report.returncode) == (1, 0)
    ((path, _, body),) = device.bodies
    message = json.loads(body)["API_PROJECT_ACTION_MESSAGE"]
    assert message.startswith(f"Error: Deploy App 'demo': {reason}")
    assert body == feedback(message)
    assert f"Error: Deploy App 'demo': {reason}" in fetch.stdout
    assert report.stdout == f"Info: Deploy App 'demo' failed: {message[26:]}; reported\n"
    assert tree(EXTRACT) in ([], ["uuid-1"]) and tree(DOWNLOAD) == []
    assert not Path("/data/evil").exists() and not Path("/data/apps/evil").exists()
    if changes:
        assert sim.requests("files") == []


@pytest.mark.board
def test_killed_download_is_reported_and_its_leftovers_removed(device, sim):
    env = environment(sim.put_file("demo.tar.gz", tar_gz(APP)))
    half = EXTRACT / "uuid-1" / ".demo~a1b2c3"
    half.mkdir(parents=True)
    (half / "app.yaml").write_bytes(MANIFEST)
    (DOWNLOAD / "uuid-1~demo.download").write_bytes(b"partial")
    other = EXTRACT / "uuid-1" / "other"
    other.mkdir()
    report = step("report", env, SERVICE_RESULT="timeout", EXIT_CODE="killed", EXIT_STATUS="TERM")
    assert report.returncode == 0
    assert device.bodies[0][2] == feedback(
        "Error: Deploy App 'demo': download unit ended with timeout (killed TERM)")
    assert tree(EXTRACT) == ["uuid-1", "uuid-1/other"] and tree(DOWNLOAD) == []


def test_reason_left_by_fetch_is_cleaned_before_it_reaches_the_cloud(device, sim):
    env = environment(sim.put_file("demo.tar.gz", tar_gz(APP)))
    (DOWNLOAD / "failure").write_bytes(b"bad\nthing\x1b]0;x\x07" + b"y" * 10)
    report = step("report", env, SERVICE_RESULT="exit-code", EXIT_CODE="exited", EXIT_STATUS="1")
    assert device.bodies[0][2] == feedback("Error: Deploy App 'demo': bad thing ]0;x yyyyyyyyyy")
    assert report.returncode == 0 and not (DOWNLOAD / "failure").exists()


def test_a_request_that_arrives_during_a_download_gets_a_run_of_its_own(device, sim, tmp_path):
    first = environment(sim.put_file("demo.tar.gz", tar_gz(APP)))
    second = environment(sim.put_file("other.tar.gz", tar_gz(APP)), API_PROJECT_ACTION_ID="43",
                         API_PROJECT_APP_NAME="other")
    calls = tmp_path / "systemctl-calls"
    systemctl = tmp_path / "bin" / "systemctl"
    systemctl.parent.mkdir()
    systemctl.write_text(f'#!/bin/sh\necho "$@" >> {calls}\n')
    systemctl.chmod(0o755)
    path = f"{systemctl.parent}:/usr/bin:/bin"
    assert step("prepare", first).returncode == 0
    assert step("fetch", first, as_user=True).returncode == 0
    # the actions service rewrote the environment file, which systemd reads for every step
    report = step("report", second, PATH=path, SERVICE_RESULT="success", EXIT_CODE="exited",
                  EXIT_STATUS="0")
    assert report.returncode == 0
    assert [json.loads(body)["API_PROJECT_ACTION_ID"] for _, _, body in device.bodies] == [42]
    assert json.loads(device.bodies[0][2])["API_PROJECT_APP_URL"] == first["API_PROJECT_APP_URL"]
    assert report.stdout == (
        "Info: App 'demo' unpacked into /data/apps/extract/uuid-1/demo, deployment requested\n"
        "Info: Deploy App 'other': asked for during this download, downloading it next\n")
    assert calls.read_text() == "restart --no-block kelpos-download\n"
    assert not Path("/run/kelpos-manager/kelpos-download.request").exists()

    # the run it asked for reports the second request and starts nothing more
    prepare, fetch, report = (step("prepare", second), step("fetch", second, as_user=True),
                              step("report", second, PATH=path, SERVICE_RESULT="success",
                                   EXIT_CODE="exited", EXIT_STATUS="0"))
    assert (prepare.returncode, fetch.returncode, report.returncode) == (0, 0, 0)
    assert json.loads(device.bodies[1][2])["API_PROJECT_ACTION_ID"] == 43
    assert calls.read_text() == "restart --no-block kelpos-download\n"
    assert tree(EXTRACT / "uuid-1") == []
    assert tree(TAKEN) == ["demo~42", "demo~42/app.yaml", "demo~42/bin", "demo~42/bin/web",
                           "other~43", "other~43/app.yaml", "other~43/bin", "other~43/bin/web"]


def test_invalid_request_and_refusing_actions_service(device, sim):
    env = environment(sim.put_file("demo.tar.gz", tar_gz(APP)))
    # a name that would be a path is never used as one, but the cloud still hears of it
    bad = dict(env, API_PROJECT_APP_NAME="../store")
    assert (step("prepare", bad).returncode, step("fetch", bad, as_user=True).returncode) == (0, 1)
    report = step("report", bad, SERVICE_RESULT="exit-code", EXIT_CODE="exited", EXIT_STATUS="1")
    assert report.returncode == 0 and json.loads(device.bodies[0][2])["API_PROJECT_ACTION_MESSAGE"] \
        == "Error: Deploy App '../store': app name \"../store\" is not valid"
    # without an action id there is no job to answer
    report = step("report", dict(env, API_PROJECT_ACTION_ID="x"), SERVICE_RESULT="success",
                  EXIT_CODE="exited", EXIT_STATUS="0")
    assert report.returncode == 1 and len(device.bodies) == 1
    assert report.stdout == "Error: Deploy App: action id \"x\" is not valid\n"

    device.status = 503
    prepare, fetch, report = run_unit(env)
    assert (fetch.returncode, report.returncode) == (0, 1)
    assert report.stdout == ("Error: Deploy App 'demo': reporting to the actions service: "
                             "the actions service answered 503 Service Unavailable\n")

    usage = subprocess.run(programs.command(PROGRAM), capture_output=True, text=True)
    assert (usage.returncode, usage.stdout) == (2, "Usage: kelpos-download prepare|fetch|report\n")


MiB = 1 << 20


@pytest.mark.parametrize("disk, archive, reason, fetched", [
    # less than the reserve free: refused before the server is asked
    (32, tar_gz(APP), "not enough free space on /data: 64 MiB needed, 32 MiB free", False),
    # the server's Content-Length and the reserve do not fit
    (80, b"\x00" * (20 * MiB), "not enough free space on /data: 84 MiB needed, 80 MiB free",
     True),
    # a small download that unpacks to more than fits
    (80, tar_gz(dict(APP, big=b"\x00" * (24 * MiB))),
     "not enough free space on /data: 88 MiB needed, 80 MiB free", True),
], ids=["reserve", "content length", "unpacked size"])
def test_not_enough_free_space_is_refused_before_writing(device, sim, disk, archive, reason,
                                                          fetched):
    url = sim.put_file("demo.tar.gz", archive)
    apps = Path("/data/apps")
    subprocess.run(["mount", "-n", "-t", "tmpfs", "-o", f"size={disk}m,mode=0755", "kelpos-apps",
                    str(apps)], check=True)
    try:
        for d in (DOWNLOAD, EXTRACT):
            d.mkdir(mode=0o700)
            os.chown(d, USER.pw_uid, USER.pw_gid)
        prepare, fetch, report = run_unit(environment(url))
        assert (fetch.returncode, report.returncode) == (1, 0)
        assert device.bodies[0][2] == feedback(f"Error: Deploy App 'demo': {reason}")
        assert f"Error: Deploy App 'demo': {reason}\n" in fetch.stdout
        assert tree(DOWNLOAD) == [] and tree(EXTRACT) in ([], ["uuid-1"])
        assert bool(sim.requests("files")) == fetched
        # nothing but the directories was written
        used = os.statvfs(apps)
        assert (used.f_blocks - used.f_bfree) * used.f_frsize < MiB
    finally:
        # the real umount: the one on PATH is the sandbox's fake
        subprocess.run(["/usr/bin/umount", "-n", str(apps)], check=True)
