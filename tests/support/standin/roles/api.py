"""The maker's account and push API, as far as the desktop app uses it.

    POST   /api/push/v1/devices          registers the device   (route "register")
    DELETE /api/push/v1/devices          signs the device out   (route "sign-out")
    GET    /api/push/v1/desktop/stream   the push event stream  (route "stream")
    POST   /api/push/v1/desktop/opened   the open report        (route "opened")

Every request is recorded by the core with its headers and body. Each route
answers as its plan says, one entry a request, the last one repeating: a
status code ("200", "401", "503"), "hang" (never answers) or "drop" (closes
the connection without an answer). Every plan starts as "200". Set one with

    POST /__control/api/plan/<route>?plan=500,500,200

A stream answered with a 2xx status writes what the test has queued, in
order; the queue outlasts a connection, so one queue can script several
connections in a row:

    POST /__control/api/stream/send         queues the request body, as bytes
    POST /__control/api/stream/send?stamp=T the same; each T in the bytes becomes
                                            time.monotonic_ns() (CLOCK_MONOTONIC on
                                            Linux, decimal) just before the write
    POST /__control/api/stream/pause?ms=N   queues a silence of N milliseconds
    POST /__control/api/stream/end          queues a clean end of the connection
    POST /__control/api/stream/reset        queues a reset of the connection

A stream that finds the queue empty waits for more. /__control/reset empties
the queue, sets every plan back to "200" and ends the open streams.
"""

import collections
import threading
import time

from core import Drop, Hang, Reply, Reset, Stream, json_reply

ROUTES = {
    ("POST", "/api/push/v1/devices"): "register",
    ("DELETE", "/api/push/v1/devices"): "sign-out",
    ("GET", "/api/push/v1/desktop/stream"): "stream",
    ("POST", "/api/push/v1/desktop/opened"): "opened",
}

STREAM_STEPS = ("send", "pause", "end", "reset")


def plan_entry(text):
    if text in ("hang", "drop"):
        return text
    code = int(text)
    if not 100 <= code <= 999:
        raise ValueError(text)
    return code


class Api:
    name = "api"

    def __init__(self):
        self._lock = threading.Condition()
        self._plans = {}
        self._queue = collections.deque()
        # Streams opened before the last reset end.
        self._generation = 0

    def reset(self):
        with self._lock:
            self._plans.clear()
            self._queue.clear()
            self._generation += 1
            self._lock.notify_all()

    def _next(self, route):
        with self._lock:
            plan = self._plans.get(route, [200])
            entry = plan[0]
            if len(plan) > 1:
                self._plans[route] = plan[1:]
            return entry

    def handle(self, request):
        route = ROUTES.get((request.method, request.path))
        if route is None:
            return None
        entry = self._next(route)
        if entry == "hang":
            return Hang()
        if entry == "drop":
            return Drop()
        if route == "stream" and 200 <= entry <= 299:
            with self._lock:
                generation = self._generation
            return Stream(entry, pieces=self._stream_pieces(generation))
        if entry in (204, 304):
            return Reply(entry, "application/json", b"")
        return json_reply({"route": route, "status": entry}, entry)

    def _stream_pieces(self, generation):
        stopping = self.standin.stopping
        while True:
            with self._lock:
                while not self._queue and generation == self._generation and not stopping.is_set():
                    self._lock.wait(0.1)
                if generation != self._generation or stopping.is_set():
                    return
                step, value = self._queue.popleft()
            if step == "send":
                data, stamp = value
                if stamp:
                    # Taken last, so that it is the time of the write itself.
                    data = data.replace(stamp, str(time.monotonic_ns()).encode())
                yield data
            elif step == "pause":
                if stopping.wait(value):
                    return
            elif step == "end":
                return
            elif step == "reset":
                yield Reset()
                return

    def control(self, request, rest):
        if rest.startswith("plan/") and request.method == "POST":
            route = rest[len("plan/") :]
            if route not in ROUTES.values():
                return json_reply({"error": f"no route {route}"}, 404)
            try:
                plan = [plan_entry(text) for text in (request.arg("plan") or "").split(",")]
            except ValueError:
                return json_reply({"error": "a plan lists status codes, hang and drop"}, 400)
            with self._lock:
                self._plans[route] = plan
            return json_reply({"route": route, "plan": plan})
        if rest.startswith("stream/") and request.method == "POST":
            step = rest[len("stream/") :]
            if step not in STREAM_STEPS:
                return None
            value = None
            if step == "send":
                value = (request.body, (request.arg("stamp") or "").encode())
            elif step == "pause":
                value = int(request.arg("ms", "0")) / 1000
            with self._lock:
                self._queue.append((step, value))
                self._lock.notify_all()
            return json_reply({"queued": step})
        return None
