#!/usr/bin/env python3
"""Plays the behaviour table against one client's driver.

    play.py --server PATH/ostavin-test-server [--table table.txt] [--without udp|replay]
            [--only NAME] [--startup-wait SECONDS] -- DRIVER COMMAND...

For each scenario of the table it starts a real server (ostavin-test-server) on a free loopback
port, one cutting proxy per player between the driver and the server, and a fresh driver process;
it feeds the driver the scenario's commands and compares every answer with the table. It prints
`ok NAME` or `FAILED NAME: step N: expected ..., got ...` per scenario and ends with
`N passed, M failed`; the exit status is 0 only when every scenario passed. See README.md for the
table's format and the driver protocol."""

from __future__ import annotations

import argparse
import os
import queue
import re
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

LOOPBACK = "127.0.0.1"
DEFAULT_WAIT_MS = 3000  # how long `expect` waits for an event unless the line says otherwise
ANSWER_SLACK = 5.0  # seconds a driver may take to answer a command, on top of the command's own wait
FIRST_ANSWER_SLACK = 15.0  # the first answer of a driver also pays for its start-up (JIT, imports): --startup-wait
QUIET_LIMIT_MS = 2000  # a `quiet` step stays short: the whole table runs in well under a minute
UPSTREAM_PATIENCE = 3.0  # seconds a proxy keeps trying a server that is down (a restart) before it gives up


# ----------------------------------------------------------------------------------------------
# The table

class TableError(Exception):
    pass


@dataclass
class Step:
    line: int  # in the table file, for the failure report
    kind: str  # command, expect, unordered, quiet, cut, restart-server
    player: str = ""
    text: str = ""  # the command as sent (connect without its address), or the expected event
    answer: str = "ok"  # a command's expected answer
    wait_ms: int = DEFAULT_WAIT_MS
    group: list["Step"] = field(default_factory=list)  # an unordered block's expect steps


@dataclass
class Scenario:
    name: str
    line: int
    needs: set[str]
    steps: list[Step] = field(default_factory=list)


COMMANDS = {"connect", "name", "join", "leave", "udp", "channel", "peer", "channel-size", "members", "list",
            "disconnect"}
FEATURES = {"udp", "replay"}  # what a driver may lack: UDP; the acknowledged stream's replay on a resume
REPEAT = re.compile(r"^(.)\{(\d+)\}$")


def tokens_of(text: str) -> str:
    """The table's spelling of a line's tokens made literal: `""` is an empty token, and `x{N}` is
    the character x N times."""
    out = []
    for token in text.split(" "):
        if token == '""':
            token = ""
        elif (repeated := REPEAT.match(token)):
            token = repeated.group(1) * int(repeated.group(2))
        out.append(token)
    return " ".join(out)


def strip_comment(raw: str) -> str:
    # A comment starts at a '#' at the start of the line or after a space; table texts have none.
    cut = 0 if raw.lstrip().startswith("#") else raw.find(" #")
    return (raw if cut < 0 else raw[:cut]).strip()


def parse_expect(words: list[str], number: int) -> Step:
    """`expect [within MS] PLAYER EVENT...`"""
    wait = DEFAULT_WAIT_MS
    if len(words) >= 3 and words[1] == "within":
        if not words[2].isdigit():
            raise TableError(f"line {number}: `within` needs milliseconds")
        wait = int(words[2])
        words = [words[0]] + words[3:]
    if len(words) < 3:
        raise TableError(f"line {number}: expect PLAYER EVENT...")
    return Step(number, "expect", player=words[1], text=tokens_of(" ".join(words[2:])), wait_ms=wait)


def parse_table(path: str) -> list[Scenario]:
    scenarios: list[Scenario] = []
    block: Optional[Step] = None
    names: set[str] = set()
    with open(path, encoding="utf-8") as table:
        for number, raw in enumerate(table, 1):
            line = strip_comment(raw.rstrip("\n"))
            if not line:
                continue
            words = line.split()
            head = words[0]
            if head == "scenario":
                if block is not None:
                    raise TableError(f"line {block.line}: `unordered` without `end`")
                if len(words) < 2 or (len(words) > 2 and (words[2] != "needs" or len(words) < 4)):
                    raise TableError(f"line {number}: scenario NAME [needs FEATURE...]")
                needs = set(words[3:])
                if needs - FEATURES:
                    raise TableError(f"line {number}: unknown feature {' '.join(sorted(needs - FEATURES))}")
                if words[1] in names:
                    raise TableError(f"line {number}: a second scenario {words[1]}")
                names.add(words[1])
                scenarios.append(Scenario(words[1], number, needs))
                continue
            if not scenarios:
                raise TableError(f"line {number}: a step before the first scenario")
            steps = scenarios[-1].steps
            if head == "unordered":
                if block is not None:
                    raise TableError(f"line {number}: `unordered` inside `unordered`")
                block = Step(number, "unordered", wait_ms=DEFAULT_WAIT_MS)
                if len(words) == 3 and words[1] == "within" and words[2].isdigit():
                    block.wait_ms = int(words[2])
                elif len(words) != 1:
                    raise TableError(f"line {number}: unordered [within MS]")
            elif head == "end":
                if block is None or not block.group:
                    raise TableError(f"line {number}: `end` without an `unordered` block of expect lines")
                steps.append(block)
                block = None
            elif block is not None:
                if head != "expect":
                    raise TableError(f"line {number}: only expect lines go in an unordered block")
                block.group.append(parse_expect(words, number))
            elif head == "expect":
                steps.append(parse_expect(words, number))
            elif head == "quiet":
                if len(words) != 3 or not words[2].isdigit() or int(words[2]) > QUIET_LIMIT_MS:
                    raise TableError(f"line {number}: quiet PLAYER MS (at most {QUIET_LIMIT_MS})")
                steps.append(Step(number, "quiet", player=words[1], wait_ms=int(words[2])))
            elif head == "cut":
                if len(words) != 2:
                    raise TableError(f"line {number}: cut PLAYER")
                steps.append(Step(number, "cut", player=words[1]))
            elif head == "restart-server":
                if len(words) != 1:
                    raise TableError(f"line {number}: restart-server takes nothing")
                steps.append(Step(number, "restart-server"))
            elif head in COMMANDS:
                command, arrow, answer = line.partition(" -> ")
                if len(command.split(" ")) < 2:
                    raise TableError(f"line {number}: {head} PLAYER ...")
                steps.append(Step(number, "command", player=command.split(" ")[1], text=tokens_of(command),
                                  answer=tokens_of(answer.strip()) if arrow else "ok"))
            else:
                raise TableError(f"line {number}: unknown step {head!r}")
    if block is not None:
        raise TableError(f"line {block.line}: `unordered` without `end`")
    if not scenarios:
        raise TableError("no scenario")
    return scenarios


# ----------------------------------------------------------------------------------------------
# The server

class Server:
    """ostavin-test-server in a child process. A restart stops it and starts a new one on the same
    port, so that the clients' reconnections find it."""

    def __init__(self, program: str) -> None:
        self.program = program
        self.process: Optional[subprocess.Popen[bytes]] = None
        self.port = 0

    def start(self, port: int = 0) -> None:
        # A port that was just given up may take a moment to be free again for both TCP and UDP.
        deadline = time.monotonic() + 3.0
        while True:
            arguments = [self.program] + (["--port", str(port)] if port else [])
            self.process = subprocess.Popen(arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            line = self._line(10.0)
            if line.startswith("port "):
                self.port = int(line.split()[1])
                return
            status = self.stop()
            if status == 2:
                hint = " (a test server without --port?)" if port else ""
                raise RuntimeError(f"the server refused its arguments {arguments[1:]}{hint}")
            if not port or time.monotonic() > deadline:
                raise RuntimeError(f"the server did not start (it said {line!r})")
            time.sleep(0.05)

    def _line(self, timeout: float) -> str:
        assert self.process is not None and self.process.stdout is not None
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        return self.process.stdout.readline().decode(errors="replace").strip() if ready else ""

    def stop(self) -> Optional[int]:
        """Stops the server; its exit status."""
        process, self.process = self.process, None
        if process is None:
            return None
        assert process.stdin is not None and process.stdout is not None
        try:
            process.stdin.close()  # it stops its server and exits
        except OSError:
            pass
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stdout.close()
        return process.returncode

    def restart(self) -> None:
        port = self.port
        self.stop()
        self.start(port)


# ----------------------------------------------------------------------------------------------
# The proxies: one per player, all served by one thread

def reset(sock: Optional[socket.socket]) -> None:
    """Closes with a reset (SO_LINGER 0), as a link that dies does, not with a FIN."""
    if sock is None:
        return
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class Link:
    """One TCP connection of a player, carried between its client and the server."""

    BUFFER = 256 * 1024  # read no more from a side while this much waits for the other

    def __init__(self, player: str, client: socket.socket) -> None:
        self.player = player
        self.client = client
        self.server: Optional[socket.socket] = None
        self.connecting = False
        self.retry_at = 0.0
        self.give_up_at = time.monotonic() + UPSTREAM_PATIENCE
        self.up = bytearray()  # client -> server
        self.down = bytearray()  # server -> client
        self.client_eof = self.server_eof = False
        self.up_shut = self.down_shut = False
        self.dead = False

    def cut(self) -> None:
        reset(self.client)
        reset(self.server)
        self.dead = True


class Proxies:
    """For each player a TCP listener and a UDP socket on the same loopback port number (clients
    send UDP to the port they connect to), forwarding to the server. `cut` resets a player's TCP
    connections on both sides; the listener stays open for the reconnection."""

    def __init__(self, server_port: int) -> None:
        self.server = (LOOPBACK, server_port)
        self.listeners: dict[str, socket.socket] = {}
        self.fronts: dict[str, socket.socket] = {}  # UDP from the player's client
        self.backs: dict[str, socket.socket] = {}  # UDP to the server, one source port per player
        self.udp_clients: dict[str, tuple[str, int]] = {}  # where the player's datagrams come from
        self.links: list[Link] = []
        self.calls: queue.Queue[tuple[Callable[[], object], list[object], threading.Event]] = queue.Queue()
        self.wake_reader, self.wake_writer = socket.socketpair()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    # Called by the player; each runs inside the proxy thread.
    def port_of(self, player: str) -> int:
        return int(self._call(lambda: self._open(player)))

    def cut(self, player: str) -> int:
        return int(self._call(lambda: self._cut(player)))

    def close(self) -> None:
        self._call(self._close)
        self.thread.join(5)
        self.wake_reader.close()
        self.wake_writer.close()

    def _call(self, work: Callable[[], object]) -> object:
        done = threading.Event()
        result: list[object] = []
        self.calls.put((work, result, done))
        self.wake_writer.send(b"x")
        if not done.wait(5):
            raise RuntimeError("the proxy thread does not answer")
        if isinstance(result[0], Exception):
            raise result[0]
        return result[0]

    def _open(self, player: str) -> int:
        if player in self.listeners:
            return self.listeners[player].getsockname()[1]
        for _ in range(50):
            listener = socket.socket()
            listener.bind((LOOPBACK, 0))
            port = listener.getsockname()[1]
            front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                front.bind((LOOPBACK, port))
            except OSError:
                listener.close()
                front.close()
                continue
            listener.listen(16)
            listener.setblocking(False)
            front.setblocking(False)
            back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            back.bind((LOOPBACK, 0))
            back.setblocking(False)
            self.listeners[player], self.fronts[player], self.backs[player] = listener, front, back
            return port
        raise RuntimeError("no free port for a proxy")

    def _cut(self, player: str) -> int:
        cut = 0
        for link in self.links:
            if link.player == player and not link.dead:
                link.cut()
                cut += 1
        self.links = [link for link in self.links if not link.dead]
        return cut

    def _close(self) -> bool:
        for link in self.links:
            link.cut()
        self.links = []
        for sock in list(self.listeners.values()) + list(self.fronts.values()) + list(self.backs.values()):
            sock.close()
        self.listeners, self.fronts, self.backs = {}, {}, {}
        self.running = False
        return True

    def _run(self) -> None:
        while self.running:
            readers: list[socket.socket] = [self.wake_reader]
            writers: list[socket.socket] = []
            readers += self.listeners.values()
            readers += self.fronts.values()
            readers += self.backs.values()
            for link in self.links:
                if link.connecting:
                    assert link.server is not None
                    writers.append(link.server)
                    continue
                if link.server is None:
                    continue  # waiting to try the server again
                if not link.client_eof and len(link.up) < Link.BUFFER:
                    readers.append(link.client)
                if not link.server_eof and len(link.down) < Link.BUFFER:
                    readers.append(link.server)
                if link.up:
                    writers.append(link.server)
                if link.down:
                    writers.append(link.client)
            readable, writable, _ = select.select(readers, writers, [], 0.05)
            if self.wake_reader in readable:
                self.wake_reader.recv(4096)
                while not self.calls.empty():
                    work, result, done = self.calls.get()
                    try:
                        result.append(work())
                    except Exception as error:  # handed to the caller
                        result.append(error)
                    done.set()
                if not self.running:
                    return
            for player, listener in self.listeners.items():
                if listener in readable:
                    self._accept(player, listener)
            for player, front in self.fronts.items():
                if front in readable:
                    self._from_client(player, front)
            for player, back in self.backs.items():
                if back in readable:
                    self._from_server(player, back)
            for link in self.links:
                self._serve(link, set(readable), set(writable))
            self.links = [link for link in self.links if not link.dead]

    def _accept(self, player: str, listener: socket.socket) -> None:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        client.setblocking(False)
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        link = Link(player, client)
        self._dial(link)
        self.links.append(link)

    def _dial(self, link: Link) -> None:
        server = socket.socket()
        server.setblocking(False)
        server.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        server.connect_ex(self.server)
        link.server, link.connecting = server, True

    def _from_client(self, player: str, front: socket.socket) -> None:
        try:
            data, source = front.recvfrom(70000)
            self.udp_clients[player] = source
            self.backs[player].sendto(data, self.server)
        except OSError:
            pass  # UDP may be lost; the client's own retries are what the table relies on

    def _from_server(self, player: str, back: socket.socket) -> None:
        try:
            data, source = back.recvfrom(70000)
            if source == self.server and player in self.udp_clients:
                self.fronts[player].sendto(data, self.udp_clients[player])
        except OSError:
            pass

    def _serve(self, link: Link, readable: set[socket.socket], writable: set[socket.socket]) -> None:
        now = time.monotonic()
        if link.server is None:
            if now >= link.retry_at:
                self._dial(link)
            return
        server = link.server
        if link.connecting:
            if server not in writable:
                return
            failure = server.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if failure == 0:
                link.connecting = False
            elif now < link.give_up_at:
                # The server is down for a restart: the client's attempt waits for the new one
                # instead of failing (a close before the server's answer would look like a server
                # of an older revision to the client).
                server.close()
                link.server, link.connecting, link.retry_at = None, False, now + 0.05
            else:
                link.cut()
            return
        try:
            if link.client in readable:
                data = link.client.recv(65536)
                if data:
                    link.up += data
                else:
                    link.client_eof = True
            if server in readable:
                data = server.recv(65536)
                if data:
                    link.down += data
                else:
                    link.server_eof = True
            if link.up and server in writable:
                del link.up[:server.send(link.up)]
            if link.down and link.client in writable:
                del link.down[:link.client.send(link.down)]
        except BlockingIOError:
            return
        except OSError:
            link.cut()  # a reset on one side is passed on to the other as a reset
            return
        # A FIN is passed on once what came before it is through.
        try:
            if link.client_eof and not link.up and not link.up_shut:
                server.shutdown(socket.SHUT_WR)
                link.up_shut = True
            if link.server_eof and not link.down and not link.down_shut:
                link.client.shutdown(socket.SHUT_WR)
                link.down_shut = True
        except OSError:
            link.cut()
            return
        if link.up_shut and link.down_shut:
            link.client.close()
            server.close()
            link.dead = True


# ----------------------------------------------------------------------------------------------
# The driver

class DriverFault(Exception):
    def __init__(self, message: str, mute: bool = False) -> None:
        super().__init__(message)
        self.mute = mute  # the driver never answered anything: the other scenarios would wait as long


class Driver:
    """The driver program: one command line in, one answer line out."""

    def __init__(self, command: list[str], startup_wait: float) -> None:
        self.startup_wait = startup_wait
        self.errors = tempfile.TemporaryFile()
        try:
            self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors)
        except OSError as error:
            self.errors.close()
            raise DriverFault(f"the driver did not start: {error}") from error
        self.pending = b""
        self.answered = False

    def ask(self, line: str, wait: float) -> str:
        process = self.process
        assert process.stdin is not None and process.stdout is not None
        try:
            process.stdin.write(line.encode() + b"\n")
            process.stdin.flush()
        except OSError:
            raise DriverFault(f"the driver no longer reads its commands (exit status {process.poll()})")
        deadline = time.monotonic() + wait + (self.startup_wait if not self.answered else ANSWER_SLACK)
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([process.stdout], [], [], max(left, 0))
            if not ready:
                raise DriverFault(f"no answer to `{line}` in time", mute=not self.answered)
            chunk = os.read(process.stdout.fileno(), 1 << 20)
            if not chunk:
                process.wait()  # its output ended: it has exited, or is about to
                raise DriverFault(f"the driver ended (exit status {process.returncode}) without answering `{line}`")
            self.pending += chunk
        answer, _, self.pending = self.pending.partition(b"\n")
        if self.pending:
            raise DriverFault(f"the driver wrote more than one line for `{line}`: {shorten(self.pending.decode(errors='replace'))!r}")
        self.answered = True
        return answer.decode(errors="backslashreplace").removesuffix("\r")

    def quit(self) -> Optional[str]:
        """Ends the driver with `quit`; what went wrong, or None."""
        problem = None
        try:
            answer = self.ask("quit", 0)
            if answer != "ok":
                problem = f"expected `ok` to `quit`, got `{shorten(answer)}`"
            else:
                status = self.process.wait(5)
                if status != 0:
                    problem = f"the driver exited with status {status} after `quit`"
        except DriverFault as fault:
            problem = str(fault)
        except subprocess.TimeoutExpired:
            problem = "the driver did not exit after `quit`"
        self.kill()
        return problem

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            try:
                if stream is not None:
                    stream.close()
            except OSError:
                pass

    def stderr_tail(self, lines: int = 20) -> list[str]:
        self.errors.seek(0)
        text = self.errors.read().decode(errors="replace").splitlines()
        self.errors.close()
        return text[-lines:]


def shorten(text: str, limit: int = 120) -> str:
    return text if len(text) <= limit else f"{text[:limit]}... ({len(text)} characters)"


# ----------------------------------------------------------------------------------------------
# Playing a scenario

class Failure(Exception):
    def __init__(self, step: int, line: int, expected: str, got: str, mute: bool = False) -> None:
        super().__init__(f"step {step}: expected {expected}, got {got} (line {line})")
        self.mute = mute


class Play:
    def __init__(self, server: Server, proxies: Proxies, driver: Driver) -> None:
        self.server, self.proxies, self.driver = server, proxies, driver

    def step(self, number: int, step: Step) -> None:
        if step.kind == "command":
            command = step.text
            words = command.split(" ")
            if words[0] == "connect":
                command = f"{command} {LOOPBACK} {self.proxies.port_of(step.player)}"
            answer = self.ask(number, step, command, 0.0)
            if answer != step.answer:
                raise Failure(number, step.line, f"`{shorten(step.answer)}` to `{shorten(step.text)}`", f"`{shorten(answer)}`")
        elif step.kind == "expect":
            got = self.next_event(number, step, step.player, step.wait_ms)
            if got != step.text:
                raise Failure(number, step.line, f"`{shorten(step.text)}` from {step.player}", f"`{shorten(got)}`")
        elif step.kind == "unordered":
            self.unordered(number, step)
        elif step.kind == "quiet":
            got = self.next_event(number, step, step.player, step.wait_ms)
            if got != "none":
                raise Failure(number, step.line, f"no event from {step.player} for {step.wait_ms} ms", f"`{shorten(got)}`")
        elif step.kind == "cut":
            if self.proxies.cut(step.player) == 0:
                raise Failure(number, step.line, f"a connection of {step.player} to cut", "none")
        elif step.kind == "restart-server":
            self.server.restart()

    def ask(self, number: int, step: Step, command: str, wait: float) -> str:
        try:
            return self.driver.ask(command, wait)
        except DriverFault as fault:
            raise Failure(number, step.line, f"an answer to `{shorten(command)}`", str(fault), fault.mute)

    def next_event(self, number: int, step: Step, player: str, wait_ms: int) -> str:
        answer = self.ask(number, step, f"next {player} {max(wait_ms, 0)}", wait_ms / 1000)
        if answer == "none":
            return answer
        if not answer.startswith("event "):
            raise Failure(number, step.line, f"`event ...` or `none` to `next {player}`", f"`{shorten(answer)}`")
        return answer[len("event "):]

    def unordered(self, number: int, block: Step) -> None:
        # Each player's events come in its own order: the block is a set of expected events per player.
        deadline = time.monotonic() + block.wait_ms / 1000
        players: dict[str, list[str]] = {}
        for expect in block.group:
            players.setdefault(expect.player, []).append(expect.text)
        for player, wanted in players.items():
            while wanted:
                left = int(max(deadline - time.monotonic(), 0) * 1000)
                got = self.next_event(number, block, player, left)
                if got in wanted:
                    wanted.remove(got)
                    continue
                expected = " or ".join(f"`{shorten(text)}`" for text in wanted)
                raise Failure(number, block.line, f"{expected} from {player} (in any order)",
                              "nothing in time" if got == "none" else f"`{shorten(got)}`")


def play(scenario: Scenario, server_program: str, driver_command: list[str],
         startup_wait: float = FIRST_ANSWER_SLACK) -> tuple[Optional[str], list[str], bool]:
    """Plays one scenario: what failed, or None; the end of the driver's standard error when it
    failed; and whether the driver never answered at all."""
    server = Server(server_program)
    proxies: Optional[Proxies] = None
    driver: Optional[Driver] = None
    problem: Optional[str] = None
    errors: list[str] = []
    mute = False
    try:
        server.start()
        proxies = Proxies(server.port)
        driver = Driver(driver_command, startup_wait)
        player = Play(server, proxies, driver)
        for number, step in enumerate(scenario.steps, 1):
            player.step(number, step)
        problem = driver.quit()
        if problem is not None:
            problem = f"step {len(scenario.steps) + 1}: {problem} (quit)"
    except Failure as failure:
        problem = str(failure)
        mute = failure.mute
    except (DriverFault, RuntimeError, OSError) as error:
        problem = str(error)
    finally:
        if driver is not None:
            driver.kill()
            errors = driver.stderr_tail()
        if proxies is not None:
            proxies.close()
        server.stop()
    return problem, errors if problem is not None else [], mute


def main() -> int:
    arguments = sys.argv[1:]
    if "--" not in arguments:
        print(__doc__, file=sys.stderr)
        return 2
    split = arguments.index("--")
    options, driver_command = arguments[:split], arguments[split + 1:]
    parser = argparse.ArgumentParser(description="Plays the behaviour table against a client's driver.")
    parser.add_argument("--server", required=True, help="the ostavin-test-server program")
    parser.add_argument("--table", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "table.txt"))
    parser.add_argument("--without", action="append", default=[], choices=sorted(FEATURES),
                        help="skip the scenarios that need this (a client without UDP, or without the replay "
                             "of the acknowledged stream)")
    parser.add_argument("--only", action="append", default=[], help="play only this scenario (repeatable)")
    parser.add_argument("--startup-wait", type=float, default=FIRST_ANSWER_SLACK, metavar="SECONDS",
                        help="how long a driver may take to answer its first command")
    settings = parser.parse_args(options)
    if not driver_command:
        parser.error("no driver command after --")
    try:
        scenarios = parse_table(settings.table)
    except (TableError, OSError) as error:
        print(f"{settings.table}: {error}", file=sys.stderr)
        return 2
    unknown = set(settings.only) - {scenario.name for scenario in scenarios}
    if unknown:
        print(f"no such scenario: {' '.join(sorted(unknown))}", file=sys.stderr)
        return 2
    passed = failed = 0
    mute = False
    for scenario in scenarios:
        if settings.only and scenario.name not in settings.only:
            continue
        if mute:  # a driver that never answers would make every scenario wait its time-out
            failed += 1
            print(f"FAILED {scenario.name}: not played: the driver never answered", flush=True)
            continue
        missing = scenario.needs & set(settings.without)
        if missing:
            print(f"skipped {scenario.name} (needs {' '.join(sorted(missing))})", flush=True)
            continue
        problem, errors, mute = play(scenario, settings.server, driver_command, settings.startup_wait)
        if problem is None:
            passed += 1
            print(f"ok {scenario.name}", flush=True)
        else:
            failed += 1
            print(f"FAILED {scenario.name}: {problem}", flush=True)
            for line in errors:  # the driver's own diagnostics, on the player's standard error
                print(f"  driver: {line}", file=sys.stderr, flush=True)
    print(f"{passed} passed, {failed} failed", flush=True)
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
