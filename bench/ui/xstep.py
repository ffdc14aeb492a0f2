#!/usr/bin/env python3
# Presses one key COUNT times, INTERVAL_MS apart, through XTest: the pace of
# a culler (300 ms) or of a held key's auto-repeat (about 33 ms).
# Usage: xstep.py KEYSYM COUNT INTERVAL_MS
import ctypes, sys, time

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XFlush.argtypes = [ctypes.c_void_p]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
d = x11.XOpenDisplay(None)
if not d:
    sys.exit("no display")
code = x11.XKeysymToKeycode(d, x11.XStringToKeysym(sys.argv[1].encode()))
count = int(sys.argv[2])
interval = int(sys.argv[3]) / 1000
start = time.monotonic()
for i in range(count):
    # Absolute deadlines, so the pace does not drift with the sleeps.
    delay = start + i * interval - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    xtst.XTestFakeKeyEvent(d, code, 1, 0)
    xtst.XTestFakeKeyEvent(d, code, 0, 0)
    x11.XFlush(d)
