#!/usr/bin/python3
"""A stand-in for a desktop's tray host on a private session bus: the StatusNotifierWatcher that
items register with, and a client that reads an item's properties and presses its menu items.

`fake_sni.py serve` owns org.kde.StatusNotifierWatcher on $DBUS_SESSION_BUS_ADDRESS (with a host
registered, so indicators show themselves as items) and appends every registration, as one JSON
line with the registering bus name and the path it gave, to FAKE_SNI_LOG. It prints "ready" once
it owns the name. With FAKE_SNI_LOSE=N it takes the first N registrations without keeping them, as
a watcher does when an item's request never reached it.

The client side (`SniClient`) is imported by the tests: it connects to the same bus address.
"""

from __future__ import annotations

import json
import os
import sys
import time

import dbus
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


def _journal(entry: dict) -> None:
    path = os.environ.get("FAKE_SNI_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, WATCHER_PATH)
        self.items: list[str] = []
        self.to_lose = int(os.environ.get("FAKE_SNI_LOSE", "0"))

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names either its object path (on the sender's connection) or a bus name.
        path = str(service) if str(service).startswith("/") else "/StatusNotifierItem"
        name = str(sender) if str(service).startswith("/") else str(service)
        if self.to_lose > 0:
            self.to_lose -= 1
            return
        self.items.append(f"{name}{path}")
        _journal({"item": name, "path": path, "given": str(service), "time": time.time()})
        self.StatusNotifierItemRegistered(f"{name}{path}")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierHost(self, service, sender=None):
        _journal({"host": str(service), "time": time.time()})

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def _props(self) -> dict:
        return {"IsStatusNotifierHostRegistered": dbus.Boolean(True), "ProtocolVersion": dbus.Int32(0),
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s")}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self._props()[str(name)]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._props()


def serve() -> int:
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    watcher = Watcher(bus)
    bus.request_name(WATCHER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    bus.request_name("org.kde.StatusNotifierHost-fake", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    watcher.StatusNotifierHostRegistered()
    print("ready", flush=True)
    GLib.MainLoop().run()
    return 0


class SniClient:
    """Reads the registered item of a journal and drives its menu."""

    def __init__(self, address: str, journal_path, shell_output=lambda: ""):
        self.bus = dbus.bus.BusConnection(address)
        self.journal_path = journal_path
        self.shell_output = shell_output  # what the shell under test wrote, for a failure's message

    def registrations(self) -> list[dict]:
        try:
            text = open(self.journal_path, encoding="utf-8").read()
        except OSError:
            return []
        return [e for e in (json.loads(l) for l in text.splitlines() if l.strip()) if "item" in e]

    def wait_item(self, timeout: float = 30) -> dict:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.registrations()
            if found:
                return found[-1]
            time.sleep(0.1)
        raise AssertionError(f"no item registered with the watcher; the shell's stderr:\n{self.shell_output()}")

    def properties(self, item: dict) -> dict:
        obj = self.bus.get_object(item["item"], item["path"])
        props = dbus.Interface(obj, PROPS)
        return {k: _plain(props.Get(ITEM, k)) for k in ("Title", "IconName", "IconThemePath", "Menu", "Status")}

    def _menu(self, item: dict):
        menu_path = self.properties(item)["Menu"]
        return dbus.Interface(self.bus.get_object(item["item"], menu_path), MENU)

    def items(self, item: dict) -> list[tuple[int, str]]:
        """(id, label) of the menu's top-level items, in order."""
        _, layout = self._menu(item).GetLayout(0, -1, dbus.Array([], signature="s"))
        out = []
        for child in layout[2]:
            child_id, props, _ = child
            if props.get("type") == "separator":
                continue
            out.append((int(child_id), str(props.get("label", ""))))
        return out

    def labels(self, item: dict) -> list[str]:
        return [label for _, label in self.items(item)]

    def click(self, item: dict, label: str) -> None:
        ids = [i for i, l in self.items(item) if l == label]
        assert ids, f"no menu item {label!r} in {self.labels(item)}"
        self._menu(item).Event(dbus.Int32(ids[0]), "clicked", dbus.Int32(0, variant_level=1),
                               dbus.UInt32(int(time.time())))


def _plain(value):
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64)):
        return int(value)
    return value


if __name__ == "__main__":
    if sys.argv[1:] == ["serve"]:
        sys.exit(serve())
    print("usage: fake_sni.py serve", file=sys.stderr)
    sys.exit(2)
