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
#   atspi-tree.py --serve       one reader for a whole test: each line read
#                               holds a pid, and its objects are written as
#                               above, then a line "end" (or "error" and the
#                               reason), until its input ends
#
# Exits 1 when the accessibility bus cannot be reached.
import sys

import dbus
import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

ACCESSIBLE = "org.a11y.atspi.Accessible"
ROOT = "/org/a11y/atspi/accessible/root"
TIMEOUT_MS = 10000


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


# The nicks of the states, by bit, and the names of the roles, by number,
# as the accessibility library gives them.
STATE_NICKS = {}
for _bit in range(64):
    try:
        STATE_NICKS[_bit] = Atspi.StateType(_bit).value_nick
    except ValueError:
        pass


def role_name(role):
    try:
        return Atspi.role_get_name(Atspi.Role(role))
    except ValueError:
        return None


class Reader:
    """Reads the objects straight from the accessibility bus, each object
    asked afresh with the fewest calls that give what a line holds: the
    library's cache lags the client's windows (a main window's whole content
    missing for a while after a click), and each call is the client's work.
    The calls go through libdbus, on this thread: GLib's connection hands
    each call to a worker thread and back, which cost as much again as the
    reader's own work."""

    def __init__(self):
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                    GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, TIMEOUT_MS, None).unpack()[0]
        self.bus = dbus.bus.BusConnection(address)
        self.pids = {}

    def call(self, name, path, interface, method, signature="", args=()):
        try:
            return self.bus.call_blocking(name, path, interface, method, signature, args,
                                          timeout=TIMEOUT_MS / 1000.0)
        except dbus.exceptions.DBusException as e:
            raise GLib.Error(e.get_dbus_message() or e.get_dbus_name() or "a call failed")

    def apps(self, pid):
        children = self.call("org.a11y.atspi.Registry", ROOT, ACCESSIBLE, "GetChildren")
        for name, path in children:
            if name not in self.pids:
                try:
                    self.pids[name] = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s", (name,))
                except GLib.Error:
                    continue
            if self.pids[name] == pid:
                yield name, path

    def walk(self, name, path, depth, out):
        if depth > 40:
            return
        try:
            role = role_name(self.call(name, path, ACCESSIBLE, "GetRole"))
            if role is None:
                role = self.call(name, path, ACCESSIBLE, "GetRoleName")
            # One property a call: the toolkit's bridge has no GetAll, and
            # the client ends on one.
            props = {p: self.call(name, path, "org.freedesktop.DBus.Properties", "Get", "ss", (ACCESSIBLE, p))
                     for p in ("Name", "Description")}
            interfaces = self.call(name, path, ACCESSIBLE, "GetInterfaces")
        except GLib.Error:
            raise Torn()
        box = (0, 0, 0, 0)
        if "org.a11y.atspi.Component" in interfaces:
            try:
                box = self.call(name, path, "org.a11y.atspi.Component", "GetExtents", "u",
                                (int(Atspi.CoordType.SCREEN),))
            except GLib.Error:
                pass
        states = []
        try:
            words = self.call(name, path, ACCESSIBLE, "GetState")
            for w, word in enumerate(words[:2]):
                for bit in range(32):
                    if word & (1 << bit) and w * 32 + bit in STATE_NICKS:
                        states.append(STATE_NICKS[w * 32 + bit])
        except GLib.Error:
            pass
        text = ""
        if "org.a11y.atspi.Text" in interfaces:
            try:
                text = self.call(name, path, "org.a11y.atspi.Text", "GetText", "ii", (0, -1))
            except GLib.Error:
                pass
        out.append("\t".join([str(depth), clean(role), clean(props.get("Name")), clean(props.get("Description"))] +
                             [str(v) for v in box] + [",".join(states), clean(text)]))
        try:
            children = self.call(name, path, ACCESSIBLE, "GetChildren")
        except GLib.Error:
            raise Torn()
        for child_name, child_path in children:
            if child_path == "/org/a11y/atspi/null":
                raise Torn()
            self.walk(child_name or name, child_path, depth + 1, out)

    def read(self, pid):
        out = []
        for name, path in self.apps(pid):
            self.walk(name, path, 0, out)
        return out

    def lines(self, pid):
        # A walk that met a changing window is read again: the tests judge
        # whole trees, never one torn by an update halfway.
        for _ in range(20):
            try:
                return "".join(line + "\n" for line in self.read(pid))
            except Torn:
                continue
        raise GLib.Error("the client's objects kept changing while they were read")


def serve():
    reader = Reader()
    for request in sys.stdin:
        request = request.strip()
        if not request.isdigit():
            sys.stdout.write("error\tnot a pid: %s\n" % clean(request))
        else:
            try:
                sys.stdout.write(reader.lines(int(request)) + "end\n")
            except GLib.Error as e:
                sys.stdout.write("error\t%s\n" % clean(e.message))
        sys.stdout.flush()


def main():
    try:
        if len(sys.argv) == 2 and sys.argv[1] == "--enable":
            enable()
        elif len(sys.argv) == 2 and sys.argv[1] == "--serve":
            serve()
        elif len(sys.argv) == 2 and sys.argv[1].isdigit():
            sys.stdout.write(Reader().lines(int(sys.argv[1])))
        else:
            sys.stderr.write("usage: atspi-tree.py --enable | --serve | PID\n")
            return 2
    except GLib.Error as e:
        sys.stderr.write("atspi-tree.py: %s\n" % e.message)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
