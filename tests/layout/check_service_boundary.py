#!/usr/bin/env python3
"""Fails when host/ reaches past the service's facade.

tables:   no SQL text under host/ names a table of the service's store. The
          tables are those the service's migrations create (CREATE TABLE in
          the string literals under service/); a host string literal names
          one when it holds FROM, INTO, UPDATE, JOIN or TABLE followed by it.
          Comments are not read, so prose about tokens is no hit.
includes: host/ includes of service/ headers name only the facade, the
          headers directly in service/.
networks: the networks file is read in one place, service/networks/: the
          file's own member names (a network block's keys, the top-level
          "networks" array read back) stand in no other source file of the
          product, and only the service loads the network registry.
          Comments are not read.

Usage: check_service_boundary.py SOURCE_ROOT tables|includes|networks
"""
import pathlib
import re
import sys

SOURCES = (".h", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"(service/[^"]+)"', re.M)
CREATE = re.compile(r"\bCREATE\s+TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?[\"`]?(\w+)", re.I)


def sources(root, top):
    for path in sorted((root / top).rglob("*")):
        if path.suffix in SOURCES and path.is_file():
            yield path


def string_literals(text):
    """The string literals of C++ source `text`, adjacent ones joined, with
    the line each starts on. Comments and character literals are skipped."""
    out = []
    i, n, line = 0, len(text), 1
    pending, pending_line, gap_only = None, 0, False
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
            continue
        raw = re.match(r'(?:u8|[uUL])?R"([^(\s]{0,16})\(', text[i:i + 24])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close = ")" + raw.group(1) + '"'
            start = i + raw.end()
            end = text.find(close, start)
            end = n if end < 0 else end
            body, start_line = text[start:end], line
            line += text.count("\n", i, end)
            i = end + len(close)
        elif c == '"':
            j, parts = i + 1, []
            while j < n and text[j] != '"':
                if text[j] == "\\":
                    parts.append(text[j:j + 2])
                    j += 2
                    continue
                if text[j] == "\n":
                    break
                parts.append(text[j])
                j += 1
            body, start_line = "".join(parts), line
            i = j + 1
        elif c == "'":
            j = i + 1
            while j < n and text[j] not in "'\n":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        else:
            if c == "\n":
                line += 1
            if not c.isspace():
                gap_only = False
                if pending is not None:
                    out.append((pending_line, pending))
                    pending = None
            i += 1
            continue
        if pending is not None and gap_only:
            pending += body
        else:
            if pending is not None:
                out.append((pending_line, pending))
            pending, pending_line = body, start_line
        gap_only = True
    if pending is not None:
        out.append((pending_line, pending))
    return out


def service_tables(root):
    tables = set()
    for path in sources(root, "service"):
        for _, literal in string_literals(path.read_text(errors="replace")):
            tables.update(name.lower() for name in CREATE.findall(literal))
    return tables


def check_tables(root):
    tables = service_tables(root)
    if not tables:
        return ["found no CREATE TABLE under service/: where are the store's migrations?"]
    names = "|".join(sorted(re.escape(t) for t in tables))
    use = re.compile(r"\b(?:FROM|INTO|UPDATE|JOIN|TABLE)\s+(?:IF\s+(?:NOT\s+)?EXISTS\s+)?"
                     r"(?:ONLY\s+)?[\"`]?(" + names + r")\b", re.I)
    faults = []
    for path in sources(root, "host"):
        rel = path.relative_to(root)
        for line, literal in string_literals(path.read_text(errors="replace")):
            for match in use.finditer(literal):
                faults.append(f"{rel}:{line}: names the service's table "
                              f"{match.group(1)}: \"{match.group(0)}\"")
    return faults


def check_includes(root):
    faults = []
    for path in sources(root, "host"):
        rel = path.relative_to(root)
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            if len(pathlib.PurePosixPath(target).parts) != 2:
                faults.append(f"{rel}: includes {target}; the host includes only the "
                              "service's facade (service/*.h)")
    return faults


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


def check_networks_file(root):
    faults = []
    for top in PRODUCT:
        for path in sources(root, top):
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
    checks = {"tables": check_tables, "includes": check_includes,
              "networks": check_networks_file}
    if len(sys.argv) != 3 or sys.argv[2] not in checks:
        print(__doc__, file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1])
    faults = checks[sys.argv[2]](root)
    for fault in faults:
        print("FAIL:", fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
