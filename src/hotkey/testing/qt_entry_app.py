#!/usr/bin/env python3
"""A small Qt 5 application with one line edit, driven over stdin like entry_app.py.

Commands, one a line: "select START END" selects that range and focuses the line edit; "quit".
Prints "window XID" once shown and "selected" after a selection. Qt's accessibility bridge is
left as Qt starts it: off while the desktop does not ask for accessibility.
"""
import sys

from PyQt5.QtCore import QSocketNotifier, QTimer
from PyQt5.QtWidgets import QApplication, QLineEdit


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


app = QApplication(sys.argv[:1])
edit = QLineEdit(sys.argv[1] if len(sys.argv) > 1 else "the quick brown fox")
edit.setWindowTitle("korvana-qt-entry")
edit.resize(400, 40)
edit.move(100, 420)


def on_input():
    line = sys.stdin.readline()
    if not line or line.strip() == "quit":
        app.quit()
        return
    parts = line.split()
    if parts[0] == "select":
        edit.setFocus()
        start, end = int(parts[1]), int(parts[2])
        edit.setSelection(start, end - start)
        say("selected")


notifier = QSocketNotifier(sys.stdin.fileno(), QSocketNotifier.Read)
notifier.activated.connect(on_input)
edit.show()
QTimer.singleShot(0, lambda: say("window %d" % int(edit.winId())))
sys.exit(app.exec_())
