#!/usr/bin/env python3
"""One address (127.0.0.1) keeps 300 connections with a request that never ends (more than the
gateway's 256 slots), and opens a new one whenever one is closed; a browser of another address (127.0.0.2) opens a session every 0.3 s
meanwhile. It must be let in every time."""

import selectors
import threading
import time

from harness import arguments, close_session, connect, session, start_gateway, start_server, stop

args = arguments(__doc__, lambda p: (p.add_argument("--seconds", type=float, default=15),
                                     p.add_argument("--connections", type=int, default=300)))
server, server_port = start_server(args.server)
gateway, port = start_gateway(args.gateway, server_port)
done = threading.Event()
reopened = 0


def flood():
    global reopened
    selector = selectors.DefaultSelector()

    def open_one():
        try:
            sock = connect(port, "127.0.0.1", timeout=1)
            sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")  # never the rest
            sock.setblocking(False)
            selector.register(sock, selectors.EVENT_READ)
        except OSError:
            time.sleep(0.01)

    for _ in range(args.connections):
        open_one()
    while not done.is_set():
        for key, _ in selector.select(0.05):
            selector.unregister(key.fileobj)
            key.fileobj.close()  # an answer (503) or the end: the gateway let go of it
            reopened += 1
            open_one()
        while len(selector.get_map()) < args.connections and not done.is_set():
            open_one()
    for key in list(selector.get_map().values()):
        key.fileobj.close()


try:
    attacker = threading.Thread(target=flood)
    attacker.start()
    time.sleep(1)
    admitted = tried = 0
    refusals = {}
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        tried += 1
        try:
            sock, status = session(port, source="127.0.0.2")
        except OSError as error:
            sock, status = None, type(error).__name__
        if sock:
            admitted += 1
            close_session(sock)
        else:
            refusals[status] = refusals.get(status, 0) + 1
        time.sleep(0.3)
    done.set()
    attacker.join()
    print(f"address_flood: the browser of another address was let in {admitted}/{tried} times over "
          f"{args.seconds:.0f} s; refused: {refusals or 'never'}; the flood reopened {reopened / (args.seconds + 1):.0f}/s")
finally:
    done.set()
    stop(gateway, server)
