#!/usr/bin/env python3
"""A local stand-in for the maker's servers, for tests and demos.

    python3 tests/support/standin/server.py --site-port 0 [--host 127.0.0.1]

Each role listens on its own port; port 0 picks a free one. Once every role
is listening, one line names them all on stdout, for example

    ready site=http://127.0.0.1:41234

and the process runs until SIGTERM or SIGINT. Only the standard library is
used, so the tests need nothing installed beyond Python.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from core import StandIn, serve_until_stopped  # noqa: E402
from roles.api import Api  # noqa: E402
from roles.site import Site  # noqa: E402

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
    args = parser.parse_args()

    standin = StandIn(args.host)
    for name, role in ROLES:
        port = getattr(args, f"{name.replace('-', '_')}_port")
        if port is not None:
            standin.add(role(), port)
    if not standin.roles:
        parser.error("give at least one role a port, for example --site-port 0")

    return serve_until_stopped(standin)


if __name__ == "__main__":
    sys.exit(main())
