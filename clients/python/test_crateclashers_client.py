"""Tests of crateclashers_client against a real crateclashers-host on free
loopback ports. The host's path comes in CRATECLASHERS_HOST, the command
line client's (for its ``parse`` command, the server's own reader) in
CRATECLASHERS_CLIENT; both are set by the build's test run."""

from __future__ import annotations

import asyncio
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock
from typing import List, Optional

import crateclashers_client as cc

try:
    import resource
except ImportError:  # Windows: no descriptor limit to raise
    resource = None

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "..", "..", "README.md")
HOST = os.environ.get("CRATECLASHERS_HOST", "")
CLIENT = os.environ.get("CRATECLASHERS_CLIENT", "")
# Set when HOST runs the Windows host under Wine, where a SIGTERM ends a
# program without its handler and a SIGINT reaches it as Ctrl-C: the tests
# stop it with SIGINT there.
UNDER_WINE = os.environ.get("CRATECLASHERS_HOST_UNDER_WINE", "") == "1"
STOP_SIGNAL = signal.SIGINT if UNDER_WINE else signal.SIGTERM
PING = '{"code": 200, "etat": "ok"}'
ERROR_REPLY = '{"statut": "400", "message": "Bad Request"}'
LONG = 20.0
# select.select refuses descriptor numbers from this one on (FD_SETSIZE).
SELECT_LIMIT = 1024


def _first_ephemeral_port() -> int:
    """The first port of the system's ephemeral range, from which it picks
    the local ports of connections; 32768 when it cannot be read."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
            low = int(ports.read().split()[0])
            return low if low > 0 else 32768
    except (OSError, ValueError, IndexError):
        return 32768


def _take_like_the_server(kind: int, port: int) -> bool:
    """True when port could be taken on every address the way the host takes
    it: TCP with SO_REUSEADDR and listening, UDP bound alone."""
    with socket.socket(socket.AF_INET, kind) as probe:
        if kind == socket.SOCK_STREAM:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("", port))
            if kind == socket.SOCK_STREAM:
                probe.listen(1)
        except OSError:
            return False
        return True


# Ports come from the even ones below the ephemeral range, as the C++ tests
# take theirs: no connection of a parallel test takes one between the probe
# and the host's bind. Each process starts at its own place in the range.
_LOWEST = 10000
_next_candidate = os.getpid() * 7919


def _find_free(kind: int, width: int) -> int:
    global _next_candidate
    candidates = (_first_ephemeral_port() - _LOWEST) // 2
    for _ in range(candidates):
        port = _LOWEST + 2 * (_next_candidate % candidates)
        _next_candidate += 1
        if _take_like_the_server(kind, port) and (
                width == 1 or _take_like_the_server(kind, port + 1)):
            return port
    raise RuntimeError("no free port below the ephemeral range")


def free_tcp_pair() -> int:
    """A port P for which TCP ports P and P + 1 were both free a moment ago."""
    return _find_free(socket.SOCK_STREAM, 2)


def free_udp_port() -> int:
    """A UDP port that was free a moment ago."""
    return _find_free(socket.SOCK_DGRAM, 1)


class RunningHost:
    """crateclashers-host on free ports with a map directory of its own,
    its standard output in a file; ended by its pid."""

    def __init__(self, *extra: str) -> None:
        self.dir = tempfile.TemporaryDirectory()
        maps = os.path.join(self.dir.name, "map")
        os.mkdir(maps)
        with open(os.path.join(maps, "arena"), "w") as arena:
            arena.write("#1..2#\n")
        self.out_path = os.path.join(self.dir.name, "out")
        self.process: Optional[subprocess.Popen] = None
        # A port probed free may be taken before the host binds it: the host
        # then ends at once and is started again on other ports.
        for _ in range(5):
            self.port = free_tcp_pair()
            self.discovery_port = free_udp_port()
            with open(self.out_path, "wb") as out:
                self.process = subprocess.Popen(
                    [HOST, "--port", str(self.port), "--discovery-port",
                     str(self.discovery_port), "--maps", maps, *extra],
                    stdout=out, stderr=subprocess.DEVNULL, cwd=self.dir.name,
                )
            if self.wait_output("\n"):
                return
            self.process.wait()
        raise RuntimeError("the host did not start")

    def output(self) -> str:
        with open(self.out_path, "rb") as out:
            return out.read().decode("utf-8", errors="replace")

    def wait_output(self, text: str) -> bool:
        """Waits until the host printed text (True), or ended or the
        deadline passed (False)."""
        deadline = time.monotonic() + LONG
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.process.poll() is not None:
                return text in self.output()
            time.sleep(0.01)
        return False

    def stop(self) -> None:
        """Stops the host and waits until every thread of it stopped."""
        os.kill(self.process.pid, signal.SIGSTOP)
        _, status = os.waitpid(self.process.pid, os.WUNTRACED)
        assert os.WIFSTOPPED(status)

    def end(self) -> None:
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGCONT)
            self.process.terminate()
            self.process.wait()
        self.dir.cleanup()


@unittest.skipUnless(HOST, "CRATECLASHERS_HOST names no host program")
class AgainstTheHost(unittest.TestCase):
    def setUp(self) -> None:
        self.host = RunningHost()
        self.addCleanup(self.host.end)

    def registered(self, local: str) -> cc.Connection:
        """A connection from local, registered once a ping is answered."""
        connection = cc.Connection("127.0.0.1", self.host.port, local_address=local)
        self.addCleanup(connection.close)
        self.assertEqual(connection.get("ping", LONG).text, PING)
        return connection

    def test_get_post_and_the_error_reply(self) -> None:
        with cc.connect("localhost", self.host.port) as game:
            reply = game.get("ping")
            self.assertEqual(reply.text, PING)
            self.assertEqual(reply.value, {"code": 200, "etat": "ok"})
            self.assertEqual(game.get("maps").value, {"count": 1, "maps": ["arena"]})
            self.assertEqual(game.post("map", {"name": "arena"}).value,
                             {"name": "arena", "content": "#1..2#\n"})
            failing = [
                ("unknown resource", lambda: game.get("nothing")),
                ("handler refuses", lambda: game.post_text("map", "{}")),
                ("no such map", lambda: game.post("map", {"name": "nowhere"})),
            ]
            for label, request in failing:
                with self.subTest(label):
                    with self.assertRaises(cc.ErrorReply) as caught:
                        request()
                    self.assertEqual(caught.exception.reply.text, ERROR_REPLY)
                    self.assertEqual(str(caught.exception), "error reply 400 Bad Request")
                    # A success between failures keeps the client.
                    self.assertEqual(game.get("ping").text, PING)

    def test_refusals_say_why_and_send_nothing(self) -> None:
        game = self.registered("127.0.0.2")
        cases = [
            ({"text": 'say "hi"'}, "value of 'text' holds a double quote"),
            ({"text": "a}b"}, "value of 'text' holds the bracket }"),
            ({"a[0]": 1}, "key 'a[0]' holds the bracket ["),
            ({"text": "nul\0"}, "value of 'text' holds a NUL byte"),
            ({"text": None}, "value of 'text' is None: the server knows no null"),
            ({"n": 2**31}, "value of 'n' is outside the 32-bit integers"),
            ({"n": float("inf")}, "value of 'n' is not finite"),
            ({"n": float("nan")}, "value of 'n' is not finite"),
            ({"o": {"deeper": {}}}, "value of 'deeper' is an object inside an object"),
            ({"t": [1, [2]]}, "value of 't' nests inside an array"),
            ({"t": ["a]"]}, "element of 't' holds the bracket ]"),
            ({"username": "a", "user": "b"}, "key 'user' would be read as the earlier key 'username'"),
            ({"b": b"bytes"}, "value of 'b' has the type bytes"),
            ({1: "x"}, "key 1 is no string"),
        ]
        for params, message in cases:
            with self.subTest(params=repr(params)):
                with self.assertRaises(cc.RefusedError) as caught:
                    game.post("say", params)
                self.assertEqual(str(caught.exception), message)
        framing = [
            lambda: game.get(""),
            lambda: game.get("ping\r"),
            lambda: game.get("ping\nmaps"),
            lambda: game.post_text("say", '{"text": "\0"}'),
            lambda: game.post_text("say", '{"text": "%s"}' % ("x" * 2100)),
            lambda: game.post("say", {"text": "half \ud800 a pair"}),
        ]
        for index, request in enumerate(framing):
            with self.subTest(framing=index):
                with self.assertRaises(cc.RefusedError):
                    request()
        # Had three of them gone out, the server would have dropped the client.
        self.assertEqual(game.get("ping").text, PING)
        # The largest request that fits still goes.
        head = 'POST say\n{"text": "'
        fill = "x" * (cc.REQUEST_MAX - len(head) - 3)
        self.assertEqual(game.post_text("say", '{"text": "%s"}' % fill).text, PING)

    def test_every_value_kind_reads_back_exactly(self) -> None:
        tricky = "tab\there, back\\slash: 'quote' \u00e9t\u00e9"
        params = {
            "key": tricky,
            "empty": "",
            "min": -(2**31),
            "max": 2**31 - 1,
            "pi": 3.141592653589793,
            "tiny": -1e-300,
            "yes": True,
            "no": False,
            "items": [-3, "a, b: c", 0.5, False],
            "inner": {"name": "walrus", "hp": 7, "tab": [1, 2]},
        }
        text = cc.encode(params)
        self.assertEqual(
            text,
            '{"key": "%s", "empty": "", "min": -2147483648, "max": 2147483647, '
            '"pi": 3.141592653589793, "tiny": -1e-300, "yes": true, "no": false, '
            '"items": [-3, "a, b: c", 0.5, false], '
            '"inner": {"name": "walrus", "hp": 7, "tab": [1, 2]}}' % tricky,
        )
        # The host's sample handler for POST test reads "key" with the
        # server's reader and prints it.
        game = self.registered("127.0.0.2")
        self.assertEqual(game.post("test", params).text, PING)
        # The handler's line shows the tab escaped; the accented letters stay.
        shown = tricky.replace("\t", "\\x09")
        self.assertTrue(self.host.wait_output("Handler : 0 - %s\n" % shown), self.host.output())
        if not CLIENT:
            self.skipTest("CRATECLASHERS_CLIENT names no client program")
        # Every entry as the server's reader sees it (tabs and backslashes
        # shown escaped by the listing).
        shown = tricky.replace("\\", "\\\\").replace("\t", "\\t")
        listing = subprocess.run([CLIENT, "parse", text], capture_output=True, check=True)
        self.assertEqual(
            listing.stdout.decode("utf-8"),
            "result 0 count 10\n"
            "0\tstring\tkey\t%s\n"
            "1\tstring\tempty\t\n"
            "2\tnumber\tmin\t-2147483648\n"
            "3\tnumber\tmax\t2147483647\n"
            "4\tnumber\tpi\t3.141592653589793\n"
            "5\tnumber\ttiny\t-1e-300\n"
            "6\tboolean\tyes\ttrue\n"
            "7\tboolean\tno\tfalse\n"
            '8\tarray\titems\t[-3, "a, b: c", 0.5, false]\n'
            '9\tobject\tinner\t{"name": "walrus", "hp": 7, "tab": [1, 2]}\n' % shown,
        )

    def test_reply_timeout_closes_the_connection(self) -> None:
        game = self.registered("127.0.0.2")
        self.host.stop()
        with self.assertRaises(cc.Timeout) as caught:
            game.get("ping", 0.2)
        self.assertEqual(
            str(caught.exception),
            "no reply within 0.2 s; the connection is closed, since a late reply could not "
            "be told from the next one",
        )
        self.assertFalse(game.is_open)
        with self.assertRaises(cc.ClosedError):
            game.get("ping")
        with self.assertRaises(cc.ClosedError):
            game.next_notification(LONG)
        os.kill(self.host.process.pid, signal.SIGCONT)
        self.registered("127.0.0.3")

    def test_the_server_closing_the_connection_is_told(self) -> None:
        dropped = self.registered("127.0.0.2")
        watcher = self.registered("127.0.0.3")
        ended: List[cc.ClientError] = []
        end_seen = threading.Event()

        def on_end(error: cc.ClientError) -> None:
            ended.append(error)
            end_seen.set()

        dropped.on_notification(lambda note: None, on_end)
        for _ in range(3):
            with self.assertRaises(cc.ErrorReply):
                dropped.get("nothing")
        with self.assertRaises(cc.ClosedError) as caught:
            dropped.get("ping")
        self.assertEqual(str(caught.exception), "the server closed the connection")
        self.assertFalse(dropped.is_open)
        self.assertTrue(end_seen.wait(LONG))
        self.assertIsInstance(ended[0], cc.ClosedError)
        self.assertEqual(str(ended[0]), "the server closed the connection")

        # The host tells the other client that the dropped one (id 0) left.
        left = watcher.next_notification(LONG)
        self.assertEqual((left.method, left.resource, left.value), ("POST", "left", {"id": 0}))

        # The host going away ends the other client the same way.
        self.host.process.send_signal(STOP_SIGNAL)
        self.assertEqual(self.host.process.wait(LONG), 0)
        self.assertEqual(list(watcher.notifications()), [])
        with self.assertRaises(cc.ClosedError):
            watcher.get("ping")

    def test_notifications_sent_before_the_servers_close_still_come(self) -> None:
        # The client says three texts (the host notifies the sender too), then
        # fails three requests in a row, so the server removes it and closes
        # both connections with the three notifications unread.
        def threaded() -> List[cc.Notification]:
            game = self.registered("127.0.0.2")
            for text in ("m0", "m1", "m2"):
                self.assertEqual(game.post("say", {"text": text}).text, PING)
            for _ in range(3):
                with self.assertRaises(cc.ErrorReply):
                    game.get("nothing")
            with self.assertRaises(cc.ClosedError):
                game.get("ping")
            self.assertFalse(game.is_open)
            return list(game.notifications())

        async def with_asyncio() -> List[cc.Notification]:
            async with cc.AsyncConnection("127.0.0.1", self.host.port,
                                          local_address="127.0.0.3") as game:
                for text in ("m0", "m1", "m2"):
                    self.assertEqual((await game.post("say", {"text": text}, LONG)).text, PING)
                for _ in range(3):
                    with self.assertRaises(cc.ErrorReply):
                        await game.get("nothing")
                with self.assertRaises(cc.ClosedError):
                    await game.get("ping")
                self.assertFalse(game.is_open)
                return [note async for note in game.notifications()]

        for face, run in (("threads", threaded), ("asyncio", lambda: asyncio.run(with_asyncio()))):
            with self.subTest(face):
                # The first face's client may leave only once the second has
                # joined: the host then tells it, with POST left.
                notes = [n for n in run() if n.resource != "left"]
                self.assertEqual([(n.method, n.resource, n.value["text"]) for n in notes],
                                 [("POST", "say", text) for text in ("m0", "m1", "m2")])

    def test_close_wakes_a_blocked_reader(self) -> None:
        game = self.registered("127.0.0.2")
        raised: List[BaseException] = []

        def take() -> None:
            try:
                game.next_notification(None)
            except BaseException as error:  # noqa: B902 - recorded for the test
                raised.append(error)

        reader = threading.Thread(target=take)
        reader.start()
        game.close()
        reader.join(LONG)
        self.assertFalse(reader.is_alive())
        self.assertIsInstance(raised[0], cc.ClosedError)
        game.close()

    def test_notifications_arrive_in_order(self) -> None:
        sender = self.registered("127.0.0.2")
        taker = self.registered("127.0.0.3")
        handled: List[cc.Notification] = []
        all_handled = threading.Event()
        texts = ["one", "two, with: punctuation", "three \\ tab\t"]

        def handle(note: cc.Notification) -> None:
            handled.append(note)
            if len(handled) == len(texts):
                all_handled.set()

        sender.on_notification(handle)
        for text in texts:
            self.assertEqual(sender.post("say", {"text": text}).text, PING)
        taken = []
        for note in taker.notifications():
            taken.append(note)
            if len(taken) == len(texts):
                break
        self.assertTrue(all_handled.wait(LONG))
        sender_id = handled[0].value["id"]
        for received in (handled, taken):
            self.assertEqual([(n.method, n.resource) for n in received], [("POST", "say")] * 3)
            self.assertEqual([n.value for n in received],
                             [{"id": sender_id, "text": text} for text in texts])
        with self.assertRaises(cc.Timeout):
            taker.next_notification(0)
        with self.assertRaises(cc.RefusedError):
            sender.next_notification(0)

    def test_the_asyncio_face(self) -> None:
        async def play() -> None:
            found = await cc.discover_async([("127.0.0.1", self.host.discovery_port)],
                                            timeout=LONG, count=1)
            self.assertEqual(found, [cc.Server("127.0.0.1", self.host.discovery_port)])
            self.assertEqual((found[0].detailed, found[0].port), (True, self.host.port))
            async with cc.AsyncConnection("127.0.0.1", self.host.port,
                                          local_address="127.0.0.2") as game:
                self.assertTrue(game.is_open)
                self.assertEqual((await game.get("ping", LONG)).value, {"code": 200, "etat": "ok"})
                self.assertEqual((await game.post("map", {"name": "arena"})).value,
                                 {"name": "arena", "content": "#1..2#\n"})
                with self.assertRaises(cc.ErrorReply) as caught:
                    await game.post_text("map", "{}")
                self.assertEqual(caught.exception.reply.text, ERROR_REPLY)
                with self.assertRaises(cc.RefusedError):
                    await game.post("say", {"text": None})
                # Tasks that ask at once take turns, each gets its own reply.
                kinds = ["ping", "maps"] * 8
                replies = await asyncio.gather(*(game.get(kind, LONG) for kind in kinds))
                self.assertEqual([reply.text for reply in replies],
                                 [PING, '{"count": 1, "maps": ["arena"]}'] * 8)
                # The notifications of its own says, in order, with async for.
                texts = ["one", "two, with: punctuation", "three"]
                for text in texts:
                    await game.post("say", {"text": text})
                notes = []
                async for note in game.notifications():
                    notes.append(note)
                    if len(notes) == len(texts):
                        break
                self.assertEqual([(n.method, n.resource, n.value["text"]) for n in notes],
                                 [("POST", "say", text) for text in texts])
                with self.assertRaises(cc.Timeout):
                    await game.next_notification(0)
                # A reader waiting for a notification is woken by the close.
                waiting = asyncio.ensure_future(game.next_notification(None))
                await asyncio.sleep(0)
            self.assertFalse(game.is_open)
            with self.assertRaises(cc.ClosedError):
                await waiting
            with self.assertRaises(cc.ClosedError) as caught:
                await game.get("ping")
            self.assertEqual(str(caught.exception), "the connection was closed")
            await game.close()

            # No reply within the timeout closes the connection, as with threads.
            late = await cc.connect_async("127.0.0.1", self.host.port, local_address="127.0.0.3")
            self.assertEqual((await late.get("ping", LONG)).text, PING)
            self.host.stop()
            with self.assertRaises(cc.Timeout):
                await late.get("ping", 0.2)
            self.assertFalse(late.is_open)
            with self.assertRaises(cc.ClosedError):
                await late.next_notification(LONG)
            os.kill(self.host.process.pid, signal.SIGCONT)

            with self.assertRaises(cc.ConnectError) as caught:
                await cc.connect_async("127.0.0.1", free_tcp_pair())
            self.assertRegex(str(caught.exception), r"^cannot connect to 127\.0\.0\.1:\d+: ")

        asyncio.run(play())

    def test_the_readmes_python_runs(self) -> None:
        # What a reader copies from the README, run from another folder with
        # the module on PYTHONPATH, against this host instead of 18642.
        with open(README, encoding="utf-8") as readme:
            blocks = re.findall(r"```python\n(.*?)```\n", readme.read(), re.S)
        self.assertEqual(len(blocks), 2)
        environment = dict(os.environ, PYTHONPATH=HERE)
        expected = [
            r"%s\n\{'id': \d+, 'text': 'hello'\}\n" % re.escape(PING),
            r"%s\nPOST say \{'id': \d+, 'text': 'hello'\}\n" % re.escape(PING),
        ]
        for block, pattern in zip(blocks, expected):
            with self.subTest(block=block.splitlines()[0]):
                with tempfile.TemporaryDirectory() as elsewhere:
                    run = subprocess.run(
                        [sys.executable, "-c", block.replace("18642", str(self.host.port))],
                        cwd=elsewhere, env=environment, capture_output=True, timeout=2 * LONG,
                    )
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertRegex(run.stdout.decode("utf-8"), "^" + pattern + "$")

    def test_many_threads_share_one_connection(self) -> None:
        shared = self.registered("127.0.0.2")
        expected = {
            "ping": PING,
            "maps": '{"count": 1, "maps": ["arena"]}',
            "map": '{"name": "arena", "content": "#1..2#\\n"}',
        }
        problems: List[str] = []

        def work(start: int) -> None:
            for round_ in range(30):
                kind = ["ping", "maps", "map"][(start + round_) % 3]
                try:
                    if kind == "map":
                        reply = shared.post("map", {"name": "arena"}, LONG)
                    else:
                        reply = shared.get(kind, LONG)
                except cc.ClientError as error:
                    problems.append(str(error))
                    return
                if reply.text != expected[kind]:
                    problems.append("got %s for %s" % (reply.text, kind))
                    return

        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(problems, [])

    def test_sockets_numbered_past_the_select_limit_join_talk_and_discover(self) -> None:
        if resource is None:
            self.skipTest("no resource module: the descriptor limit cannot be raised here")
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        # Room for the fillers, the client's sockets and what the process holds.
        wanted = SELECT_LIMIT + 64
        if hard != resource.RLIM_INFINITY and hard < wanted:
            self.skipTest("the hard descriptor limit %d is below the %d this test opens"
                          % (hard, wanted))
        if soft != resource.RLIM_INFINITY and soft < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        null = os.open(os.devnull, os.O_RDONLY)
        fillers = [null]

        def close_fillers() -> None:
            for filler in fillers:
                os.close(filler)

        self.addCleanup(close_fillers)

        def fill_below_the_limit() -> None:
            # The lowest free number is taken first: once a filler got one
            # past the limit, so does every socket opened next.
            while fillers[-1] < SELECT_LIMIT:
                fillers.append(os.dup(null))

        fill_below_the_limit()
        game = self.registered("127.0.0.2")
        self.assertGreater(min(game._request.fileno(), game._notify.fileno()), SELECT_LIMIT)
        self.assertEqual(game.post("say", {"text": "high"}, LONG).text, PING)
        note = game.next_notification(LONG)
        self.assertEqual((note.method, note.resource, note.value),
                         ("POST", "say", {"id": game.id, "text": "high"}))
        with self.assertRaises(cc.Timeout):
            game.next_notification(0)
        fillers.append(os.dup(null))
        fill_below_the_limit()
        found = cc.discover([("127.0.0.1", self.host.discovery_port)], timeout=LONG, count=1)
        self.assertEqual([(s.detailed, s.port) for s in found], [(True, self.host.port)])

    def test_discovery_finds_two_hosts(self) -> None:
        name = 'caf\u00e9 "quoted" \\ \x01'
        second = RunningHost("--name", name, "--max-players", "3")
        self.addCleanup(second.end)
        plain = PlainResponder()
        self.addCleanup(plain.close)
        start = time.monotonic()
        found = cc.discover(
            [("127.0.0.1", self.host.discovery_port), ("127.0.0.1", second.discovery_port),
             ("127.0.0.1", free_udp_port()), ("127.0.0.1", plain.port)],
            timeout=LONG, count=3,
        )
        # The count ends the gathering, not the timeout.
        self.assertLess(time.monotonic() - start, LONG)
        # A server is its address and discovery port; the details come along.
        by_port = {server.discovery_port: server for server in found}
        self.assertEqual(sorted(by_port), sorted([self.host.discovery_port,
                                                  second.discovery_port, plain.port]))
        self.assertEqual(len(found), 3)
        self.assertIn(cc.Server("127.0.0.1", plain.port), found)
        details = [(s.detailed, s.port, s.name, s.max_players, s.version, dict(s.extras))
                   for s in (by_port[self.host.discovery_port], by_port[second.discovery_port],
                             by_port[plain.port])]
        self.assertEqual(details, [
            (True, self.host.port, "crateclashers", 4096, 2, {}),
            (True, second.port, name, 3, 2, {}),
            (False, 0, "", 0, 0, {}),
        ])
        # The plain responder saw the details probe and kept silent.
        self.assertEqual(plain.ignored, [cc.DETAILS_PROBE])
        self.assertEqual(cc.discover([("127.0.0.1", free_udp_port())], timeout=0.1), [])

    def test_discovery_tells_the_map_and_the_players(self) -> None:
        with cc.connect("127.0.0.1", self.host.port, local_address="127.0.0.2") as game:
            game.post("map", {"name": "arena"})
            found = cc.discover([("127.0.0.1", self.host.discovery_port)], timeout=LONG, count=1)
            self.assertEqual([(s.players, s.extras) for s in found], [(1, {"map": "arena"})])
        plain = cc.discover([("127.0.0.1", self.host.discovery_port)], timeout=LONG, count=1,
                            details=False)
        self.assertEqual([s.detailed for s in plain], [False])


class PlainResponder:
    """A server that knows only the plain probe: it answers the announcement
    to it and records every other datagram."""

    def __init__(self) -> None:
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        self.ignored: List[bytes] = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        while True:
            try:
                datagram, sender = self.socket.recvfrom(2048)
            except OSError:
                return
            if datagram == cc.PROBE:
                self.socket.sendto(cc.ANNOUNCEMENT, sender)
            elif datagram:
                self.ignored.append(datagram)
            else:
                return

    def close(self) -> None:
        # An empty datagram ends the thread, which then lets the socket go.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as waker:
            waker.sendto(b"", ("127.0.0.1", self.port))
        self.thread.join(LONG)
        self.socket.close()


@unittest.skipUnless(HOST, "CRATECLASHERS_HOST names no host program")
class JoinByToken(unittest.TestCase):
    """The join line: every client knows its id, refusals give their reason."""

    def test_fifty_clients_of_one_address_at_once_know_their_own_ids(self) -> None:
        host = RunningHost("--quiet")
        self.addCleanup(host.end)
        clients, rounds = 50, 20
        problems: List[str] = []
        for round_number in range(rounds):
            start = threading.Barrier(clients)

            def play(number: int) -> None:
                text = "r%d c%d" % (round_number, number)
                try:
                    start.wait()
                    with cc.Connection("127.0.0.1", host.port, timeout=LONG) as game:
                        game.post("say", {"text": text}, LONG)
                        # Its own say comes back to it with its own id.
                        while True:
                            note = game.next_notification(LONG)
                            if note.resource == "say" and note.value.get("text") == text:
                                if note.value.get("id") != game.id:
                                    problems.append("%s: id %r, told %r" % (text, note.value, game.id))
                                return
                except cc.ClientError as error:
                    problems.append("%s: %s" % (text, error))

            threads = [threading.Thread(target=play, args=(n,)) for n in range(clients)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        self.assertEqual(problems, [])

    def test_refusal_gives_its_reason_on_both_faces_and_plain_join_has_no_id(self) -> None:
        host = RunningHost("--max-clients-per-address", "1")
        self.addCleanup(host.end)
        with cc.Connection("127.0.0.1", host.port, local_address="127.0.0.4") as first:
            self.assertIsInstance(first.id, int)
            self.assertEqual(first.get("ping", LONG).text, PING)
            with self.assertRaises(cc.JoinRefused) as caught:
                cc.Connection("127.0.0.1", host.port, local_address="127.0.0.4", timeout=LONG)
            self.assertEqual(caught.exception.reason, "too many clients from this address")

            async def refused_async() -> str:
                try:
                    await cc.connect_async("127.0.0.1", host.port, local_address="127.0.0.4")
                except cc.JoinRefused as error:
                    return error.reason
                return "admitted"

            self.assertEqual(asyncio.run(refused_async()), "too many clients from this address")

        async def joined_async() -> Optional[int]:
            async with cc.AsyncConnection("127.0.0.1", host.port, local_address="127.0.0.5") as game:
                self.assertEqual((await game.get("ping", LONG)).text, PING)
                return game.id

        self.assertIsInstance(asyncio.run(joined_async()), int)
        with cc.Connection("127.0.0.1", host.port, local_address="127.0.0.6", plain_join=True) as plain:
            self.assertIsNone(plain.id)
            self.assertEqual(plain.get("ping", LONG).text, PING)


class AgainstTestSockets(unittest.TestCase):
    """Connections to listening sockets of the test, which plays the server."""

    def test_a_late_body_line_times_out_and_the_next_call_takes_it_whole(self) -> None:
        port = free_tcp_pair()
        with socket.socket() as requests, socket.socket() as notifications:
            for listener, listen_port in ((requests, port), (notifications, port + 1)):
                listener.bind(("127.0.0.1", listen_port))
                listener.listen(4)
            with cc.Connection("127.0.0.1", port, plain_join=True) as game:
                notify, _ = notifications.accept()
                with notify:
                    notify.sendall(b"POST say\n")
                    with self.assertRaises(cc.Timeout):
                        game.next_notification(0.1)
                    notify.sendall(b'{"id": 0, "text": "late"}\nPOST say\n{}\n')
                    for value in ({"id": 0, "text": "late"}, {}):
                        note = game.next_notification(LONG)
                        self.assertEqual((note.method, note.resource, note.value),
                                         ("POST", "say", value))

    def test_join_attempts_closed_or_answered_with_the_error_reply(self) -> None:
        """A pair closed before its id line is joined again on new
        connections, three times at most; the error reply of a server that
        knows no join line gives a plain join on new connections; a wait for
        the id line past the timeout ends the join. Both faces alike."""

        def serve(port: int, steps: List[str], seen: List[bytes]) -> None:
            with socket.socket() as requests, socket.socket() as notifications:
                for listener, listen_port in ((requests, port), (notifications, port + 1)):
                    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    listener.bind(("127.0.0.1", listen_port))
                    listener.listen(4)
                    listener.settimeout(LONG)
                ready.set()
                for step in steps:
                    request, _ = requests.accept()
                    notify, _ = notifications.accept()
                    with request, notify:
                        request.settimeout(LONG)
                        # What the client writes first: a join line, or
                        # nothing before its own close on a plain join.
                        first = b""
                        while not first.endswith(b"\n"):
                            data = request.recv(256)
                            if not data:
                                break
                            first += data
                        seen.append(first.split(b" ")[0])
                        if step == "id":
                            request.sendall(b'{"id": 7}\n')
                        elif step == "error":
                            request.sendall(ERROR_REPLY.encode() + b"\n")
                        if step in ("id", "silent"):
                            # Open until the client closes it.
                            while request.recv(256):
                                pass

        def join(face: str, port: int, timeout: float) -> object:
            try:
                if face == "sync":
                    with cc.Connection("127.0.0.1", port, timeout=timeout) as game:
                        return game.id
                else:

                    async def joined() -> Optional[int]:
                        async with cc.AsyncConnection("127.0.0.1", port, timeout=timeout) as game:
                            return game.id

                    return asyncio.run(joined())
            except cc.ClientError as error:
                return error

        cases = [
            (["close", "close", "id"], LONG, 7, [b"#join"] * 3),
            (["close", "close", "close"], LONG, cc.ClosedError, [b"#join"] * 3),
            (["error", "plain"], LONG, None, [b"#join", b""]),
            (["silent"], 0.2, cc.Timeout, [b"#join"]),
        ]
        for face in ("sync", "async"):
            for steps, timeout, expected, lines in cases:
                with self.subTest(face=face, steps=steps):
                    port = free_tcp_pair()
                    seen: List[bytes] = []
                    ready = threading.Event()
                    server = threading.Thread(target=serve, args=(port, steps, seen))
                    server.start()
                    self.assertTrue(ready.wait(LONG))
                    result = join(face, port, timeout)
                    server.join(LONG)
                    self.assertFalse(server.is_alive())
                    if isinstance(expected, type):
                        self.assertIsInstance(result, expected)
                    else:
                        self.assertEqual(result, expected)
                    if expected is cc.ClosedError:
                        self.assertEqual(str(result), "the server closed the connection before the id line")
                    self.assertEqual(seen, lines)

    def test_failures_leave_nothing_open(self) -> None:
        port = free_tcp_pair()
        with self.assertRaises(cc.ConnectError) as caught:
            cc.Connection("127.0.0.1", port)
        self.assertTrue(str(caught.exception).startswith("cannot connect to 127.0.0.1:%d: " % port))
        with self.assertRaises(cc.RefusedError):
            cc.Connection("127.0.0.1", 65535)
        # The request connection opens, the notification connection does
        # not: the first is closed again, and the listener sees it end.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", port))
            listener.listen(4)
            with self.assertRaises(cc.ConnectError) as caught:
                cc.Connection("127.0.0.1", port)
            self.assertTrue(
                str(caught.exception).startswith("cannot connect to 127.0.0.1:%d: " % (port + 1))
            )
            accepted, _ = listener.accept()
            with accepted:
                accepted.settimeout(LONG)
                # Its join line, then its end.
                received = b""
                while True:
                    data = accepted.recv(256)
                    if not data:
                        break
                    received += data
                self.assertTrue(received.startswith(b"#join ") and received.endswith(b"\n"))


class WaitForReadable(unittest.TestCase):
    """The wait for one readable socket, by poll and by select where there is
    no poll, on a socket pair."""

    def test_both_forms_tell_data_ends_and_timeouts(self) -> None:
        cases = [
            ("nothing within 0 s", lambda mine, peer: None, 0.0, False),
            # A negative timeout is one already past, not an endless wait.
            ("nothing, the timeout past", lambda mine, peer: None, -1.0, False),
            ("a byte", lambda mine, peer: peer.sendall(b"x"), None, True),
            ("the peer's end", lambda mine, peer: peer.close(), None, True),
            ("shut down here", lambda mine, peer: mine.shutdown(socket.SHUT_RDWR), None, True),
        ]
        forms = [("select", False)] + ([("poll", True)] if cc._HAS_POLL else [])
        for form, has_poll in forms:
            for label, make, timeout, expected in cases:
                with self.subTest(form=form, case=label):
                    mine, peer = socket.socketpair()
                    with mine, peer, mock.patch.object(cc, "_HAS_POLL", has_poll):
                        make(mine, peer)
                        result: List[bool] = []
                        waiter = threading.Thread(
                            target=lambda: result.append(cc._wait_readable(mine, timeout)),
                            daemon=True)
                        waiter.start()
                        waiter.join(LONG)
                        self.assertEqual(result, [expected])


class Framing(unittest.TestCase):
    """Request bytes, without a server."""

    def test_requests_are_one_line_each(self) -> None:
        self.assertEqual(cc.get_request("ping"), b"GET ping\n")
        self.assertEqual(cc.post_request("say", cc.encode({"text": "h\u00e9"})),
                         'POST say\n{"text": "h\u00e9"}\n'.encode("utf-8"))
        self.assertEqual(cc.encode({}), "{}")
        self.assertEqual(cc.encode({"user": 1, "username": 2}), '{"user": 1, "username": 2}')
        # A float stays a float on the wire, and reads back as the same double.
        for value in (1.0, 0.1, -0.0, 1e16, 5e-324, 2 / 3):
            with self.subTest(value=value):
                text = cc.encode({"n": value})
                self.assertEqual(float(text[6:-1]), value)

    def test_error_reply_is_told_by_its_members(self) -> None:
        cases = [
            (ERROR_REPLY, True),
            ('{"statut": "520", "message": "Unknown error"}', True),
            ('{"message": "Bad Request", "statut": "400"}', False),
            ('{"statut": 400, "message": "Bad Request"}', False),
            ('{"statut": "400", "message": "x", "more": 1}', False),
            ('{"statut": "400"', False),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                value, parsed = cc._read_json(text)
                self.assertEqual(cc.is_error_reply(cc.Reply(text, value, parsed)), expected)


if __name__ == "__main__":
    unittest.main()
