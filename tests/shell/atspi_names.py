#!/usr/bin/env python3
"""An accessibility client: prints every node of the application whose process id is argv[1], one
JSON object a line ({"role", "name", "text", "live", "depth"}), then "nodes N". Nodes are read as a
screen reader reads them, through AT-SPI, web content included."""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def text_of(node):
    try:
        t = node.get_text_iface()
        if t is None:
            return None
        return t.get_text(0, t.get_character_count())
    except Exception:
        return None


def attributes(node):
    try:
        return node.get_attributes() or {}
    except Exception:
        return {}


def walk(node, depth, out):
    try:
        role = node.get_role_name()
        name = node.get_name()
        count = node.get_child_count()
    except Exception:  # a node that went away
        return
    attrs = attributes(node)
    out.append({"role": role, "name": name, "text": text_of(node), "live": attrs.get("live"), "depth": depth})
    if depth < 60:
        for i in range(count):
            try:
                child = node.get_child_at_index(i)
            except Exception:
                child = None
            if child is not None:
                walk(child, depth + 1, out)


pid = int(sys.argv[1])
desktop = Atspi.get_desktop(0)
nodes = []
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is not None and app.get_process_id() == pid:
        app.clear_cache()
        walk(app, 0, nodes)
for n in nodes:
    print(json.dumps(n, ensure_ascii=False), flush=True)
print("nodes %d" % len(nodes), flush=True)
