#!/usr/bin/env python3
# Drives the pointer through XTest, the way a user's mouse would.
# Usage: xmouse.py STEP [STEP ...] with STEP one of
#   move:X,Y   down:BUTTON   up:BUTTON   click:BUTTON   wait:MS
import ctypes, sys, time

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
d = x11.XOpenDisplay(None)
if not d:
    sys.exit("no display")
for step in sys.argv[1:]:
    kind, _, arg = step.partition(":")
    if kind == "move":
        x, y = (int(v) for v in arg.split(","))
        xtst.XTestFakeMotionEvent(d, -1, x, y, 0)
    elif kind in ("down", "up", "click"):
        b = int(arg or 1)
        if kind in ("down", "click"):
            xtst.XTestFakeButtonEvent(d, b, 1, 0)
            x11.XFlush(d)
        if kind == "click":
            time.sleep(0.05)
        if kind in ("up", "click"):
            xtst.XTestFakeButtonEvent(d, b, 0, 0)
    elif kind == "wait":
        x11.XFlush(d)
        time.sleep(int(arg) / 1000)
        continue
    x11.XFlush(d)
    time.sleep(0.03)
