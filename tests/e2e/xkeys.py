#!/usr/bin/env python3
# Sends key presses to the X display through the XTest extension, the way a
# user's keyboard would (no extra packages: ctypes over libX11 and libXtst).
# Usage: xkeys.py [--move X Y] KEY [KEY ...]   where KEY is e.g. F10, Escape, ctrl+comma
#        xkeys.py --repeat COUNT INTERVAL_MS KEY   presses KEY COUNT times, INTERVAL_MS apart
#        (a culler's pace, or a held key's auto-repeat)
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
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]

names = {"ctrl": "Control_L", "shift": "Shift_L", "alt": "Alt_L"}


def press(d, combo):
    parts = combo.split("+")
    codes = [x11.XKeysymToKeycode(d, x11.XStringToKeysym(names.get(p, p).encode())) for p in parts]
    for c in codes:
        xtst.XTestFakeKeyEvent(d, c, 1, 0)
    for c in reversed(codes):
        xtst.XTestFakeKeyEvent(d, c, 0, 0)
    x11.XFlush(d)


def repeat(d, count, interval, key):
    code = x11.XKeysymToKeycode(d, x11.XStringToKeysym(key.encode()))
    start = time.monotonic()
    for i in range(count):
        # Absolute deadlines, so the pace does not drift with the sleeps.
        delay = start + i * interval - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        xtst.XTestFakeKeyEvent(d, code, 1, 0)
        xtst.XTestFakeKeyEvent(d, code, 0, 0)
        x11.XFlush(d)


if __name__ == "__main__":
    d = x11.XOpenDisplay(None)
    if not d:
        sys.exit("no display")
    args = sys.argv[1:]
    if args[:1] == ["--move"]:
        xtst.XTestFakeMotionEvent(d, -1, int(args[1]), int(args[2]), 0)
        x11.XFlush(d)
        args = args[3:]
    if args[:1] == ["--repeat"]:
        repeat(d, int(args[1]), int(args[2]) / 1000, args[3])
        sys.exit(0)
    for combo in args:
        press(d, combo)
        time.sleep(0.4)
