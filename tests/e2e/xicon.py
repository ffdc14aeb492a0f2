#!/usr/bin/env python3
# Prints the sizes of the icon that the window titled by the first argument
# offers its window manager (_NET_WM_ICON): "16,24,32,…", or "none".
import ctypes, sys

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                           ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_uint)]
x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
x11.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.POINTER(ctypes.c_long))]

d = x11.XOpenDisplay(None)
if not d:
    sys.exit("no display")
title = sys.argv[1].encode()


def prop(win, atom, length):
    kind, fmt, count, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.POINTER(ctypes.c_long)()
    x11.XGetWindowProperty(d, win, x11.XInternAtom(d, atom, 0), 0, length, 0, 0, ctypes.byref(kind),
                           ctypes.byref(fmt), ctypes.byref(count), ctypes.byref(after), ctypes.byref(data))
    return data, count.value


def name_of(win):
    # The UTF-8 title GTK sets (WM_NAME holds non-Latin titles converted).
    data, count = prop(win, b"_NET_WM_NAME", 1024)
    if count:
        return ctypes.string_at(data, count)
    name = ctypes.c_char_p()
    return name.value if x11.XFetchName(d, win, ctypes.byref(name)) else None


def find(win):
    if name_of(win) == title:
        return win
    root, parent, children, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    if not x11.XQueryTree(d, win, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children), ctypes.byref(n)):
        return None
    for i in range(n.value):
        found = find(children[i])
        if found:
            return found
    return None


win = find(x11.XDefaultRootWindow(d))
if not win:
    sys.exit("no window titled %s" % sys.argv[1])
data, count = prop(win, b"_NET_WM_ICON", 1 << 24)
sizes, i = [], 0
while i + 2 <= count:
    w, h = data[i], data[i + 1]
    sizes.append(str(w) if w == h else "%dx%d" % (w, h))
    i += 2 + w * h
print(",".join(sizes) or "none")
