"""The maker's account and push API, as far as the desktop app uses it.

    POST   /api/push/v1/devices          registers the device   (route "register")
    DELETE /api/push/v1/devices          signs the device out   (route "sign-out")
    GET    /api/push/v1/desktop/stream   the push event stream  (route "stream")
    POST   /api/push/v1/desktop/opened   the open report        (route "opened")

Every request is recorded by the core with its headers and body. Each route
answers as its plan says, one entry a request, the last one repeating: a
status code ("200", "401", "503"), "hang" (never answers), "drop" (closes
the connection without an answer) or "trickle" (a 200 answer whose head
arrives one header line every 100 ms, 2 seconds in all; on the stream route
it then goes on like any 2xx stream, elsewhere its body is empty). Every plan starts as "200". Set one with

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

A stream that finds the queue empty waits for more.

The sign-in pages that the desktop's web-authentication session opens, and
the profile merge that follows a sign-in:

    GET /api/auth/user/v1/app/<google|apple>           the provider's sign-in page
    GET /api/auth/user/v1/app/<google|apple>/continue  302 to the callback URL
    PUT /api/user/v1/merge-profile                     200 {"merged": true}

The sign-in page sets the cookie "standin_signin=<provider>" when the request
carries none (so a test can tell from the recorded headers whether a session
kept its cookies), holds a link to the callback URL (id "callback-link") and
continues at once to its /continue address, which redirects to the callback
URL. Choose the callback URL (any text: a good one, a malformed one, another
scheme) with

    POST /__control/api/sign-in?callback=<url-encoded text>
    POST /__control/api/sign-in?callback=<url-encoded text>&stay=1

"stay=1" keeps the page where it is, with its link, so that a test can click
the link instead (each call sets both); an empty callback makes a page that
never continues and has no link. The redirect's Location header carries the
text as given, except that what a header cannot hold (control characters,
non-ASCII) is percent-encoded. The default callback is

    tovra://auth/callback?accessToken=standin-access&refreshToken=standin-refresh&isNewUser=false

The site and the API are different origins, so the site's merge request is
preceded by a CORS preflight (OPTIONS), answered as the maker's API would:
the site's own origin is allowed (any http(s) origin when the stand-in runs
no site), for PUT with the headers Content-Type and Authorization.

/__control/reset empties the queue, sets every plan back to "200", ends the
open streams and sets the sign-in back to its default.
"""

import collections
import html
import json
import re
import threading
import time
import urllib.parse

from core import Drop, Hang, Reply, Reset, Stream, json_reply

ROUTES = {
    ("POST", "/api/push/v1/devices"): "register",
    ("DELETE", "/api/push/v1/devices"): "sign-out",
    ("GET", "/api/push/v1/desktop/stream"): "stream",
    ("POST", "/api/push/v1/desktop/opened"): "opened",
}

STREAM_STEPS = ("send", "pause", "end", "reset")

DEFAULT_CALLBACK = (
    "tovra://auth/callback?accessToken=standin-access&refreshToken=standin-refresh&isNewUser=false"
)
SIGN_IN_PAGE = re.compile(r"/api/auth/user/v1/app/(google|apple)(/continue)?")
MERGE_PROFILE = "/api/user/v1/merge-profile"
PROVIDER_NAMES = {"google": "Google", "apple": "Apple"}
SIGN_IN_COOKIE = "standin_signin"

SIGN_IN_HTML = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{title}</title>
<style>body {{ font: 16px system-ui; margin: 3em auto; max-width: 28em; padding: 0 1em; }}</style>
</head>
<body>
<h1>{title}</h1>
<p>This page stands in for the provider's sign-in.</p>
{link}{script}</body>
</html>
"""


def header(request, name):
    """A request header by its name in any case, or ""."""
    name = name.lower()
    return next((v for k, v in request.headers.items() if k.lower() == name), "")


def has_cookie(request, cookie_name):
    pairs = (part.strip().split("=", 1)[0] for part in header(request, "cookie").split(";"))
    return cookie_name in pairs


def header_text(text):
    """The text as a header value: what HTTP cannot carry (controls, non-ASCII)
    percent-encoded, everything else as the test gave it."""
    return urllib.parse.quote(text, safe="".join(chr(c) for c in range(0x20, 0x7F)))


def plan_entry(text):
    if text in ("hang", "drop", "trickle"):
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
        self._callback = DEFAULT_CALLBACK
        self._stay = False

    def reset(self):
        with self._lock:
            self._plans.clear()
            self._queue.clear()
            self._generation += 1
            self._callback = DEFAULT_CALLBACK
            self._stay = False
            self._lock.notify_all()

    def _next(self, route):
        with self._lock:
            plan = self._plans.get(route, [200])
            entry = plan[0]
            if len(plan) > 1:
                self._plans[route] = plan[1:]
            return entry

    def handle(self, request):
        match = SIGN_IN_PAGE.fullmatch(request.path)
        if match and request.method in ("GET", "HEAD"):
            if match.group(2):
                return self._sign_in_continue()
            return self._sign_in_page(request, match.group(1))
        if request.path == MERGE_PROFILE:
            return self._merge_profile(request)
        route = ROUTES.get((request.method, request.path))
        if route is None:
            return None
        entry = self._next(route)
        if entry == "hang":
            return Hang()
        if entry == "drop":
            return Drop()
        if entry == "trickle":
            with self._lock:
                generation = self._generation
            pieces = self._stream_pieces(generation) if route == "stream" else ()
            return Stream(200, pieces=pieces, trickle=(20, 0.1))
        if route == "stream" and 200 <= entry <= 299:
            with self._lock:
                generation = self._generation
            return Stream(entry, pieces=self._stream_pieces(generation))
        if entry in (204, 304):
            return Reply(entry, "application/json", b"")
        return json_reply({"route": route, "status": entry}, entry)

    def _sign_in_page(self, request, provider):
        with self._lock:
            callback, stay = self._callback, self._stay
        title = f"Sign in with {PROVIDER_NAMES[provider]} (stand-in)"
        link = ""
        script = ""
        if callback:
            href = html.escape(callback)
            link = f'<p><a id="callback-link" href="{href}">Back to the app</a></p>\n'
            if not stay:
                target = json.dumps(f"/api/auth/user/v1/app/{provider}/continue")
                script = f"<script>location.replace({target});</script>\n"
        headers = {}
        if not has_cookie(request, SIGN_IN_COOKIE):
            headers["Set-Cookie"] = f"{SIGN_IN_COOKIE}={provider}; Path=/; Max-Age=3600"
        body = SIGN_IN_HTML.format(title=html.escape(title), link=link, script=script)
        return Reply(200, "text/html; charset=utf-8", body, headers)

    def _sign_in_continue(self):
        with self._lock:
            callback = self._callback
        if not callback:
            return Reply(200, "text/html; charset=utf-8", "<!doctype html><p>No callback.</p>\n")
        return Reply(302, "text/plain; charset=utf-8", "", {"Location": header_text(callback)})

    def _allowed_origin(self, request):
        """The request's Origin when the API accepts calls from it: the site's
        origin, or, when the stand-in runs no site, any http(s) origin."""
        origin = header(request, "origin")
        if "site" in self.standin.roles:
            return origin if origin == self.standin.url("site") else None
        return origin if origin.startswith(("http://", "https://")) else None

    def _merge_profile(self, request):
        origin = self._allowed_origin(request)
        cors = {"Vary": "Origin"}
        if origin:
            cors["Access-Control-Allow-Origin"] = origin
        if request.method == "OPTIONS":
            cors.update(
                {
                    "Access-Control-Allow-Methods": "PUT",
                    "Access-Control-Allow-Headers": "Content-Type, Authorization",
                    "Access-Control-Max-Age": "600",
                }
            )
            return Reply(204, "text/plain; charset=utf-8", b"", cors)
        if request.method != "PUT":
            allow = {"Allow": "PUT, OPTIONS"}
            return Reply(405, "text/plain; charset=utf-8", "method not allowed\n", allow)
        reply = json_reply({"merged": True})
        reply.headers.update(cors)
        return reply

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
        if rest == "sign-in" and request.method == "POST":
            # An empty callback counts, so the query is read keeping blank values.
            query = urllib.parse.parse_qs(
                urllib.parse.urlsplit(request.target).query, keep_blank_values=True
            )
            callback = query.get("callback", [None])[0]
            if callback is None:
                return json_reply({"error": "give the callback URL as ?callback="}, 400)
            with self._lock:
                self._callback = callback
                self._stay = query.get("stay", [""])[0] == "1"
                stay = self._stay
            return json_reply({"callback": callback, "stay": stay})
        if rest.startswith("plan/") and request.method == "POST":
            route = rest[len("plan/") :]
            if route not in ROUTES.values():
                return json_reply({"error": f"no route {route}"}, 404)
            try:
                plan = [plan_entry(text) for text in (request.arg("plan") or "").split(",")]
            except ValueError:
                return json_reply({"error": "a plan lists status codes, hang, drop and trickle"}, 400)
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
