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
import os
import shutil
import subprocess
import sys
import tempfile

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"
INTERFACE = "org.freedesktop.FileManager1"


def serve(log_path):
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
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
    answer = bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if answer != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print(f"error {NAME} is owned by another connection", flush=True)
        return 1
    print("ready " + bus.get_unique_name(), flush=True)
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda _: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, lambda: loop.quit() or False)
    loop.run()
    return 0


class FileManager:
    """The test file manager in a process of its own, on the bus of `env`."""

    def __init__(self, env=None):
        self.root = tempfile.mkdtemp(prefix="tovra-file-manager-")
        self.log_path = os.path.join(self.root, "calls.jsonl")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.abspath(__file__), "--log", self.log_path],
            env=dict(env if env is not None else os.environ), stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ready "):
            self.proc.kill()
            self.proc.wait(5)
            raise RuntimeError(f"the file manager did not start: {line!r}")

    def shown(self):
        """The URIs of every ShowItems call so far, one list per call."""
        try:
            with open(self.log_path) as f:
                return [json.loads(line)["uris"] for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        shutil.rmtree(self.root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--log", help="write each call as a JSON line to this file")
    return serve(parser.parse_args().log)


if __name__ == "__main__":
    sys.exit(main())
