#!/usr/bin/env python3
"""Checks that the sources include one way only, from the top of the table down.

Every `#include "..."` of a source under src/ and vyn/ is resolved as the
compiler does (beside the source, then under src/, then under the project
root) and must reach a file of the source's own layer, of a layer its row
names, or the internal check form, which every layer may use. A layer is
the longest of the path prefixes below that a path starts with (a folder
with everything under it, or one file); the files of src/ that no other row
names form the top layer, whose new folders inherit it.

Usage: check_includes.py [PROJECT_ROOT]
"""

import os
import re
import sys

# The artefact records the layers below read.
SHARED_RECORDS = ["src/artefact/io_area.h", "src/artefact/sim_function.h"]

# The internal check form, which every layer's invariants use.
INTERNAL_CHECK = "src/ir/internal_check.h"

# The instruction-set library: the vyn set, its olvet1 variant over the same
# shapes, and the simulator's record that joins the two.
ISA = ["vyn", "olvet1", "isa"]

# (layer, path prefixes, layers it may include), bottom to top.
LAYERS = [
    ("internal_check", [INTERNAL_CHECK], []),
    ("ir", ["src/ir"], []),
    ("io", ["src/io"], ["ir"]),
    ("vyn", ["vyn/ip-api"], ["ir", "io"]),
    ("olvet1", ["vyn/vyn_olvet1"], ["ir", "io", "vyn"]),
    ("isa", ["vyn"], ["ir", "io", "vyn", "olvet1"]),
    ("arithmetic", ["src/arithmetic"], ["ir"]),
    ("config", ["src/config"], []),
    ("containers", ["src/containers"], []),
    ("shared", SHARED_RECORDS, ["ir", *ISA]),
    ("interpreter", ["src/interpreter"], ["ir", "io", "arithmetic", "config", "shared"]),
    ("sim", ["src/sim"], ["ir", "io", *ISA, "arithmetic", "config", "containers", "shared"]),
    # Constant folding runs the interpreter: virtual's one use of it.
    ("virtual", ["src/virtual"],
     ["ir", "io", *ISA, "arithmetic", "config", "containers", "shared", "interpreter"]),
    ("trace", ["src/trace"], ["io", *ISA, "virtual"]),
    ("scheduling", ["src/virtual/scheduling", "src/virtual/passes/pass_schedule_2.h",
                    "src/virtual/passes/pass_schedule_2.cpp"],
     ["ir", "io", *ISA, "config", "containers", "shared", "virtual", "trace"]),
    ("quantizer", ["src/quantizer"],
     ["ir", "io", "config", "containers", "shared", "interpreter", "virtual"]),
    ("code_emit", ["src/code_emit", "src/artefact/sync_instruction.h"],
     [*ISA, "config", "containers", "shared", "virtual", "scheduling"]),
    ("top", ["src"], ["ir", "io", *ISA, "config", "containers", "shared", "interpreter", "sim",
                      "virtual", "scheduling", "quantizer", "code_emit"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(path):
    best, best_len = None, -1
    for name, prefixes, _ in LAYERS:
        for p in prefixes:
            if (path == p or path.startswith(p + "/")) and len(p) > best_len:
                best, best_len = name, len(p)
    return best


def resolve(root, source, name):
    for base in (os.path.dirname(source), "src", ""):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate.replace(os.sep, "/")
    return None  # a system or generated header


def table_errors():
    allowed = {name: set(may) for name, _, may in LAYERS}
    errors = [f"layer {a} names unknown layer {b}" for a in allowed for b in allowed[a]
              if b not in allowed]
    errors += [f"layers {a} and {b} may include each other" for a in allowed for b in allowed[a]
               if b in allowed and a in allowed[b] and a < b]
    return errors


def include_errors(root):
    allowed = {name: set(may) | {name, "internal_check"} for name, _, may in LAYERS}
    errors = []
    for top in ("src", "vyn"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for file in sorted(files):
                if not file.endswith((".h", ".cpp")):
                    continue
                source = os.path.relpath(os.path.join(folder, file), root).replace(os.sep, "/")
                own = layer_of(source)
                with open(os.path.join(root, source), encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        match = INCLUDE.match(line)
                        target = match and resolve(root, source, match.group(1))
                        if target and layer_of(target) not in allowed[own]:
                            errors.append(f"{source}:{number}: {own} may not include "
                                          f"\"{match.group(1)}\" ({layer_of(target)})")
    return errors


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    errors = table_errors() + include_errors(root)
    for e in errors:
        print(e)
    if errors:
        print(f"{len(errors)} include(s) against the layering", file=sys.stderr)
        return 1
    print("includes follow the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
