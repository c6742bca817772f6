"""Tests of the cloud simulator with plain HTTPS clients that trust its test CA."""

import base64
import concurrent.futures
import http.client
import json
import pathlib
import re
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

TOOL = pathlib.Path(__file__).resolve().parents[2] / "tools" / "cloudsim" / "cloudsim.py"
sys.path.insert(0, str(TOOL.parent))
import cloudsim  # noqa: E402

POLL_TIMEOUT = 0.5
UUID = "u-1"
# Header names as the agent's HTTP library capitalises them.
DEVICE_HEADERS = [("X-Api-Key", "key-1"), ("Api_key_devices", "key-1"), ("Api_device_org_id", "org-1"),
                  ("Api_device_static_uuid", "s-1"), ("Api_device_uuid", UUID),
                  ("Content-Type", "application/json")]
REPORT = b'{"API_PROJECT_ACTION":"new-device","API_DEVICE_UUID":"u-1"}'


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    with cloudsim.CloudSim(str(tmp_path_factory.mktemp("state")), control_port=0,
                           poll_timeout=POLL_TIMEOUT) as s:
        yield s


@pytest.fixture(autouse=True)
def fresh(sim):
    sim.start_server("api")
    sim.start_server("pubnub")
    sim.clear()
    sim.clear_answers()
    sim.set_account({})
    sim.remove_files()


def https(ca, port, method, path, body=None, headers=(), host="127.0.0.1", timeout=5):
    conn = http.client.HTTPSConnection(host, port, timeout=timeout,
                                       context=ssl.create_default_context(cafile=ca))
    try:
        conn.request(method, path, body, dict(headers))
        reply = conn.getresponse()
        return reply.status, reply.getheader("Content-Type"), reply.read()
    finally:
        conn.close()


def api(sim, method, path, body=None, headers=(), **kw):
    return https(sim.ca_file, sim.ports["api"], method, path, body, headers, **kw)


def call_route(sim, route, **kw):
    if route == "discovery":
        return api(sim, "GET", "/endpoints/stable.json", **kw)
    return api(sim, "POST", f"/devices/project/v01/p-1/{route}", REPORT, DEVICE_HEADERS, **kw)


def pubnub(sim, method, path, body=None, **kw):
    return https(sim.ca_file, sim.ports["pubnub"], method, path, body, **kw)


def subscribe(sim, channels, uuid, tt, heartbeat=300, timeout=5):
    status, _, body = pubnub(sim, "GET", f"/v2/subscribe/{sim.sub_key}/{channels}/0"
                             f"?uuid={uuid}&tt={tt}&tr=1&heartbeat={heartbeat}", timeout=timeout)
    assert status == 200
    return body


def handshake(sim, channels, uuid, heartbeat=300):
    reply = json.loads(subscribe(sim, channels, uuid, 0, heartbeat))
    assert reply["m"] == [] and reply["t"]["r"] == 1
    return reply["t"]["t"]


def publish(sim, channel, message, uuid, method="GET"):
    base = f"/publish/{sim.pub_key}/{sim.sub_key}/0/{channel}/0"
    if method == "GET":
        return pubnub(sim, "GET", f"{base}/{urllib.parse.quote(message, safe='')}?uuid={uuid}")
    return pubnub(sim, "POST", f"{base}?uuid={uuid}", message.encode())


def compact(value):
    return json.dumps(value, separators=(",", ":")).encode()


def endpoints(sim):
    return {"API_ENDPOINT": sim.api_base, "API_ENDPOINT_DEVICES": sim.devices_url,
            "EndpointsDevices": [sim.devices_url], "EndpointsPubSub": [sim.pubnub_origin]}


def account(sim, uuid, status=200, new=False):
    body = {"Version": "cloudsim/1", "DEVICE_PING_TTL": 300}
    if new:
        body["DEVICE_NEW"] = True
    body["API_DEVICE_AUTH_ACCESS"] = {
        "tavrik_scope": "device", "ApiEndpoints": endpoints(sim),
        "ApiDeviceAuthKeys": [{"Header": {"Alg": "HS256", "Typ": "JWT"},
                               "Payload": {"token_use": "device", "exp": 4102444800, "sub": uuid,
                                           "iss": "cloudsim", "tavrik_scope": "device"},
                               "Signature": "cloudsim", "Key": "cloudsim-device-key-" + uuid}]}
    body.update({"API_KEY_PUBLISH_EVENTS": "pub-c-cloudsim", "API_KEY_SUBSCRIBE_EVENTS": "sub-c-cloudsim",
                 "API_KEY_PUBLISH_RESPONSES": "pub-c-cloudsim",
                 "API_KEY_SUBSCRIBE_RESPONSES": "sub-c-cloudsim"})
    return {"statuscode": status, "body": body}


def message_envelope(sim, channel, payload, tt, uuid=None):
    envelope = {"a": "0", "f": 0}
    if uuid is not None:
        envelope["i"] = uuid
    envelope.update({"p": {"t": tt, "r": 1}, "k": sim.sub_key, "c": channel, "d": payload, "b": channel})
    return envelope


def sent_timetoken(body):
    match = re.fullmatch(rb'\[1,"Sent","(\d{17})"\]', body)
    assert match, body
    return match.group(1).decode()


# --- channels and TLS --------------------------------------------------------

def test_project_channel_name_is_fixed_by_the_salt():
    assert re.fullmatch(r"\d{9}", cloudsim.CHANNEL_SALT)
    assert (cloudsim.project_channel("org1", "proj1", "_events")
            == "cv_iot_channel_project_8697bb1226507c4088acfa7ef6d3dd9928192f97_events")


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_certificate_is_valid_for_both_names(sim, host):
    assert api(sim, "GET", "/endpoints/stable.json", host=host)[0] == 200


def test_certificates_are_reused(sim):
    ca = pathlib.Path(sim.ca_file)
    before = (ca.read_bytes(), ca.stat().st_mtime_ns)
    cloudsim.ensure_certificates(sim.state_dir)
    assert (ca.read_bytes(), ca.stat().st_mtime_ns) == before


# --- discovery and device API ------------------------------------------------

def test_discovery_returns_the_endpoint_document(sim):
    assert api(sim, "GET", "/endpoints/stable.json") == (200, "application/json", compact(endpoints(sim)))
    assert [r["route"] for r in sim.requests()] == ["discovery"]


def test_other_release_is_not_found(sim):
    assert api(sim, "GET", "/endpoints/beta.json")[0] == 404
    assert [r["route"] for r in sim.requests()] == ["unknown"]


def test_registration_is_recorded_and_answered_with_the_account(sim):
    first = call_route(sim, "new")
    again = call_route(sim, "new")
    report = call_route(sim, "newdevice")

    assert first == (200, "application/json", compact(account(sim, UUID, new=True)))
    assert again[2] == compact(account(sim, UUID))
    assert report[2] == compact(account(sim, UUID))
    record = sim.requests("new")[0]
    assert (record["method"], record["path"], record["body"]) == (
        "POST", "/devices/project/v01/p-1/new", REPORT.decode())
    assert record["json"] == json.loads(REPORT)
    assert [h for h in record["headers"] if h[0] in dict(DEVICE_HEADERS)] == [list(h) for h in DEVICE_HEADERS]


def test_account_fields_can_be_overridden(sim):
    sim.set_account({"DEVICE_PING_TTL": 5, "DEVICE_NEW": None, "API_KEY_PUBLISH_EVENTS": "pub-x"})
    body = json.loads(call_route(sim, "new")[2])["body"]
    assert (body["DEVICE_PING_TTL"], "DEVICE_NEW" in body, body["API_KEY_PUBLISH_EVENTS"]) == (5, False, "pub-x")


@pytest.mark.parametrize("route, answer, status, body", [
    ("newdevice", dict(status=500), 500, b'{"statuscode":500,"body":{"error":"Internal Server Error"}}'),
    ("discovery", dict(status=404), 404, b'{"statuscode":404,"body":{"error":"Not Found"}}'),
    ("deleteapp", dict(status=201), 201, b'{"statuscode":201,"body":{"message":"OK"}}'),
    ("new", dict(body="garbage"), 200, b'\xff\xfe\x00garbage\x80\x81{"statuscode":'),
    ("newdevice", dict(body="nonjson", status=503), 503,
     b"<html><body><h1>503 Service Unavailable</h1></body></html>\n"),
    ("discovery", dict(body="wrongshape"), 200,
     b'{"API_ENDPOINT_DEVICES":42,"statuscode":"ok","body":"account","t":"0","m":{}}'),
    ("newdevice", dict(body="empty"), 200, b""),
    ("discovery", dict(json={"API_ENDPOINT": "x"}), 200, b'{"API_ENDPOINT":"x"}'),
])
def test_answer_bodies(sim, route, answer, status, body):
    sim.set_answer(route, **answer)
    got = call_route(sim, route)
    assert (got[0], got[2]) == (status, body)
    assert sim.requests(route)


def test_oversized_answer_is_the_normal_document_padded(sim):
    sim.set_answer("discovery", body="oversized", size=3_000_000)
    body = call_route(sim, "discovery")[2]
    assert len(body) == 3_000_000 and json.loads(body) == endpoints(sim)


@pytest.mark.parametrize("mode, error", [
    ("hang", TimeoutError),
    ("close", http.client.RemoteDisconnected),
    ("truncate", http.client.IncompleteRead),
])
def test_broken_deliveries(sim, mode, error):
    sim.set_answer("newdevice", mode=mode)
    with pytest.raises(error):
        call_route(sim, "newdevice", timeout=0.3)


def test_held_requests_are_answered_once_released(sim):
    sim.set_answer("newdevice", mode="hold", times=2)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        held = [pool.submit(call_route, sim, "newdevice") for _ in range(2)]
        sim.wait_until(lambda: len(sim.requests("newdevice")) == 2)
        time.sleep(0.2)
        assert not any(f.done() for f in held)
        assert control(sim.control_url, "POST", "/answers/release") == (200, {})
        assert [f.result(timeout=5)[0] for f in held] == [200, 200]
    assert call_route(sim, "newdevice")[0] == 200  # the next one is not held


def test_trickle_delivers_the_whole_body_slowly(sim):
    sim.set_answer("discovery", mode="trickle", chunk=64, delay=0.05)
    start = time.monotonic()
    body = call_route(sim, "discovery")[2]
    chunks = -(-len(body) // 64)
    assert body == compact(endpoints(sim)) and time.monotonic() - start >= chunks * 0.05


def test_queued_answers_come_before_the_standing_one(sim):
    statuses = lambda n: [call_route(sim, "newdevice")[0] for _ in range(n)]
    sim.set_answer("newdevice", times=2, status=500)
    assert statuses(3) == [500, 500, 200]
    sim.set_answer("newdevice", times=None, status=404)
    sim.set_answer("newdevice", status=201)
    assert statuses(3) == [201, 404, 404]
    sim.clear_answers()
    assert statuses(1) == [200]


@pytest.mark.parametrize("route, answer", [
    ("nope", {}), ("new", dict(body="nope")), ("new", dict(mode="nope")),
    ("new", dict(status=42)), ("new", dict(colour="red")),
])
def test_bad_answers_are_refused(sim, route, answer):
    with pytest.raises(ValueError):
        sim.set_answer(route, **answer)


# --- PubNub ------------------------------------------------------------------

@pytest.mark.parametrize("method", ["GET", "POST"])
def test_publish_then_subscribe_receives_the_envelope(sim, method):
    payload = {"API_PROJECT_ACTION": "deploy-app https://x.test/a b?c=1&d=/", "n": [1, 2],
               "text": "café ✓ 🚀 <&>"}
    # the subscriber gets the text as published: blanks and raw UTF-8 kept, nothing escaped
    text = json.dumps(payload, ensure_ascii=False, indent=1)
    tt0 = handshake(sim, "ch-a", "dev-1")
    status, _, body = publish(sim, "ch-a", text, "dev-2", method)
    tt = sent_timetoken(body)

    assert status == 200
    reply = subscribe(sim, "ch-a", "dev-1", tt0)
    assert reply == compact({"t": {"t": tt, "r": 1}, "m": [
        message_envelope(sim, "ch-a", "\0", tt, "dev-2")]}).replace(b'"\\u0000"', text.encode())
    assert text.encode() in reply and json.loads(reply)["m"][0]["d"] == payload
    assert [(p["channel"], p["uuid"], p["status"], p["message"], p["text"])
            for p in sim.publications()] == [("ch-a", "dev-2", 200, payload, text)]


def test_cloud_publishes_reach_subscribers_as_the_cloud_wrote_them(sim):
    tt0 = handshake(sim, "ch-u", "dev-1")
    sim.publish("ch-u", {"m": "é ✓ 🚀"})
    sim.publish("ch-u", cloudsim.RawJSON('{ "n" : 1e400 }'))
    reply = subscribe(sim, "ch-u", "dev-1", tt0)
    assert '"d":{"m":"é ✓ 🚀"}'.encode() in reply and b'"d":{ "n" : 1e400 }' in reply


def padded(channel, size, text=""):
    """A message holding text, padded to exactly size bytes URL-encoded with the channel."""
    short = json.dumps({"m": text}, ensure_ascii=False)
    room = size - len(channel) - len(urllib.parse.quote(short, safe=""))
    return json.dumps({"m": text + "a" * room}, ensure_ascii=False)


@pytest.mark.parametrize("method", ["GET", "POST"])
@pytest.mark.parametrize("text", ["", "é ✓ 🚀, {}" * 500],  # counted as sent: 9 bytes for ✓
                         ids=["ascii", "utf-8"])
def test_publish_above_32_kib_url_encoded_is_refused(sim, method, text):
    limit = cloudsim.MAX_MESSAGE_SIZE
    fits, over = padded("ch-l", limit, text), padded("ch-l", limit + 1, text)
    tt0 = handshake(sim, "ch-l", "dev-1")
    refused = publish(sim, "ch-l", over, "dev-2", method)
    assert refused[0] == 414
    assert re.fullmatch(rb'\[0,"Message Too Large","\d{17}"\]', refused[2]), refused[2]
    assert publish(sim, "ch-l", fits, "dev-2", method)[0] == 200
    assert [m["d"] for m in json.loads(subscribe(sim, "ch-l", "dev-1", tt0))["m"]] == [
        json.loads(fits)]
    assert [p["status"] for p in sim.publications()] == [414, 200]
    # the service's limit comes before any steered answer, which stays for the next publish
    sim.set_answer("publish", status=403)
    assert publish(sim, "ch-l", over, "dev-2", method)[0] == 414
    assert publish(sim, "ch-l", fits, "dev-2", method)[0] == 403
    with pytest.raises(ValueError, match="Message Too Large"):
        sim.publish("ch-l", cloudsim.RawJSON(over))


def test_resuming_subscriber_gets_what_it_missed(sim):
    tt0 = handshake(sim, "ch-r", "dev-1")
    tts = [sent_timetoken(publish(sim, "ch-r", str(n), "dev-2")[2]) for n in range(3)]
    replay = lambda since: [(m["d"], m["p"]["t"]) for m in json.loads(subscribe(sim, "ch-r", "dev-1", since))["m"]]
    assert replay(tt0) == list(zip(range(3), tts))
    assert replay(tts[0]) == list(zip(range(1, 3), tts[1:]))


def test_held_poll_returns_when_a_message_arrives(sim):
    tt0 = handshake(sim, "ch-h", "dev-1")
    with concurrent.futures.ThreadPoolExecutor() as pool:
        poll = pool.submit(lambda: (json.loads(subscribe(sim, "ch-h", "dev-1", tt0)), time.monotonic()))
        sim.wait_until(lambda: len(sim.requests("subscribe")) == 2)
        time.sleep(0.1)
        published = time.monotonic()
        sim.publish("ch-h", {"x": 1})
        reply, returned = poll.result()
    assert [(m["d"], m["i"]) for m in reply["m"]] == [({"x": 1}, "cloudsim")]
    assert published <= returned < published + POLL_TIMEOUT


def test_idle_poll_ends_empty_after_the_timeout(sim):
    tt0 = handshake(sim, "ch-i", "dev-1")
    start = time.monotonic()
    reply = json.loads(subscribe(sim, "ch-i", "dev-1", tt0))
    assert reply["m"] == [] and int(reply["t"]["t"]) > int(tt0)
    assert POLL_TIMEOUT <= time.monotonic() - start < POLL_TIMEOUT + 1


def presence_events(reply, channel):
    events = []
    for m in json.loads(reply)["m"]:
        assert (m["c"], m["b"], "i" in m) == (channel + "-pnpres", channel + "-pnpres", False)
        assert abs(m["d"].pop("timestamp") - time.time()) < 5
        events.append(m["d"])
    return events


def test_presence_join(sim):
    tt = handshake(sim, "ch-p,ch-p-pnpres", "watch")
    handshake(sim, "ch-p", "dev-1")
    assert presence_events(subscribe(sim, "ch-p,ch-p-pnpres", "watch", tt), "ch-p") == [
        {"action": "join", "uuid": "watch", "occupancy": 1},
        {"action": "join", "uuid": "dev-1", "occupancy": 2}]


@pytest.mark.parametrize("action", ["leave", "timeout"])
def test_presence_departure(sim, action):
    channel = "ch-" + action
    handshake(sim, channel, "dev-1", heartbeat=0.1 if action == "timeout" else 300)
    tt = handshake(sim, channel + "-pnpres", "watch")
    if action == "leave":
        assert pubnub(sim, "GET", f"/v2/presence/sub-key/{sim.sub_key}/channel/{channel}/leave?uuid=dev-1")[0] == 200
    assert presence_events(subscribe(sim, channel + "-pnpres", "watch", tt), channel) == [
        {"action": action, "uuid": "dev-1", "occupancy": 0}]


@pytest.mark.parametrize("setup, message, status, reason", [
    (dict(status=403), '{"x":1}', 403, "Forbidden"),
    (dict(status=400), '{"x":1}', 400, "Bad Request"),
    ({}, "{not json", 400, "Invalid JSON"),
])
def test_refused_publish_is_not_delivered(sim, setup, message, status, reason):
    if setup:
        sim.set_answer("publish", **setup)
    tt0 = handshake(sim, "ch-f", "dev-1")
    got = publish(sim, "ch-f", message, "dev-2")
    publish(sim, "ch-f", '"ok"', "dev-2")

    assert got[0] == status and re.fullmatch(rb'\[0,"%s","\d{17}"\]' % reason.encode(), got[2])
    assert [m["d"] for m in json.loads(subscribe(sim, "ch-f", "dev-1", tt0))["m"]] == ["ok"]
    assert [p["status"] for p in sim.publications()] == [status, 200]


def test_pubnub_stop_drops_polls_and_start_serves_the_same_port(sim, monkeypatch):
    monkeypatch.setattr(sim, "poll_timeout", 10)
    port = sim.ports["pubnub"]
    tt0 = handshake(sim, "ch-s", "dev-1")
    with concurrent.futures.ThreadPoolExecutor() as pool:
        poll = pool.submit(subscribe, sim, "ch-s", "dev-1", tt0)
        sim.wait_until(lambda: len(sim.requests("subscribe")) == 2)
        sim.stop_server("pubnub")
        with pytest.raises(OSError):
            poll.result(timeout=2)
    with pytest.raises(ConnectionRefusedError):
        handshake(sim, "ch-s", "dev-1")

    sim.publish("ch-s", "while down")
    sim.start_server("pubnub")
    assert sim.ports["pubnub"] == port
    assert [m["d"] for m in json.loads(subscribe(sim, "ch-s", "dev-1", tt0))["m"]] == ["while down"]


# --- control API and command line -------------------------------------------

def control(base, method, path, data=None):
    request = urllib.request.Request(base + path, method=method,
                                     data=None if data is None else json.dumps(data).encode())
    try:
        with urllib.request.urlopen(request, timeout=5) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def test_control_api_steers_the_simulator(sim):
    ctl = lambda method, path, data=None: control(sim.control_url, method, path, data)
    assert ctl("POST", "/answers/newdevice", {"status": 500, "times": 1}) == (200, {})
    assert call_route(sim, "newdevice")[0] == 500
    assert ctl("POST", "/answers/nope", {})[0] == 400
    assert ctl("PUT", "/account", {"DEVICE_PING_TTL": 7}) == (200, {})
    assert json.loads(call_route(sim, "newdevice")[2])["body"]["DEVICE_PING_TTL"] == 7
    assert [r["route"] for r in ctl("GET", "/requests?route=newdevice")[1]] == ["newdevice"] * 2

    tt0 = handshake(sim, "ch-c", "dev-1")
    tt = ctl("POST", "/publish", {"channel": "ch-c", "message": {"x": 1}})[1]["timetoken"]
    assert json.loads(subscribe(sim, "ch-c", "dev-1", tt0))["m"] == [
        message_envelope(sim, "ch-c", {"x": 1}, tt, "cloudsim")]
    assert [p["message"] for p in ctl("GET", "/publications?suffix=-c")[1]] == [{"x": 1}]

    assert ctl("POST", "/servers/api/stop") == (200, {})
    with pytest.raises(ConnectionRefusedError):
        call_route(sim, "discovery")
    assert ctl("POST", "/servers/api/start") == (200, {})
    assert ctl("DELETE", "/records") == (200, {})
    assert ctl("GET", "/requests")[1] == [] and ctl("GET", "/nope")[0] == 404
    assert ctl("GET", "/info")[1]["ca"] == sim.ca_file


def test_files_are_served_and_steerable(sim):
    data = bytes(range(256)) * 40
    assert sim.put_file("app 1.tar.gz", data) == f"{sim.api_base}/files/app%201.tar.gz"
    assert api(sim, "GET", "/files/app%201.tar.gz") == (200, "application/octet-stream", data)
    assert api(sim, "GET", "/files/other")[0] == 404
    sim.set_answer("files", status=404)
    assert api(sim, "GET", "/files/app%201.tar.gz")[:2] == (404, "application/json")
    sim.set_answer("files", mode="truncate")
    with pytest.raises(http.client.IncompleteRead):
        api(sim, "GET", "/files/app%201.tar.gz")
    assert [r["route"] for r in sim.requests()] == ["files", "unknown", "files", "files"]

    ctl = lambda method, path, data=None: control(sim.control_url, method, path, data)
    encoded = base64.b64encode(b"\x00zip").decode()
    assert ctl("PUT", "/files/b.zip", {"base64": encoded}) == (200, {"url": sim.file_url("b.zip")})
    assert api(sim, "GET", "/files/b.zip")[2] == b"\x00zip"
    assert ctl("PUT", "/files/c.zip", {"base64": "not base64!"})[0] == 400
    assert ctl("DELETE", "/files") == (200, {})
    assert api(sim, "GET", "/files/b.zip")[0] == 404


def test_command_line_against_a_served_simulator(tmp_path):
    serve = subprocess.Popen([sys.executable, str(TOOL), "serve", "--port", "0", "--pubnub-port", "0",
                              "--control-port", "0", "--state", str(tmp_path), "--poll-timeout", "5"],
                             stdout=subprocess.PIPE, text=True)
    try:
        info = {}
        while "pubsub_origin =" not in (line := serve.stdout.readline()):
            key, _, value = line.partition(": ")
            info[key] = value.strip()
        ca, api_port = info["ca"], int(info["devices"].split(":")[2].split("/")[0])
        pubnub_port = int(info["pubnub_origin"].split(":")[1])
        cli = lambda *args: subprocess.run([sys.executable, str(TOOL), *args, "--control", info["control"]],
                                           capture_output=True, text=True, check=True).stdout

        https(ca, api_port, "POST", "/devices/project/v01/p-1/new", REPORT, DEVICE_HEADERS)
        assert "POST /devices/project/v01/p-1/new [new]\n" in cli("reports")
        assert f"Api_device_uuid: {UUID}\nContent-Type: application/json\n\n{REPORT.decode()}\n" in cli("reports")

        channel = cloudsim.project_channel("org1", "proj1", "_events")
        path = f"/v2/subscribe/sub-c-cloudsim/{channel}/0?uuid=dev-1&tt=%s&tr=1&heartbeat=300"
        tt0 = json.loads(https(ca, pubnub_port, "GET", path % 0)[2])["t"]["t"]
        job = {"API_PROJECT_ACTION": "ping", "API_DEVICE_PUBLIC_UUID": "*"}
        assert channel in cli("publish-job", "--project-org", "org1", "--project-id", "proj1", json.dumps(job))
        assert [(m["c"], m["d"]) for m in json.loads(https(ca, pubnub_port, "GET", path % tt0)[2])["m"]] == [
            (channel, job)]

        status_channel = cloudsim.project_channel("org1", "proj1", "_status")
        https(ca, pubnub_port, "POST", f"/publish/pub-c-cloudsim/sub-c-cloudsim/0/{status_channel}/0?uuid=device-m",
              b'{"API_DEVICE_STATUS":"ONLINE"}')
        lines = cli("status-messages").splitlines()
        assert len(lines) == 1 and lines[0].endswith(f' {status_channel} device-m {{"API_DEVICE_STATUS":"ONLINE"}}')

        (tmp_path / "app.tgz").write_bytes(b"\x1f\x8b payload")
        url = cli("put-file", "app.tgz", str(tmp_path / "app.tgz")).strip()
        assert url == f"https://127.0.0.1:{api_port}/files/app.tgz"
        assert https(ca, api_port, "GET", "/files/app.tgz")[2] == b"\x1f\x8b payload"
    finally:
        serve.terminate()
    assert serve.wait(timeout=5) == 0


def test_connections_record_their_bytes_on_the_wire_and_their_requests(sim):
    conn = http.client.HTTPSConnection("127.0.0.1", sim.ports["api"], timeout=5,
                                       context=ssl.create_default_context(cafile=sim.ca_file))
    for _ in range(2):  # one kept connection, two requests
        conn.request("GET", "/endpoints/stable.json")
        body = conn.getresponse().read()
    conn.close()
    api(sim, "GET", "/endpoints/stable.json")
    closed = sim.wait_until(lambda: len(sim.connections()) == 2 and sim.connections())
    kept, single = sorted(closed, key=lambda c: c["connection"])
    ids = [r["connection"] for r in sim.requests("discovery")]
    assert ids == [kept["connection"]] * 2 + [single["connection"]]
    for c in closed:
        assert c["server"] == "api"
        # a TLS handshake carries certificates both ways: far more than nothing
        assert c["handshake_in"] > 200 and c["handshake_out"] > 500
        assert c["bytes_in"] > c["handshake_in"] and c["bytes_out"] > c["handshake_out"]
    assert kept["bytes_out"] - kept["handshake_out"] >= 2 * len(body)
    assert control(sim.control_url, "GET", "/connections") == (200, sim.connections())
