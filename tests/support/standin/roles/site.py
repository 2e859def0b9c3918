"""The maker's web site as the desktop app sees it, plus routes that misbehave
on purpose for tests of slow, failing and hanging servers.

    /                     the home page (the landing page)
    /onboarding/signup    the sign-up page, where the app sends a signed-out user
    /frame.html           a page with a same-origin sub-frame
    /frame-child.html     the sub-frame; notes which desktop globals it sees
    /eval-frame.html      a page for a frame: evaluates the script text its parent
                          posts to it and posts back {result} or {error}
    /__hang               reads the request and never answers
    /__status/<code>      answers with that status
    /__slow/<ms>          answers after that many milliseconds
    /__gate/<name>        behaves as its plan says (below)
    /download/<name>      a file to save as <name> (?bytes=N for its size); the
                          name is percent-decoded, so it may hold "/" or ".."
    /download-broken/<name>  a file whose connection is reset half-way
    /download-slow/<name>    a file sent in ten pieces ?ms=N apart (default 100)
    POST /__signed-in     where the page reports a finished sign-in (204)

A gate follows a plan of modes, one per request, the last one repeating:
"open" answers with a small page, "hang" never answers, "drop" closes the
connection. A new gate is open. Set a plan with

    POST /__control/site/gate/<name>?plan=open,hang

so that, say, a check fetch gets through and the navigation after it hangs.
Sign the visitor in, as the site's own sign-in would: every later page
answer sets the session cookies "accessToken" and "refreshToken", with

    POST /__control/site/session?access=<token>&refresh=<token>

(an empty value signs out: the cookie is set expired). Make every answer of
the home page wait, as a slow network would, with

    POST /__control/site/home-delay?ms=1500

Have the sign-up page (where the app sends a signed-out visitor) start a
download of one of the site's files as it loads, once, as a click on a
download link would:

    POST /__control/site/next-download?path=/download/report.pdf

Have the site show its own message for finished downloads, as the maker's
site does: from the next page on, the page cancels the app's "tovra:download"
event, sends its detail as JSON to POST /__download-toast (recorded, 204)
and, for a download that succeeded, follows the toast's reveal link
"tovra-download:reveal/<id>" (on=0 turns it off again):

    POST /__control/site/download-toast?on=1

The home page, and so the sign-up page made from it, has the site's two
sign-in buttons, "Sign in with Google" (id "google") and "Sign in with Apple"
(id "apple"), fixed at the bottom of the window. Each asks for a new window
at "/api/auth/user/v1/google" or "/api/auth/user/v1/apple", which the
desktop app turns into its native sign-in. The page listens for the app's
"updateTokens" message from its own origin: it then shows "Signed in
(stand-in)" (id "signed-in") and sends the message's data as JSON to
POST /__signed-in, where the recorder keeps it for the test to read.
"""

import html
import json
import re
import threading
import time
import urllib.parse

from core import Drop, Hang, Delay, Reply, Reset, Stream, json_reply

HOME = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tovra</title>
<style>
body { font: 16px system-ui; margin: 3em auto; max-width: 36em; padding: 0 1em; }
#desktop { color: #5b5a56; }
body { padding-bottom: 96px; }
#sign-in { position: fixed; left: 0; right: 0; bottom: 0; display: flex; }
#sign-in button { width: 50%; height: 80px; font: inherit; }
</style>
</head>
<body>
<h1>Tovra (local stand-in)</h1>
<p>This page stands in for the Tovra web site while the desktop app is being
developed and tested. If you see it in the app window, the start page found
the site and handed the window over to it.</p>
<p id="desktop">…</p>
<p id="signed-in"></p>
<div id="sign-in">
<button id="google" type="button">Sign in with Google</button>
<button id="apple" type="button">Sign in with Apple</button>
</div>
<script>
(() => {
  const desktop = window.__TOVRA_DESKTOP__;
  const os = window.__TOVRA_DESKTOP_OS__;
  document.getElementById("desktop").textContent =
    desktop === undefined ? "not in the desktop app" : `desktop app: ${desktop} on ${os}`;
  document.getElementById("google").addEventListener("click", () => {
    window.open("/api/auth/user/v1/google");
  });
  document.getElementById("apple").addEventListener("click", () => {
    window.open("/api/auth/user/v1/apple");
  });
  // The desktop app hands the tokens of a native sign-in to the page as a
  // message from the page's own origin.
  window.addEventListener("message", (event) => {
    if (event.origin !== location.origin || event.data?.type !== "updateTokens") return;
    document.getElementById("signed-in").textContent = "Signed in (stand-in)";
    fetch("/__signed-in", { method: "POST", body: JSON.stringify(event.data) });
  });
})();
</script>
</body>
</html>
"""

SIGN_UP = HOME.replace("<h1>Tovra (local stand-in)</h1>", "<h1>Sign up to Tovra (local stand-in)</h1>")

FRAME = """<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Frame</title></head>
<body>
<h1>Outer page</h1>
<iframe src="/frame-child.html" width="400" height="200"></iframe>
</body>
</html>
"""

# The child page writes what it finds both into its title and into a data
# attribute, so a test can read it from the outer page or from the frame.
EVAL_FRAME = """<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Eval frame</title></head>
<body>
<p>Evaluates what its parent sends</p>
<script>
addEventListener("message", async (event) => {
  if (event.source !== parent) return;
  try {
    parent.postMessage({ result: await (0, eval)(event.data) }, "*");
  } catch (error) {
    parent.postMessage({ error: String(error) }, "*");
  }
});
</script>
</body>
</html>
"""
FRAME_CHILD = """<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>pending</title></head>
<body>
<p>Inner page</p>
<script>
(() => {
  const seen = JSON.stringify({
    start: "__TOVRA_START__" in window,
    desktop: "__TOVRA_DESKTOP__" in window,
    desktopOs: "__TOVRA_DESKTOP_OS__" in window,
  });
  document.title = seen;
  document.documentElement.dataset.globals = seen;
})();
</script>
</body>
</html>
"""

# The site's own message for a finished download: it takes the app's event,
# reports it and follows the reveal link of the message.
DOWNLOAD_TOAST = """<script>
addEventListener("tovra:download", (event) => {
  event.preventDefault();
  const detail = event.detail;
  fetch("/__download-toast", { method: "POST", body: JSON.stringify(detail) }).finally(() => {
    if (detail.ok) {
      location.href = "tovra-download:reveal/" + detail.id;
    }
  });
});
</script>
"""

MODES = ("open", "hang", "drop")


def small_page(title):
    text = html.escape(title)
    return f'<!doctype html><html lang="en"><meta charset="utf-8"><title>{text}</title><p>{text}</p>\n'


def download(name, broken=False, size=None, pause_ms=None):
    """A file the browser saves rather than shows. A broken one sends part of
    its body and then resets the connection; a slow one comes in ten pieces
    with a pause before each."""
    body = f"contents of {name}\n".encode()
    if size and size.isdigit():
        body = (body * (int(size) // len(body) + 1))[: int(size)]
    quoted = urllib.parse.quote(name, safe="")
    headers = {"Content-Disposition": f"attachment; filename*=UTF-8''{quoted}"}
    if broken:
        headers["Content-Length"] = str(len(body) * 4)
        return Stream(200, "application/octet-stream", [body, Reset()], headers)
    if pause_ms is not None:
        headers["Content-Length"] = str(len(body))
        step = max(1, -(-len(body) // 10))

        def pieces():
            for start in range(0, len(body), step):
                time.sleep(pause_ms / 1000)
                yield body[start:start + step]
        return Stream(200, "application/octet-stream", pieces(), headers)
    return Reply(200, "application/octet-stream", body, headers)


class Site:
    name = "site"

    def __init__(self):
        self._lock = threading.Lock()
        self._gates = {}
        self._home_delay = 0.0
        self._session = None
        self._next_download = None
        self._download_toast = False

    def reset(self):
        with self._lock:
            self._gates.clear()
            self._home_delay = 0.0
            self._session = None
            self._next_download = None
            self._download_toast = False

    def _page(self, request, text):
        """An HTML page; the first one a browser opens after a next-download
        order starts that download (a script's fetch of the page does not
        count)."""
        path = None
        accept = next((v for k, v in request.headers.items() if k.lower() == "accept"), "")
        if "text/html" in accept:
            with self._lock:
                path, self._next_download = self._next_download, None
        with self._lock:
            toast = self._download_toast
        if toast:
            text = text.replace("</body>", DOWNLOAD_TOAST + "</body>")
        if path:
            link = json.dumps(path).replace("<", "\\u003c")
            text = text.replace("</body>", f"<script>location.href = {link};</script>\n</body>")
        return Reply(200, "text/html; charset=utf-8", text)

    def _with_session(self, reply):
        with self._lock:
            session = self._session
        if session is None or not isinstance(reply, Reply):
            return reply
        cookies = []
        for name, value in (("accessToken", session[0]), ("refreshToken", session[1])):
            if value:
                cookies.append(f"{name}={value}; Path=/; Max-Age=86400")
            else:
                cookies.append(f"{name}=; Path=/; Max-Age=0")
        reply.headers["Set-Cookie"] = cookies
        return reply

    def _next_mode(self, gate):
        with self._lock:
            plan = self._gates.get(gate, ["open"])
            mode = plan[0]
            if len(plan) > 1:
                self._gates[gate] = plan[1:]
            return mode

    def handle(self, request):
        reply = self._route(request)
        if isinstance(reply, Delay):
            reply.reply = self._with_session(reply.reply)
            return reply
        return self._with_session(reply)

    def _route(self, request):
        path = request.path
        if path == "/":
            home = Reply(200, "text/html; charset=utf-8", HOME)
            with self._lock:
                delay = self._home_delay
            return Delay(delay, home) if delay else home
        if path == "/onboarding/signup":
            return self._page(request, SIGN_UP)
        if path in ("/__signed-in", "/__download-toast") and request.method == "POST":
            return Reply(204, "text/plain; charset=utf-8", b"")
        if path == "/frame.html":
            return Reply(200, "text/html; charset=utf-8", FRAME)
        if path == "/eval-frame.html":
            return Reply(200, "text/html; charset=utf-8", EVAL_FRAME)
        if path == "/frame-child.html":
            return Reply(200, "text/html; charset=utf-8", FRAME_CHILD)
        if path == "/__hang":
            return Hang()
        match = re.fullmatch(r"/__status/(\d{3})", path)
        if match:
            code = int(match.group(1))
            return Reply(code, "text/html; charset=utf-8", small_page(f"status {code}"))
        match = re.fullmatch(r"/__slow/(\d+)", path)
        if match:
            ms = int(match.group(1))
            return Delay(ms / 1000, Reply(200, "text/html; charset=utf-8", small_page(f"slow {ms}")))
        match = re.fullmatch(r"/download(-broken|-slow)?/([^/]+)", path)
        if match:
            kind = match.group(1) or ""
            return download(urllib.parse.unquote(match.group(2)), broken=kind == "-broken",
                            size=request.arg("bytes"),
                            pause_ms=int(request.arg("ms") or 100) if kind == "-slow" else None)
        match = re.fullmatch(r"/__gate/([\w.-]+)", path)
        if match:
            mode = self._next_mode(match.group(1))
            if mode == "hang":
                return Hang()
            if mode == "drop":
                return Drop()
            return Reply(200, "text/html; charset=utf-8", small_page(f"gate {match.group(1)}"))
        return None

    def control(self, request, rest):
        if rest == "session" and request.method == "POST":
            with self._lock:
                self._session = (request.arg("access") or "", request.arg("refresh") or "")
            return json_reply({"access": self._session[0], "refresh": self._session[1]})
        if rest == "home-delay" and request.method == "POST":
            ms = request.arg("ms") or ""
            if not ms.isdigit():
                return json_reply({"error": "ms must be a whole number of milliseconds"}, 400)
            with self._lock:
                self._home_delay = int(ms) / 1000
            return json_reply({"home_delay_ms": int(ms)})
        if rest == "download-toast" and request.method == "POST":
            with self._lock:
                self._download_toast = request.arg("on") == "1"
            return json_reply({"download_toast": self._download_toast})
        if rest == "next-download" and request.method == "POST":
            path = request.arg("path") or ""
            if not path.startswith("/"):
                return json_reply({"error": "path must be a path on the site"}, 400)
            with self._lock:
                self._next_download = path
            return json_reply({"next_download": path})
        match = re.fullmatch(r"gate/([\w.-]+)", rest)
        if match and request.method == "POST":
            plan = [m for m in (request.arg("plan") or "").split(",") if m]
            if not plan or any(m not in MODES for m in plan):
                return json_reply({"error": f"plan must be a list of {', '.join(MODES)}"}, 400)
            with self._lock:
                self._gates[match.group(1)] = plan
            return json_reply({"gate": match.group(1), "plan": plan})
        return None
