"""What the test services on a session bus have in common (the file manager,
the notification server): owning their well-known name, the "ready" line,
the main loop, and, on the test's side, a process that runs one for a test
and reads the calls it wrote down.

A service script calls `connect()`, exports its objects on the bus it
answers and ends with `run(bus, name)`. A test starts it through a subclass
of `ServiceProcess`, which passes it `--log FILE` for the records.
"""

import json
import os
import shutil
import subprocess
import tempfile


def connect(address=None):
    """The bus at `address`, else the session bus, with the GLib main loop
    dispatching its calls. dbus is imported here: only the service's own
    process needs it."""
    import dbus
    from dbus.mainloop.glib import DBusGMainLoop

    DBusGMainLoop(set_as_default=True)
    return dbus.bus.BusConnection(address) if address else dbus.SessionBus()


def run(bus, name):
    """Owns `name` on `bus`, prints "ready <unique-name>" and serves until the
    bus goes away or SIGTERM comes; answers the exit status. A name someone
    else owns is an error line and status 1, never a wait in the queue."""
    import dbus
    from gi.repository import GLib

    answer = bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if answer not in (dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER,
                      dbus.bus.REQUEST_NAME_REPLY_ALREADY_OWNER):
        print(f"error {name} is owned by another connection", flush=True)
        return 1
    print("ready " + bus.get_unique_name(), flush=True)

    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda _: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, lambda: loop.quit() or False)
    loop.run()
    return 0


class ServiceProcess:
    """A service script in a process of its own, on the bus of `env` (default:
    this process's environment), writing its records to a file of its own.
    Returns once the service owns its name; `unique_name` is its connection."""

    def __init__(self, script, args, what, env=None, prefix="tovra-bus-service-"):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.log_path = os.path.join(self.root, "calls.jsonl")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.abspath(script), "--log", self.log_path, *args],
            env=dict(env if env is not None else os.environ), stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ready "):
            self.proc.kill()
            self.proc.wait(5)
            shutil.rmtree(self.root, ignore_errors=True)
            raise RuntimeError(f"{what} did not start: {line!r}")
        self.unique_name = line.split()[1]

    def records(self, method=None):
        """Every call so far, oldest first; only those of `method` if given."""
        try:
            with open(self.log_path) as f:
                entries = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            entries = []
        return [e for e in entries if method is None or e["method"] == method]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        shutil.rmtree(self.root, ignore_errors=True)
