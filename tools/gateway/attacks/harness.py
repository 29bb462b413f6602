"""What every attack script needs: a server on a free loopback port, a gateway in front of it, and
WebSocket clients written by hand (nothing to install). Loopback only; every wait is bounded."""

import argparse
import base64
import os
import re
import socket
import struct
import subprocess
import threading
import time

# The server's Connect request ("revision 3") and the length of its answer through the gateway.
HANDSHAKE = bytes([0x00, 0x00, 0x0B, 0x00]) + b"revision 3"
CONNECT_ANSWER = 42
KEY = base64.b64encode(b"ostavin attacks!").decode()


def arguments(description, extra=None):
    parser = argparse.ArgumentParser(description=description)
    build = os.environ.get("OSTAVIN_BUILD", "build-dev")
    parser.add_argument("--gateway", default=f"{build}/tools/gateway/ostavin-gateway")
    parser.add_argument("--server", default=f"{build}/tools/gateway/tests/ostavin-test-server-on-port")
    if extra:
        extra(parser)
    return parser.parse_args()


def drain(stream):
    """Reads a child's output to its end, so that it never waits on a full pipe."""
    threading.Thread(target=lambda: [None for _ in iter(lambda: stream.read(65536), b"")], daemon=True).start()


def start_server(binary):
    server = subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    line = server.stdout.readline().decode(errors="replace")
    port = int(re.search(r"port (\d+)", line).group(1))
    drain(server.stdout)
    return server, port


def gateway_command(binary, server_port, *options):
    return [binary, "--listen", "127.0.0.1:0", "--server", f"127.0.0.1:{server_port}", *options]


def gateway_port(first_line):
    return int(re.search(rb"on 127\.0\.0\.1:(\d+)", first_line).group(1))


def start_gateway(binary, server_port, *options, read_log=True):
    """The gateway with its log on a pipe: drained by a thread, or left unread after the first line."""
    gateway = subprocess.Popen(gateway_command(binary, server_port, *options), stdout=subprocess.PIPE,
                               stdin=subprocess.DEVNULL)
    port = gateway_port(gateway.stdout.readline())
    if read_log:
        drain(gateway.stdout)
    return gateway, port


def stop(*processes):
    for process in processes:
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(3)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def connect(port, source=None, timeout=2.0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    if source:
        sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def upgrade_request(port, host=None, origin=None):
    host = host or f"127.0.0.1:{port}"
    text = (f"GET / HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {KEY}\r\nSec-WebSocket-Version: 13\r\n")
    if origin:
        text += f"Origin: {origin}\r\n"
    return (text + "\r\n").encode()


def frame(opcode, payload=b""):
    """A masked frame, as a browser sends it (the zero mask keeps the payload as it is)."""
    head = bytes([0x80 | opcode])
    if len(payload) < 126:
        head += bytes([0x80 | len(payload)])
    else:
        head += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
    return head + b"\0\0\0\0" + payload


def session(port, source=None, timeout=2.0):
    """Opens a WebSocket, sends the Connect request and reads the server's answer; the socket, or
    the HTTP status line that refused it."""
    sock = connect(port, source, timeout)
    sock.sendall(upgrade_request(port))
    head = read_head(sock)
    if not head.startswith(b"HTTP/1.1 101"):
        sock.close()
        return None, head.split(b"\r\n", 1)[0].decode(errors="replace") or "no answer"
    sock.sendall(frame(0x2, HANDSHAKE))
    received = 0
    while received < CONNECT_ANSWER + 2:  # one binary frame, two bytes of header
        chunk = sock.recv(4096)
        if not chunk:
            sock.close()
            return None, "closed before the server's answer"
        received += len(chunk)
    return sock, "101"


def close_session(sock):
    try:
        sock.sendall(frame(0x8, struct.pack(">H", 1000)))
        sock.recv(64)
    except OSError:
        pass
    sock.close()
