#!/usr/bin/env python3
"""ostavin-supervise end to end, against a stand-in of the Agones SDK server.

The stand-in SDK is an HTTP server on a free loopback port that answers the calls of Agones' REST
gateway as its published description has them (packaging/agones/schemas/*.swagger.json): a call
that is not in it, or a body that does not fit it, is refused and fails the test. It logs every
call with the time it came.

  supervise-test.py real SUPERVISE SERVER SCHEMAS
      The real server under the supervisor: ready once it listens, health pings, the `players`
      counter at 3 with three clients and at 0 once they left, the metrics endpoint parsed with
      Prometheus' own parser (with 64 idle connections open) and its figures exact after a load,
      shutdown on SIGTERM, the server's log as JSON lines without an escape byte. The server
      listens on port 6123, so this runs in a network namespace of its own (as root); elsewhere it
      is skipped while the port is taken.
  supervise-test.py rooms SUPERVISE SERVER SCHEMAS
      The real server's channels in the SDK's list `rooms`, each within a second of its creation
      or destruction: hidden ones too, names that are not printable text as the log writes them,
      a burst to the server's 32 channels and the 33rd refused, the list empty once all have gone.
  supervise-test.py stand-in SUPERVISE SCHEMAS
      A stand-in server (stand-in-server.py) that sends the notifications the test tells it to: each
      watchdog ping makes one /health, READY=1 one /ready, datagrams from anyone else are dropped,
      the SDK's refusals are retried, signals reach the server, the exit status comes back, a
      server that fails (an error status, SIGKILL, a crash) is not reported as shut down, the
      server dies within a second of a supervisor killed with SIGKILL, its lines come as JSON
      lines (or straight to the journal), /metrics answers with 64 idle connections open.

Exit status: 0 passed, 1 failed, 77 skipped (Debian's python3-prometheus-client or
python3-jsonschema missing, or no network namespace and port 6123 taken).
"""

import fcntl
import http.server
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

SKIP = 77
WAIT = 10.0  # the longest any one thing is waited for, in seconds



def wait_until(condition, what, timeout=WAIT):
    """Polls `condition` until it holds; fails the test with `what` when it does not in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"not within {timeout:.0f} s: {what}")


# --- The stand-in SDK server


class SdkDescription:
    """The calls the Agones gateway takes, from its swagger files: method, path, body schema."""

    def __init__(self, folder):
        self.calls = []
        for name in ("sdk.swagger.json", "beta.swagger.json"):
            with open(os.path.join(folder, name)) as file:
                document = json.load(file)
            for path, methods in document["paths"].items():
                pattern = re.compile("^" + re.sub(r"\{[^}]+\}", "[^/]+", path) + "$")
                for method, operation in methods.items():
                    body = next((p["schema"] for p in operation.get("parameters", []) if p["in"] == "body"), None)
                    if body is not None:
                        body = self.strict(dict(body), document["definitions"])
                    self.calls.append((method.upper(), pattern, body))

    @staticmethod
    def strict(schema, definitions):
        """The body schema as the gateway reads it: fields it does not know are refused (a
        misspelt field would be dropped silently by the real one), and `required` names that are
        not fields at all (a quirk of the generator, e.g. "counterUpdateRequest") are left out."""
        if "$ref" in schema:
            schema = dict(definitions[schema["$ref"].split("/")[-1]])
        if schema.get("type") == "object":
            properties = schema.get("properties", {})
            schema["additionalProperties"] = False
            schema["required"] = [name for name in schema.get("required", []) if name in properties]
            schema["properties"] = {name: SdkDescription.strict(dict(value), definitions)
                                    for name, value in properties.items()}
        return schema

    def check(self, method, path, body):
        """Why the gateway would refuse this call, or None."""
        for known_method, pattern, schema in self.calls:
            if known_method == method and pattern.match(path):
                try:
                    document = json.loads(body or b"null")
                except ValueError:
                    return f"body is not JSON: {body!r}"
                if schema is not None:
                    try:
                        jsonschema.Draft4Validator(schema).validate(document)
                    except jsonschema.ValidationError as error:
                        return f"body does not fit: {error.message}"
                return None
        return f"no such call: {method} {path}"


class StandInSdk:
    """Answers the SDK's calls on a free loopback port and logs them: (seconds, method, path, body)."""

    def __init__(self, description, refuse_first=(), port=0, capacity=32):
        self.description = description
        self.refuse_left = {path: 1 for path in refuse_first}  # paths answered 503 once
        self.failing = False  # every call answered 503, as a gateway whose SDK server is not up
        # The list `rooms` as the SDK server keeps it: a set of values up to its capacity.
        self.rooms = set()
        self.capacity = capacity
        self.rooms_history = []  # (seconds, the list after each change)
        self.log = []
        self.refused = []
        self.counter = None
        self.counter_history = []
        self.on_ready = None  # called when /ready comes, for what the test checks at that moment
        self.started = time.monotonic()
        self.lock = threading.Lock()
        sdk = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def handle_call(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                status, answer = sdk.take(self.command, self.path, body)
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            do_POST = do_PATCH = do_GET = handle_call

            def log_message(self, *arguments):
                pass

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.port = self.http.server_address[1]
        # A short poll interval: close() waits for the serving thread to notice.
        threading.Thread(target=self.http.serve_forever, args=(0.02,), daemon=True).start()

    def take(self, method, path, body):
        refusal = self.description.check(method, path, body)
        with self.lock:
            self.log.append((time.monotonic() - self.started, method, path, body.decode(errors="replace")))
            if refusal:
                self.refused.append(refusal)
                return 400, json.dumps({"error": refusal}).encode()
            if self.refuse_left.get(path) or self.failing:
                self.refuse_left[path] = max(0, self.refuse_left.get(path, 0) - 1)
                return 503, b'{"error":"not ready yet"}'
            if path.startswith("/v1beta1/lists/rooms:"):
                return self.list_call(path.split(":")[1], json.loads(body)["value"])
            if path == "/v1beta1/counters/players":
                self.counter = int(json.loads(body)["count"])
                self.counter_history.append(self.counter)
                return 200, json.dumps({"name": "players", "count": str(self.counter), "capacity": "128"}).encode()
        if path == "/ready" and self.on_ready:
            self.on_ready()
        return 200, b"{}"

    def list_call(self, verb, value):
        """addValue and removeValue as the gateway answers them: ALREADY_EXISTS 409, OUT_OF_RANGE
        (full) 400, NOT_FOUND 404."""
        if verb == "addValue" and value in self.rooms:
            return 409, b'{"error":"already exists"}'
        if verb == "addValue" and len(self.rooms) >= self.capacity:
            return 400, b'{"error":"out of range"}'
        if verb == "removeValue" and value not in self.rooms:
            return 404, b'{"error":"not found"}'
        if verb == "addValue":
            self.rooms.add(value)
        else:
            self.rooms.remove(value)
        self.rooms_history.append((time.monotonic() - self.started, set(self.rooms)))
        answer = {"name": "rooms", "capacity": str(self.capacity), "values": sorted(self.rooms)}
        return 200, json.dumps(answer).encode()

    def listed(self):
        with self.lock:
            return set(self.rooms)

    def calls(self, path):
        with self.lock:
            return [entry for entry in self.log if entry[2] == path]

    def print_log(self):
        print("stand-in SDK log (seconds since it started):")
        with self.lock:
            for seconds, method, path, body in self.log:
                print(f"  {seconds:7.3f}  {method} {path} {body}")

    def close(self):
        self.http.shutdown()
        self.http.server_close()


# --- The supervisor


class Supervisor:
    def __init__(self, command, sdk_port=None, environment=None):
        env = dict(os.environ)
        env.pop("AGONES_SDK_HTTP_PORT", None)
        if sdk_port is not None:
            env["AGONES_SDK_HTTP_PORT"] = str(sdk_port)
        env.update(environment or {})
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.errors = ""
        self.error_buffer = [b""]
        self.output_buffer = [b""]

    def read_line(self, stream, buffered):
        """The next line of one of the supervisor's outputs, read without Python's buffering so that
        select() sees what has come; None at its end or when nothing comes in time."""
        deadline = time.monotonic() + WAIT
        while b"\n" not in buffered[0]:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([stream], [], [], left)[0]:
                return None
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                return None
            buffered[0] += chunk
        line, _, buffered[0] = buffered[0].partition(b"\n")
        return line.decode(errors="replace")

    def read_error_line(self, pattern):
        """Reads the supervisor's standard error until a line matches; the match."""
        while (line := self.read_line(self.process.stderr, self.error_buffer)) is not None:
            self.errors += line + "\n"
            match = re.search(pattern, line)
            if match:
                return match
        raise AssertionError(f"no line like {pattern!r} from the supervisor; it said:\n{self.errors}")

    def read_output_line(self):
        """The text of the server's next line, which comes as a JSON line (ServerLog.h)."""
        line = self.read_line(self.process.stdout, self.output_buffer)
        assert line is not None, "the stand-in server said nothing"
        return pod_log_line(line)["message"]

    def tell(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def wait(self):
        try:
            self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the supervisor did not end within {WAIT:.0f} s")
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        self.errors += (self.error_buffer[0] + self.process.stderr.read()).decode(errors="replace")
        self.error_buffer[0] = b""
        return self.process.returncode


def pod_log_line(line):
    """A line of the pod's log: one JSON object with the time, the level and the text, and no escape
    byte anywhere (`kubectl logs` and log collectors show what they are given)."""
    assert "\x1b" not in line, f"an escape byte: {line!r}"
    entry = json.loads(line)
    assert set(entry) == {"time", "level", "message"}, entry
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", entry["time"]), entry
    assert entry["level"] in ("error", "warning", "notice", "info", "debug"), entry
    return entry


def child_subreaper():
    """Orphans of our children become ours, so that a server left behind can be waited for."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER


def gone_within(pid, seconds):
    """Whether process `pid` (ours to reap, as a subreaper) has ended within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                return True
        except ChildProcessError:
            return not os.path.exists(f"/proc/{pid}")
        time.sleep(0.01)
    return False


def idle_connections(port, count):
    """`count` connections to the metrics endpoint that never ask for anything."""
    return [socket.create_connection(("127.0.0.1", port), timeout=WAIT) for _ in range(count)]


# --- A client of the real server, from docs/protocol.md


class Client:
    def __init__(self):
        self.socket = socket.create_connection(("127.0.0.1", 6123), timeout=WAIT)
        self.socket.sendall(b"\x00\x00\x0b\x00revision 3")
        connect = self.receive_message()
        assert connect[0] == 0x00 and connect[1][:2] == b"\x00\x01", connect
        self.id = struct.unpack("<H", connect[1][2:4])[0]

    def receive_exactly(self, count):
        data = b""
        while len(data) < count:
            piece = self.socket.recv(count - len(data))
            assert piece, "the server closed the connection"
            data += piece
        return data

    def receive_message(self):
        """(type, payload) of the next message, any header class."""
        kind, size = self.receive_exactly(2)
        if size == 254:
            size = struct.unpack("<H", self.receive_exactly(2))[0]
        elif size == 255:
            size = struct.unpack("<I", self.receive_exactly(4))[0]
        return kind, self.receive_exactly(size)

    def request(self, payload, code, done=True):
        """Sends a request and returns its response, passing over notifications and heartbeats;
        the response must say done (or, with done=False, refused)."""
        self.socket.sendall(bytes([0x00, len(payload)]) + payload)
        while True:
            kind, answer = self.receive_message()
            if kind == 0x00 and answer[0] == code:
                assert (answer[1] == 1) == done, f"{'refused' if done else 'done'}: {answer!r}"
                return answer

    def create(self, name, flags=0):
        """Joins channel `name` (bytes), which must be new; its ChannelId."""
        answer = self.request(bytes([2, flags]) + name, 2)
        assert answer[2] == 1 and answer[4:4 + answer[3]] == name, f"not created: {answer!r}"
        return struct.unpack("<H", answer[4 + answer[3]:6 + answer[3]])[0]

    def leave(self, channel):
        self.request(bytes([3]) + struct.pack("<H", channel), 3)

    def close(self):
        self.socket.close()


def metrics(port):
    """The metrics endpoint's families, parsed by Prometheus' client library: {name: family}."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as connection:
        connection.sendall(b"GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n")
        answer = b""
        while chunk := connection.recv(65536):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
    assert b"Content-Type: text/plain; version=0.0.4; charset=utf-8" in head, head
    return {family.name: family for family in text_string_to_metric_families(body.decode())}


def figure(families, name):
    return families[name].samples[0].value


# --- The real server


def port_answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def real_server(supervise, server, schemas):
    sdk = StandInSdk(SdkDescription(schemas))
    listened_at_ready = []
    sdk.on_ready = lambda: listened_at_ready.append(port_answers(6123))
    supervisor = Supervisor([supervise, "--metrics", "127.0.0.1:0", server], sdk_port=sdk.port)
    try:
        metrics_port = int(supervisor.read_error_line(r"metrics on http://127\.0\.0\.1:(\d+)/metrics").group(1))
        wait_until(lambda: listened_at_ready, "/ready")  # and the check made when it came
        assert listened_at_ready == [True], f"the server did not listen yet at /ready: {listened_at_ready}"
        wait_until(lambda: sdk.counter == 0, "the counter at 0 after the first status line")

        # Three clients: the counter follows within the second the server takes to report a change.
        clients = [Client() for _ in range(3)]
        wait_until(lambda: sdk.counter == 3, "the counter at 3 with three clients")
        assert max(sdk.counter_history) == 3, sdk.counter_history
        # Anyone who reaches the port can hold connections open without asking: the scrape still
        # gets its answer.
        idle = idle_connections(metrics_port, 64)
        families = metrics(metrics_port)
        assert figure(families, "ostavin_peers") == 3, families["ostavin_peers"]
        for connection in idle:
            connection.close()
        for client in clients:
            client.close()
        wait_until(lambda: sdk.counter == 0, "the counter at 0 once they left")

        # A load whose totals are known exactly: each of three peers names itself, joins `load` and
        # sends `per_peer` channel messages, each relayed to the two others.
        per_peer = 500
        peers = [Client() for _ in range(3)]
        for index, peer in enumerate(peers):
            name = f"peer{index}".encode()
            peer.request(bytes([1]) + name, 1)
            peer.request(bytes([2, 0]) + b"load", 2)
        wait_until(lambda: sdk.counter == 3, "the counter at 3 with the three peers of the load")
        message = bytes([0x20, 5, 0, 0, 0]) + b"hi"  # tag 0, channel 0
        for peer in peers:
            peer.socket.sendall(message * per_peer)
        for peer in peers:  # every relayed message arrives before anyone leaves
            relayed = 0
            while relayed < 2 * per_peer:
                kind, _ = peer.receive_message()
                relayed += kind == 0x20
        for peer in peers:
            peer.close()
        wait_until(lambda: sdk.counter == 0, "the counter back at 0 after the load")
        families = metrics(metrics_port)
        expected = {
            "ostavin_peers": 0,
            "ostavin_channels": 0,
            "ostavin_messages_in": 3 * 2 + 3 * per_peer,  # the names, the joins and the messages
            "ostavin_messages_out": 3 * per_peer * 2,
            "ostavin_slow_receivers_dropped": 0,
        }
        for name, value in expected.items():
            assert figure(families, name) == value, f"{name}: {families[name].samples} instead of {value}"
        for name in ("ostavin_messages_in", "ostavin_messages_out", "ostavin_slow_receivers_dropped"):
            assert families[name].type == "counter" and families[name].samples[0].name == name + "_total", \
                families[name]
        for name in ("ostavin_peers", "ostavin_channels", "ostavin_uptime_seconds"):
            assert families[name].type == "gauge", families[name]
        uptime = figure(families, "ostavin_uptime_seconds")
        assert 0 < uptime <= figure(metrics(metrics_port), "ostavin_uptime_seconds"), "the uptime went back"

        wait_until(lambda: len(sdk.calls("/health")) >= 2, "two health pings")
        supervisor.process.send_signal(signal.SIGTERM)
        status = supervisor.wait()
        # The server shuts down in order on SIGTERM and exits 0; the supervisor exits as it did.
        assert status == 0, f"ended with {status}, not 0 as the server did"
        assert sdk.log[-1][2] == "/shutdown", "shutdown is the last call"
        assert len(sdk.calls("/ready")) == 1
        assert not sdk.refused, sdk.refused
        # A pod's log: the server's lines as JSON lines with their levels, without escape bytes.
        output = (supervisor.output_buffer[0] + supervisor.process.stdout.read()).decode()
        entries = [pod_log_line(line) for line in output.splitlines()]
        assert entries[0]["level"] == "notice" and "started on port 6123" in entries[0]["message"], entries[0]
        assert {"level": "info", "message": "0 | Peer connected from 127.0.0.1"} in \
            [{"level": e["level"], "message": e["message"]} for e in entries], entries
        assert entries[-1]["level"] == "notice" and entries[-1]["message"] == "Shutting down", entries[-1]
        pings = [entry[0] for entry in sdk.calls("/health")]
        gaps = [later - earlier for earlier, later in zip(pings, pings[1:])]
        print(f"health pings: {len(pings)}, the longest gap {max(gaps):.3f} s (the server's half-period is 2 s)")
    finally:
        if supervisor.process.poll() is None:
            supervisor.process.kill()
        sdk.print_log()
        print("supervisor's standard error:\n" + supervisor.errors)
        sdk.close()


def real_server_rooms(supervise, server, schemas):
    """The list `rooms` follows the channels a real server creates and destroys, within a second."""
    sdk = StandInSdk(SdkDescription(schemas))
    supervisor = Supervisor([supervise, "--metrics", "127.0.0.1:0", server], sdk_port=sdk.port)
    clients = []
    delays = []

    def listed_within_a_second(wanted, what):
        """The list as wanted within a second of the server's answer; how long it took is kept."""
        began = time.monotonic()
        wait_until(lambda: sdk.listed() == wanted, what, timeout=1.0)
        delays.append(time.monotonic() - began)

    try:
        metrics_port = int(supervisor.read_error_line(r"metrics on http://127\.0\.0\.1:(\d+)/metrics").group(1))
        wait_until(lambda: sdk.calls("/ready"), "/ready")
        ann = Client()
        clients.append(ann)
        ann.request(b"\x01ann", 1)
        lobby = ann.create(b"lobby")
        listed_within_a_second({"lobby"}, "lobby in the list")
        # A hidden channel is listed (the list is the matchmaker's, not the players'), as is a
        # closed-on-leave one, by its name without the flags the log adds.
        ann.create(b"m-4411", flags=0x01 | 0x02)
        listed_within_a_second({"lobby", "m-4411"}, "the hidden m-4411 in the list")
        # A name that is not printable text is listed as the log writes it: \xHH for each such byte,
        # \\ for a backslash; a name that ends like a flag keeps its end.
        ann.create(b"r\x1b\\1\xff")
        ann.create(b"x, hidden")
        wanted = {"lobby", "m-4411", "r\\x1b\\\\1\\xff", "x, hidden"}
        listed_within_a_second(wanted, f"{wanted} in the list")
        ann.leave(lobby)
        wanted.remove("lobby")
        listed_within_a_second(wanted, "lobby out of the list")

        # A burst: the server's 32 channels in all (a peer in 4 channels may create no other), then
        # a 33rd refused, which the list never sees.
        made = len(wanted)
        while made < 32:
            peer = Client()
            clients.append(peer)
            peer.request(b"\x01p" + str(len(clients)).encode(), 1)
            for _ in range(min(4, 32 - made)):
                name = f"burst-{made}"
                peer.create(name.encode())
                wanted.add(name)
                made += 1
        listed_within_a_second(wanted, "all 32 channels in the list")
        extra = Client()
        clients.append(extra)
        extra.request(b"\x01extra", 1)
        refusal = extra.request(b"\x02\x00burst-32", 2, done=False)
        assert b"Channels limit reached" in refusal, refusal
        families = metrics(metrics_port)
        assert figure(families, "ostavin_rooms") == 32, families["ostavin_rooms"]
        for client in clients:
            client.close()
        gone, clients = len(clients), []
        listed_within_a_second(set(), "the list empty once every peer has gone")
        # Closes by reason, from the log: a revision-3 peer that closes its connection cleanly has
        # left on its own, as one that says goodbye does.
        closes = {sample.labels["reason"]: sample.value for sample in metrics(metrics_port)["ostavin_peers_closed"].samples}
        assert closes == {"left": gone, "dropped": 0}, closes
        assert max(len(rooms) for _, rooms in sdk.rooms_history) == 32
        print(f"the list followed each change within {max(delays) * 1000:.0f} ms ({len(delays)} changes)")
        assert not sdk.refused, sdk.refused
        supervisor.process.send_signal(signal.SIGTERM)
        assert supervisor.wait() == 0
        # Every list call was answered 200: none was made twice or for a value not there.
        assert "Agones SDK: " not in supervisor.errors, supervisor.errors
    finally:
        for client in clients:
            client.close()
        if supervisor.process.poll() is None:
            supervisor.process.kill()
        sdk.print_log()
        print("supervisor's standard error:\n" + supervisor.errors)
        sdk.close()


# --- A stand-in server (stand-in-server.py)


def stand_in_cases(supervise, schemas):
    description = SdkDescription(schemas)
    stand_in = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "stand-in-server.py")]

    def started(sdk=None, environment=None, options=()):
        supervisor = Supervisor([supervise, *options, "--", *stand_in], sdk_port=sdk.port if sdk else None,
                                environment=environment)
        told = json.loads(supervisor.read_output_line())
        return supervisor, told

    def send(supervisor, line):
        supervisor.tell(line)
        assert supervisor.read_output_line() == "sent"

    cases = []

    def case(function):
        cases.append(function)
        return function

    @case
    def the_server_is_started_as_a_service_manager_would_start_it():
        supervisor, told = started(environment={"NOTIFY_SOCKET": "/run/systemd/notify", "WATCHDOG_PID": "1"})
        assert told["NOTIFY_SOCKET"].startswith("@") and told["NOTIFY_SOCKET"] != "@", told
        assert told["WATCHDOG_USEC"] == "4000000", told  # pings every 2 s: within Agones' 5 s health period
        assert told["WATCHDOG_PID"] is None, told
        assert int(told["blocked signals"], 16) == 0, told  # we block the ones we read; the server must not
        # Its standard output is a pipe to us, named as the journal's stream: the server writes
        # its lines with their priorities and without colours there.
        assert told["JOURNAL_STREAM"] == told["standard output"], told
        supervisor.tell("exit 0")
        assert supervisor.wait() == 0

    @case
    def each_watchdog_ping_is_one_health_call_and_ready_is_said_once():
        sdk = StandInSdk(description)
        supervisor, _ = started(sdk)
        for ping in range(1, 4):
            send(supervisor, "WATCHDOG=1")
            wait_until(lambda: len(sdk.calls("/health")) == ping, f"health call {ping}")
        send(supervisor, "READY=1\\nSTATUS=starting")
        send(supervisor, "READY=1")
        wait_until(lambda: sdk.calls("/ready"), "/ready")
        send(supervisor, "STATUS=x\\nX_OSTAVIN_PEERS=2\\nX_OSTAVIN_CHANNELS=1\\nX_OSTAVIN_MESSAGES_IN=5\\n"
                         "X_OSTAVIN_MESSAGES_OUT=9\\nX_OSTAVIN_SLOW_RECEIVERS_DROPPED=0")
        wait_until(lambda: sdk.counter == 2, "the counter at 2")
        supervisor.tell("exit 0")
        assert supervisor.wait() == 0
        assert [entry[2] for entry in sdk.log] == ["/health"] * 3 + ["/ready", "/v1beta1/counters/players",
                                                                      "/shutdown"], sdk.log
        assert not sdk.refused, sdk.refused
        sdk.close()

    @case
    def datagrams_from_anyone_but_the_server_are_dropped():
        sdk = StandInSdk(description)
        supervisor, told = started(sdk)
        forger = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        forger.sendto(b"READY=1\nWATCHDOG=1", "\0" + told["NOTIFY_SOCKET"][1:])
        # The server's own ping comes after the forgery; /ready would have gone before its /health.
        send(supervisor, "WATCHDOG=1")
        wait_until(lambda: sdk.calls("/health"), "the server's health ping")
        supervisor.tell("exit 0")
        assert supervisor.wait() == 0
        assert [entry[2] for entry in sdk.log] == ["/health", "/shutdown"], sdk.log
        sdk.close()

    @case
    def a_refused_call_is_made_again():
        sdk = StandInSdk(description, refuse_first=["/ready"])
        supervisor, _ = started(sdk)
        send(supervisor, "READY=1")
        wait_until(lambda: len(sdk.calls("/ready")) == 2, "/ready again after the refusal")
        supervisor.tell("exit 0")
        assert supervisor.wait() == 0
        assert [entry[2] for entry in sdk.log] == ["/ready", "/ready", "/shutdown"], sdk.log
        assert "Agones SDK: POST /ready: answered 503; trying again" in supervisor.errors, supervisor.errors
        sdk.close()

    @case
    def an_orderly_end_is_a_shutdown_and_a_failure_is_not():
        # Exit 0 is a shutdown; an exit with an error or a kill is a failure: no /shutdown (Agones
        # sees the container fail, marks the GameServer Unhealthy, the fleet replaces it) and an
        # exit status that says so.
        kill = lambda supervisor, told: os.kill(told["pid"], signal.SIGKILL)
        for what, end, status, calls in (
                ("exit 0", lambda supervisor, told: supervisor.tell("exit 0"), 0, ["/shutdown"]),
                ("exit 3", lambda supervisor, told: supervisor.tell("exit 3"), 3, []),
                ("exit 70", lambda supervisor, told: supervisor.tell("exit 70"), 70, []),
                ("SIGKILL", kill, 128 + signal.SIGKILL, []),
                ("SIGSEGV", lambda supervisor, told: os.kill(told["pid"], signal.SIGSEGV), 128 + signal.SIGSEGV, [])):
            sdk = StandInSdk(description)
            supervisor, told = started(sdk)
            send(supervisor, "WATCHDOG=1")
            wait_until(lambda: sdk.calls("/health"), f"{what}: the health ping")
            end(supervisor, told)
            assert supervisor.wait() == status, f"{what}: {supervisor.process.returncode}"
            assert [entry[2] for entry in sdk.log] == ["/health"] + calls, f"{what}: {sdk.log}"
            if status != 0:
                assert "not reporting a shutdown" in supervisor.errors, supervisor.errors
            sdk.close()
        supervisor, _ = started()  # without Agones
        supervisor.tell("exit 4")
        assert supervisor.wait() == 4

    @case
    def the_server_dies_with_its_supervisor():
        child_subreaper()
        supervisor, told = started(StandInSdk(description))
        supervisor.process.kill()
        supervisor.wait()
        assert gone_within(told["pid"], 1.0), "the server outlived its supervisor by a second"

    @case
    def the_servers_lines_come_as_json_lines_without_escape_bytes():
        supervisor, _ = started()
        # A line as a server of another build might write it, coloured for a terminal.
        supervisor.tell("say \\e[1;37m[09:05:03] \\e[0;31m0 | Peer ann disconnected")
        assert supervisor.read_output_line() == "[09:05:03] 0 | Peer ann disconnected"
        supervisor.tell("say <4>Peer 1 timed out")
        line = supervisor.read_line(supervisor.process.stdout, supervisor.output_buffer)
        assert pod_log_line(line)["level"] == "warning" and pod_log_line(line)["message"] == "Peer 1 timed out", line
        supervisor.tell("exit 0")
        assert supervisor.wait() == 0

    @case
    def on_the_journal_the_server_writes_to_it_itself():
        # Our standard output is the journal's stream (the supervisor run as a systemd service):
        # the server gets it as it is, and writes its own journal form there, with no pipe between.
        journal, ours = socket.socketpair()
        status = os.fstat(ours.fileno())
        named = f"{status.st_dev}:{status.st_ino}"
        env = dict(os.environ, JOURNAL_STREAM=named)
        env.pop("AGONES_SDK_HTTP_PORT", None)
        process = subprocess.Popen([supervise, "--", *stand_in], env=env, stdin=subprocess.PIPE, stdout=ours,
                                   stderr=subprocess.DEVNULL)
        ours.close()
        journal.settimeout(WAIT)
        told = json.loads(journal.recv(65536).decode().splitlines()[0])
        assert told["JOURNAL_STREAM"] == named == told["standard output"], told
        process.stdin.write(b"exit 0\n")
        process.stdin.close()
        assert process.wait(timeout=WAIT) == 0
        journal.close()

    @case
    def metrics_answer_while_idle_connections_are_open():
        supervisor = Supervisor([supervise, "--metrics", "127.0.0.1:0", "--", *stand_in])
        port = int(supervisor.read_error_line(r"metrics on http://127\.0\.0\.1:(\d+)/metrics").group(1))
        idle = idle_connections(port, 64)
        assert "ostavin_uptime_seconds" in metrics(port)
        for connection in idle:
            connection.close()
        supervisor.tell("exit 0")
        assert supervisor.wait() == 0

    @case
    def signals_that_end_the_server_reach_it_and_end_us_the_same_way():
        for sent in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            sdk = StandInSdk(description)
            supervisor, _ = started(sdk)
            supervisor.process.send_signal(sent)
            assert supervisor.wait() == -sent, f"{sent.name}: {supervisor.process.returncode}"
            assert [entry[2] for entry in sdk.log] == ["/shutdown"], sdk.log
            sdk.close()

    @case
    def a_server_that_cannot_be_started():
        supervisor = Supervisor([supervise, "--", "/nonexistent/ostavin-server"])
        assert supervisor.wait() == 127
        assert "cannot start the server: /nonexistent/ostavin-server: No such file or directory" in supervisor.errors

    def say(supervisor, *lines):
        """The stand-in server writes these lines (the server's own, in the journal's form); each
        comes back through the supervisor as a JSON line."""
        for line in lines:
            supervisor.tell("say " + line)
            assert supervisor.read_output_line() == line[3:], line

    def created(name, flags=""):
        return [f"<6>Created channel {name}{flags}", f"<6>0 | Peer ann joined channel {name}"]

    @case
    def the_rooms_list_is_put_right_when_the_sdk_comes_back():
        # Absent at first (nothing listens on its port), then up: the server is served all along
        # (its lines and pings go on), and the list is what the server holds once the SDK answers.
        placeholder = StandInSdk(description)
        port = placeholder.port
        placeholder.close()
        supervisor, _ = started(environment={"AGONES_SDK_HTTP_PORT": str(port)})
        say(supervisor, *created("a"), *created("b", ", hidden"), "<6>Channel a destroyed", *created("c"))
        send(supervisor, "WATCHDOG=1")
        sdk = StandInSdk(description, port=port)
        wait_until(lambda: sdk.listed() == {"b", "c"}, "the list as the server holds it once the SDK is up")
        # Failing (503) for a while: changes meanwhile are made once it answers again.
        sdk.failing = True
        say(supervisor, "<6>Channel b destroyed", *created("d"))
        wait_until(lambda: any(entry[2].startswith("/v1beta1/lists/rooms") for entry in sdk.log[-3:]),
                   "a list call while the SDK fails")
        assert sdk.listed() == {"b", "c"}
        sdk.failing = False
        wait_until(lambda: sdk.listed() == {"c", "d"}, "the list put right once the SDK answers again")
        supervisor.tell("exit 0")
        assert supervisor.wait() == 0
        assert "Agones SDK: POST /v1beta1/lists/rooms:" in supervisor.errors, supervisor.errors
        assert "Agones SDK: answering again" in supervisor.errors, supervisor.errors
        assert not sdk.refused, sdk.refused
        sdk.close()

    @case
    def a_full_rooms_list_holds_a_room_back_until_there_is_room():
        # A list whose capacity is under the server's channel limit (a Fleet that says less): the
        # rooms past it wait, health pings do not, and a room that goes lets the next one in.
        sdk = StandInSdk(description, capacity=2)
        supervisor, _ = started(sdk)
        say(supervisor, *created("a"), *created("b"), *created("c"))
        wait_until(lambda: sdk.listed() == {"a", "b"} and sdk.calls("/v1beta1/lists/rooms:addValue")[-1][3] ==
                   '{"value":"c"}', "c refused by the full list")
        pings = len(sdk.calls("/health"))
        send(supervisor, "WATCHDOG=1")
        wait_until(lambda: len(sdk.calls("/health")) == pings + 1, "a health ping while c waits")
        say(supervisor, "<6>Channel a destroyed")
        wait_until(lambda: sdk.listed() == {"b", "c"}, "c in the list once a has gone", timeout=1.0)
        supervisor.tell("exit 0")
        assert supervisor.wait() == 0
        sdk.close()

    @case
    def mistakes_on_the_command_line():
        for options, said in ((["--metrics", "nowhere"], "not an address and port to listen on: nowhere"),
                              (["--bogus"], "unknown option --bogus")):
            supervisor = Supervisor([supervise, *options, "--", *stand_in])
            assert supervisor.wait() == 2
            assert said in supervisor.errors, supervisor.errors
        supervisor = Supervisor([supervise, "--", *stand_in], environment={"AGONES_SDK_HTTP_PORT": "http"})
        assert supervisor.wait() == 2
        assert "AGONES_SDK_HTTP_PORT is not a port: http" in supervisor.errors, supervisor.errors

    failed = 0
    for function in cases:
        try:
            function()
            print(f"ok: {function.__name__}")
        except AssertionError as error:
            failed += 1
            print(f"FAILED: {function.__name__}: {error}")
    print(f"{len(cases) - failed} passed, {failed} failed")
    return failed == 0


# --- A network namespace of our own


def bring_loopback_up():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as control:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(control, siocgifflags, request))[1]
        fcntl.ioctl(control, siocsifflags, struct.pack("16sH22x", b"lo", flags | iff_up))


def in_own_network():
    """Re-runs this script in a network namespace of its own when it can (root); True once in one."""
    if os.environ.get("OSTAVIN_SUPERVISE_NETNS"):
        bring_loopback_up()
        return True
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0:
        os.environ["OSTAVIN_SUPERVISE_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "-n", sys.executable, *sys.argv])
    return False


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    global jsonschema, text_string_to_metric_families
    try:
        import jsonschema
        from prometheus_client.parser import text_string_to_metric_families
    except ImportError as missing:
        print(f"skipped: {missing} (Debian: python3-jsonschema, python3-prometheus-client)")
        return SKIP
    if mode in ("real", "rooms") and len(sys.argv) == 5:
        if not in_own_network() and port_answers(6123):
            print("skipped: port 6123 is taken and there is no network namespace to be had")
            return SKIP
        try:
            (real_server if mode == "real" else real_server_rooms)(*sys.argv[2:])
        except AssertionError as error:
            print(f"FAILED: {error}")
            return 1
        print(f"ok: the real server under the supervisor{', its rooms' if mode == 'rooms' else ''}")
        return 0
    if mode == "stand-in" and len(sys.argv) == 4:
        return 0 if stand_in_cases(*sys.argv[2:]) else 1
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
