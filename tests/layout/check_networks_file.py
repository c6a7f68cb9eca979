#!/usr/bin/env python3
"""Fails unless the networks file is read in one place: service/networks/.

The file's own member names (a network block's keys, and the top-level
"networks" array read back) may stand in no other source file of the
product, and only the service's facade loads the network registry. Comments
are not looked at. Usage: check_networks_file.py SOURCE_ROOT
"""
import pathlib
import re
import sys

PRODUCT = ["base", "platform", "storage", "json", "service", "host", "webapi_socialaccount"]
OWNER = ("service", "networks")

# Keys that only a network block of the networks file has.
BLOCK_KEYS = ["driver", "data_file", "scope_labels", "client_secret_env", "client_secret_file",
              "authorization_endpoint", "pool_share_percent", "discovery_refresh_seconds"]
MARKERS = [re.compile(r'"%s"' % re.escape(key)) for key in BLOCK_KEYS] + [
    # The top-level array read back (a reply may still write a "networks" member).
    re.compile(r'\["networks"\]\s*[.;)]'),
    re.compile(r'(isMember|get)\("networks"'),
]
LOADER = re.compile(r"NetworkRegistry::Load\b")
COMMENT = re.compile(r"//.*$", re.M)


def check(root):
    faults = []
    for top in PRODUCT:
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".h", ".cc") or "build" in path.parts:
                continue
            rel = path.relative_to(root).parts
            if rel[:2] == OWNER:
                continue
            code = COMMENT.sub("", path.read_text(errors="replace"))
            where = "/".join(rel)
            for marker in MARKERS:
                if marker.search(code):
                    faults.append(f"{where}: reads the networks file ({marker.pattern}); only "
                                  "service/networks/ may, the host asks the service's catalogue")
            if LOADER.search(code) and rel[0] != "service":
                faults.append(f"{where}: loads the network registry; only the service may")
    return faults


def main():
    faults = check(pathlib.Path(sys.argv[1]))
    for fault in faults:
        print("FAIL:", fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
