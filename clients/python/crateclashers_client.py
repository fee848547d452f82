"""A client for crateclashers game servers, for bots, tools and Python games.

Standard library only, Python 3.9 or later. It speaks the protocol of
docs/protocol.md:

- ``discover`` sends the probe and returns the servers that answer;
- ``Connection`` opens the request connection to port P and the notification
  connection to P + 1 from one local address, sends one request at a time in
  one write and waits for its reply line, and hands out notifications through
  an iterator, ``next_notification`` or a handler on a thread of its own;
- ``encode`` writes a dict the way the server's reader reads it back exactly,
  and refuses what that reader cannot carry.

Every method of a ``Connection`` may be called from any thread.

    with Connection("127.0.0.1", 18642) as game:
        print(game.get("ping").value)
        game.post("say", {"text": "hello"})
        for note in game.notifications():
            print(note.method, note.resource, note.value)
"""

from __future__ import annotations

import collections.abc
import json
import math
import select
import socket
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator, List, Mapping, Optional, Sequence, Tuple

__all__ = [
    "DEFAULT_PORT",
    "DEFAULT_DISCOVERY_PORT",
    "PROBE",
    "ANNOUNCEMENT",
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
]

DEFAULT_PORT = 18642
"""The request port P of crateclashers-host; notifications come on P + 1."""
DEFAULT_DISCOVERY_PORT = 18624
"""The UDP discovery port of crateclashers-host."""
PROBE = b"looking for crateclashers servers"
ANNOUNCEMENT = b"i'm a crateclashers server"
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
    """A server that answered the probe."""

    address: str
    """The sender's IPv4 address: connect here, on the game's own port."""
    discovery_port: int
    """The UDP port it answered from; not the TCP port."""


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


def discover(
    targets: Optional[Sequence[Tuple[str, int]]] = None,
    timeout: float = 1.0,
    count: int = 0,
    local_address: str = "",
) -> List[Server]:
    """Sends the probe to every (address, port) target and returns the
    servers that answer within ``timeout`` seconds, each once, in the order
    of their answers; returns early once ``count`` servers answered (0: wait
    the whole timeout).

    The default target is the limited broadcast on the default discovery
    port, as a game on a LAN sends it. The answers carry no TCP port: the
    game knows its own.
    """
    if targets is None:
        targets = [(BROADCAST, DEFAULT_DISCOVERY_PORT)]
    found: List[Server] = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        if local_address:
            probe.bind((local_address, 0))
        for address, port in targets:
            try:
                probe.sendto(PROBE, (address, port))
            except OSError as error:
                raise ConnectError("cannot send the probe to %s:%d: %s" % (address, port, error))
        deadline = time.monotonic() + timeout
        while count <= 0 or len(found) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([probe], [], [], left)
            if not ready:
                continue
            try:
                datagram, (address, port) = probe.recvfrom(2048)
            except OSError:
                continue
            # Only the exact 26 bytes are an announcement.
            if datagram != ANNOUNCEMENT:
                continue
            server = Server(address, port)
            if server not in found:
                found.append(server)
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
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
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
    ) -> None:
        if not 1 <= port <= 65534:
            raise RefusedError("port %d is not from 1 to 65534 (P + 1 is used too)" % port)
        self._request_lock = threading.Lock()
        self._notify_lock = threading.Lock()
        self._close_lock = threading.Lock()
        self._open = False
        self._server_closed = False
        self._handler_thread: Optional[threading.Thread] = None
        request = self._connect(host, port, local_address, timeout)
        try:
            # The server pairs the two connections by their address.
            local = request.getsockname()[0]
            notify = self._connect(host, port + 1, local, timeout)
        except BaseException:
            request.close()
            raise
        self._request = request
        self._notify = notify
        self._replies = _Lines(request)
        self._notes = _Lines(notify)
        self._open = True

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
        # Found closed while open: the server closed it. Later calls say the same.
        if self._open:
            self._open = False
            self._server_closed = True
            self._shut_down()
        return self._not_open()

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
                self._open = False
                self._shut_down()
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
        handler takes the notifications."""
        with self._notify_lock:
            if not self._open:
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
        """Every notification as it arrives, until the connection closes."""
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
            if not self._open:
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
            self._open = False
            self._shut_down()
            return
        with self._close_lock:
            self._open = False
            self._shut_down()
            if thread is not None:
                thread.join()
            with self._request_lock:
                self._request.close()
            with self._notify_lock:
                self._notify.close()


def connect(host: str, port: int = DEFAULT_PORT, **options: Any) -> Connection:
    """Opens a ``Connection`` to ``host:port`` (options as for Connection)."""
    return Connection(host, port, **options)
