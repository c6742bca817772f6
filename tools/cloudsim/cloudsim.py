#!/usr/bin/python3
"""Cloud simulator: endpoint discovery, the cloud device API and a PubNub REST
origin over HTTPS on 127.0.0.1, steered through a plain-HTTP control API or
in-process through the CloudSim class. Standard library only."""

import argparse
import base64
import fcntl
import hashlib
import http
import http.server
import itertools
import json
import os
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import tempfile
import time
import urllib.parse
import urllib.request
from collections import deque

import repo

# Shared with the agent: every component that derives channel names uses it.
CHANNEL_SALT = "582904173"

RELEASE = "stable"
ENDPOINTS_PATH = "/endpoints/"
DEVICES_PATH = "/devices"
FILES_PATH = "/files/"
REPO_PATH = "/repo/"
# the repository's signing key, made once per state directory like the CA
REPO_KEY = "repo-key.gpg"
REPO_SECRET_KEY = "repo-key.secret.gpg"
DEFAULT_STATE_DIR = "/tmp/cloudsim"
DEFAULT_PUB_KEY = "pub-c-cloudsim"
DEFAULT_SUB_KEY = "sub-c-cloudsim"
CLOUD_UUID = "cloudsim"
DEFAULT_PING_TTL = 300
DEFAULT_POLL_TIMEOUT = 280.0  # PubNub's own subscribe hold time
DEFAULT_HEARTBEAT = 300.0
REGION = 1
HISTORY_LIMIT = 100  # messages kept per channel for subscribers that resume
POLL_BATCH = 100  # messages handed out per subscribe reply
PRESENCE_TICK = 0.25  # how often held polls look for presence time-outs
RECORD_LIMIT = 10000
HANDSHAKE_TIMEOUT = 10
IDLE_TIMEOUT = 120
# PubNub refuses a message whose channel and text, URL-encoded, exceed 32 KiB.
MAX_MESSAGE_SIZE = 32 * 1024

CONNECTION_IDS = itertools.count(1)

# Routes whose answers a test can steer.
ROUTES = ("discovery", "new", "newdevice", "deleteapp", "publish", "subscribe", "files")
DEVICE_OPS = ("new", "newdevice", "deleteapp")
REPORT_ROUTES = DEVICE_OPS

# Bodies that replace the route's normal answer.
GARBAGE = b'\xff\xfe\x00garbage\x80\x81{"statuscode":'
NON_JSON = b"<html><body><h1>503 Service Unavailable</h1></body></html>\n"
# Every field has the wrong type for every route: discovery, account, publish, subscribe.
WRONG_SHAPE = b'{"API_ENDPOINT_DEVICES":42,"statuscode":"ok","body":"account","t":"0","m":{}}'
CANNED_BODIES = {"garbage": GARBAGE, "nonjson": NON_JSON, "wrongshape": WRONG_SHAPE, "empty": b""}
BODY_KINDS = ("normal", "oversized") + tuple(CANNED_BODIES)
# reply: at once; hang: never; hold: once released (release_held), then as reply;
# close: drop the connection unanswered;
# truncate: announce the full length, send half, close; trickle: `chunk` bytes every `delay` s.
MODES = ("reply", "hang", "hold", "close", "truncate", "trickle")
DEFAULT_ANSWER = {"status": 200, "body": "normal", "mode": "reply",
                  "delay": 1.0, "chunk": 16, "size": 8 * 1024 * 1024}

JSON_TYPE = "application/json"
FILE_TYPE = "application/octet-stream"


class RawJSON:
    """A published message sent on exactly as this text (or these bytes), for JSON that Python
    would not write the same way (1e400 would become Infinity, "é" would become "\\u00e9") and
    for what is not JSON."""

    def __init__(self, text):
        self.text = text


def _refuse_constant(name):
    raise ValueError(f"{name} is not JSON")


def parse_message(text):
    """A published text as a value, and None; or the text and the reason PubNub refuses it."""
    try:
        return json.loads(text, parse_constant=_refuse_constant), None
    except ValueError:
        return text, "Invalid JSON"


def message_text(message):
    """The text a publisher sends for a message: RawJSON as it is, a value as JSON.stringify
    writes it (compact, UTF-8 as it is)."""
    if isinstance(message, RawJSON):
        return message.text
    return json.dumps(message, separators=(",", ":"), ensure_ascii=False)


def message_size(channel, text):
    """The size PubNub limits: channel and message URL-encoded, as a GET publish carries them."""
    return len(urllib.parse.quote(channel, safe="")) + len(urllib.parse.quote(text, safe=""))


def dumps(value):
    raws = []

    def raw(o):
        if not isinstance(o, RawJSON):
            raise TypeError(f"{type(o).__name__} is not JSON")
        raws.append(o.text)
        return f"\0raw{len(raws) - 1}\0"
    text = json.dumps(value, separators=(",", ":"), default=raw).encode()
    for i, t in enumerate(raws):
        text = text.replace(json.dumps(f"\0raw{i}\0").encode(),
                            t if isinstance(t, bytes) else t.encode(), 1)
    return text


def phrase(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"


def channel_id(a, b):
    """SHA-1 of A, the salt and B as 40 lower-case hex digits."""
    return hashlib.sha1((a + CHANNEL_SALT + b).encode()).hexdigest()


def project_channel(org, project, suffix):
    return "cv_iot_channel_project_" + channel_id(org, project) + suffix


# --- TLS -------------------------------------------------------------------

OPENSSL_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = cloudsim
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,IP:::1,DNS:localhost,DNS:cloudsim.test
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""
TLS_FILES = ("ca.pem", "ca.key", "server.pem", "server.key")


def tcp_bytes(sock):
    """The connection's bytes on the wire so far, TLS records included, from the kernel's
    counters (struct tcp_info: tcpi_bytes_acked, tcpi_bytes_received): (received, sent)."""
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 136)
    except OSError:
        return 0, 0
    if len(info) < 136:
        return 0, 0
    sent, received = struct.unpack_from("=QQ", info, 120)
    return received, sent


def ensure_certificates(state_dir):
    """Makes the test CA and the server certificate once; later starts reuse them."""
    os.makedirs(state_dir, exist_ok=True)
    paths = {name: os.path.join(state_dir, name) for name in TLS_FILES}
    # Two simulators starting on one state directory must not mix two CAs.
    with open(os.path.join(state_dir, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not all(os.path.exists(p) for p in paths.values()):
            _make_certificates(state_dir)
    return paths


def _make_certificates(d):
    config = os.path.join(d, "openssl.cnf")
    with open(config, "w") as f:
        f.write(OPENSSL_CONFIG)
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    p = lambda name: os.path.join(d, name)
    for args in (
        ["req", "-config", config, "-x509", *key, "-keyout", p("ca.key"), "-out", p("ca.pem"),
         "-days", "3650", "-subj", "/CN=cloudsim test CA", "-extensions", "ca_ext"],
        ["req", "-config", config, "-new", *key, "-keyout", p("server.key"), "-out", p("server.csr"),
         "-subj", "/CN=127.0.0.1"],
        ["x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
         "-set_serial", str(time.time_ns()), "-days", "825", "-out", p("server.pem"),
         "-extfile", config, "-extensions", "server_ext"],
    ):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    os.remove(p("server.csr"))
    os.chmod(p("ca.key"), 0o600)
    os.chmod(p("server.key"), 0o600)


def ensure_repo_key(state_dir):
    """The test signing key of the repository, public and secret halves, made once; their paths."""
    public, secret = (os.path.join(state_dir, n) for n in (REPO_KEY, REPO_SECRET_KEY))
    with open(os.path.join(state_dir, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (os.path.exists(public) and os.path.exists(secret)):
            home = tempfile.mkdtemp(prefix="cloudsim-gpg-")
            try:
                fpr = repo.generate_key(home, "cloudsim test repository <repo@cloudsim.invalid>")
                repo.save(secret, repo.gpg(home, "--export-secret-keys", fpr), 0o600)
                repo.save(public, repo.gpg(home, "--export", fpr))
            finally:
                repo.remove_gpg_home(home)
    return public, secret


# --- HTTP plumbing ---------------------------------------------------------

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = IDLE_TIMEOUT
    server_version = "cloudsim"
    sys_version = ""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.dispatch(self)

    do_POST = do_PUT = do_DELETE = do_GET

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send_bytes(self, status, body, content_type=JSON_TYPE):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    """Threaded server on loopback, TLS when given a context; halt() also drops
    the open connections so clients see the outage at once."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, dispatch, context, host="127.0.0.1"):
        if ":" in host:
            self.address_family = socket.AF_INET6
        self.dispatch = dispatch
        self.context = context
        self.stopping = threading.Event()
        self.connections = set()
        self.connections_lock = threading.Lock()
        self.on_connection = None  # called with (conn id, handshake bytes, total bytes)
        super().__init__((host, port), Handler)

    def server_bind(self):
        # HTTPServer's version does a name lookup we do not need.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, in the connection's thread, so a silent
        # client cannot hold up the accept loop.
        handshake = None
        try:
            # Replies go out as a header write and a body write: with Nagle's algorithm the
            # body would wait for the client's delayed ACK of the headers (40 ms).
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.context:
                request.settimeout(HANDSHAKE_TIMEOUT)
                request = self.context.wrap_socket(request, server_side=True)
                handshake = tcp_bytes(request)
                request.conn_id = next(CONNECTION_IDS)
            with self.connections_lock:
                self.connections.add(request)
            super().finish_request(request, client_address)
        except OSError:
            pass
        finally:
            with self.connections_lock:
                self.connections.discard(request)
            if handshake and self.on_connection:
                self.on_connection(request.conn_id, handshake, tcp_bytes(request))
            request.close()

    def halt(self):
        self.stopping.set()
        self.shutdown()
        self.server_close()
        with self.connections_lock:
            for conn in list(self.connections):
                try:
                    socket.socket.shutdown(conn, socket.SHUT_RDWR)
                except OSError:
                    pass


def deliver(handler, answer, normal, normal_type=JSON_TYPE):
    """Answers one request as `answer` says; normal(status) builds the route's
    usual body, or gives None to drop the connection (server stopping)."""
    mode = answer["mode"]
    if mode == "hang":
        handler.server.stopping.wait()
    if mode == "hold" and not handler.server.hold(handler.server.stopping):
        handler.close_connection = True
        return
    if mode in ("hang", "close"):
        handler.close_connection = True
        return
    status, kind = answer["status"], answer["body"]
    # a route's error answers are JSON whatever its normal body
    plain = "json" not in answer and kind not in CANNED_BODIES and status == 200
    content_type = normal_type if plain else JSON_TYPE
    if "json" in answer:
        body = dumps(answer["json"])
    elif kind in CANNED_BODIES:
        body = CANNED_BODIES[kind]
        if kind == "nonjson":
            content_type = "text/html"
    else:
        body = normal(status)
        if body is None:
            handler.close_connection = True
            return
        if kind == "oversized":
            body += b" " * max(0, answer["size"] - len(body))
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    if mode == "truncate":
        handler.wfile.write(body[: len(body) // 2])
        handler.close_connection = True
    elif mode == "trickle":
        for i in range(0, len(body), answer["chunk"]):
            if handler.server.stopping.wait(answer["delay"]):
                handler.close_connection = True
                return
            handler.wfile.write(body[i:i + answer["chunk"]])
    else:
        handler.wfile.write(body)


class Answers:
    """Per route: a queue of next answers, then a standing answer, then the default."""

    def __init__(self):
        self.lock = threading.Lock()
        self.released = threading.Condition()
        self.releases = 0
        self.clear()

    def hold(self, stopping):
        """Waits until release() or the server stops; whether it was released."""
        with self.released:
            mine = self.releases
            while self.releases == mine and not stopping.is_set():
                self.released.wait(0.05)
            return self.releases != mine

    def release(self):
        with self.released:
            self.releases += 1
            self.released.notify_all()

    def clear(self):
        with self.lock:
            self.queued = {route: deque() for route in ROUTES}
            self.standing = {}

    def set(self, route, times, fields):
        if route not in ROUTES:
            raise ValueError(f"unknown route {route!r}; routes: {', '.join(ROUTES)}")
        unknown = set(fields) - set(DEFAULT_ANSWER) - {"json"}
        if unknown:
            raise ValueError(f"unknown answer fields {sorted(unknown)}")
        answer = dict(DEFAULT_ANSWER, **fields)
        if answer["body"] not in BODY_KINDS or answer["mode"] not in MODES:
            raise ValueError(f"body must be one of {BODY_KINDS}, mode one of {MODES}")
        if not (isinstance(answer["status"], int) and 100 <= answer["status"] <= 599):
            raise ValueError("status must be an HTTP status code")
        with self.lock:
            if times is None:
                self.standing[route] = answer
            else:
                self.queued[route].extend([answer] * int(times))

    def take(self, route):
        with self.lock:
            if self.queued[route]:
                return self.queued[route].popleft()
            return self.standing.get(route, DEFAULT_ANSWER)


# --- PubNub ----------------------------------------------------------------

class PubNub:
    """Channels, history and presence; outlives stops of the PubNub server."""

    def __init__(self):
        self.cond = threading.Condition()
        self.last_tt = 0
        self.history = {}  # (sub_key, channel) -> deque of (timetoken, envelope)
        self.present = {}  # (sub_key, channel) -> {uuid: [polls held, last seen, heartbeat]}

    def _timetoken(self):
        # 17 digits, 100 ns units, strictly increasing so no message shares a timetoken.
        self.last_tt = max(time.time_ns() // 100, self.last_tt + 1)
        return self.last_tt

    def timetoken(self):
        with self.cond:
            return self._timetoken()

    def publish(self, sub_key, channel, payload, uuid):
        with self.cond:
            return self._append(sub_key, channel, payload, uuid)

    def _append(self, sub_key, channel, payload, uuid):
        tt = self._timetoken()
        envelope = {"a": "0", "f": 0}
        if uuid is not None:
            envelope["i"] = uuid
        envelope.update({"p": {"t": str(tt), "r": REGION}, "k": sub_key, "c": channel,
                         "d": payload, "b": channel})
        self.history.setdefault((sub_key, channel), deque(maxlen=HISTORY_LIMIT)).append((tt, envelope))
        self.cond.notify_all()
        return tt

    def _presence_event(self, sub_key, channel, action, uuid):
        occupancy = len(self.present.get((sub_key, channel), {}))
        self._append(sub_key, channel + "-pnpres",
                     {"action": action, "uuid": uuid, "timestamp": int(time.time()),
                      "occupancy": occupancy}, None)

    def _members(self, sub_key, channels):
        for channel in channels:
            if not channel.endswith("-pnpres"):
                yield channel, self.present.setdefault((sub_key, channel), {})

    def _enter(self, sub_key, channels, uuid, heartbeat):
        for channel, members in self._members(sub_key, channels):
            if uuid not in members:
                members[uuid] = [0, 0.0, heartbeat]
                self._presence_event(sub_key, channel, "join", uuid)
            members[uuid][0] += 1
            members[uuid][1:] = [time.monotonic(), heartbeat]

    def _exit(self, sub_key, channels, uuid):
        for _, members in self._members(sub_key, channels):
            if uuid in members:
                members[uuid][0] -= 1
                members[uuid][1] = time.monotonic()

    def _reap(self):
        now = time.monotonic()
        for (sub_key, channel), members in list(self.present.items()):
            for uuid, (held, seen, heartbeat) in list(members.items()):
                if held <= 0 and now - seen > heartbeat:
                    del members[uuid]
                    self._presence_event(sub_key, channel, "timeout", uuid)

    def leave(self, sub_key, channels, uuid):
        with self.cond:
            for channel, members in self._members(sub_key, channels):
                if members.pop(uuid, None) is not None:
                    self._presence_event(sub_key, channel, "leave", uuid)

    def _since(self, sub_key, channels, tt):
        found = [item for channel in channels
                 for item in self.history.get((sub_key, channel), ()) if item[0] > tt]
        return sorted(found, key=lambda item: item[0])[:POLL_BATCH]

    def poll(self, sub_key, channels, uuid, tt, heartbeat, timeout, stopping):
        """One subscribe call: the reply body, or None when the server stops."""
        reply = lambda t, found: dumps({"t": {"t": str(t), "r": REGION},
                                        "m": [envelope for _, envelope in found]})
        with self.cond:
            self._reap()
            if tt == 0:
                # The handshake's timetoken comes before the join, so the
                # subscriber's next poll brings its own join event.
                now = self._timetoken()
                self._enter(sub_key, channels, uuid, heartbeat)
                self._exit(sub_key, channels, uuid)
                return reply(now, [])
            self._enter(sub_key, channels, uuid, heartbeat)
            try:
                deadline = time.monotonic() + timeout
                while True:
                    found = self._since(sub_key, channels, tt)
                    if found:
                        return reply(found[-1][0], found)
                    if stopping.is_set():
                        return None
                    remaining = deadline - time.monotonic()
                    if remaining <= 0:
                        return reply(self._timetoken(), [])
                    self.cond.wait(min(remaining, PRESENCE_TICK))
                    self._reap()
            finally:
                self._exit(sub_key, channels, uuid)

    def wake(self):
        with self.cond:
            self.cond.notify_all()


# --- the simulator ---------------------------------------------------------

class CloudSim:
    """The simulator in this process: start() serves on background threads,
    stop() ends it. Port 0 picks a free port, kept for restarts; control_port
    None runs no control API. wait_until's time limits are multiplied by
    patience, for devices that run slowly (emulated)."""

    def __init__(self, state_dir=DEFAULT_STATE_DIR, port=0, pubnub_port=0, control_port=None,
                 poll_timeout=DEFAULT_POLL_TIMEOUT, pub_key=DEFAULT_PUB_KEY,
                 sub_key=DEFAULT_SUB_KEY, log=None, patience=1.0, host="127.0.0.1", name=None,
                 repository=None, connection_log=None):
        # host: the address it listens on (an IPv6 one too); name: the host its URLs name,
        # by default the address
        self.host = host
        self.name = name or (f"[{host}]" if ":" in host else host)
        self.state_dir = state_dir
        self.repo_dir = repository
        self._own_repo = repository is None
        self.repo_keys = None
        self.poll_timeout = poll_timeout
        self.patience = patience
        self.pub_key, self.sub_key = pub_key, sub_key
        self.log = log
        self.connection_log = connection_log
        self.ports = {"api": port, "pubnub": pubnub_port, "control": control_port}
        self.servers = {}
        self.tls = None
        self.context = None
        self.pubnub = PubNub()
        self.answers = Answers()
        self.records = threading.Condition(threading.RLock())
        self._requests = deque(maxlen=RECORD_LIMIT)
        self._publications = deque(maxlen=RECORD_LIMIT)
        self._connections = deque(maxlen=RECORD_LIMIT)
        self._seq = 0
        self._account = {}
        self._devices = set()
        self._files = {}

    # lifecycle

    def start(self):
        self.tls = ensure_certificates(self.state_dir)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(self.tls["server.pem"], self.tls["server.key"])
        self.repo_keys = ensure_repo_key(self.state_dir)
        if self.repo_dir is None:
            self.repo_dir = tempfile.mkdtemp(prefix="cloudsim-repo-")
        for name, port in self.ports.items():
            if port is not None:
                self.start_server(name)
        return self

    def stop(self):
        for name in list(self.servers):
            self.stop_server(name)
        if self._own_repo and self.repo_dir:
            shutil.rmtree(self.repo_dir, ignore_errors=True)
            self.repo_dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def start_server(self, name):
        """Starts "api" (discovery and device API), "pubnub" or "control" on its port."""
        if name in self.servers:
            return
        dispatch = {"api": self._serve_api, "pubnub": self._serve_pubnub,
                    "control": self._serve_control}[name]
        server = Server(self.ports[name], dispatch, None if name == "control" else self.context,
                        self.host)
        server.hold = self.answers.hold
        server.on_connection = lambda *c: self._record_connection(name, *c)
        self.ports[name] = server.server_address[1]
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                         daemon=True, name=f"cloudsim-{name}").start()
        self.servers[name] = server

    def stop_server(self, name):
        server = self.servers.pop(name, None)
        if server:
            server.halt()
            self.pubnub.wake()

    # where things are

    @property
    def ca_file(self):
        return self.tls["ca.pem"]

    @property
    def api_base(self):
        return f"https://{self.name}:{self.ports['api']}"

    @property
    def endpoints_url(self):
        return self.api_base + ENDPOINTS_PATH

    @property
    def devices_url(self):
        return self.api_base + DEVICES_PATH

    @property
    def repository_url(self):
        """The `repository` setting that points the agent here."""
        return self.api_base + REPO_PATH

    @property
    def repo_key_file(self):
        """The repository's public key (binary OpenPGP), as apt's Signed-By takes it."""
        return self.repo_keys[0]

    @property
    def pubnub_origin(self):
        return f"{self.name}:{self.ports['pubnub']}"

    @property
    def control_url(self):
        return f"http://{self.name}:{self.ports['control']}"

    def info(self):
        return {"endpoints": self.endpoints_url, "discovery": self.endpoints_url + RELEASE + ".json",
                "devices": self.devices_url, "pubnub_origin": self.pubnub_origin,
                "control": self.control_url if self.ports["control"] is not None else None,
                "repository": self.repository_url, "repo_key": self.repo_key_file,
                "ca": self.ca_file, "pub_key": self.pub_key, "sub_key": self.sub_key,
                "channel_salt": CHANNEL_SALT}

    # steering

    def set_answer(self, route, times=1, **answer):
        """The next `times` requests on `route` (every one when times is None)
        get `answer`: status, body, mode, json, delay, chunk, size."""
        self.answers.set(route, times, answer)

    def release_held(self):
        """Answers every request held by a "hold" answer so far."""
        self.answers.release()

    def clear_answers(self):
        self.answers.clear()

    def set_account(self, fields):
        """Fields merged over every account body; a None value removes the key
        (e.g. {"DEVICE_NEW": None}, {"DEVICE_PING_TTL": 5})."""
        self._account = dict(fields)

    def put_file(self, name, data):
        """Serves data (bytes) at GET /files/<name> on the device-API port; returns its URL."""
        self._files[name] = bytes(data)
        return self.file_url(name)

    def remove_files(self):
        self._files.clear()

    def file_url(self, name):
        return self.api_base + FILES_PATH + urllib.parse.quote(name)

    def publish_package(self, suite, deb):
        """Adds a .deb to the repository's suite ("stable", "beta"), its indexes made and signed
        again; earlier versions stay installable."""
        repo.publish(self.repo_dir, suite, [deb], self.repo_keys[1])

    def corrupt_repository(self, suite):
        """Signs the suite's Release again with a key nobody trusts: apt must refuse it."""
        home = tempfile.mkdtemp(prefix="cloudsim-gpg-")
        try:
            repo.generate_key(home, "cloudsim impostor <impostor@cloudsim.invalid>")
            repo.resign(self.repo_dir, suite, home)
        finally:
            repo.remove_gpg_home(home)

    def repo_bytes(self, after=0):
        """Bytes served under /repo/ since the record `after`."""
        return sum(r.get("sent", 0) for r in self.requests("repo", after))

    def publish(self, channel, message, sub_key=None, uuid=CLOUD_UUID, pub_key=None):
        """Publishes as the cloud would (a value, or RawJSON for exact text); returns the
        timetoken text. A message above PubNub's limit raises ValueError."""
        sub_key = sub_key or self.sub_key
        text = message_text(message)
        if message_size(channel, text) > MAX_MESSAGE_SIZE:
            raise ValueError("Message Too Large")
        tt = self.pubnub.publish(sub_key, channel, RawJSON(text), uuid)
        self._record_publication(channel, sub_key, pub_key or self.pub_key, uuid, 200, tt,
                                 parse_message(text)[0], text)
        return str(tt)

    def inject(self, channel, data, sub_key=None):
        """Puts bytes on a channel as a message's text, unchecked, as no publish could: invalid
        JSON or UTF-8, any size. Returns the timetoken text."""
        sub_key = sub_key or self.sub_key
        return str(self.pubnub.publish(sub_key, channel, RawJSON(bytes(data)), CLOUD_UUID))

    # records

    def requests(self, route=None, after=0):
        with self.records:
            return [r for r in self._requests if r["seq"] > after and route in (None, r["route"])]

    def connections(self, after=0):
        with self.records:
            return [c for c in self._connections if c["seq"] > after]

    def publications(self, suffix="", after=0):
        with self.records:
            return [p for p in self._publications
                    if p["seq"] > after and p["channel"].endswith(suffix)]

    def clear(self):
        """Forgets requests, publications, connections and which devices registered."""
        with self.records:
            self._requests.clear()
            self._publications.clear()
            self._connections.clear()
            self._devices.clear()

    def wait_until(self, predicate, timeout=10.0):
        """Waits until predicate() is truthy after a new record; returns its value."""
        deadline = time.monotonic() + timeout * self.patience
        with self.records:
            while not (value := predicate()):
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError("cloudsim: condition not met in time")
                self.records.wait(remaining)
            return value

    def _next_record(self, **fields):
        with self.records:
            self._seq += 1
            return dict(seq=self._seq, time=time.time(), **fields)

    def _record(self, route, handler, body, **extra):
        text = body.decode("utf-8", "replace")
        try:
            parsed = json.loads(text)
        except ValueError:
            parsed = None
        with self.records:
            record = self._next_record(route=route, method=handler.command, path=handler.path,
                                       headers=[[k, v] for k, v in handler.headers.items()],
                                       body=text, json=parsed,
                                       connection=getattr(handler.request, "conn_id", None),
                                       **extra)
            self._requests.append(record)
            self.records.notify_all()
        if self.log:
            self.log(record)
        return record

    def _record_connection(self, server, conn_id, handshake, total):
        with self.records:
            record = self._next_record(
                server=server, connection=conn_id, handshake_in=handshake[0],
                handshake_out=handshake[1], bytes_in=total[0], bytes_out=total[1])
            self._connections.append(record)
            self.records.notify_all()
        if self.connection_log:
            self.connection_log(record)

    def _record_publication(self, channel, sub_key, pub_key, uuid, status, tt, message, text):
        with self.records:
            self._publications.append(self._next_record(
                channel=channel, sub_key=sub_key, pub_key=pub_key, uuid=uuid, status=status,
                timetoken=str(tt), message=message, text=text))
            self.records.notify_all()

    # discovery and device API

    def endpoints_document(self):
        return {"API_ENDPOINT": self.api_base, "API_ENDPOINT_DEVICES": self.devices_url,
                "EndpointsDevices": [self.devices_url], "EndpointsPubSub": [self.pubnub_origin]}

    def account(self, status, uuid, registering):
        with self.records:
            new = registering and uuid not in self._devices
            if registering:
                self._devices.add(uuid)
        body = {"Version": "cloudsim/1", "DEVICE_PING_TTL": DEFAULT_PING_TTL}
        if new:
            body["DEVICE_NEW"] = True
        body["API_DEVICE_AUTH_ACCESS"] = {
            "tavrik_scope": "device",
            "ApiEndpoints": self.endpoints_document(),
            "ApiDeviceAuthKeys": [{
                "Header": {"Alg": "HS256", "Typ": "JWT"},
                "Payload": {"token_use": "device", "exp": 4102444800, "sub": uuid,
                            "iss": "cloudsim", "tavrik_scope": "device"},
                "Signature": "cloudsim",
                "Key": "cloudsim-device-key-" + uuid}]}
        body.update({"API_KEY_PUBLISH_EVENTS": self.pub_key, "API_KEY_SUBSCRIBE_EVENTS": self.sub_key,
                     "API_KEY_PUBLISH_RESPONSES": self.pub_key,
                     "API_KEY_SUBSCRIBE_RESPONSES": self.sub_key})
        body.update(self._account)
        return {"statuscode": status, "body": {k: v for k, v in body.items() if v is not None}}

    def _serve_api(self, h):
        path = h.path.partition("?")[0]
        body = h.read_body()
        route = None
        if h.command == "GET" and path == ENDPOINTS_PATH + RELEASE + ".json":
            route = "discovery"
        elif h.command == "POST" and path.startswith(DEVICES_PATH + "/project/v01/"):
            parts = path[len(DEVICES_PATH + "/project/v01/"):].split("/")
            if len(parts) == 2 and parts[0] and parts[1] in DEVICE_OPS:
                route = parts[1]
        elif h.command == "GET" and path.startswith(FILES_PATH):
            name = urllib.parse.unquote(path[len(FILES_PATH):])
            if name in self._files:
                route = "files"
        elif h.command == "GET" and path.startswith(REPO_PATH):
            self._serve_repo(h, urllib.parse.unquote(path[len(REPO_PATH):]), body)
            return
        record = self._record(route or "unknown", h, body)
        if route is None:
            h.send_bytes(404, dumps({"statuscode": 404, "body": {"error": phrase(404)}}))
            return

        if route == "files":
            data = self._files.get(name)
            deliver(h, self.answers.take(route),
                    lambda status: data if status == 200 and data is not None
                    else dumps({"statuscode": status, "body": {"error": phrase(status)}}),
                    FILE_TYPE)
            return

        def normal(status):
            if status not in (200, 201):
                return dumps({"statuscode": status, "body": {"error": phrase(status)}})
            if route == "discovery":
                return dumps(self.endpoints_document())
            if route == "deleteapp":
                return dumps({"statuscode": status, "body": {"message": "OK"}})
            report = record["json"] if isinstance(record["json"], dict) else {}
            uuid = report.get("API_DEVICE_UUID") or h.headers.get("API_DEVICE_UUID") or ""
            return dumps(self.account(status, uuid, route == "new"))

        deliver(h, self.answers.take(route), normal)

    def _serve_repo(self, h, rel, body):
        """A file of the repository; never a hidden one (the lock) nor one outside it."""
        data = None
        parts = rel.split("/")
        if self.repo_dir and all(p and not p.startswith(".") for p in parts):
            root = os.path.realpath(self.repo_dir)
            full = os.path.realpath(os.path.join(root, *parts))
            if full.startswith(root + os.sep) and os.path.isfile(full):
                with open(full, "rb") as f:
                    data = f.read()
        self._record("repo", h, body, sent=len(data or b""))
        if data is None:
            h.send_bytes(404, dumps({"statuscode": 404, "body": {"error": phrase(404)}}))
        else:
            h.send_bytes(200, data, FILE_TYPE)

    # PubNub REST

    def _serve_pubnub(self, h):
        raw, _, query = h.path.partition("?")
        q = {k: v[-1] for k, v in urllib.parse.parse_qs(query).items()}
        seg = raw.split("/", 7)  # a GET publish keeps its message whole in the last piece
        body = h.read_body()
        get = h.command == "GET"
        if seg[1:2] == ["publish"] and len(seg) == (8 if get else 7):
            self._record("publish", h, body)
            self._publish(h, q, seg, seg[7] if get else None, body)
        elif seg[1:3] == ["v2", "subscribe"] and len(seg) == 6 and get:
            self._record("subscribe", h, body)
            self._subscribe(h, q, urllib.parse.unquote(seg[3]), urllib.parse.unquote(seg[4]))
        elif (len(seg) == 8 and seg[1:4] == ["v2", "presence", "sub-key"] and seg[5] == "channel"
              and seg[7] == "leave" and get):
            self._record("leave", h, body)
            self.pubnub.leave(urllib.parse.unquote(seg[4]),
                              urllib.parse.unquote(seg[6]).split(","), q.get("uuid", ""))
            h.send_bytes(200, dumps({"status": 200, "message": "OK", "action": "leave",
                                     "service": "Presence"}))
        elif raw == "/time/0" and get:
            h.send_bytes(200, dumps([self.pubnub.timetoken()]))
        else:
            self._record("unknown", h, body)
            h.send_bytes(404, dumps({"status": 404, "error": True, "message": phrase(404)}))

    def _publish(self, h, q, seg, path_message, body):
        pub_key, sub_key, channel = (urllib.parse.unquote(s) for s in (seg[2], seg[3], seg[5]))
        text = urllib.parse.unquote(path_message) if path_message is not None else body.decode(
            "utf-8", "replace")
        uuid = q.get("uuid", "")
        message, reason = parse_message(text)
        # Counted as the service counts it, before anything else: what a GET carries in its
        # path, and a POST's body as a GET would carry it.
        size = (len(seg[5]) + len(path_message) if path_message is not None
                else message_size(channel, text))
        if size > MAX_MESSAGE_SIZE:
            answer, reason = dict(DEFAULT_ANSWER, status=414), "Message Too Large"
        else:
            answer = self.answers.take("publish")
            if reason:
                answer = dict(answer, status=400)
        # Only a publish answered 200 reaches subscribers, whatever the delivery mode, and
        # they get the published text as it is.
        if answer["status"] == 200:
            tt = self.pubnub.publish(sub_key, channel, RawJSON(text), uuid)
        else:
            tt = self.pubnub.timetoken()
        self._record_publication(channel, sub_key, pub_key, uuid, answer["status"], tt, message,
                                 text)
        deliver(h, answer, lambda status: dumps(
            [1, "Sent", str(tt)] if status == 200 else [0, reason or phrase(status), str(tt)]))

    def _subscribe(self, h, q, sub_key, channels):
        try:
            tt = int(q.get("tt") or 0)
            heartbeat = float(q.get("heartbeat") or DEFAULT_HEARTBEAT)
        except ValueError:
            h.send_bytes(400, dumps({"status": 400, "error": True, "message": "Invalid Arguments"}))
            return
        channels = [c for c in channels.split(",") if c]

        def normal(status):
            if status != 200:
                return dumps({"status": status, "error": True, "message": phrase(status),
                              "service": "Balancer"})
            return self.pubnub.poll(sub_key, channels, q.get("uuid", ""), tt, heartbeat,
                                    self.poll_timeout, h.server.stopping)

        deliver(h, self.answers.take("subscribe"), normal)

    # control API (plain HTTP on loopback)

    def _serve_control(self, h):
        path, _, query = h.path.partition("?")
        q = {k: v[-1] for k, v in urllib.parse.parse_qs(query).items()}
        try:
            data = json.loads(h.read_body() or b"null")
            result = self._control(h.command, path.strip("/").split("/"), q, data)
        except (ValueError, TypeError, KeyError) as e:
            h.send_bytes(400, dumps({"error": str(e)}))
            return
        if result is None:
            h.send_bytes(404, dumps({"error": "no such control request"}))
        else:
            h.send_bytes(200, dumps(result))

    def _control(self, method, parts, q, data):
        after = int(q.get("after", 0))
        match [method, *parts]:
            case ["GET", "info"]:
                return self.info()
            case ["GET", "requests"]:
                return self.requests(q.get("route"), after)
            case ["GET", "connections"]:
                return self.connections(after)
            case ["GET", "publications"]:
                return self.publications(q.get("suffix", ""), after)
            case ["DELETE", "records"]:
                self.clear()
            case ["POST", "answers", "release"]:
                self.release_held()
            case ["POST", "answers", route]:
                answer = dict(data or {})
                self.set_answer(route, answer.pop("times", 1), **answer)
            case ["DELETE", "answers"]:
                self.clear_answers()
            case ["PUT", "account"]:
                self.set_account(data or {})
            case ["PUT", "files", name]:
                return {"url": self.put_file(urllib.parse.unquote(name),
                                             base64.b64decode(data["base64"], validate=True))}
            case ["DELETE", "files"]:
                self.remove_files()
            case ["POST", "publish"]:
                return {"timetoken": self.publish(data["channel"], data["message"],
                                                  data.get("sub_key"), data.get("uuid", CLOUD_UUID),
                                                  data.get("pub_key"))}
            case ["POST", "inject"]:
                return {"timetoken": self.inject(data["channel"],
                                                 base64.b64decode(data["base64"], validate=True),
                                                 data.get("sub_key"))}
            case ["POST", "repo", "publish"]:
                self.publish_package(data["suite"], data["deb"])
            case ["POST", "repo", "corrupt"]:
                self.corrupt_repository(data["suite"])
            case ["POST", "servers", ("api" | "pubnub") as name, ("stop" | "start") as op]:
                (self.stop_server if op == "stop" else self.start_server)(name)
            case _:
                return None
        return {}


# --- command line ----------------------------------------------------------

DEFAULT_CONTROL = "http://127.0.0.1:8445"


def control_call(base, method, path, data=None):
    request = urllib.request.Request(base.rstrip("/") + path, method=method,
                                     data=None if data is None else dumps(data),
                                     headers={"Content-Type": JSON_TYPE})
    with urllib.request.urlopen(request, timeout=30) as reply:
        return json.loads(reply.read())


def clock(t):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t))


def cmd_serve(args):
    def log(record):
        if record["route"] != "subscribe":
            sent = f" {record['sent']} bytes" if "sent" in record else ""
            print(f"cloudsim: {record['method']} {record['path']} [{record['route']}]{sent}",
                  flush=True)

    sim = CloudSim(args.state, args.port, args.pubnub_port, args.control_port, args.poll_timeout,
                   args.pub_key, args.sub_key, log=log, repository=args.repository)
    sim.start()
    for suite in repo.SUITES:
        for deb in getattr(args, suite):
            sim.publish_package(suite, deb)
    info = sim.info()
    for key in ("endpoints", "discovery", "devices", "pubnub_origin", "repository", "repo_key",
                "control", "ca", "pub_key", "sub_key", "channel_salt"):
        print(f"{key}: {info[key]}")
    print("# /etc/kelpos/manager.conf\n"
          f"endpoints = {sim.endpoints_url}\ncertificate = {sim.ca_file}\n"
          f"pubsub_origin = {sim.pubnub_origin}\nrepository = {sim.repository_url}", flush=True)
    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    done.wait()
    sim.stop()


def cmd_publish_job(args):
    text = args.job
    if text.startswith("@"):
        with open(text[1:]) as f:
            text = f.read()
    job = json.loads(text)  # a job object or a list of jobs, published as given
    channel = project_channel(args.project_org, args.project_id, "_events")
    reply = control_call(args.control, "POST", "/publish",
                         {"channel": channel, "message": job, "sub_key": args.sub_key,
                          "pub_key": args.pub_key})
    print(f"published on {channel} at timetoken {reply['timetoken']}")


def cmd_status_messages(args):
    after = 0
    while True:
        for p in control_call(args.control, "GET", f"/publications?suffix=_status&after={after}"):
            after = p["seq"]
            refused = "" if p["status"] == 200 else f" [refused {p['status']}]"
            print(f"{clock(p['time'])} {p['channel']} {p['uuid']}{refused} "
                  f"{json.dumps(p['message'], separators=(',', ':'))}", flush=True)
        if not args.follow:
            return
        time.sleep(0.5)


def cmd_put_file(args):
    with open(args.path, "rb") as f:
        data = base64.b64encode(f.read()).decode()
    reply = control_call(args.control, "PUT", "/files/" + urllib.parse.quote(args.name, safe=""),
                         {"base64": data})
    print(reply["url"])


def cmd_publish_package(args):
    control_call(args.control, "POST", "/repo/publish",
                 {"suite": args.suite, "deb": os.path.abspath(args.deb)})
    print(f"published {args.deb} in {args.suite}")


def cmd_reports(args):
    for r in control_call(args.control, "GET", "/requests"):
        if args.all or r["route"] in REPORT_ROUTES:
            print(f"#{r['seq']} {clock(r['time'])} {r['method']} {r['path']} [{r['route']}]")
            for name, value in r["headers"]:
                print(f"{name}: {value}")
            print(f"\n{r['body']}\n")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="cloudsim", description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)

    serve = commands.add_parser("serve", help="run the simulator in the foreground")
    serve.add_argument("--port", type=int, default=8443, help="discovery and device API (HTTPS)")
    serve.add_argument("--pubnub-port", type=int, default=8444, help="PubNub origin (HTTPS)")
    serve.add_argument("--control-port", type=int, default=8445, help="control API (plain HTTP)")
    serve.add_argument("--state", default=DEFAULT_STATE_DIR, help="directory of the test CA")
    serve.add_argument("--poll-timeout", type=float, default=DEFAULT_POLL_TIMEOUT,
                       help="seconds a subscribe call is held")
    serve.add_argument("--pub-key", default=DEFAULT_PUB_KEY)
    serve.add_argument("--sub-key", default=DEFAULT_SUB_KEY)
    serve.add_argument("--repository", help="directory of the APT repository served at /repo/ "
                       "(default: a temporary one)")
    for suite in repo.SUITES:
        serve.add_argument(f"--{suite}", action="append", default=[], metavar="DEB",
                           help=f"publish a package in {suite} at start (repeatable)")
    serve.set_defaults(run=cmd_serve)

    job = commands.add_parser("publish-job", help="publish a job on a project's events channel")
    job.add_argument("--project-org", required=True)
    job.add_argument("--project-id", required=True)
    job.add_argument("--pub-key", help="default: the simulator's")
    job.add_argument("--sub-key", help="default: the simulator's")
    job.add_argument("job", help="JSON job object or list of jobs, or @file")
    job.set_defaults(run=cmd_publish_job)

    status = commands.add_parser("status-messages", help="print what devices published on _status")
    status.add_argument("--follow", action="store_true")
    status.set_defaults(run=cmd_status_messages)

    reports = commands.add_parser("reports", help="print registrations and reports received")
    reports.add_argument("--all", action="store_true", help="every request, discovery and PubNub too")
    reports.set_defaults(run=cmd_reports)

    put = commands.add_parser("put-file", help="serve a file at GET /files/NAME over HTTPS")
    put.add_argument("name")
    put.add_argument("path")
    put.set_defaults(run=cmd_put_file)

    package = commands.add_parser("publish-package",
                                  help="add a .deb to a suite of the served APT repository")
    package.add_argument("--suite", required=True, choices=repo.SUITES)
    package.add_argument("deb")
    package.set_defaults(run=cmd_publish_package)

    for command in (job, status, reports, put, package):
        command.add_argument("--control", default=DEFAULT_CONTROL, help="control API of the simulator")

    args = parser.parse_args(argv)
    try:
        args.run(args)
    except KeyboardInterrupt:
        pass
    except (OSError, ValueError) as e:
        print(f"cloudsim: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
