#!/usr/bin/env python3
"""Checks the modules' header boundaries.

A header that says "// Private to the <module> module" near its top is part
of that module's inside: only src/<module>/ and tests/<module>/ include it.
Everything else (the other modules and their tests) goes through the
module's public headers. Benchmarks, tools and fuzzers measure and probe the
inside and are not held to it.

  scripts/check-includes.py [ROOT]    # exit 1 and a line per breach
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1])
src = root / "src"
marker = re.compile(r"^// Private to the (\w+) module")
include = re.compile(r'^\s*#\s*include\s+"(\w+)/([\w./]+)"', re.M)

private = {}  # "module/header.hpp" -> module
for header in src.glob("*/**/*.hpp"):
    with header.open(encoding="utf-8") as f:
        head = [next(f, "") for _ in range(20)]
    for line in head:
        m = marker.match(line)
        if m:
            module = header.relative_to(src).parts[0]
            if m.group(1) != module:
                print(f"{header.relative_to(root)}: says private to {m.group(1)}, lives in {module}")
                sys.exit(1)
            private[header.relative_to(src).as_posix()] = module
            break

breaches = []
for top in ("src", "tests"):
    for path in sorted((root / top).glob("*/**/*.[ch]pp")):
        owner = path.relative_to(root / top).parts[0]
        text = path.read_text(encoding="utf-8", errors="replace")
        for m in include.finditer(text):
            name = f"{m.group(1)}/{m.group(2)}"
            if name in private and private[name] != owner:
                line = text.count("\n", 0, m.start()) + 1
                breaches.append(f"{path.relative_to(root)}:{line}: includes {name}, private to "
                                f"the {private[name]} module")

for b in breaches:
    print(b)
print(f"check-includes: {len(private)} private headers, {len(breaches)} breaches")
sys.exit(1 if breaches else 0)
