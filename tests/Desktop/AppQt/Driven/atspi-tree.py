#!/usr/bin/python3
# What a screen reader sees of one program: its accessible objects, one a
# line, as the shipped client's tests read its windows.
#
#   atspi-tree.py --enable      turn the session's accessibility on, as a
#                               screen reader does, and wait for its registry
#   atspi-tree.py PID           the objects of the program with that pid:
#                               depth, role, name, description, x, y, width,
#                               height (screen pixels), states, text; tab
#                               separated, tabs and line ends in texts as
#                               spaces and "\n"
#
# Exits 1 when the accessibility bus cannot be reached.
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402


def enable():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                  GLib.Variant("(ssv)", ("org.a11y.Status", "IsEnabled", GLib.Variant("b", True))),
                  None, Gio.DBusCallFlags.NONE, 10000, None)
    # The registry answers once the desktop object does.
    Atspi.get_desktop(0).get_child_count()


def clean(text):
    return (text or "").replace("\t", " ").replace("\r", "").replace("\n", "\\n")


class Torn(Exception):
    """An object went while it was read: the client changed its widgets."""


def walk(node, depth, out):
    if node is None:
        raise Torn()
    if depth > 40:
        return
    try:
        role = node.get_role_name()
        name = node.get_name()
        description = node.get_description()
    except GLib.Error:
        raise Torn()
    box = (0, 0, 0, 0)
    try:
        e = node.get_extents(Atspi.CoordType.SCREEN)
        box = (e.x, e.y, e.width, e.height)
    except Exception:
        pass
    states = []
    try:
        st = node.get_state_set()
        for s in st.get_states():
            states.append(Atspi.StateType(s).value_nick)
    except Exception:
        pass
    text = ""
    try:
        if "Text" in node.get_interfaces():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                text = Atspi.Text.get_text(node, 0, -1)
    except Exception:
        pass
    out.append("\t".join([str(depth), clean(role), clean(name), clean(description)] + [str(v) for v in box] +
                         [",".join(states), clean(text)]))
    try:
        n = node.get_child_count()
        for i in range(n):
            walk(node.get_child_at_index(i), depth + 1, out)
    except GLib.Error:
        raise Torn()


def read(pid):
    desktop = Atspi.get_desktop(0)
    out = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except GLib.Error:
            continue
        # Each object asked on the bus, none from the library's cache: the
        # cache Qt feeds lags its windows (a main window's whole content
        # missing for a while after a click).
        app.set_cache_mask(Atspi.Cache.NONE)
        walk(app, 0, out)
    return out


def dump(pid):
    # A walk that met a changing window is read again: the tests judge
    # whole trees, never one torn by an update halfway.
    for _ in range(20):
        try:
            out = read(pid)
        except Torn:
            continue
        sys.stdout.write("".join(line + "\n" for line in out))
        return
    raise GLib.Error("the client's objects kept changing while they were read")


def main():
    try:
        if len(sys.argv) == 2 and sys.argv[1] == "--enable":
            enable()
        elif len(sys.argv) == 2 and sys.argv[1].isdigit():
            dump(int(sys.argv[1]))
        else:
            sys.stderr.write("usage: atspi-tree.py --enable | PID\n")
            return 2
    except GLib.Error as e:
        sys.stderr.write("atspi-tree.py: %s\n" % e.message)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
