#!/usr/bin/env python3
# Presses keys through XTest, then at once asks the window titled by the first
# argument to close the way a window manager's close button does
# (WM_DELETE_WINDOW). Usage: xclose.py TITLE [KEY ...]
import ctypes, sys

from xkeys import press
from xwindows import find_window, x11


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]

d = x11.XOpenDisplay(None)
if not d:
    sys.exit("no display")
title, keys = sys.argv[1].encode(), sys.argv[2:]

target = find_window(d, title)
if not target:
    sys.exit("no window titled %s" % title.decode())
for key in keys:
    press(d, key)
x11.XSync(d, 0)
ev = XEvent()
ev.xclient.type = 33  # ClientMessage
ev.xclient.window = target
ev.xclient.message_type = x11.XInternAtom(d, b"WM_PROTOCOLS", 0)
ev.xclient.format = 32
ev.xclient.data[0] = x11.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
ev.xclient.data[1] = 0  # CurrentTime
x11.XSendEvent(d, target, 0, 0, ctypes.byref(ev))
x11.XSync(d, 0)
