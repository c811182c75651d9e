#!/usr/bin/env python3
"""Fails when a source under src/ includes a header of a layer above its own.

The layers, top to bottom: server, fleet, exchange, sync, delivery, files,
core. A file may include its own layer's headers and those of any layer
below; core includes no other layer. Run by CTest as layers.includes.
"""
import pathlib
import re
import sys

LAYERS = ["server", "fleet", "exchange", "sync", "delivery", "files", "core"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([a-z_]+)/[^"]+"', re.M)


def upward_includes(src):
    rank = {name: i for i, name in enumerate(LAYERS)}
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        layer = path.relative_to(src).parts[0]
        if layer not in rank:
            found.append(f"{path}: in no layer ({', '.join(LAYERS)})")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            if target in rank and rank[target] < rank[layer]:
                line = text.count("\n", 0, match.start()) + 1
                found.append(f"{path}:{line}: {layer} includes {match.group(0).strip()} from {target}, a layer above")
    return found


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    problems = upward_includes(root / "src")
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) run up the layers")
        return 1
    print("no include runs up the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
