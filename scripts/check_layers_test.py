#!/usr/bin/env python3
"""The layer check on small trees: which include lines it refuses and which it lets pass, and the
target graph of a configured tree, with and without a unity build.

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

# The target graph of a configured tree: a test may link the dev service, product code may not. In a
# unity build the code model lists the build's combined file among a target's sources; it is not code
# of the target's own, so the test stays test code.
TREE = {
    "CMakeLists.txt": """cmake_minimum_required(VERSION 3.25)
file(WRITE ${CMAKE_BINARY_DIR}/.cmake/api/v1/query/codemodel-v2 "")
project(layers_tree CXX)
file(WRITE ${CMAKE_BINARY_DIR}/layers_links.txt "")
add_subdirectory(tools/devservice)
add_subdirectory(src/net)
""",
    "tools/devservice/CMakeLists.txt": "add_library(korvana_devservice_lib STATIC service.cpp)\n",
    "tools/devservice/service.cpp": "int service() { return 1; }\n",
    "src/net/CMakeLists.txt": """add_library(korvana_net STATIC user.cpp)
add_executable(net_test user_test.cpp other_test.cpp)
target_link_libraries(net_test PRIVATE korvana_net korvana_devservice_lib)
""",
    "src/net/user.cpp": "int user() { return 2; }\n",
    "src/net/user_test.cpp": "int main() { return 0; }\n",
    "src/net/other_test.cpp": "int other() { return 3; }\n",
}
for unity in ("OFF", "ON"):
    root = os.path.join(scratch, "configured")
    build = os.path.join(root, "build")
    shutil.rmtree(root, ignore_errors=True)
    for rel, text in TREE.items():
        os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
        with open(os.path.join(root, rel), "w") as f:
            f.write(text)
    subprocess.run(["cmake", "-S", root, "-B", build, f"-DCMAKE_UNITY_BUILD={unity}"], check=True,
                   stdout=subprocess.DEVNULL)
    done = subprocess.run([sys.executable, check, "--source", root, "--build", build], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0 or "0 arrows up (includes, 2 target edges checked)" not in done.stdout:
        faults.append(f"a test linking the dev service, unity build {unity}: exit {done.returncode}, "
                      f"printed:\n{done.stdout}")

for fault in faults:
    print("check_layers:", fault)
sys.exit(1 if faults else 0)
