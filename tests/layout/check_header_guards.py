#!/usr/bin/env python3
"""Fails unless every header's guard follows its path.

A header's guard is its path as it is included, upper-cased, with every
character that is not a letter or a digit made an underscore, after TARN_
and before a closing underscore: host/http/http_server.h is guarded by
TARN_HOST_HTTP_HTTP_SERVER_H_. The installed contract under
platform/include/ is included as tarn/NAME.h, so tarn/webapi.h is guarded by
TARN_WEBAPI_H_. The #ifndef, the #define after it and the comment on the
closing #endif all name it. Usage:
check_header_guards.py SOURCE_ROOT [--fix]
"""
import pathlib
import re
import subprocess
import sys

INCLUDE_ROOTS = ["platform/include/tarn/"]  # included without this prefix, as tarn/...

IFNDEF = re.compile(r"^#ifndef\s+(\w+)\s*$", re.M)
DEFINE = re.compile(r"^#define\s+(\w+)\s*$", re.M)
ENDIF = re.compile(r"^#endif\s*//\s*(\w+)\s*$", re.M)


def expected(rel):
    for prefix in INCLUDE_ROOTS:
        if rel.startswith(prefix):
            rel = rel[len(prefix):]
            break
    return "TARN_" + re.sub(r"[^A-Za-z0-9]", "_", rel).upper() + "_"


def headers(root):
    listed = subprocess.run(["git", "-C", str(root), "ls-files", "-co", "--exclude-standard",
                             "*.h"], check=True, capture_output=True, text=True).stdout
    return [line for line in listed.splitlines() if (root / line).is_file()]


def check(root, fix=False):
    faults = []
    for rel in headers(root):
        path = root / rel
        text = path.read_text(errors="replace")
        want = expected(rel)
        ifndef = IFNDEF.search(text)
        if not ifndef:
            faults.append(f"{rel}: no #ifndef guard (want {want})")
            continue
        have = ifndef.group(1)
        define = DEFINE.search(text, ifndef.end())
        endifs = ENDIF.findall(text)
        named = [have, define.group(1) if define else None, endifs[-1] if endifs else None]
        if all(name == want for name in named):
            continue
        if fix and define and define.group(1) == have:
            text = re.sub(rf"\b{re.escape(have)}\b", want, text)
            if not endifs:
                text = re.sub(r"^#endif\s*$(?![\s\S]*^#endif)", f"#endif  // {want}", text,
                              flags=re.M)
            path.write_text(text)
            continue
        faults.append(f"{rel}: guard {have}, want {want}")
    return faults


def main():
    root = pathlib.Path(sys.argv[1])
    faults = check(root, fix="--fix" in sys.argv[2:])
    for fault in faults:
        print("FAIL:", fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
