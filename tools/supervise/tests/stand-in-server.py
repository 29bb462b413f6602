#!/usr/bin/env python3
"""A stand-in for the server under ostavin-supervise (supervise-test.py): tells its environment and
its blocked signals on standard output as one JSON line, then sends each line of standard input to
NOTIFY_SOCKET as one notification datagram ("\\n" in a line becomes a newline) and says "sent";
"exit N" ends it with status N; "say TEXT" writes TEXT as a line ("\\e" in it becomes ESC). Only
quick modules, so that it starts at once."""

import json
import os
import signal
import socket
import sys

# Interrupted as the server is: at once. (Python's own handler for it runs only between two steps
# of the program, which can be never while it waits for input.)
signal.signal(signal.SIGINT, signal.SIG_DFL)

with open("/proc/self/status") as status:
    blocked = next(line.split()[1] for line in status if line.startswith("SigBlk:"))
told = {name: os.environ.get(name) for name in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM")}
told["blocked signals"] = blocked
told["pid"] = os.getpid()
output = os.fstat(1)
told["standard output"] = f"{output.st_dev}:{output.st_ino}"
print(json.dumps(told), flush=True)
target = os.environ.get("NOTIFY_SOCKET", "")
address = "\0" + target[1:] if target.startswith("@") else target
notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
for line in sys.stdin:
    line = line.rstrip("\n")
    if line.startswith("exit "):
        sys.exit(int(line[5:]))
    if line.startswith("say "):
        print(line[4:].replace("\\e", "\033"), flush=True)
        continue
    notify.sendto(line.replace("\\n", "\n").encode(), address)
    print("sent", flush=True)
