#!/usr/bin/env python3
"""A local stand-in for the maker's servers, for tests and demos.

    python3 tests/support/standin/server.py --site-port 0 [--host 127.0.0.1]
        [--api-port 0] [--tls-dir DIR [--first-handshake-delay-ms N]]

Each role listens on its own port; port 0 picks a free one. Once every role
is listening, one line names them all on stdout, for example

    ready site=http://127.0.0.1:41234

and the process runs until SIGTERM or SIGINT. With --tls-dir every role
serves https instead, with a certificate for the host issued at start by the
CA in DIR (ca.pem and ca.key, made there when DIR holds none); the ready line
then names the CA that clients trust, as in

    ready site=https://127.0.0.1:41234 ca=DIR/ca.pem

--first-handshake-delay-ms makes the first TLS handshake of each role wait
that long before it starts, as a slow network would.

Only the standard library is used, so the tests need nothing installed
beyond Python (and openssl for https).
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from core import StandIn, serve_until_stopped  # noqa: E402
from roles.api import Api  # noqa: E402
from roles.site import Site  # noqa: E402
from tls import server_context  # noqa: E402

# Every role, with the option that gives its port. A role whose option is not
# given does not run.
ROLES = [
    ("site", Site),
    ("api", Api),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    for name, _ in ROLES:
        parser.add_argument(f"--{name}-port", type=int, metavar="N", help=f"port of the {name}")
    parser.add_argument("--tls-dir", metavar="DIR", help="serve https, under the CA in DIR")
    parser.add_argument("--first-handshake-delay-ms", type=int, default=0, metavar="N")
    args = parser.parse_args()

    context, ready_extra = None, ""
    if args.tls_dir:
        context, ca_cert = server_context(args.tls_dir, args.host)
        ready_extra = f" ca={ca_cert}"
    standin = StandIn(args.host, context)
    standin.first_handshake_delay = args.first_handshake_delay_ms / 1000
    for name, role in ROLES:
        port = getattr(args, f"{name.replace('-', '_')}_port")
        if port is not None:
            standin.add(role(), port)
    if not standin.roles:
        parser.error("give at least one role a port, for example --site-port 0")

    return serve_until_stopped(standin, ready_extra)


if __name__ == "__main__":
    sys.exit(main())
