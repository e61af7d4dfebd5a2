#!/usr/bin/env python3
"""The packer's cache: a table packed again after one file changed compresses that file alone, keeps
the other files' entries as they were, drops the entry of the old content, and its source names the
new content's entry.

  pack_assets_cache_test.py PACK_ASSETS SCRATCH
"""
import hashlib
import os
import shutil
import subprocess
import sys

pack, scratch = sys.argv[1], sys.argv[2]
shutil.rmtree(scratch, ignore_errors=True)
root, cache, out = (os.path.join(scratch, n) for n in ("root", "cache", "table.cpp"))
os.makedirs(os.path.join(root, "sub"))


def write(rel, text):
    with open(os.path.join(root, rel), "w") as f:
        f.write(text)


def run():
    subprocess.run([pack, "--out", out, "--function", "table", "--root", root, "--cache", cache,
                    "--replace", "__TOKEN__=replaced"], check=True)
    return {name: os.stat(os.path.join(cache, name)).st_mtime_ns for name in os.listdir(cache)}


def entry(text):
    return next(n for n in os.listdir(cache) if n.startswith(hashlib.sha256(text.encode()).hexdigest()))


faults = []
write("app.js", "const v = '__TOKEN__';\n")
write("sub/page.html", "<p>unchanged</p>\n")
first = run()
if len(first) != 2:
    faults.append(f"first pack: {sorted(first)} in the cache, want one entry per file")
# The key is the content served: after the replacement.
kept = entry("<p>unchanged</p>\n")
old = entry("const v = 'replaced';\n")

write("app.js", "const v = '__TOKEN__' + 1;\n")
second = run()
new = entry("const v = 'replaced' + 1;\n")
if second.get(kept) != first[kept]:
    faults.append("the unchanged file's entry was written again")
if old in second:
    faults.append("the old content's entry is still in the cache")
if set(second) != {kept, new}:
    faults.append(f"second pack: {sorted(second)} in the cache, want {sorted({kept, new})}")
source = open(out).read()
if os.path.join(cache, new) not in source or old in source:
    faults.append("the source does not name the new content's entry alone")

for fault in faults:
    print("pack_assets cache:", fault)
sys.exit(1 if faults else 0)
