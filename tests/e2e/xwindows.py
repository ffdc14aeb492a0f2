# Finds an X window by its title, as GTK sets it (the UTF-8 _NET_WM_NAME,
# else WM_NAME), walking the whole tree. Shared by the scripts that act on a
# window of the program.
import ctypes

from xkeys import x11

x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                           ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_uint)]
x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.POINTER(ctypes.c_long))]


def window_property(d, win, atom, length):
    # The property's items (longs for format 32, bytes for format 8) and their count.
    kind, fmt, count, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.POINTER(ctypes.c_long)()
    x11.XGetWindowProperty(d, win, x11.XInternAtom(d, atom, 0), 0, length, 0, 0, ctypes.byref(kind),
                           ctypes.byref(fmt), ctypes.byref(count), ctypes.byref(after), ctypes.byref(data))
    return data, count.value


def title_of(d, win):
    data, count = window_property(d, win, b"_NET_WM_NAME", 1024)
    if count:
        return ctypes.string_at(data, count)
    name = ctypes.c_char_p()
    return name.value if x11.XFetchName(d, win, ctypes.byref(name)) else None


x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)]


def tree(d, win):
    root, parent, children, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    if not x11.XQueryTree(d, win, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children), ctypes.byref(n)):
        return None, []
    return parent.value, [children[i] for i in range(n.value)]


def windows_titled(d, title, win=None):
    win = x11.XDefaultRootWindow(d) if win is None else win
    found = [win] if title_of(d, win) == title else []
    for child in tree(d, win)[1]:
        found += windows_titled(d, title, child)
    return found


x11.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                              ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                              ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_uint)]


def keyboard_window(d):
    # Where keys go: the focus window, or, when the focus follows the pointer
    # (no window manager), the top-level window under the pointer.
    focus, revert = ctypes.c_ulong(), ctypes.c_int()
    x11.XGetInputFocus(d, ctypes.byref(focus), ctypes.byref(revert))
    if focus.value > 1:
        return focus.value
    root, child = ctypes.c_ulong(), ctypes.c_ulong()
    i = ctypes.c_int()
    mask = ctypes.c_uint()
    x11.XQueryPointer(d, x11.XDefaultRootWindow(d), ctypes.byref(root), ctypes.byref(child), ctypes.byref(i), ctypes.byref(i),
                      ctypes.byref(i), ctypes.byref(i), ctypes.byref(mask))
    return child.value


def has_focus_within(d, win):
    w, root = keyboard_window(d), x11.XDefaultRootWindow(d)
    while w and w != root:
        if w == win:
            return True
        w = tree(d, w)[0]
    return False


def find_window(d, title):
    # Of several windows with the title (one of an earlier run not yet gone),
    # the one that holds the keyboard's focus.
    found = windows_titled(d, title)
    return next((w for w in found if has_focus_within(d, w)), found[0] if found else None)
