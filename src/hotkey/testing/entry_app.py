#!/usr/bin/env python3
"""A small GTK application with one text entry, driven over stdin by the hotkey integration test.

Commands, one a line: "select START END" selects that range and focuses the entry; "quit".
Prints "window XID" once shown and "text <content>" after every change of the entry's text.
With "--copy-after MS" before the text, Ctrl+C puts the selection on the clipboard only that long
after the key, as a busy program's key handler with a timer does; it prints "copied" then.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402,F401


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


args = sys.argv[1:]
copy_after = None
if len(args) >= 2 and args[0] == "--copy-after":
    copy_after = int(args[1])
    args = args[2:]

win = Gtk.Window(title="korvana-entry")
win.set_default_size(400, 80)
win.move(100, 100)
entry = Gtk.Entry()
entry.set_text(args[0] if args else "the quick brown fox")


def copy_late(e):
    e.stop_emission_by_name("copy-clipboard")
    bounds = e.get_selection_bounds()
    if not bounds:
        return
    text = e.get_text()[bounds[0]:bounds[1]]

    def put():
        Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(text, -1)
        say("copied")
        return False

    GLib.timeout_add(copy_after, put)


if copy_after is not None:
    entry.connect("copy-clipboard", copy_late)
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
