#!/usr/bin/env python3
"""Checks that the includes between the directories of src/ follow the layer order: a file
may include its own directory and the directories below it, never one above. Prints each
include that runs upward or names a directory missing from the order; exit status 1 then.
A tool for developers: run it after moving code between directories."""
import os
import re
import sys

# Lowest first.
LAYERS = ["util", "platform", "address", "settings", "exec", "firewall", "rdp", "exemptions",
          "events", "reports", "autoban", "update", "control", "install", "app"]
RANK = {name: i for i, name in enumerate(LAYERS)}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)


def main():
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    problems = []
    for root, _, files in os.walk(src):
        layer = os.path.relpath(root, src).split(os.sep)[0]
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, name)
            shown = os.path.relpath(path, os.path.join(src, ".."))
            if layer not in RANK:
                problems.append(f"{shown}: directory {layer} is not in the layer order")
                continue
            with open(path, encoding="utf-8") as f:
                for target in INCLUDE.findall(f.read()):
                    if target not in RANK:
                        problems.append(f"{shown}: includes {target}/, which is not in the layer order")
                    elif RANK[target] > RANK[layer]:
                        problems.append(f"{shown}: {layer} includes {target}/, a higher layer")
    for p in problems:
        print(p)
    if not problems:
        print("layers: every include runs downward (" + " < ".join(LAYERS) + ")")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
