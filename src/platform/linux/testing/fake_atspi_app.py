#!/usr/bin/env python3
"""An application, or the registry, on an accessibility bus of the test's own.

Usage: fake_atspi_app.py BUS_ADDRESS. Prints "bus <unique name>" once connected, then reads one
command a line and answers "ok" (or what it was asked for):
  tree JSON          serve these elements: {path: {"states": [bit, ...], "role": n,
                     "interfaces": [...], "children": [path, ...], "parent": path,
                     "selection": [start, end], "extents": [x, y, w, h]}}
  registry NAME ...  own org.a11y.atspi.Registry and list these applications' roots
  focus PATH         send the focus event of this element
  calls              answer "calls N": questions about its elements so far
  quit
"""
import json
import sys

from gi.repository import Gio, GLib

ROOT = "/org/a11y/atspi/accessible/root"
XML = """
<node>
 <interface name='org.a11y.atspi.Accessible'>
  <method name='GetChildren'><arg type='a(so)' direction='out'/></method>
  <method name='GetState'><arg type='au' direction='out'/></method>
  <method name='GetRole'><arg type='u' direction='out'/></method>
  <method name='GetInterfaces'><arg type='as' direction='out'/></method>
  <property name='Parent' type='(so)' access='read'/>
 </interface>
 <interface name='org.a11y.atspi.Text'>
  <method name='GetNSelections'><arg type='i' direction='out'/></method>
  <method name='GetSelection'><arg type='i' direction='in'/>
   <arg type='i' direction='out'/><arg type='i' direction='out'/></method>
  <method name='GetRangeExtents'><arg type='i' direction='in'/><arg type='i' direction='in'/>
   <arg type='u' direction='in'/><arg type='i' direction='out'/><arg type='i' direction='out'/>
   <arg type='i' direction='out'/><arg type='i' direction='out'/></method>
 </interface>
 <interface name='org.a11y.atspi.Registry'>
  <method name='RegisterEvent'><arg type='s' direction='in'/><arg type='as' direction='in'/>
   <arg type='s' direction='in'/></method>
 </interface>
</node>
"""
INFO = Gio.DBusNodeInfo.new_for_xml(XML)
ACCESSIBLE, TEXT, REGISTRY = INFO.interfaces

conn = Gio.DBusConnection.new_for_address_sync(
    sys.argv[1],
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)
name = conn.get_unique_name()
tree = {}
served = set()
listed = []
calls = 0


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def ref(path):
    return (name, path) if path else ("", "/org/a11y/atspi/null")


def on_call(_conn, _sender, path, iface, method, params, invocation):
    global calls
    if iface == "org.a11y.atspi.Registry":
        invocation.return_value(None)
        return
    if path == ROOT and listed:  # the registry's desktop
        invocation.return_value(GLib.Variant("(a(so))", ([(b, ROOT) for b in listed],)))
        return
    calls += 1
    node = tree.get(path)
    if node is None:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownObject", path)
        return
    if method == "GetChildren":
        invocation.return_value(GLib.Variant("(a(so))", ([ref(c) for c in node.get("children", [])],)))
    elif method == "GetState":
        bits = [0, 0]
        for b in node.get("states", []):
            bits[b // 32] |= 1 << (b % 32)
        invocation.return_value(GLib.Variant("(au)", (bits,)))
    elif method == "GetRole":
        invocation.return_value(GLib.Variant("(u)", (node.get("role", 0),)))
    elif method == "GetInterfaces":
        invocation.return_value(GLib.Variant("(as)", (node.get("interfaces", []),)))
    elif method == "GetNSelections":
        invocation.return_value(GLib.Variant("(i)", (1 if "selection" in node else 0,)))
    elif method == "GetSelection":
        invocation.return_value(GLib.Variant("(ii)", tuple(node.get("selection", [0, 0]))))
    elif method == "GetRangeExtents":
        invocation.return_value(GLib.Variant("(iiii)", tuple(node.get("extents", [0, 0, 0, 0]))))
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_get(_conn, _sender, path, _iface, prop):
    global calls
    calls += 1
    return GLib.Variant("(so)", ref(tree.get(path, {}).get("parent", "")))


def serve(path, ifaces):
    if path in served:
        return
    served.add(path)
    for iface in ifaces:
        conn.register_object(path, iface, on_call, on_get, None)


def on_input(source, _cond):
    global tree, listed
    line = source.readline()
    if not line or line.strip() == "quit":
        loop.quit()
        return False
    cmd, _, rest = line.strip().partition(" ")
    if cmd == "tree":
        tree = json.loads(rest)
        for path in tree:
            if path != ROOT or not listed:
                serve(path, [ACCESSIBLE, TEXT])
    elif cmd == "registry":
        listed = rest.split()
        serve(ROOT, [ACCESSIBLE])
        serve("/org/a11y/atspi/registry", [REGISTRY])
        conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                       GLib.Variant("(su)", ("org.a11y.atspi.Registry", 4)), GLib.VariantType("(u)"),
                       Gio.DBusCallFlags.NONE, 5000, None)
    elif cmd == "focus":
        conn.emit_signal(None, rest, "org.a11y.atspi.Event.Object", "StateChanged",
                         GLib.Variant("(siiva{sv})", ("focused", 1, 0, GLib.Variant("i", 0), {})))
        conn.flush_sync(None)
    elif cmd == "calls":
        say("calls %d" % calls)
        return True
    say("ok")
    return True


loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
say("bus " + name)
loop.run()
