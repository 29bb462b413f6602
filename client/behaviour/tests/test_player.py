#!/usr/bin/env python3
"""Checks of the player itself: its proxy cuts, carries half-closes, waits for a restarting
server and forwards UDP; and play.py reports every kind of wrong answer as a failure.

    test_player.py PATH/ostavin-test-server"""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import play  # noqa: E402

SERVER = ""  # ostavin-test-server, from the command line
RAW_DRIVER = [sys.executable, os.path.join(HERE, "raw_driver.py")]
PLAY = [sys.executable, os.path.join(os.path.dirname(HERE), "play.py")]


class ProxyTest(unittest.TestCase):
    """The proxy between a client and a stand-in server (a plain listening socket)."""

    def setUp(self) -> None:
        self.upstream = socket.socket()
        self.upstream.bind((play.LOOPBACK, 0))
        self.upstream.listen(4)
        self.upstream.settimeout(2)
        self.proxies = play.Proxies(self.upstream.getsockname()[1])
        self.port = self.proxies.port_of("alice")

    def tearDown(self) -> None:
        self.proxies.close()
        self.upstream.close()

    def carried(self) -> tuple[socket.socket, socket.socket]:
        client = socket.create_connection((play.LOOPBACK, self.port), timeout=2)
        server, _ = self.upstream.accept()
        server.settimeout(2)
        client.sendall(b"up")
        self.assertEqual(server.recv(10), b"up")
        server.sendall(b"down")
        self.assertEqual(client.recv(10), b"down")
        return client, server

    def test_cut_resets_both_sides_and_the_player_can_connect_again(self) -> None:
        client, server = self.carried()
        self.assertEqual(self.proxies.cut("alice"), 1)
        self.assertRaises(ConnectionResetError, client.recv, 10)
        self.assertRaises(ConnectionResetError, server.recv, 10)
        client.close()
        server.close()
        client, server = self.carried()
        self.assertEqual(self.proxies.cut("bob"), 0)  # another player's cut leaves alice alone
        client.sendall(b"still")
        self.assertEqual(server.recv(10), b"still")
        client.close()
        server.close()

    def test_a_close_is_passed_on_as_a_fin_after_the_data(self) -> None:
        client, server = self.carried()
        client.sendall(b"last")
        client.shutdown(socket.SHUT_WR)
        self.assertEqual(server.recv(10), b"last")
        self.assertEqual(server.recv(10), b"")
        server.sendall(b"answer")  # the other direction stays open
        self.assertEqual(client.recv(10), b"answer")
        server.close()
        self.assertEqual(client.recv(10), b"")
        client.close()

    def test_a_connection_waits_for_a_server_that_is_restarting(self) -> None:
        address = self.upstream.getsockname()
        self.upstream.close()
        client = socket.create_connection((play.LOOPBACK, self.port), timeout=3)
        client.sendall(b"hello")
        time.sleep(0.3)  # the server is down meanwhile
        self.upstream = socket.socket()
        self.upstream.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.upstream.bind(address)
        self.upstream.listen(4)
        self.upstream.settimeout(3)
        server, _ = self.upstream.accept()
        server.settimeout(2)
        self.assertEqual(server.recv(10), b"hello")
        client.close()
        server.close()

    def test_udp_goes_both_ways_from_one_port_per_player(self) -> None:
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        server.bind(self.upstream.getsockname())
        server.settimeout(2)
        bob_port = self.proxies.port_of("bob")
        alice = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        alice.settimeout(2)
        bob = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        bob.settimeout(2)
        try:
            alice.sendto(b"from alice", (play.LOOPBACK, self.port))
            data, alice_source = server.recvfrom(100)
            self.assertEqual(data, b"from alice")
            bob.sendto(b"from bob", (play.LOOPBACK, bob_port))
            data, bob_source = server.recvfrom(100)
            self.assertEqual(data, b"from bob")
            self.assertNotEqual(alice_source, bob_source)
            server.sendto(b"to alice", alice_source)
            self.assertEqual(alice.recvfrom(100), (b"to alice", (play.LOOPBACK, self.port)))
            server.sendto(b"to bob", bob_source)
            self.assertEqual(bob.recvfrom(100), (b"to bob", (play.LOOPBACK, bob_port)))
        finally:
            for sock in (server, alice, bob):
                sock.close()


def run_play(table: str, driver: list[str], *options: str) -> tuple[int, list[str]]:
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as file:
        file.write(table)
    try:
        done = subprocess.run(PLAY + ["--server", SERVER, "--table", file.name, *options, "--"] + driver,
                              capture_output=True, text=True, timeout=60)
    finally:
        os.unlink(file.name)
    return done.returncode, done.stdout.splitlines()


CONNECTED = """
scenario connected
  connect alice
  expect alice connected
"""

JOINED = """
scenario joined
  connect alice
  expect alice connected
  name alice alice
  expect alice name-set alice
  join alice lobby
  expect alice joined lobby
"""


class PlayTest(unittest.TestCase):
    """play.py with the protocol-speaking driver, on small tables with one mistake each."""

    def assertFails(self, table: str, failure: str, driver: list[str] = RAW_DRIVER) -> None:
        status, lines = run_play(table, driver)
        self.assertEqual(status, 1, lines)
        self.assertEqual(lines[-1], "0 passed, 1 failed")
        self.assertEqual(len(lines), 2, lines)
        self.assertEqual(lines[0], failure)

    def test_a_table_that_holds_passes(self) -> None:
        status, lines = run_play(JOINED + "  members alice lobby -> members alice*\n" + CONNECTED, RAW_DRIVER)
        self.assertEqual((status, lines), (0, ["ok joined", "ok connected", "2 passed, 0 failed"]))

    def test_a_wrong_event(self) -> None:
        self.assertFails(JOINED.replace("joined lobby", "joined hall"),
                         "FAILED joined: step 6: expected `joined hall` from alice, got `joined lobby` (line 8)")

    def test_a_missing_event(self) -> None:
        self.assertFails(CONNECTED + "  expect within 200 alice name-set alice\n",
                         "FAILED connected: step 3: expected `name-set alice` from alice, got `none` (line 5)")

    def test_an_event_where_none_may_come(self) -> None:
        self.assertFails(CONNECTED.replace("  expect alice connected", "  quiet alice 500"),
                         "FAILED connected: step 2: expected no event from alice for 500 ms, got `connected` (line 4)")

    def test_a_wrong_answer(self) -> None:
        self.assertFails(JOINED + "  members alice lobby -> members alice\n",
                         "FAILED joined: step 7: expected `members alice` to `members alice lobby`, "
                         "got `members alice*` (line 9)")
        self.assertFails(CONNECTED + "  connect alice\n",
                         "FAILED connected: step 3: expected `ok` to `connect alice`, "
                         "got `error already-connected` (line 5)")

    def test_unordered_events_match_in_any_order_but_all_of_them(self) -> None:
        self.assertFails(JOINED + """  name alice a1
  name alice a2
  unordered
    expect alice name-set a2
    expect alice name-set a1
  end
  unordered within 300
    expect alice name-set a3
  end
""", "FAILED joined: step 10: expected `name-set a3` from alice (in any order), got nothing in time (line 15)")
        self.assertFails(JOINED + """  name alice a1
  unordered
    expect alice name-set a2
  end
""", "FAILED joined: step 8: expected `name-set a2` from alice (in any order), got `name-set a1` (line 10)")

    def test_a_driver_that_ends(self) -> None:
        status, lines = run_play(CONNECTED, [sys.executable, "-c", "import sys; sys.exit(3)"])
        self.assertEqual(status, 1)
        self.assertRegex(lines[0], r"^FAILED connected: step 1: expected an answer to `connect alice "
                                   r"127\.0\.0\.1 \d+`, got the driver ended \(exit status 3\) without "
                                   r"answering `connect alice 127\.0\.0\.1 \d+` \(line 3\)$")

    def test_a_driver_that_writes_two_lines(self) -> None:
        chatty = "import sys\nfor line in sys.stdin:\n    print('ok\\nok', flush=True)\n"
        status, lines = run_play(CONNECTED, [sys.executable, "-c", chatty])
        self.assertEqual(status, 1)
        self.assertTrue(lines[0].startswith("FAILED connected: step 1: expected an answer to `connect alice"), lines)
        self.assertIn("more than one line", lines[0])

    def test_a_driver_that_never_answers_is_not_waited_for_again(self) -> None:
        start = time.monotonic()
        status, lines = run_play(CONNECTED + JOINED, [sys.executable, "-c", "import time; time.sleep(60)"],
                                 "--startup-wait", "0.5")
        self.assertEqual(status, 1)
        self.assertRegex(lines[0], r"^FAILED connected: step 1: expected an answer to `connect alice .*`, got no answer "
                                   r"to `connect alice .*` in time \(line 3\)$")
        self.assertEqual(lines[1:], ["FAILED joined: not played: the driver never answered", "0 passed, 2 failed"])
        self.assertLess(time.monotonic() - start, play.ANSWER_SLACK + 5)

    def test_a_driver_that_does_not_quit(self) -> None:
        stubborn = "import sys\nfor line in sys.stdin:\n    print('none' if line.startswith('next') else 'no', flush=True)\n"
        status, lines = run_play("scenario quiet\n  quiet alice 10\n", [sys.executable, "-c", stubborn])
        self.assertEqual((status, lines), (1, ["FAILED quiet: step 2: expected `ok` to `quit`, got `no` (quit)",
                                               "0 passed, 1 failed"]))

    def test_scenarios_needing_udp_are_skipped_without_it(self) -> None:
        status, lines = run_play(CONNECTED.replace("connected\n", "connected needs udp\n", 1) + JOINED,
                                 RAW_DRIVER, "--without", "udp")
        self.assertEqual((status, lines), (0, ["skipped connected (needs udp)", "ok joined", "1 passed, 0 failed"]))

    def test_a_table_with_a_mistake_is_refused(self) -> None:
        for table, error in [("  connect alice\n", "line 1: a step before the first scenario"),
                             ("scenario a\n  jump alice\n", "line 2: unknown step 'jump'"),
                             ("scenario a\n  quiet alice 5000\n", "line 2: quiet PLAYER MS (at most 2000)"),
                             ("scenario a\n  unordered\n  expect alice connected\n", "line 2: `unordered` without `end`"),
                             ("scenario a\nscenario a\n", "line 2: a second scenario a")]:
            with self.subTest(table=table):
                with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as file:
                    file.write(table)
                try:
                    with self.assertRaises(play.TableError) as raised:
                        play.parse_table(file.name)
                    self.assertEqual(str(raised.exception), error)
                    done = subprocess.run(PLAY + ["--server", SERVER, "--table", file.name, "--"] + RAW_DRIVER,
                                          capture_output=True, text=True, timeout=10)
                    self.assertEqual(done.returncode, 2)
                finally:
                    os.unlink(file.name)

    def test_spellings_of_tokens(self) -> None:
        self.assertEqual(play.tokens_of('name alice ""'), "name alice ")
        self.assertEqual(play.tokens_of("x{3} y{0} {2} ab{2}"), "xxx  {2} ab{2}")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    SERVER = sys.argv.pop(1)
    unittest.main(verbosity=1)
