#!/usr/bin/env python3
"""Records the startup-notification messages sent to the root window of $DISPLAY, one line of
text each ("remove: ID=..."), to the file named by its argument, until it is ended. The messages
are _NET_STARTUP_INFO_BEGIN / _NET_STARTUP_INFO client messages of 20 bytes each, a message's
text ending with a NUL; they are put back together per sending window. Xlib through ctypes, so
the tests need no X module for Python."""

import ctypes
import ctypes.util
import sys

PROPERTY_CHANGE_MASK = 1 << 22
CLIENT_MESSAGE = 33


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]  # a union, aligned as its longs


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def main() -> None:
    out = open(sys.argv[1], "a", encoding="utf-8", buffering=1)
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    begin = x.XInternAtom(display, b"_NET_STARTUP_INFO_BEGIN", 0)
    more = x.XInternAtom(display, b"_NET_STARTUP_INFO", 0)
    x.XSelectInput(display, x.XDefaultRootWindow(display), PROPERTY_CHANGE_MASK)
    x.XFlush(display)
    out.write("ready\n")
    pending: dict[int, bytes] = {}
    event = XEvent()
    while True:
        x.XNextEvent(display, ctypes.byref(event))
        if event.type != CLIENT_MESSAGE or event.xclient.format != 8:
            continue
        kind, sender = event.xclient.message_type, event.xclient.window
        if kind not in (begin, more):
            continue
        chunk = ctypes.string_at(ctypes.addressof(event.xclient.data), 20)
        text = (b"" if kind == begin else pending.get(sender, b"")) + chunk
        if b"\0" in text:
            pending.pop(sender, None)
            out.write(text.split(b"\0", 1)[0].decode("utf-8", "replace") + "\n")
        else:
            pending[sender] = text


if __name__ == "__main__":
    main()
