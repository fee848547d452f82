"""A client for crateclashers game servers, for bots, tools and Python games.

Standard library only, Python 3.9 or later. It speaks the protocol of
docs/protocol.md:

- ``discover`` sends the probes and returns the servers that answer, with
  their request port, name and players when they tell them;
- ``Connection`` opens the request connection to port P and the notification
  connection to P + 1 from one local address, sends one request at a time in
  one write and waits for its reply line, and hands out notifications through
  an iterator, ``next_notification`` or a handler on a thread of its own;
- ``AsyncConnection`` does the same for asyncio: ``async with``, ``await
  get(...)`` and ``post(...)``, ``async for`` over ``notifications()``;
- both begin their two connections with one join line of a random token, so
  the server pairs them exactly and tells the client its id (``game.id``); a
  refused join raises ``JoinRefused`` with the server's reason, and a server
  that knows no join line is joined again by address (``plain_join=True``
  forces that; ``game.id`` is then None);
- ``encode`` writes a dict the way the server's reader reads it back exactly,
  and refuses what that reader cannot carry.

Every method of a ``Connection`` may be called from any thread; those of an
``AsyncConnection`` from any task of its event loop. Notifications that
arrived before the server closed the connections are still handed out. The
sockets may have any descriptor number, 1024 and past it too.

    with Connection("127.0.0.1", 18642) as game:
        print(game.get("ping").value)
        game.post("say", {"text": "hello"})
        for note in game.notifications():
            print(note.method, note.resource, note.value)

    async with AsyncConnection("127.0.0.1", 18642) as game:
        print((await game.get("ping")).value)
        await game.post("say", {"text": "hello"})
        async for note in game.notifications():
            print(note.method, note.resource, note.value)
"""

from __future__ import annotations

import asyncio
import collections.abc
import functools
import json
import math
import secrets
import select
import socket
import threading
import time
from dataclasses import dataclass, field
from typing import Any, AsyncIterator, Callable, Iterator, List, Mapping, Optional, Sequence, Tuple

__all__ = [
    "JoinRefused",
    "DEFAULT_PORT",
    "DEFAULT_DISCOVERY_PORT",
    "PROBE",
    "ANNOUNCEMENT",
    "DETAILS_PROBE",
    "REQUEST_MAX",
    "ClientError",
    "RefusedError",
    "ConnectError",
    "Timeout",
    "ClosedError",
    "ErrorReply",
    "Server",
    "Reply",
    "Notification",
    "discover",
    "encode",
    "dialect_problem",
    "get_request",
    "post_request",
    "is_error_reply",
    "Connection",
    "connect",
    "AsyncConnection",
    "connect_async",
    "discover_async",
]

DEFAULT_PORT = 18642
"""The request port P of crateclashers-host; notifications come on P + 1."""
DEFAULT_DISCOVERY_PORT = 18624
"""The UDP discovery port of crateclashers-host."""
PROBE = b"looking for crateclashers servers"
ANNOUNCEMENT = b"i'm a crateclashers server"
DETAILS_PROBE = b"crateclashers servers, tell me more".ljust(512, b"\0")
"""The probe of a server browser: its text and NUL bytes, 512 bytes in all. A
server that knows it answers with one JSON object of its details; one that
knows only ``PROBE`` ignores it."""
REQUEST_MAX = 2048
"""The server reads each request in one reception of at most this many bytes."""
BROADCAST = "255.255.255.255"

_INT_MIN = -(2**31)
_INT_MAX = 2**31 - 1
_FORBIDDEN = {'"': "a double quote", "\0": "a NUL byte"}
_BRACKETS = "{}[]"
_MAX_LINE = 64 << 20
# Linux's option number, for Pythons whose socket module does not name it.
_IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


class ClientError(Exception):
    """Base of every error of this module."""


class RefusedError(ClientError, ValueError):
    """Refused before anything was sent: the wire cannot carry it."""


class ConnectError(ClientError):
    """The address was not found or a connection could not be opened."""


class Timeout(ClientError):
    """Nothing arrived within the timeout."""


class ClosedError(ClientError):
    """The connection is closed, by the server or by ``close()``."""


class JoinRefused(ClientError):
    """The server refused the join; ``reason`` is its text (the message too)."""

    def __init__(self, reason: str) -> None:
        super().__init__(reason)
        self.reason = reason


class ErrorReply(ClientError):
    """The server answered with its error reply; ``reply`` holds it."""

    def __init__(self, reply: "Reply") -> None:
        members = reply.value if isinstance(reply.value, dict) else {}
        super().__init__(
            "error reply %s %s" % (members.get("statut", ""), members.get("message", ""))
        )
        self.reply = reply


@dataclass(frozen=True)
class Server:
    """A server that answered a probe. It is the same server as another
    (``==``, ``hash``) when its address and discovery port are; the details
    are set when it told them (``detailed``)."""

    address: str
    """The sender's IPv4 address: connect here."""
    discovery_port: int
    """The UDP port it answered from; not the TCP port."""
    detailed: bool = field(default=False, compare=False)
    """True when the server told its details: the fields below are its."""
    port: int = field(default=0, compare=False)
    """Its TCP request port (notifications on port + 1); 0 when not told:
    then the game's own port."""
    name: str = field(default="", compare=False)
    players: int = field(default=0, compare=False)
    """Players registered now."""
    max_players: int = field(default=0, compare=False)
    """The most it takes at once."""
    version: int = field(default=0, compare=False)
    """The protocol's version it speaks."""
    extras: Mapping[str, str] = field(default_factory=dict, compare=False)
    """What the host adds (``map``, a game mode), in order: strings as they
    are, numbers as written, booleans as ``true`` or ``false``."""


_DETAIL_KEYS = ("port", "name", "players", "max_players", "version")


def _details(datagram: bytes, address: str, port: int) -> Optional[Server]:
    """The server of a details answer, or None when the datagram is none."""
    try:
        value = json.loads(datagram.decode("utf-8"))
    except (ValueError, RecursionError):
        return None
    if not isinstance(value, dict) or not isinstance(value.get("name"), str):
        return None
    numbers = {}
    for key in ("port", "players", "max_players", "version"):
        number = value.get(key)
        if not isinstance(number, int) or isinstance(number, bool) or number < 0:
            return None
        numbers[key] = number
    if not 1 <= numbers["port"] <= 65535:
        return None
    extras = {}
    for key, extra in value.items():
        if key in _DETAIL_KEYS:
            continue
        if isinstance(extra, bool):
            extras[key] = "true" if extra else "false"
        elif isinstance(extra, str):
            extras[key] = extra
        elif isinstance(extra, (int, float)):
            extras[key] = json.dumps(extra)
    return Server(address, port, True, numbers["port"], value["name"], numbers["players"],
                  numbers["max_players"], numbers["version"], extras)


@dataclass
class Reply:
    """One reply line of the request connection."""

    text: str
    """The line without its newline."""
    value: Any = None
    """The line read as JSON (dicts, lists, ...) when ``parsed``."""
    parsed: bool = False


@dataclass
class Notification:
    """A notification: a head line ``METHOD RESOURCE``, then a JSON line."""

    method: str
    resource: str
    text: str
    value: Any = None
    parsed: bool = False


# Windows has no poll, and its select no limit on descriptor numbers.
_HAS_POLL = hasattr(select, "poll")


def _wait_readable(sock: socket.socket, timeout: Optional[float]) -> bool:
    """True once ``sock`` has something to read (or its end or an error, which
    the next read tells), False when ``timeout`` seconds passed first (None:
    for ever). select.select refuses descriptors numbered 1024 or more, poll
    takes any. Both wait again by themselves for the time left when a signal
    interrupts them."""
    if timeout is not None:
        timeout = max(0.0, timeout)
    if _HAS_POLL:
        poller = select.poll()
        poller.register(sock, select.POLLIN)
        # In milliseconds, rounded up: the wait never ends before the timeout.
        return bool(poller.poll(None if timeout is None else timeout * 1000))
    ready, _, _ = select.select([sock], [], [], timeout)
    return bool(ready)


def discover(
    targets: Optional[Sequence[Tuple[str, int]]] = None,
    timeout: float = 1.0,
    count: int = 0,
    local_address: str = "",
    details: bool = True,
) -> List[Server]:
    """Sends the details probe (unless ``details`` is false) and the plain
    probe to every (address, port) target and returns the servers that
    answer within ``timeout`` seconds, each once, in the order of their first
    answers; returns early once ``count`` servers answered (0: wait the whole
    timeout). A server that tells its details has them in its ``Server``.

    The default target is the limited broadcast on the default discovery
    port, as a game on a LAN sends it. A server that knows only the plain
    probe answers with the announcement, which carries no TCP port: the game
    knows its own.
    """
    if targets is None:
        targets = [(BROADCAST, DEFAULT_DISCOVERY_PORT)]
    found: List[Server] = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        if local_address:
            probe.bind((local_address, 0))
        # The details probe first: a server answers in order, so its details
        # come before its announcement and a count is reached with them.
        probes = [DETAILS_PROBE, PROBE] if details else [PROBE]
        for address, port in targets:
            try:
                for datagram in probes:
                    probe.sendto(datagram, (address, port))
            except OSError as error:
                raise ConnectError("cannot send the probe to %s:%d: %s" % (address, port, error))
        deadline = time.monotonic() + timeout
        while count <= 0 or len(found) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            if not _wait_readable(probe, left):
                continue
            try:
                datagram, (address, port) = probe.recvfrom(2048)
            except OSError:
                continue
            # Only the exact 26 bytes are an announcement, and only a
            # well-formed object a details answer.
            if datagram == ANNOUNCEMENT:
                server = Server(address, port)
            elif details:
                server = _details(datagram, address, port)
                if server is None:
                    continue
            else:
                continue
            if server not in found:
                found.append(server)
            elif server.detailed:
                found[found.index(server)] = server
    return found


def dialect_problem(text: str) -> str:
    """Why ``text`` cannot be a key or string of the server's reader (it
    holds a double quote, a NUL byte or a bracket), or "" when it can."""
    for char in text:
        if char in _FORBIDDEN:
            return "holds " + _FORBIDDEN[char]
        if char in _BRACKETS:
            return "holds the bracket " + char
    return ""


def _check_text(what: str, text: str) -> str:
    if not isinstance(text, str):
        raise RefusedError("%s is no string" % what)
    problem = dialect_problem(text)
    if problem:
        raise RefusedError("%s %s" % (what, problem))
    return '"' + text + '"'


def _scalar(what: str, value: Any) -> str:
    # bool before int: True is an int to Python.
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        if not _INT_MIN <= value <= _INT_MAX:
            raise RefusedError("%s is outside the 32-bit integers" % what)
        return str(value)
    if isinstance(value, float):
        if not math.isfinite(value):
            raise RefusedError("%s is not finite" % what)
        # repr is the shortest text that reads back as the same double.
        return repr(value)
    if isinstance(value, str):
        return _check_text(what, value)
    if value is None:
        raise RefusedError("%s is None: the server knows no null" % what)
    raise RefusedError("%s has the type %s" % (what, type(value).__name__))


def _members(params: Mapping[str, Any], nested: bool) -> str:
    keys: List[str] = []
    members: List[str] = []
    for key, value in params.items():
        if not isinstance(key, str):
            raise RefusedError("key %r is no string" % (key,))
        _check_text("key '%s'" % key, key)
        # The server finds the first member whose key begins with the name.
        for earlier in keys:
            if earlier.startswith(key):
                raise RefusedError(
                    "key '%s' would be read as the earlier key '%s'" % (key, earlier)
                )
        keys.append(key)
        what = "value of '%s'" % key
        if isinstance(value, collections.abc.Mapping):
            if nested:
                raise RefusedError("%s is an object inside an object" % what)
            text = _members(value, True)
        elif isinstance(value, (list, tuple)):
            items = []
            for item in value:
                if isinstance(item, (collections.abc.Mapping, list, tuple)):
                    raise RefusedError("%s nests inside an array" % what)
                items.append(_scalar("element of '%s'" % key, item))
            text = "[" + ", ".join(items) + "]"
        else:
            text = _scalar(what, value)
        members.append('"%s": %s' % (key, text))
    return "{" + ", ".join(members) + "}"


def encode(params: Mapping[str, Any]) -> str:
    """The object text of ``params`` as the server reads it back exactly:
    ``": "`` after keys and ``", "`` between members.

    Values: str, int (32-bit), float (finite), bool, lists of those, and one
    level of dict. Raises RefusedError for what the server's reader cannot
    carry: None, a double quote, NUL or bracket in any text, nesting beyond
    one level, and a key that begins an earlier key.
    """
    if not isinstance(params, collections.abc.Mapping):
        raise RefusedError("the parameters are no mapping")
    return _members(params, False)


def _check_resource(resource: str) -> None:
    if not resource:
        raise RefusedError("the resource name is empty")
    if any(char in resource for char in "\n\r\0"):
        raise RefusedError("the resource name holds a newline, a carriage return or a NUL")


def _check_size(request: bytes) -> bytes:
    if len(request) > REQUEST_MAX:
        raise RefusedError(
            "the request has %d bytes, the server reads at most %d" % (len(request), REQUEST_MAX)
        )
    return request


def _utf8(request: str) -> bytes:
    # A lone surrogate has no UTF-8 form: refused like any text the wire
    # cannot carry, not raised as an encoding error.
    try:
        return request.encode("utf-8")
    except UnicodeEncodeError:
        raise RefusedError("the request holds a lone surrogate, which UTF-8 cannot carry")


def get_request(resource: str) -> bytes:
    """The bytes of a GET request for ``resource``; RefusedError when it
    cannot be framed (empty, newline, carriage return, NUL, a lone
    surrogate, over 2048 bytes)."""
    _check_resource(resource)
    return _check_size(_utf8("GET %s\n" % resource))


def post_request(resource: str, text: str) -> bytes:
    """The bytes of a POST request for ``resource`` with the object ``text``
    on the next line; refused as ``get_request``, and for a NUL in ``text``."""
    _check_resource(resource)
    if "\0" in text:
        raise RefusedError("the parameters hold a NUL byte")
    return _check_size(_utf8("POST %s\n%s\n" % (resource, text)))


def is_error_reply(reply: Reply) -> bool:
    """True for the server's error reply: an object of exactly the string
    members "statut" and "message", in this order."""
    value = reply.value
    return (
        reply.parsed
        and isinstance(value, dict)
        and list(value) == ["statut", "message"]
        and all(isinstance(member, str) for member in value.values())
    )


def _read_json(text: str) -> Tuple[Any, bool]:
    try:
        return json.loads(text), True
    except ValueError:
        return None, False


class _Lines:
    """Line reader of one socket, keeping what follows the last line."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.pending = b""

    def line(self, deadline: Optional[float]) -> str:
        """The next line without its newline, ill-formed UTF-8 replaced."""
        return self.raw_line(deadline).decode("utf-8", errors="replace")

    def raw_line(self, deadline: Optional[float]) -> bytes:
        """The bytes of the next line without its newline. Raises Timeout
        past the deadline (a monotonic time, None for ever) and ClosedError
        at the end of the stream."""
        while True:
            end = self.pending.find(b"\n")
            if end >= 0:
                line, self.pending = self.pending[:end], self.pending[end + 1 :]
                return line
            if len(self.pending) > _MAX_LINE:
                raise ClientError("a line of more than 64 MiB")
            left = None if deadline is None else deadline - time.monotonic()
            if not _wait_readable(self.sock, left):
                if deadline is not None and time.monotonic() >= deadline:
                    raise Timeout("timeout")
                continue
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError:
                raise ClosedError("the server reset the connection")
            except OSError as error:
                raise ClientError("cannot read from the server: %s" % error)
            if not data:
                raise ClosedError("the connection is closed")
            self.pending += data


# The join line: "#join <token>[ <player name>]\n" first on both
# connections; the server answers with {"id": N} or {"refused": "..."}.
JOIN_PREFIX = b"#join "
_JOIN_ATTEMPTS = 3  # a pair the server found crossed is closed: joined again


def _join_lines(player_name: str) -> Tuple[bytes, bytes]:
    """The join lines of a new random token: the request connection's (with
    the player name, if any) and the notification connection's."""
    token = secrets.token_urlsafe(12).encode("ascii")  # 16 of [A-Za-z0-9_-]
    line = JOIN_PREFIX + token
    named = line + (b" " + player_name.encode("utf-8") if player_name else b"")
    return named + b"\n", line + b"\n"


def _check_player_name(player_name: str) -> None:
    raw = player_name.encode("utf-8")
    if player_name and (len(raw) > 64 or any(b < 0x20 or b == 0x7F for b in raw)):
        raise RefusedError("the player name is not 1 to 64 bytes without a control byte")


def _join_answer(line: bytes) -> Optional[int]:
    """The id of the server's first line; raises JoinRefused for a refusal,
    and gives None for the error reply of a server that knows no join line."""
    value, parsed = _read_json(line.decode("utf-8", errors="replace"))
    if parsed and isinstance(value, dict) and len(value) == 1:
        if isinstance(value.get("refused"), str):
            raise JoinRefused(value["refused"])
        found = value.get("id")
        if isinstance(found, int) and not isinstance(found, bool) and found >= 0:
            return found
    if parsed and isinstance(value, dict) and list(value) == ["statut", "message"]:
        return None
    raise ClientError("the server answered the join line with %r" % line)


def _close_join(
    request: socket.socket, notify: socket.socket, attempt: int, error: Optional[BaseException] = None
) -> None:
    """Closes both connections of a join attempt that gave no id. With the
    error that ended the wait for the id line (given in its except clause),
    returns only where the join is made again on new connections (the server
    closed a pair it found crossed, at most _JOIN_ATTEMPTS times), and raises
    what ends the join otherwise."""
    request.close()
    notify.close()
    if error is None or (isinstance(error, ClosedError) and attempt < _JOIN_ATTEMPTS):
        return
    if isinstance(error, ClosedError):
        raise ClosedError("the server closed the connection before the id line")
    raise error


def _deadline(timeout: Optional[float]) -> Optional[float]:
    return None if timeout is None or timeout < 0 else time.monotonic() + timeout


class Connection:
    """One game client: the request connection to ``host:port``, then the
    notification connection to ``host:port + 1``, both from one local
    address (``local_address``, or the one the system gave the first).

    Opening raises ConnectError. Use as a context manager, or call
    ``close()``.
    """

    def __init__(
        self,
        host: str,
        port: int = DEFAULT_PORT,
        *,
        local_address: str = "",
        timeout: float = 5.0,
        plain_join: bool = False,
        player_name: str = "",
    ) -> None:
        if not 1 <= port <= 65534:
            raise RefusedError("port %d is not from 1 to 65534 (P + 1 is used too)" % port)
        _check_player_name(player_name)
        self._request_lock = threading.Lock()
        self._notify_lock = threading.Lock()
        self._close_lock = threading.Lock()
        self._open = False
        self._server_closed = False
        # Closed on this side (close() or a reply timeout): from then on
        # nothing more is read, not even notifications already received.
        self._closed_here = False
        self._handler_thread: Optional[threading.Thread] = None
        #: The id the server gave this client, None when joined by address.
        self.id: Optional[int] = None
        attempt = 0
        while True:
            attempt += 1
            lines = None if plain_join else _join_lines(player_name)
            request, notify = self._open_pair(host, port, local_address, timeout, lines)
            replies = _Lines(request)
            if lines is None:
                break
            try:
                self.id = _join_answer(replies.raw_line(_deadline(timeout)))
            except BaseException as error:
                _close_join(request, notify, attempt, error)
                continue
            if self.id is not None:
                break
            # A server that knows no join line: joined by address, on new
            # connections (the old ones carry a failed request).
            _close_join(request, notify, attempt)
            plain_join = True
        self._request = request
        self._notify = notify
        self._replies = replies
        self._notes = _Lines(notify)
        self._open = True

    def _open_pair(
        self, host: str, port: int, local_address: str, timeout: float, lines: Optional[Tuple[bytes, bytes]]
    ) -> Tuple[socket.socket, socket.socket]:
        request = self._connect(host, port, local_address, timeout)
        try:
            if lines is not None:
                request.sendall(lines[0])
            # The same local address for both connections.
            local = request.getsockname()[0]
            notify = self._connect(host, port + 1, local, timeout)
        except OSError as error:
            request.close()
            raise ConnectError("cannot write the join line: %s" % error)
        except BaseException:
            request.close()
            raise
        try:
            if lines is not None:
                notify.sendall(lines[1])
        except OSError as error:
            request.close()
            notify.close()
            raise ConnectError("cannot write the join line: %s" % error)
        return request, notify

    @staticmethod
    def _connect(host: str, port: int, local: str, timeout: float) -> socket.socket:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if local:
                # The port is chosen by connect(), as for any client socket:
                # one taken by bind() would be held from every listener.
                sock.setsockopt(socket.IPPROTO_IP, _IP_BIND_ADDRESS_NO_PORT, 1)
                sock.bind((local, 0))
            sock.settimeout(timeout)
            sock.connect((host, port))
            sock.settimeout(None)
            # Each request leaves at once, as the one segment it was written in.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError as error:
            sock.close()
            raise ConnectError("cannot connect to %s:%d: %s" % (host, port, error))
        return sock

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    @property
    def is_open(self) -> bool:
        """False once closed, by close(), the server or a reply timeout."""
        return self._open

    def _not_open(self) -> ClosedError:
        return ClosedError(
            "the server closed the connection" if self._server_closed else "the connection was closed"
        )

    def _closed(self) -> ClosedError:
        # Found closed while open: the server closed it (it closes both
        # connections). Later calls say the same. The sockets stay as they
        # are, so the notifications received before the close are still read.
        if self._open:
            self._open = False
            self._server_closed = True
        return self._not_open()

    def _close_here(self) -> None:
        self._open = False
        self._closed_here = True
        self._shut_down()

    def _shut_down(self) -> None:
        # Wakes every reader blocked on the sockets; they are closed later.
        for sock in (self._request, self._notify):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _exchange(self, request: bytes, timeout: Optional[float]) -> Reply:
        with self._request_lock:
            if not self._open:
                raise self._not_open()
            # Bytes that came since the last reply answer none of the
            # requests sent from now on.
            self._replies.pending = b""
            try:
                while True:
                    if not self._request.recv(65536, socket.MSG_DONTWAIT):
                        break
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                pass
            try:
                # One write for the whole request.
                self._request.sendall(request)
            except (BrokenPipeError, ConnectionResetError):
                raise self._closed()
            except OSError as error:
                raise ClientError("cannot send the request: %s" % error)
            try:
                text = self._replies.line(_deadline(timeout))
            except Timeout:
                self._close_here()
                raise Timeout(
                    "no reply within %g s; the connection is closed, since a late reply "
                    "could not be told from the next one" % timeout
                )
            except ClosedError:
                raise self._closed()
        value, parsed = _read_json(text)
        reply = Reply(text, value, parsed)
        if is_error_reply(reply):
            raise ErrorReply(reply)
        return reply

    def get(self, resource: str, timeout: Optional[float] = 5.0) -> Reply:
        """Sends ``GET resource`` and returns its reply. Raises ErrorReply for
        the error reply, Timeout (and closes the connection) when no reply
        comes within ``timeout`` seconds, ClosedError, RefusedError."""
        return self._exchange(get_request(resource), timeout)

    def post(self, resource: str, params: Mapping[str, Any], timeout: Optional[float] = 5.0) -> Reply:
        """Sends ``POST resource`` with ``params`` written by ``encode`` and
        returns its reply; raises as ``get``."""
        return self._exchange(post_request(resource, encode(params)), timeout)

    def post_text(self, resource: str, text: str, timeout: Optional[float] = 5.0) -> Reply:
        """Sends ``POST resource`` with ``text`` as it is, checked only for
        the request's framing; raises as ``get``."""
        return self._exchange(post_request(resource, text), timeout)

    def _read_notification(self, deadline: Optional[float]) -> Notification:
        raw_head = self._notes.raw_line(deadline)
        try:
            text = self._notes.line(deadline)
        except Timeout:
            # A body line late past the deadline: the head goes back in front,
            # so the next call takes the whole notification.
            self._notes.pending = raw_head + b"\n" + self._notes.pending
            raise
        head = raw_head.decode("utf-8", errors="replace")
        method, _, resource = head.partition(" ")
        value, parsed = _read_json(text)
        return Notification(method, resource, text, value, parsed)

    def next_notification(self, timeout: Optional[float] = None) -> Notification:
        """The next notification, waiting at most ``timeout`` seconds (None:
        for ever). Raises Timeout, ClosedError, or RefusedError while a
        handler takes the notifications. Once the server closed the
        connections, the notifications it sent before are still returned,
        then ClosedError."""
        with self._notify_lock:
            if self._closed_here:
                raise self._not_open()
            if self._handler_thread is not None:
                raise RefusedError("a handler takes the notifications")
            try:
                return self._read_notification(_deadline(timeout))
            except Timeout:
                raise Timeout("no notification within %g s" % timeout)
            except ClosedError:
                raise self._closed()

    def notifications(self) -> Iterator[Notification]:
        """Every notification as it arrives, until the connection closes
        (after the last one the server sent, when the server closed it)."""
        while True:
            try:
                yield self.next_notification(None)
            except ClosedError:
                return

    def on_notification(
        self,
        handler: Callable[[Notification], None],
        on_end: Optional[Callable[[ClientError], None]] = None,
    ) -> None:
        """From now on every notification goes to ``handler``, in order, on a
        thread of this connection's own; ``on_end`` gets the reason once they
        end (a ClosedError when the server or close() ended them)."""
        with self._close_lock, self._notify_lock:
            if self._closed_here:
                raise self._not_open()
            if self._handler_thread is not None:
                raise RefusedError("a handler is already set")
            thread = threading.Thread(
                target=self._handler_loop, args=(handler, on_end), daemon=True
            )
            self._handler_thread = thread
            thread.start()

    def _handler_loop(
        self,
        handler: Callable[[Notification], None],
        on_end: Optional[Callable[[ClientError], None]],
    ) -> None:
        while True:
            try:
                notification = self._read_notification(None)
            except ClientError as error:
                if isinstance(error, ClosedError):
                    error = self._closed()
                if on_end is not None:
                    on_end(error)
                return
            handler(notification)

    def close(self) -> None:
        """Closes both connections, request connection first, and waits for
        the handler's thread unless called from it. Blocked calls on other
        threads raise ClosedError. Safe to call more than once."""
        thread = self._handler_thread
        if thread is threading.current_thread():
            self._close_here()
            return
        with self._close_lock:
            self._close_here()
            if thread is not None:
                thread.join()
            with self._request_lock:
                self._request.close()
            with self._notify_lock:
                self._notify.close()


def connect(host: str, port: int = DEFAULT_PORT, **options: Any) -> Connection:
    """Opens a ``Connection`` to ``host:port`` (options as for Connection)."""
    return Connection(host, port, **options)


# ---- asyncio ----------------------------------------------------------------


async def discover_async(
    targets: Optional[Sequence[Tuple[str, int]]] = None,
    timeout: float = 1.0,
    count: int = 0,
    local_address: str = "",
    details: bool = True,
) -> List[Server]:
    """``discover`` on a worker thread, so the event loop runs on meanwhile."""
    return await asyncio.get_running_loop().run_in_executor(
        None, functools.partial(discover, targets, timeout, count, local_address, details)
    )


def _notification(raw_head: bytes, raw_body: bytes) -> Notification:
    method, _, resource = raw_head.decode("utf-8", errors="replace").partition(" ")
    text = raw_body.decode("utf-8", errors="replace")
    value, parsed = _read_json(text)
    return Notification(method, resource, text, value, parsed)


class _AsyncLines:
    """Line reader of one non-blocking socket on an event loop."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.pending = b""

    async def raw_line(self) -> bytes:
        """The bytes of the next line without its newline; ClosedError at
        the end of the stream."""
        loop = asyncio.get_running_loop()
        while True:
            end = self.pending.find(b"\n")
            if end >= 0:
                line, self.pending = self.pending[:end], self.pending[end + 1 :]
                return line
            if len(self.pending) > _MAX_LINE:
                raise ClientError("a line of more than 64 MiB")
            try:
                data = await loop.sock_recv(self.sock, 65536)
            except ConnectionResetError:
                raise ClosedError("the server reset the connection")
            except OSError as error:
                raise ClientError("cannot read from the server: %s" % error)
            if not data:
                raise ClosedError("the connection is closed")
            self.pending += data


class AsyncConnection:
    """One game client on an asyncio event loop, as ``Connection`` is on
    threads: the request connection to ``host:port``, then the notification
    connection to ``host:port + 1``, from one local address.

    ``async with AsyncConnection(host, port) as game`` opens it (or ``await
    connect_async(host, port)``) and closes it at the end. Opening raises
    ConnectError; requests and notifications raise as their threaded
    counterparts. Two tasks that send requests at once take turns. Each
    connection is read by a task of its own from the open on, so
    notifications wait in order until they are taken, and those that came
    before the server closed the connections are still handed out.
    """

    def __init__(
        self,
        host: str,
        port: int = DEFAULT_PORT,
        *,
        local_address: str = "",
        timeout: float = 5.0,
        plain_join: bool = False,
        player_name: str = "",
    ) -> None:
        if not 1 <= port <= 65534:
            raise RefusedError("port %d is not from 1 to 65534 (P + 1 is used too)" % port)
        _check_player_name(player_name)
        self._plain_join = plain_join
        self._player_name = player_name
        #: The id the server gave this client, None when joined by address.
        self.id: Optional[int] = None
        self._host = host
        self._port = port
        self._local_address = local_address
        self._timeout = timeout
        self._opened = False
        self._server_closed = False
        self._closed_here = False
        self._readers: List["asyncio.Task[None]"] = []

    async def open(self) -> "AsyncConnection":
        """Opens both connections; returns the connection itself."""
        if self._opened:
            raise RefusedError("the connection is already open")
        loop = asyncio.get_running_loop()
        where = "%s:%d" % (self._host, self._port)
        try:
            found = await loop.getaddrinfo(
                self._host, self._port, family=socket.AF_INET, type=socket.SOCK_STREAM
            )
        except OSError as error:
            raise ConnectError("cannot connect to %s: %s" % (where, error))
        address = found[0][4][0]
        plain = self._plain_join
        attempt = 0
        while True:
            attempt += 1
            lines = None if plain else _join_lines(self._player_name)
            request, notify = await self._open_pair(loop, address, lines)
            reply_lines = _AsyncLines(request)
            if lines is None:
                break
            try:
                first = await asyncio.wait_for(reply_lines.raw_line(), self._timeout)
                self.id = _join_answer(first)
            except asyncio.TimeoutError:
                _close_join(request, notify, attempt)
                raise Timeout("timeout")
            except BaseException as error:
                _close_join(request, notify, attempt, error)
                continue
            if self.id is not None:
                break
            # A server that knows no join line: joined by address, on new
            # connections.
            _close_join(request, notify, attempt)
            plain = True
        self._request, self._notify = request, notify
        self._reply_lines = reply_lines
        self._note_lines = _AsyncLines(notify)
        # Reply lines, notifications, and at the end of each stream the
        # ClientError that ended it.
        self._replies: "asyncio.Queue[Any]" = asyncio.Queue()
        self._notes: "asyncio.Queue[Any]" = asyncio.Queue()
        self._request_lock = asyncio.Lock()
        self._readers = [
            loop.create_task(self._read_replies()),
            loop.create_task(self._read_notifications()),
        ]
        self._opened = True
        return self

    async def _open_pair(
        self, loop: asyncio.AbstractEventLoop, address: str, lines: Optional[Tuple[bytes, bytes]]
    ) -> Tuple[socket.socket, socket.socket]:
        request = await self._connect(loop, address, self._port, self._local_address)
        try:
            if lines is not None:
                await loop.sock_sendall(request, lines[0])
            # The same local address for both connections.
            local = request.getsockname()[0]
            notify = await self._connect(loop, address, self._port + 1, local)
        except OSError as error:
            request.close()
            raise ConnectError("cannot write the join line: %s" % error)
        except BaseException:
            request.close()
            raise
        try:
            if lines is not None:
                await loop.sock_sendall(notify, lines[1])
        except BaseException as error:
            request.close()
            notify.close()
            if isinstance(error, OSError):
                raise ConnectError("cannot write the join line: %s" % error)
            raise
        return request, notify

    async def _connect(
        self, loop: asyncio.AbstractEventLoop, host: str, port: int, local: str
    ) -> socket.socket:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setblocking(False)
            if local:
                # The port is chosen by connect(), as for Connection.
                sock.setsockopt(socket.IPPROTO_IP, _IP_BIND_ADDRESS_NO_PORT, 1)
                sock.bind((local, 0))
            await asyncio.wait_for(loop.sock_connect(sock, (host, port)), self._timeout)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except asyncio.TimeoutError:
            sock.close()
            raise ConnectError("cannot connect to %s:%d: timed out" % (host, port))
        except OSError as error:
            sock.close()
            raise ConnectError("cannot connect to %s:%d: %s" % (host, port, error))
        except BaseException:
            sock.close()
            raise
        return sock

    async def _read_replies(self) -> None:
        try:
            while True:
                self._replies.put_nowait(await self._reply_lines.raw_line())
        except ClientError as error:
            self._ended(error)
            self._replies.put_nowait(error)

    async def _read_notifications(self) -> None:
        try:
            while True:
                head = await self._note_lines.raw_line()
                body = await self._note_lines.raw_line()
                self._notes.put_nowait(_notification(head, body))
        except ClientError as error:
            self._ended(error)
            self._notes.put_nowait(error)

    def _ended(self, error: ClientError) -> None:
        # The server closes both connections: the end of either is its close.
        if isinstance(error, ClosedError) and not self._closed_here:
            self._server_closed = True

    def _not_open(self) -> ClosedError:
        return ClosedError(
            "the server closed the connection" if self._server_closed else "the connection was closed"
        )

    def _end_of(self, queue: "asyncio.Queue[Any]", error: ClientError) -> ClientError:
        # The end stays in the queue for every later call.
        queue.put_nowait(error)
        return self._not_open() if isinstance(error, ClosedError) or self._closed_here else error

    async def __aenter__(self) -> "AsyncConnection":
        return self if self._opened else await self.open()

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    @property
    def is_open(self) -> bool:
        """False until opened, and once closed, by close(), the server or a
        reply timeout."""
        return self._opened and not (self._closed_here or self._server_closed)

    async def _exchange(self, request: bytes, timeout: Optional[float]) -> Reply:
        if not self._opened:
            raise ClosedError("the connection is not open")
        async with self._request_lock:
            if not self.is_open:
                raise self._not_open()
            # Bytes that came since the last reply answer none of the
            # requests sent from now on.
            while not self._replies.empty():
                item = self._replies.get_nowait()
                if isinstance(item, ClientError):
                    raise self._end_of(self._replies, item)
            self._reply_lines.pending = b""
            try:
                while self._request.recv(65536):
                    pass
            except OSError:
                pass
            loop = asyncio.get_running_loop()
            try:
                # One write for the whole request.
                await loop.sock_sendall(self._request, request)
            except (BrokenPipeError, ConnectionResetError):
                self._server_closed = True
                raise self._not_open()
            except OSError as error:
                raise ClientError("cannot send the request: %s" % error)
            try:
                item = await asyncio.wait_for(self._replies.get(), timeout)
            except asyncio.TimeoutError:
                await self.close()
                raise Timeout(
                    "no reply within %g s; the connection is closed, since a late reply "
                    "could not be told from the next one" % timeout
                )
            if isinstance(item, ClientError):
                raise self._end_of(self._replies, item)
        text = item.decode("utf-8", errors="replace")
        value, parsed = _read_json(text)
        reply = Reply(text, value, parsed)
        if is_error_reply(reply):
            raise ErrorReply(reply)
        return reply

    async def get(self, resource: str, timeout: Optional[float] = 5.0) -> Reply:
        """Sends ``GET resource`` and returns its reply; raises as
        ``Connection.get``."""
        return await self._exchange(get_request(resource), timeout)

    async def post(
        self, resource: str, params: Mapping[str, Any], timeout: Optional[float] = 5.0
    ) -> Reply:
        """Sends ``POST resource`` with ``params`` written by ``encode``."""
        return await self._exchange(post_request(resource, encode(params)), timeout)

    async def post_text(self, resource: str, text: str, timeout: Optional[float] = 5.0) -> Reply:
        """Sends ``POST resource`` with ``text`` as it is."""
        return await self._exchange(post_request(resource, text), timeout)

    async def next_notification(self, timeout: Optional[float] = None) -> Notification:
        """The next notification, waiting at most ``timeout`` seconds (None:
        for ever); raises Timeout or ClosedError. After the server closed the
        connections, those it sent before still come first."""
        if not self._opened or self._closed_here:
            raise self._not_open()
        if not self._notes.empty():
            item = self._notes.get_nowait()
        else:
            try:
                item = await asyncio.wait_for(self._notes.get(), timeout)
            except asyncio.TimeoutError:
                raise Timeout("no notification within %g s" % timeout)
        if isinstance(item, ClientError):
            raise self._end_of(self._notes, item)
        return item

    async def notifications(self) -> AsyncIterator[Notification]:
        """Every notification as it arrives, until the connection closes."""
        while True:
            try:
                note = await self.next_notification(None)
            except ClosedError:
                return
            yield note

    async def close(self) -> None:
        """Closes both connections, request connection first. Tasks waiting
        for a reply or a notification get ClosedError. Safe to call more
        than once."""
        if not self._opened or self._closed_here:
            self._closed_here = True
            return
        self._closed_here = True
        readers, self._readers = self._readers, []
        for reader in readers:
            reader.cancel()
        # The sockets close once nothing of the loop waits on them.
        await asyncio.gather(*readers, return_exceptions=True)
        closed = ClosedError("the connection was closed")
        self._replies.put_nowait(closed)
        self._notes.put_nowait(closed)
        self._request.close()
        self._notify.close()


async def connect_async(host: str, port: int = DEFAULT_PORT, **options: Any) -> AsyncConnection:
    """Opens an ``AsyncConnection`` to ``host:port`` (options as for it)."""
    return await AsyncConnection(host, port, **options).open()
