#!/usr/bin/env python3
"""The shared library exports exactly what the public headers declare with VXTOF_API.

Usage: check_exports.py LIBRARY INCLUDE_DIR
Fails (exit 1) naming every exported symbol no header declares, and every declared one the
library does not export.
"""
import pathlib
import re
import subprocess
import sys

lib, include = sys.argv[1], pathlib.Path(sys.argv[2])
declared = set()
pattern = re.compile(r"VXTOF_API\s+(?:extern\s+)?[^;(]*?\b([A-Za-z_]\w*)\s*(?:\(|\[|;)", re.S)
for header in sorted(include.rglob("*.h")):
    text = re.sub(r"/\*.*?\*/", " ", header.read_text(), flags=re.S)
    text = text.replace("#define VXTOF_API", "")
    declared.update(pattern.findall(text))

out = subprocess.run(["nm", "-D", "--defined-only", lib], check=True, capture_output=True,
                     text=True).stdout
exported = set()
for line in out.splitlines():
    fields = line.split()
    # "A": the version node itself; "__" names: what a sanitizer build adds (__odr_asan.x).
    if len(fields) == 3 and fields[1] != "A" and not fields[2].startswith("__"):
        exported.add(fields[2].split("@")[0])

undeclared = sorted(exported - declared)
missing = sorted(declared - exported)
for name in undeclared:
    print(f"exported but declared in no public header: {name}")
for name in missing:
    print(f"declared in a public header but not exported: {name}")
print(f"{len(exported)} exported, {len(declared)} declared")
sys.exit(1 if undeclared or missing else 0)
