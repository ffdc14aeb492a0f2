#!/usr/bin/env python3
# Prints the sizes of the icon that the window titled by the first argument
# offers its window manager (_NET_WM_ICON): "16,24,32,…", or "none".
import sys

from xwindows import find_window, window_property, x11

d = x11.XOpenDisplay(None)
if not d:
    sys.exit("no display")
win = find_window(d, sys.argv[1].encode())
if not win:
    sys.exit("no window titled %s" % sys.argv[1])
data, count = window_property(d, win, b"_NET_WM_ICON", 1 << 24)
sizes, i = [], 0
while i + 2 <= count:
    w, h = data[i], data[i + 1]
    sizes.append(str(w) if w == h else "%dx%d" % (w, h))
    i += 2 + w * h
print(",".join(sizes) or "none")
