#!/usr/bin/env python3
"""Fails unless includes between the source tree's folders run one way.

Each part lists the folders it may include; within host/ and service/ the
rooms are ordered, and a room may include only rooms below it. Besides, a
folder's README says in its "May include:" line what the folder's own files
include of the project (the nearest README up the tree that has such a
line speaks for a folder): each project path it names (`base/`,
`host/http/`, `service/*.h`, `tarn/webapi.h`), "every other room of host/"
and "the rooms below app/"; the folder itself and its subfolders are always
allowed. Usage: check_layers.py SOURCE_ROOT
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
    "json": {"base"},
    "storage": {"base"},
    "webapi_socialaccount": {"platform"},
    "service": {"base", "platform", "json", "storage"},
    "host": {"base", "platform", "json", "storage", "service"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
MAY_INCLUDE = re.compile(r"^May include:(.*?)(?:\n\s*\n|\Z)", re.M | re.S)
PATH = re.compile(r"[A-Za-z_][\w.*-]*/(?:[\w.*-]+/?)*")


def allowed_by_readme(text, folder):
    """The include prefixes a README's "May include:" line allows, or None."""
    found = MAY_INCLUDE.search(text)
    if not found:
        return None
    line = " ".join(found.group(1).split())
    allowed = {folder + "/"}
    if "every other room of host/" in line:
        allowed.add("host/")
    below = re.search(r"the rooms below (\w+)/", line)
    if below:
        allowed.update(f"host/{r}/" for r in HOST_ROOMS[:HOST_ROOMS.index(below.group(1))])
    for path in PATH.findall(line):
        allowed.add(path.rstrip(".,;:").replace("*", ""))
    if "platform/" in allowed:
        allowed.add("tarn/")  # the contract platform/ installs, included as tarn/
    return allowed


def readme_rules(root):
    """Each folder with a README's "May include:" line: its allowed prefixes."""
    rules = {}
    for readme in root.rglob("README.md"):
        if "build" in readme.parts or "node_modules" in readme.parts:
            continue
        folder = readme.parent.relative_to(root).as_posix()
        allowed = allowed_by_readme(readme.read_text(errors="replace"), folder)
        if allowed is not None:
            rules[folder] = allowed
    return rules


def rule_for(rel_dir, rules):
    """The nearest folder up from `rel_dir` whose README has the line."""
    parts = rel_dir.split("/")
    while parts:
        folder = "/".join(parts)
        if folder in rules:
            return folder, rules[folder]
        parts.pop()
    return None, None


def may_include(target, allowed):
    for prefix in allowed:
        if prefix.endswith("/"):
            if target.startswith(prefix):
                return True
        elif prefix.endswith("/.h"):  # service/*.h: the folder's own headers only
            head = prefix[: -len(".h")]
            if target.startswith(head) and "/" not in target[len(head):]:
                return True
        elif target == prefix:
            return True
    return False


def room(parts, rooms):
    """The room of a path split into parts below its top folder."""
    return parts[0] if len(parts) > 1 and parts[0] in rooms else ""


def check(root):
    faults = []
    rules = readme_rules(root)
    tops = {p.name for p in root.iterdir() if p.is_dir()} | {"tarn"}
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cc") or "build" in path.parts:
            continue
        rel = path.relative_to(root).parts
        top = rel[0]
        if "node_modules" in rel:
            continue
        includes = INCLUDE.findall(path.read_text(errors="replace"))
        folder, allowed = rule_for("/".join(rel[:-1]), rules)
        for target in includes if allowed else []:
            if target.split("/")[0] not in tops or "/" not in target:
                continue  # system headers and the folder's own local includes
            if not may_include(target, allowed):
                faults.append(f"{'/'.join(rel)}: {target} is not in {folder}/README.md's "
                              f"May include line")
        if top not in PARTS:
            continue
        for target in includes:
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
