"""The shared part of the stand-in servers: an HTTP server per role (https
when the stand-in is given a TLS context), request recording, and the
control API under /__control/ that tests use to inspect and steer the
servers.

A role is a class with a `name` and a `handle(request)` method that returns a
reply, or None for "not mine" (answered 404). Replies are plain values, so a
role's routes read like a table:

    Reply(200, "text/html", body)   an ordinary answer
    Hang()                          read the request, never answer
    Drop()                          close the connection without answering
    Delay(seconds, reply)           answer after a delay
    Stream(status, pieces)          a head, then a body written piece by piece
    Stream(..., trickle=(n, secs))  the same, with n header lines sent one by
                                    one, `secs` apart, before the head ends

A role can also offer control routes: `control(request, rest)` is called for
/__control/<role name>/<rest> and returns a reply or None.
"""

import json
import os
import socket
import ssl
import struct
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Reply:
    def __init__(self, status=200, content_type="text/plain; charset=utf-8", body=b"", headers=None):
        self.status = status
        self.content_type = content_type
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = dict(headers or {})


class Hang:
    """Holds the connection open until the server stops."""


class Drop:
    """Closes the connection without sending anything back."""


class Delay:
    def __init__(self, seconds, reply):
        self.seconds = seconds
        self.reply = reply


class Reset:
    """A piece of a Stream: resets the connection (a TCP RST, not a clean end)."""


class Stream:
    """Answers with a head and then a body written as `pieces` yields it, each
    piece sent at once; the body ends when the connection closes (there is no
    Content-Length), after the last piece. A piece is bytes or Reset()."""

    def __init__(
        self, status=200, content_type="text/event-stream", pieces=(), headers=None, trickle=None
    ):
        self.status = status
        self.content_type = content_type
        self.pieces = pieces
        self.headers = dict(headers or {})
        # (count, seconds): a head that arrives one line at a time.
        self.trickle = trickle


def json_reply(value, status=200):
    return Reply(status, "application/json", json.dumps(value, indent=1) + "\n")


class Request:
    def __init__(self, role, method, target, headers, body):
        parsed = urllib.parse.urlsplit(target)
        self.role = role
        self.method = method
        self.target = target
        self.path = parsed.path
        self.query = urllib.parse.parse_qs(parsed.query)
        self.headers = headers
        self.body = body

    def arg(self, name, default=None):
        values = self.query.get(name)
        return values[0] if values else default

    def json(self):
        return json.loads(self.body.decode() or "null")

    def record(self):
        try:
            body = self.body.decode()
        except UnicodeDecodeError:
            body = self.body.hex()
        return {
            "role": self.role,
            "time": time.time(),
            "method": self.method,
            "path": self.path,
            "target": self.target,
            "headers": self.headers,
            "body": body,
        }


class Recorder:
    """Every request a role received, for tests to look at afterwards."""

    def __init__(self):
        self._lock = threading.Lock()
        self._records = []

    def add(self, request):
        with self._lock:
            self._records.append(request.record())

    def list(self, role=None, path=None):
        with self._lock:
            return [
                r
                for r in self._records
                if (role is None or r["role"] == role) and (path is None or r["path"] == path)
            ]

    def clear(self):
        with self._lock:
            self._records.clear()


class StandIn:
    """All roles of one stand-in process, sharing a recorder and a stop flag."""

    def __init__(self, host, tls_context=None):
        self.host = host
        # With a context, every role serves https.
        self.tls_context = tls_context
        # Seconds the first TLS handshake of each role waits before it
        # starts, as over a slow network.
        self.first_handshake_delay = 0
        self.recorder = Recorder()
        self.stopping = threading.Event()
        self.roles = {}
        self._servers = []

    def add(self, role, port):
        role.standin = self
        if self.tls_context:
            server = _TlsServer((self.host, port), _Handler)
            server.context = self.tls_context
            server.first_delay = self.first_handshake_delay
        else:
            server = _Server((self.host, port), _Handler)
        server.standin = self
        server.role = role
        self.roles[role.name] = (role, server)
        self._servers.append(server)
        return server

    def url(self, name):
        _, server = self.roles[name]
        host = self.host if ":" not in self.host else f"[{self.host}]"
        scheme = "https" if self.tls_context else "http"
        return f"{scheme}://{host}:{server.server_address[1]}"

    def serve(self):
        for server in self._servers:
            threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()

    def stop(self):
        self.stopping.set()
        for server in self._servers:
            server.shutdown()
            server.server_close()

    def control(self, request, role):
        """The routes under /__control/ that every role shares."""
        rest = request.path[len("/__control/") :]
        if rest == "requests":
            if request.method == "DELETE":
                self.recorder.clear()
                return json_reply({"cleared": True})
            return json_reply(
                self.recorder.list(role=request.arg("role"), path=request.arg("path"))
            )
        if rest == "reset" and request.method == "POST":
            self.recorder.clear()
            for other, _ in self.roles.values():
                if hasattr(other, "reset"):
                    other.reset()
            return json_reply({"reset": True})
        if rest.startswith(role.name + "/") and hasattr(role, "control"):
            return role.control(request, rest[len(role.name) + 1 :])
        return None


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class _TlsServer(_Server):
    """The server with each connection wrapped in TLS. The handshake runs on
    the connection's own thread, so a client that stalls in it holds up no
    one else."""

    context = None
    first_delay = 0
    _delay_lock = threading.Lock()

    def take_first_delay(self):
        with self._delay_lock:
            delay, self.first_delay = self.first_delay, 0
            return delay

    def get_request(self):
        sock, address = super().get_request()
        return self.context.wrap_socket(sock, server_side=True,
                                        do_handshake_on_connect=False), address

    def finish_request(self, request, client_address):
        delay = self.take_first_delay()
        if delay and self.standin.stopping.wait(delay):
            return
        try:
            request.settimeout(10)
            request.do_handshake()
            request.settimeout(None)
        except (OSError, ssl.SSLError):
            return
        super().finish_request(request, client_address)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TovraStandIn/1"

    def log_message(self, format, *args):  # noqa: A002 - the base class names it so
        pass

    def _serve(self):
        standin = self.server.standin
        role = self.server.role
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        request = Request(role.name, self.command, self.path, dict(self.headers.items()), body)

        if request.path.startswith("/__control/"):
            reply = standin.control(request, role)
        else:
            standin.recorder.add(request)
            reply = role.handle(request)
        if reply is None:
            reply = Reply(404, body="not found\n")
        self._send(reply, standin)

    def _send(self, reply, standin):
        if isinstance(reply, Delay):
            if standin.stopping.wait(reply.seconds):
                return
            reply = reply.reply
        if isinstance(reply, Hang):
            standin.stopping.wait()
            self.close_connection = True
            return
        if isinstance(reply, Stream):
            self._stream(reply)
            return
        if isinstance(reply, Drop):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        self.send_header("Content-Length", str(len(reply.body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in reply.headers.items():
            # A list is one header line per value (Set-Cookie).
            for one in value if isinstance(value, list) else [value]:
                self.send_header(name, one)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply.body)

    def _stream(self, reply):
        self.close_connection = True
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        self.send_header("Cache-Control", "no-store")
        self.send_header("Connection", "close")
        for name, value in reply.headers.items():
            self.send_header(name, value)
        try:
            if reply.trickle:
                count, seconds = reply.trickle
                self.flush_headers()
                for i in range(count):
                    if self.server.standin.stopping.wait(seconds):
                        return
                    self.wfile.write(f"X-Trickle: {i}\r\n".encode())
                    self.wfile.flush()
            self.end_headers()
            self.wfile.flush()
            for piece in reply.pieces:
                if isinstance(piece, Reset):
                    self._reset()
                    return
                self.wfile.write(piece)
                self.wfile.flush()
        except OSError:
            # The client went away.
            pass

    def _reset(self):
        # Closing with a zero linger time sends a reset instead of a clean
        # end. The socket is detached first so that the handler's own clean-up
        # finds it closed rather than closing a reused descriptor.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        os.close(self.connection.detach())

    do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = _serve


def serve_until_stopped(standin, ready_extra=""):
    """Serves, says "ready role=url ..." (and `ready_extra`) on standard
    output, and stops in order on SIGTERM or SIGINT."""
    import signal

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    standin.serve()
    names = " ".join(f"{name}={standin.url(name)}" for name in standin.roles)
    print(f"ready {names}{ready_extra}", flush=True)
    try:
        while True:
            signal.pause()
    except KeyboardInterrupt:
        pass
    finally:
        # A second signal must not interrupt the orderly stop.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        standin.stop()
    return 0
