#!/usr/bin/env python3
"""The layer check on small trees: which include lines it refuses and which it lets pass, and which
targets of a code model count as test code.

  check_layers_test.py CHECK_LAYERS SCRATCH
"""
import json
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

# A runtime test target that links the dev service, as the code model of a build inside the tree lists
# it: a unity build adds its combined file (in the build tree, not marked generated) to the test's own
# sources, and a product library that links the dev service is refused all the same.
# (case, the sources of src/runtime's target, whether the check must fail, text its report must hold)
TARGET_CASES = [
    ("a test in a unity build", ["build/src/runtime/CMakeFiles/x_test.dir/Unity/unity_0_cxx.cxx",
                                 "src/runtime/x_test.cpp"], False, "0 arrows up"),
    ("a test in a plain build", ["src/runtime/x_test.cpp"], False, "0 arrows up"),
    ("a library in a unity build", ["build/src/runtime/CMakeFiles/x_test.dir/Unity/unity_0_cxx.cxx",
                                    "src/runtime/x.cpp"], True,
     "target x_test: runtime (src/runtime) may not use korvana_devservice_lib"),
]
for name, sources, must_fail, expected in TARGET_CASES:
    root = os.path.join(scratch, "tree")
    shutil.rmtree(root, ignore_errors=True)
    build = os.path.join(root, "build")
    reply = os.path.join(build, ".cmake", "api", "v1", "reply")
    os.makedirs(reply)
    open(os.path.join(build, "layers_links.txt"), "w").close()
    files = {
        "index-1.json": {"reply": {"codemodel-v2": {"jsonFile": "codemodel.json"}}},
        "codemodel.json": {"paths": {"build": build, "source": root}, "configurations": [{
            "directories": [{"source": "src/runtime"}, {"source": "tools/devservice"}],
            "targets": [{"id": "t", "name": "x_test", "directoryIndex": 0, "jsonFile": "t.json"},
                        {"id": "d", "name": "korvana_devservice_lib", "directoryIndex": 1, "jsonFile": "d.json"}]}]},
        "t.json": {"name": "x_test", "sources": [{"path": p} for p in sources], "dependencies": [{"id": "d"}]},
        "d.json": {"name": "korvana_devservice_lib", "sources": [{"path": "tools/devservice/dev_service.cpp"}]},
    }
    for file, content in files.items():
        with open(os.path.join(reply, file), "w") as f:
            json.dump(content, f)
    done = subprocess.run([sys.executable, check, "--source", root, "--build", build], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if (done.returncode != 0) != must_fail or expected not in done.stdout:
        faults.append(f"{name}: exit {done.returncode}, printed:\n{done.stdout}")

for fault in faults:
    print("check_layers:", fault)
sys.exit(1 if faults else 0)
