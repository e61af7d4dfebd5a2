#!/usr/bin/env python3
"""The layer check on small trees: which include lines it refuses and which it lets pass.

  check_layers_test.py CHECK_LAYERS SCRATCH
"""
import os
import shutil
import subprocess
import sys

check, scratch = sys.argv[1], sys.argv[2]

# (case, the line in src/net/user.cpp, whether the check must fail, text its report must hold)
CASES = [
    ("angle-bracket include of a higher layer", "#include <hotkey/gesture.h>", True,
     "src/net/user.cpp:1: includes hotkey/gesture.h: net (src/net) may not use hotkey, agents (src/hotkey)"),
    ("quoted include of a higher layer", '#include "hotkey/gesture.h"', True,
     "net (src/net) may not use hotkey, agents (src/hotkey)"),
    ("quoted include of no file", '#include "hotkey/gone.h"', True,
     'includes "hotkey/gone.h", which is no file of the tree'),
    ("angle-bracket include of a lower layer", "#include <platform/clock.h>", False, "0 arrows up"),
    ("system header", "#include <net/if.h>", False, "0 arrows up"),
    ("generated header", '#include "build_info.h"', False, "0 arrows up"),
    ("quoted include beside the file", '#include "user.h"', False, "0 arrows up"),
]

faults = []
for name, line, must_fail, expected in CASES:
    root = os.path.join(scratch, "tree")
    shutil.rmtree(root, ignore_errors=True)
    for rel, text in [("src/hotkey/gesture.h", ""), ("src/platform/clock.h", ""), ("src/net/user.h", ""),
                      ("src/net/user.cpp", line + "\n")]:
        os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
        with open(os.path.join(root, rel), "w") as f:
            f.write(text)
    done = subprocess.run([sys.executable, check, "--source", root], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if (done.returncode != 0) != must_fail or expected not in done.stdout:
        faults.append(f"{name} ({line}): exit {done.returncode}, printed:\n{done.stdout}")

for fault in faults:
    print("check_layers:", fault)
sys.exit(1 if faults else 0)
