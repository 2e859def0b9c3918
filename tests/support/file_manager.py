#!/usr/bin/python3
"""A test file manager: org.freedesktop.FileManager1 on a session bus.

It records each ShowItems call (the URIs and the startup id) and answers it
as a file manager that showed them would. Run it with /usr/bin/python3
(python3-dbus and PyGObject):

    file_manager.py [--log FILE]

It uses $DBUS_SESSION_BUS_ADDRESS. Once it owns the name it prints
"ready <unique-name>". Each call is written to FILE as one JSON line:

    {"method": "ShowItems", "uris": ["file:///home/u/Downloads/a.pdf"],
     "startup_id": "", "sender": ":1.7"}

`FileManager` below starts it for a test and reads what it was asked.
"""

import argparse
import json
import sys

import bus_service

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"
INTERFACE = "org.freedesktop.FileManager1"


def serve(log_path):
    import dbus.service

    bus = bus_service.connect()
    log = open(log_path, "a", buffering=1) if log_path else None

    class Server(dbus.service.Object):
        def record(self, entry):
            if log:
                log.write(json.dumps(entry) + "\n")

        @dbus.service.method(INTERFACE, in_signature="ass", sender_keyword="sender")
        def ShowItems(self, uris, startup_id, sender=None):
            self.record({"method": "ShowItems", "uris": [str(u) for u in uris],
                         "startup_id": str(startup_id), "sender": str(sender)})

        @dbus.service.method(INTERFACE, in_signature="ass", sender_keyword="sender")
        def ShowFolders(self, uris, startup_id, sender=None):
            self.record({"method": "ShowFolders", "uris": [str(u) for u in uris],
                         "startup_id": str(startup_id), "sender": str(sender)})

    Server(bus, PATH)
    return bus_service.run(bus, NAME)


class FileManager(bus_service.ServiceProcess):
    """The test file manager in a process of its own, on the bus of `env`."""

    def __init__(self, env=None):
        super().__init__(__file__, [], "the file manager", env=env,
                         prefix="tovra-file-manager-")

    def shown(self):
        """The URIs of every call so far, one list per call."""
        return [entry["uris"] for entry in self.records()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--log", help="write each call as a JSON line to this file")
    return serve(parser.parse_args().log)


if __name__ == "__main__":
    sys.exit(main())
