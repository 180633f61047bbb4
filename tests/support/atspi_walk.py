#!/usr/bin/env python3
"""Walks the accessible tree of one application over AT-SPI, as a screen
reader does, and prints one JSON line per object: its depth, role name,
name, description, whether it shows, and its path in the tree.

  atspi_walk.py <process id>

The session bus (DBUS_SESSION_BUS_ADDRESS) leads to the accessibility bus;
the application is found among the registry's children by its process id.
Exits 2 when the application is not (yet) registered."""
import json
import sys

import dbus

ACCESSIBLE = "org.a11y.atspi.Accessible"
PROPS = "org.freedesktop.DBus.Properties"
STATE_SHOWING = 25  # AT-SPI's ATSPI_STATE_SHOWING
LIMIT = 20000       # objects at most: a runaway tree ends the walk


def a11y_bus():
    session = dbus.SessionBus()
    launcher = session.get_object("org.a11y.Bus", "/org/a11y/bus")
    address = dbus.Interface(launcher, "org.a11y.Bus").GetAddress()
    return dbus.bus.BusConnection(str(address))


def main():
    pid = int(sys.argv[1])
    bus = a11y_bus()
    daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                            "org.freedesktop.DBus")
    root = bus.get_object("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")
    app = None
    for name, path in dbus.Interface(root, ACCESSIBLE).GetChildren(timeout=10):
        try:
            if int(daemon.GetConnectionUnixProcessID(name)) == pid:
                app = (str(name), str(path))
        except dbus.DBusException:
            continue
    if app is None:
        print("the application is not registered", file=sys.stderr)
        return 2
    count = 0
    stack = [(app[1], 0, "")]
    while stack and count < LIMIT:
        path, depth, trail = stack.pop()
        obj = bus.get_object(app[0], path, introspect=False)
        acc = dbus.Interface(obj, ACCESSIBLE)
        props = dbus.Interface(obj, PROPS)
        role = str(acc.GetRoleName(timeout=10))
        name = str(props.Get(ACCESSIBLE, "Name", timeout=10))
        description = str(props.Get(ACCESSIBLE, "Description", timeout=10))
        states = [int(s) for s in acc.GetState(timeout=10)]
        showing = bool(states[STATE_SHOWING // 32] & (1 << (STATE_SHOWING % 32)))
        here = trail + "/" + (name or role)
        print(json.dumps({"depth": depth, "role": role, "name": name, "description": description,
                          "showing": showing, "path": here}, ensure_ascii=False))
        count += 1
        children = acc.GetChildren(timeout=10)
        for child_name, child_path in reversed(children):
            if str(child_name) == app[0]:
                stack.append((str(child_path), depth + 1, here))
    return 0


if __name__ == "__main__":
    sys.exit(main())
