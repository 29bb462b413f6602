#!/usr/bin/env python3
"""A 20 MiB file of --static read at 1 MB/s: it must arrive whole (about 21 s)."""

import os
import socket
import tempfile
import time

from harness import arguments, connect, start_gateway, start_server, stop

args = arguments(__doc__, lambda p: p.add_argument("--rate", type=float, default=1e6))
size = 20 << 20
with tempfile.TemporaryDirectory() as root:
    with open(os.path.join(root, "big.bin"), "wb") as file:
        file.write(os.urandom(size))
    server, server_port = start_server(args.server)
    gateway, port = start_gateway(args.gateway, server_port, "--static", root)
    try:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.settimeout(10)
        sock.connect(("127.0.0.1", port))
        sock.sendall(b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        start = time.monotonic()
        received = 0
        body = None
        data = b""
        while time.monotonic() - start < size / args.rate * 2 + 10:
            # Paced: never ahead of the rate.
            ahead = received / args.rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
            try:
                chunk = sock.recv(16384)
            except OSError:
                break
            if not chunk:
                break
            if body is None:
                data += chunk
                if b"\r\n\r\n" in data:
                    body = len(data) - data.index(b"\r\n\r\n") - 4
                    received = body
                continue
            received += len(chunk)
        elapsed = time.monotonic() - start
        print(f"slow_file: received {received} of {size} bytes of the file at {args.rate / 1e6:.1f} MB/s, "
              f"{'whole' if received == size else 'cut'}, after {elapsed:.1f} s")
    finally:
        stop(gateway, server)
