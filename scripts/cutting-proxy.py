#!/usr/bin/env python3
"""A link between clients and a server on this machine that can be cut, as a network drops.

    cutting-proxy.py SERVER_PORT

Listens on a free loopback port, TCP and UDP with the same number as the server has them, prints
"port N", and passes bytes both ways. A line "cut" on its standard input resets every connection
it carries (the datagrams' path stays) and prints "cut"; it ends when its input ends.
"""
import selectors
import socket
import struct
import sys

server_port = int(sys.argv[1])
server = ("127.0.0.1", server_port)
selector = selectors.DefaultSelector()

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(8)
port = listener.getsockname()[1]
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # the clients' side, on the same number
udp.bind(("127.0.0.1", port))
udp_to_server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp_client = None  # where the last datagram came from: the server's answers go there
pairs = {}  # each side of a connection -> the other side

selector.register(listener, selectors.EVENT_READ, "accept")
selector.register(udp, selectors.EVENT_READ, "udp")
selector.register(udp_to_server, selectors.EVENT_READ, "udp_to_server")
selector.register(sys.stdin, selectors.EVENT_READ, "command")
print(f"port {port}", flush=True)


def close_pair(side, reset=False):
    other = pairs.pop(side, None)
    for end in (side, other):
        if end is None:
            continue
        pairs.pop(end, None)
        selector.unregister(end)
        if reset:  # a zero linger time: the close sends a reset, as a dropped link ends
            end.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        end.close()


while True:
    for key, _ in selector.select():
        what = key.data
        if what == "accept":
            client, _ = listener.accept()
            upstream = socket.create_connection(server)
            pairs[client], pairs[upstream] = upstream, client
            for end in (client, upstream):
                selector.register(end, selectors.EVENT_READ, "stream")
        elif what == "udp":
            datagram, udp_client = udp.recvfrom(65536)
            udp_to_server.sendto(datagram, server)
        elif what == "udp_to_server":
            datagram = udp_to_server.recv(65536)
            if udp_client is not None:
                udp.sendto(datagram, udp_client)
        elif what == "command":
            line = sys.stdin.readline()
            if not line:
                sys.exit(0)
            if line.strip() == "cut":
                for side in list(pairs):
                    if side in pairs:
                        close_pair(side, reset=True)
                print("cut", flush=True)
        elif key.fileobj in pairs:
            side = key.fileobj
            try:
                data = side.recv(65536)
            except OSError:
                data = b""
            if data:
                pairs[side].sendall(data)
            else:
                close_pair(side)
