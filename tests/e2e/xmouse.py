#!/usr/bin/env python3
# Drives the pointer through XTest, the way a user's mouse would.
# Usage: xmouse.py STEP [STEP ...] with STEP one of
#   move:X,Y   down:BUTTON   up:BUTTON   click:BUTTON   wait:MS
#   grabbed:MS   waits at most MS until a client holds the keyboard (a popup
#                menu grabs it once mapped); exits 3 if none did
#   released:MS  waits at most MS until no client holds it; exits 3 if not
import ctypes, sys, time

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
x11.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = x11.XOpenDisplay(None)
if not d:
    sys.exit("no display")


def keyboard_grabbed():
    # Our own grab succeeds only while nobody else holds one; give it back at once.
    status = x11.XGrabKeyboard(d, x11.XDefaultRootWindow(d), 0, 1, 1, 0)
    if status == 0:
        x11.XUngrabKeyboard(d, 0)
        x11.XSync(d, 0)
        return False
    return status == 1  # AlreadyGrabbed


def wait_grab(ms, want):
    deadline = time.monotonic() + ms / 1000
    while keyboard_grabbed() != want:
        if time.monotonic() > deadline:
            sys.exit(3)
        time.sleep(0.05)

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
    elif kind in ("grabbed", "released"):
        wait_grab(int(arg), kind == "grabbed")
        continue
    elif kind == "wait":
        x11.XFlush(d)
        time.sleep(int(arg) / 1000)
        continue
    x11.XFlush(d)
    time.sleep(0.03)
