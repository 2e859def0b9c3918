#!/usr/bin/env python3
"""A local stand-in for the maker's update feed, over https, for tests.

    python3 tests/support/standin/feed_server.py --port 0 --tls-dir DIR
        [--ca-cert PEM --ca-key KEY] [--http-port N] [--host 127.0.0.1]

The server's certificate (for the host and localhost) is issued at start
from a test CA: the one given with --ca-cert and --ca-key, or else one made
in DIR as ca.pem and ca.key when DIR holds none yet. Clients trust DIR/ca.pem
(or the given CA). --http-port adds the same feed over plain http, which the
app must refuse to use.

Once listening it prints one line, for example

    ready feed=https://127.0.0.1:41234 ca=/tmp/x/ca.pem

and runs until SIGTERM or SIGINT. See roles/feed.py for the routes.
"""

import argparse
import os
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from core import StandIn, _Server, _TlsServer, serve_until_stopped  # noqa: E402
from roles.feed import Feed  # noqa: E402
from tls import issue_server_cert, make_ca  # noqa: E402


class TlsStandIn(StandIn):
    def __init__(self, host, context):
        super().__init__(host)
        self.context = context
        self.schemes = {}

    def add_tls(self, role, port):
        server = _TlsServer((self.host, port), self._handler_class())
        server.context = self.context
        return self._register(role, server, "https")

    def add_plain(self, role, port):
        server = _Server((self.host, port), self._handler_class())
        return self._register(role, server, "http")

    @staticmethod
    def _handler_class():
        from core import _Handler
        return _Handler

    def _register(self, role, server, scheme):
        name = role.name if scheme == "https" else role.name + "-http"
        role.standin = self
        server.standin = self
        server.role = role
        self.roles[name] = (role, server)
        self.schemes[name] = scheme
        self._servers.append(server)
        return server

    def url(self, name):
        _, server = self.roles[name]
        return f"{self.schemes[name]}://{self.host}:{server.server_address[1]}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--http-port", type=int)
    parser.add_argument("--tls-dir", required=True)
    parser.add_argument("--ca-cert")
    parser.add_argument("--ca-key")
    args = parser.parse_args()

    os.makedirs(args.tls_dir, exist_ok=True)
    ca_cert = args.ca_cert or os.path.join(args.tls_dir, "ca.pem")
    ca_key = args.ca_key or os.path.join(args.tls_dir, "ca.key")
    if not (os.path.exists(ca_cert) and os.path.exists(ca_key)):
        make_ca(ca_cert, ca_key, "Tovra feed test CA")
    cert, key = issue_server_cert(args.tls_dir, ca_cert, ca_key, args.host)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)

    standin = TlsStandIn(args.host, context)
    feed = Feed()
    standin.add_tls(feed, args.port)
    if args.http_port is not None:
        standin.add_plain(feed, args.http_port)

    return serve_until_stopped(standin, f" ca={ca_cert}")


if __name__ == "__main__":
    sys.exit(main())
