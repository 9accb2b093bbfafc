#!/usr/bin/python3
"""A notification server (org.freedesktop.Notifications) on the session bus named by
DBUS_SESSION_BUS_ADDRESS, for the desktop shell's tests.

    fake_notifications.py --journal FILE [--markup] [--refuse NAME:MESSAGE] [--delay MS]

Every Notify call is appended to FILE as one JSON line (app name, summary, body, actions, hints)
before it is answered; `--refuse` answers it with that D-Bus error, `--delay` answers it that
many milliseconds later (without holding up other calls). GetCapabilities lists "body" and,
with `--markup`, "body-markup". The line "ready" on standard output says the name is owned.
"""

import argparse
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


def plain(value):
    """D-Bus values as JSON ones."""
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, int)):
        return int(value)
    if isinstance(value, (dbus.Double, float)):
        return float(value)
    if isinstance(value, (dbus.Array, list, tuple, dbus.Struct)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


class Refused(dbus.DBusException):
    def __init__(self, name, message):
        super().__init__(message)
        self._dbus_error_name = name


class Server(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self.args = args
        self.next_id = 1

    @dbus.service.method(BUS_NAME, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout, reply, error):
        with open(self.args.journal, "a", encoding="utf-8") as f:
            f.write(json.dumps({"app_name": str(app_name), "summary": str(summary), "body": str(body),
                                "actions": plain(actions), "hints": plain(hints)}) + "\n")
        number = self.next_id
        self.next_id += 1

        def answer():
            if self.args.refuse:
                name, _, message = self.args.refuse.partition(":")
                error(Refused(name, message))
            else:
                reply(dbus.UInt32(number))
            return False

        if self.args.delay:
            GLib.timeout_add(self.args.delay, answer)
        else:
            answer()

    @dbus.service.method(BUS_NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"] if self.args.markup else ["body"]

    @dbus.service.method(BUS_NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ["fake-notifications", "tavik-tests", "1.0", "1.2"]

    @dbus.service.method(BUS_NAME, in_signature="u", out_signature="")
    def CloseNotification(self, number):
        self.NotificationClosed(number, 3)

    @dbus.service.signal(BUS_NAME, signature="uu")
    def NotificationClosed(self, number, reason):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--journal", required=True)
    parser.add_argument("--markup", action="store_true")
    parser.add_argument("--refuse", default="")
    parser.add_argument("--delay", type=int, default=0)
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    server = Server(bus, args)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    try:
        loop.run()
    finally:
        del server, name


if __name__ == "__main__":
    sys.exit(main())
