#!/usr/bin/env python3
"""A small GTK application with one text entry, driven over stdin by the hotkey integration test.

Commands, one a line: "select START END" selects that range and focuses the entry; "quit".
Prints "window XID" once shown and "text <content>" after every change of the entry's text.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, GLib, Gtk  # noqa: E402,F401


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


win = Gtk.Window(title="korvana-entry")
win.set_default_size(400, 80)
win.move(100, 100)
entry = Gtk.Entry()
entry.set_text(sys.argv[1] if len(sys.argv) > 1 else "the quick brown fox")
entry.connect("changed", lambda e: say("text " + e.get_text()))
win.add(entry)
win.connect("destroy", Gtk.main_quit)


def on_input(source, _cond):
    line = source.readline()
    if not line or line.strip() == "quit":
        Gtk.main_quit()
        return False
    parts = line.split()
    if parts[0] == "select":
        entry.grab_focus()
        entry.select_region(int(parts[1]), int(parts[2]))
        say("selected")
    return True


def on_mapped(*_):
    say("window %d" % win.get_window().get_xid())
    return False


win.show_all()
win.connect("map-event", on_mapped)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
Gtk.main()
