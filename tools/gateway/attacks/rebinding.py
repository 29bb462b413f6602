#!/usr/bin/env python3
"""DNS rebinding: a page of evil.example whose name was made to resolve to the gateway sends Host
evil.example and a matching Origin. Its WebSocket must be refused; the gateway's own names pass."""

from harness import arguments, connect, read_head, start_gateway, start_server, stop, upgrade_request

args = arguments(__doc__)
server, server_port = start_server(args.server)
gateway, port = start_gateway(args.gateway, server_port)
try:
    answers = []
    for host in (f"evil.example:{port}", f"127.0.0.1:{port}", f"localhost:{port}"):
        sock = connect(port)
        sock.sendall(upgrade_request(port, host=host, origin=f"http://{host}"))
        answers.append(f"{host.split(':')[0]}: {read_head(sock).split(b' ', 2)[1].decode()}")
        sock.close()
    print("rebinding: " + ", ".join(answers))
finally:
    stop(gateway, server)
