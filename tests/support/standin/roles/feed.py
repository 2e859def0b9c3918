"""The maker's update feed on its content-delivery host, over https.

    GET /tovra-assets/desktop/latest.json   the manifest       (route "manifest")
    GET /packages/<name>                    a package           (route "package/<name>")
    GET <any path set as a redirect>        a redirect

Every request is recorded by the core with its headers. The test decides each
answer:

    POST /__control/feed/manifest?status=200        the body is the answer's body
    POST /__control/feed/package/<name>?status=200  the body is the package
    POST /__control/feed/package/<name>?file=PATH   the package is read from PATH
    POST /__control/feed/redirect?path=P&to=URL     GET P answers 302 to URL

and how it is delivered, with `mode` on the same routes (the default is
"normal"):

    normal     status, Content-Length and the whole body
    slow       the body in 16 pieces, `ms` milliseconds apart (default 100)
    truncate   a Content-Length for the whole body, then half of it, then the
               connection closes
    unsized    no Content-Length: the whole body, then the connection closes
    hang       reads the request and never answers
    drop       closes the connection without an answer

A manifest that was never set answers 404, as an empty CDN folder would.
/__control/reset forgets every answer.
"""

import os
import threading

from core import Drop, Hang, Reply, Stream

MANIFEST_PATH = "/tovra-assets/desktop/latest.json"
PACKAGE_PREFIX = "/packages/"
MODES = ("normal", "slow", "truncate", "unsized", "hang", "drop")
PIECE = 1 << 16


class Answer:
    def __init__(self, status, content_type, body=b"", file=None, mode="normal", ms=100):
        self.status = status
        self.content_type = content_type
        self.body = body
        self.file = file
        self.mode = mode
        self.ms = ms

    def size(self):
        return os.path.getsize(self.file) if self.file else len(self.body)

    def pieces(self, limit=None):
        """The body, piece by piece, up to `limit` bytes."""
        left = self.size() if limit is None else limit
        if self.file:
            with open(self.file, "rb") as f:
                while left > 0:
                    piece = f.read(min(PIECE, left))
                    if not piece:
                        return
                    left -= len(piece)
                    yield piece
        else:
            yield self.body[:left]


class Feed:
    name = "feed"

    def __init__(self):
        self._lock = threading.Lock()
        self._answers = {}
        self._redirects = {}

    def reset(self):
        with self._lock:
            self._answers.clear()
            self._redirects.clear()

    def handle(self, request):
        if request.method not in ("GET", "HEAD"):
            return None
        with self._lock:
            target = self._redirects.get(request.path)
            if request.path == MANIFEST_PATH:
                answer = self._answers.get("manifest")
                if answer is None and target is None:
                    return Reply(404, body="no manifest\n")
            elif request.path.startswith(PACKAGE_PREFIX):
                answer = self._answers.get("package/" + request.path[len(PACKAGE_PREFIX):])
            else:
                answer = None
        if target is not None:
            return Reply(302, body="", headers={"Location": target})
        if answer is None:
            return None
        return self._deliver(answer)

    def _deliver(self, answer):
        stopping = self.standin.stopping
        if answer.mode == "hang":
            return Hang()
        if answer.mode == "drop":
            return Drop()
        if answer.mode == "normal":
            if answer.file is None:
                return Reply(answer.status, answer.content_type, answer.body)
            return Stream(answer.status, answer.content_type, answer.pieces(),
                          headers={"Content-Length": str(answer.size())})
        if answer.mode == "unsized":
            return Stream(answer.status, answer.content_type, answer.pieces())
        size = answer.size()
        if answer.mode == "truncate":
            return Stream(answer.status, answer.content_type, answer.pieces(size // 2),
                          headers={"Content-Length": str(size)})

        def slowly():
            data = b"".join(answer.pieces())
            step = max(1, -(-len(data) // 16))
            for start in range(0, len(data), step):
                if start and stopping.wait(answer.ms / 1000):
                    return
                yield data[start:start + step]

        return Stream(answer.status, answer.content_type, slowly(),
                      headers={"Content-Length": str(size)})

    def control(self, request, rest):
        if request.method != "POST":
            return None
        if rest == "redirect":
            path, to = request.arg("path"), request.arg("to")
            if not path or not to:
                return Reply(400, body="a redirect needs path and to\n")
            with self._lock:
                self._redirects[path] = to
            return Reply(200, body="redirect set\n")
        if rest == "manifest" or rest.startswith("package/"):
            mode = request.arg("mode", "normal")
            if mode not in MODES:
                return Reply(400, body=f"mode is one of {', '.join(MODES)}\n")
            try:
                status = int(request.arg("status", "200"))
                ms = int(request.arg("ms", "100"))
            except ValueError:
                return Reply(400, body="status and ms are numbers\n")
            file = request.arg("file")
            if file and not os.path.isfile(file):
                return Reply(400, body=f"no file {file}\n")
            kind = "application/json" if rest == "manifest" else "application/octet-stream"
            answer = Answer(status, kind, request.body, file, mode, ms)
            with self._lock:
                self._answers[rest] = answer
            return Reply(200, body=f"{rest} set\n")
        return None
