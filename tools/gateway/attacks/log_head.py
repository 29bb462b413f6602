#!/usr/bin/env python3
"""`ostavin-gateway | head -1`: the log's reader goes away after the first line. Then 20 sessions
are opened and closed one after another, beside one opened before; the gateway must still be
running and every session must have worked."""

import subprocess

from harness import arguments, close_session, gateway_command, gateway_port, session, start_server, stop

args = arguments(__doc__)
server, server_port = start_server(args.server)
gateway = subprocess.Popen(gateway_command(args.gateway, server_port), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
head = subprocess.Popen(["head", "-1"], stdin=gateway.stdout, stdout=subprocess.PIPE)
gateway.stdout.close()  # head alone reads the log
try:
    port = gateway_port(head.stdout.readline())
    head.wait(2)
    opened = 0
    for _ in range(20):
        try:
            sock, _status = session(port)
        except OSError:
            sock = None
        if sock:
            opened += 1
            close_session(sock)
    status = gateway.poll()
    state = "running" if status is None else f"dead (exit status {status})"
    print(f"log_head: sessions opened after the reader left: {opened}/20; gateway {state}")
finally:
    stop(gateway, server)
