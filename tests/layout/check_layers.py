#!/usr/bin/env python3
"""Fails unless includes between the source tree's folders run one way.

Each part lists the folders it may include; within host/ and service/ the
rooms are ordered, and a room may include only rooms below it. Usage:
check_layers.py SOURCE_ROOT
"""
import pathlib
import re
import sys

# Lowest first. A room may include itself and any room before it.
HOST_ROOMS = ["http", "api", "auth", "ops", "link", "maintenance", "app"]
SERVICE_ROOMS = ["store", "networks", "events", ""]  # "" is the service's facade

# Top-level parts and what each may include besides itself.
PARTS = {
    "base": set(),
    "platform": set(),
    "json": set(),
    "storage": {"base"},
    "webapi_socialaccount": {"platform"},
    "service": {"base", "platform", "storage"},
    "host": {"base", "platform", "json", "storage", "service"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def room(parts, rooms):
    """The room of a path split into parts below its top folder."""
    return parts[0] if len(parts) > 1 and parts[0] in rooms else ""


def check(root):
    faults = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cc") or "build" in path.parts:
            continue
        rel = path.relative_to(root).parts
        top = rel[0]
        if top not in PARTS:
            continue
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            tparts = pathlib.PurePosixPath(target).parts
            ttop = tparts[0]
            if ttop not in PARTS:
                continue  # the folder's own local includes, system headers
            where = "/".join(rel)
            if ttop != top:
                if ttop not in PARTS[top]:
                    faults.append(f"{where}: {top}/ may not include {target}")
                continue
            for name, rooms in (("host", HOST_ROOMS), ("service", SERVICE_ROOMS)):
                if top != name:
                    continue
                src = room(rel[1:], rooms)
                dst = room(tparts[1:], rooms)
                if rooms.index(dst) > rooms.index(src):
                    faults.append(f"{where}: {name}/{src or '(facade)'} may not include "
                                  f"{target}, a room above it")
    return faults


def main():
    faults = check(pathlib.Path(sys.argv[1]))
    for fault in faults:
        print("FAIL:", fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
