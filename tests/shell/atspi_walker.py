#!/usr/bin/env python3
"""An accessibility client: walks the tree of the application whose process id is argv[1],
argv[2] times, reading each node's name, role, states and children. Prints "walked N"."""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def walk(node, depth):
    try:
        node.get_name()
        node.get_role()
        node.get_state_set()
        count = node.get_child_count()
    except Exception:  # a node that went away
        return 0
    seen = 1
    if depth < 10:
        for i in range(count):
            child = node.get_child_at_index(i)
            if child is not None:
                seen += walk(child, depth + 1)
    return seen


pid, rounds = int(sys.argv[1]), int(sys.argv[2])
desktop = Atspi.get_desktop(0)
total = 0
for _ in range(rounds):
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            app.clear_cache()
            total += walk(app, 0)
print("walked %d" % total, flush=True)
