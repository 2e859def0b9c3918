#!/usr/bin/python3
"""A test notification server: org.freedesktop.Notifications on a session bus.

It records every call it receives, answers Notify with increasing ids, and can
be told to act as the user would: click a notification (ActionInvoked) or
close it (NotificationClosed).

Run it (it needs python3-dbus and PyGObject, so /usr/bin/python3):

    notification_server.py [--address BUS] [--log FILE] [--capabilities a,b,c]

It uses the bus at --address, else $DBUS_SESSION_BUS_ADDRESS. Once it owns the
name it prints "ready <unique-name>" on its standard output. Each call is
written to FILE (if given) as one JSON line, e.g.

    {"method": "Notify", "id": 1, "app_name": "Tovra", "replaces_id": 0,
     "app_icon": "", "summary": "Title", "body": "Text",
     "actions": ["default", "Open"], "hints": {"sound-name": "message-new-instant"},
     "expire_timeout": -1, "sender": ":1.7"}
    {"method": "CloseNotification", "id": 1, "known": true, "sender": ":1.7"}

The same records, as one JSON array, answer the control method Records. The
control interface app.tovra.test.NotificationServer, on the server's own
object path, has:

    Records() -> s                  every record so far, as a JSON array
    Reset()                         forgets the records
    SetCapabilities(as)             what GetCapabilities answers from now on
    InvokeAction(u id, s key)       emits ActionInvoked(id, key)
    Close(u id, u reason)           emits NotificationClosed(id, reason)

`NotificationServer` below starts the server for a test and drives it.
"""

import argparse
import json
import os
import sys
import time

import bus_service

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
INTERFACE = "org.freedesktop.Notifications"
CONTROL_INTERFACE = "app.tovra.test.NotificationServer"
DEFAULT_CAPABILITIES = ("actions", "body", "sound")

# NotificationClosed reasons of the Desktop Notifications Specification.
CLOSED_EXPIRED = 1
CLOSED_DISMISSED = 2
CLOSED_BY_CALL = 3


def _plain(value):
    """A D-Bus value as plain JSON-ready Python."""
    import dbus
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16,
                          dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, (dbus.Array, list, tuple, dbus.Struct)):
        return [_plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): _plain(v) for k, v in value.items()}
    return value


def serve(address, log_path, capabilities):
    import dbus
    import dbus.service

    bus = bus_service.connect(address)
    log = open(log_path, "a", buffering=1) if log_path else None

    class Server(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, PATH)
            self.next_id = 1
            self.open = set()
            self.records = []
            self.capabilities = list(capabilities)

        def record(self, entry):
            self.records.append(entry)
            if log:
                log.write(json.dumps(entry) + "\n")

        @dbus.service.method(INTERFACE, in_signature="susssasa{sv}i", out_signature="u",
                             sender_keyword="sender")
        def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints,
                   expire_timeout, sender=None):
            if replaces_id and replaces_id in self.open:
                notification_id = int(replaces_id)
            else:
                notification_id = self.next_id
                self.next_id += 1
            self.open.add(notification_id)
            self.record({"method": "Notify", "id": notification_id, "app_name": str(app_name),
                         "replaces_id": int(replaces_id), "app_icon": str(app_icon),
                         "summary": str(summary), "body": str(body),
                         "actions": _plain(actions), "hints": _plain(hints),
                         "expire_timeout": int(expire_timeout), "sender": str(sender)})
            return dbus.UInt32(notification_id)

        @dbus.service.method(INTERFACE, in_signature="u", out_signature="",
                             sender_keyword="sender")
        def CloseNotification(self, notification_id, sender=None):
            notification_id = int(notification_id)
            known = notification_id in self.open
            self.record({"method": "CloseNotification", "id": notification_id, "known": known,
                         "sender": str(sender)})
            if not known:
                raise dbus.exceptions.DBusException(
                    "no such notification", name=INTERFACE + ".Error.NotFound")
            self.open.discard(notification_id)
            self.NotificationClosed(dbus.UInt32(notification_id), dbus.UInt32(CLOSED_BY_CALL))

        @dbus.service.method(INTERFACE, in_signature="", out_signature="as")
        def GetCapabilities(self):
            return dbus.Array(self.capabilities, signature="s")

        @dbus.service.method(INTERFACE, in_signature="", out_signature="ssss")
        def GetServerInformation(self):
            return ("tovra-test-notifications", "tovra", "1.0", "1.2")

        @dbus.service.signal(INTERFACE, signature="us")
        def ActionInvoked(self, notification_id, action_key):
            pass

        @dbus.service.signal(INTERFACE, signature="uu")
        def NotificationClosed(self, notification_id, reason):
            pass

        # --- control ---------------------------------------------------------

        @dbus.service.method(CONTROL_INTERFACE, in_signature="", out_signature="s")
        def Records(self):
            return json.dumps(self.records)

        @dbus.service.method(CONTROL_INTERFACE, in_signature="", out_signature="")
        def Reset(self):
            self.records = []

        @dbus.service.method(CONTROL_INTERFACE, in_signature="as", out_signature="")
        def SetCapabilities(self, names):
            self.capabilities = [str(n) for n in names]

        @dbus.service.method(CONTROL_INTERFACE, in_signature="us", out_signature="")
        def InvokeAction(self, notification_id, action_key):
            self.ActionInvoked(dbus.UInt32(notification_id), str(action_key))

        @dbus.service.method(CONTROL_INTERFACE, in_signature="uu", out_signature="")
        def Close(self, notification_id, reason):
            self.open.discard(int(notification_id))
            self.NotificationClosed(dbus.UInt32(notification_id), dbus.UInt32(reason))

    Server()
    return bus_service.run(bus, NAME)


class NotificationServer(bus_service.ServiceProcess):
    """The test notification server in a process of its own, for one test.

    `address` is the bus to serve on (default: $DBUS_SESSION_BUS_ADDRESS);
    `env` is used as the environment instead, as `Desktop.env` may be.
    """

    def __init__(self, address=None, capabilities=DEFAULT_CAPABILITIES, env=None,
                 timeout=10):
        env = dict(env if env is not None else os.environ)
        if address:
            env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.address = env.get("DBUS_SESSION_BUS_ADDRESS")
        if not self.address:
            raise RuntimeError("no session bus to serve notifications on")
        self._bus = None
        super().__init__(__file__, ["--capabilities", ",".join(capabilities)],
                         "the notification server", env=env, prefix="tovra-notifications-")

    def _control(self):
        import dbus
        if self._bus is None:
            self._bus = dbus.bus.BusConnection(self.address)
        return dbus.Interface(self._bus.get_object(self.unique_name, PATH), CONTROL_INTERFACE)

    def notifications(self):
        return self.records("Notify")

    def wait_for_notifications(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            shown = self.notifications()
            if len(shown) >= count:
                return shown
            if time.monotonic() > deadline:
                raise AssertionError(
                    f"timed out after {timeout} s waiting for {count} notification(s); "
                    f"got {shown!r}")
            time.sleep(0.02)

    def click(self, notification_id, action_key="default"):
        """What a click on the notification does: ActionInvoked(id, key)."""
        self._control().InvokeAction(notification_id, action_key)

    def close_notification(self, notification_id, reason=CLOSED_DISMISSED):
        """The user dismisses the notification: NotificationClosed(id, reason)."""
        self._control().Close(notification_id, reason)

    def set_capabilities(self, names):
        self._control().SetCapabilities(list(names))

    def stop(self):
        if self._bus is not None:
            self._bus.close()
            self._bus = None
        super().stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", help="the bus address (default: the session bus)")
    parser.add_argument("--log", help="write each call as a JSON line to this file")
    parser.add_argument("--capabilities", default=",".join(DEFAULT_CAPABILITIES),
                        help="comma-separated answer of GetCapabilities")
    options = parser.parse_args()
    capabilities = [c for c in options.capabilities.split(",") if c]
    return serve(options.address, options.log, capabilities)


if __name__ == "__main__":
    sys.exit(main())
