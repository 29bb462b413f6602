#!/usr/bin/env python3
"""Standard output a pipe that nobody reads: requests one after another (each answered with a 426
and a log line), then a WebSocket session. The gateway must answer every one."""

from harness import arguments, close_session, connect, read_head, session, start_gateway, start_server, stop

args = arguments(__doc__, lambda p: p.add_argument("--requests", type=int, default=3000))
server, server_port = start_server(args.server)
gateway, port = start_gateway(args.gateway, server_port, read_log=False)
try:
    answered = 0
    for _ in range(args.requests):
        try:
            sock = connect(port, timeout=2)
            sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            head = read_head(sock)
            sock.close()
        except OSError:
            head = b""
        if not head.startswith(b"HTTP/1.1 426"):
            break  # stopped: the rest would wait 2 s each
        answered += 1
    try:
        sock, status = session(port)
    except OSError as error:
        sock, status = None, str(error)
    if sock:
        close_session(sock)
    print(f"log_unread: answered {answered}/{args.requests} requests with the log unread; "
          f"then a session: {'opened' if sock else 'failed: ' + status}")
finally:
    stop(gateway, server)
