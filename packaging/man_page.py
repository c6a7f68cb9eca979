#!/usr/bin/env python3
"""Writes a program's manual page from its --help text.

  man_page.py PROGRAM NAME VERSION SUMMARY PAGE_TEXT OUTPUT

Runs `PROGRAM --help` and turns it into roff: the usage lines into SYNOPSIS
(the words after two spaces into COMMANDS), each `  --flag ARG` line and the
indented lines under it into one OPTIONS entry, other lines into paragraphs.
PAGE_TEXT is roff of the page's own (DESCRIPTION, FILES, ...); the generated
COMMANDS and OPTIONS go where it has the line `.\\" generated`.
"""
import re
import subprocess
import sys


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def main():
    program, name, version, summary, page_text, output = sys.argv[1:]
    lines = subprocess.run([program, "--help"], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    usages = []  # [command, what it does]
    i = 0
    while i < len(lines) and lines[i].strip():
        line = re.sub(r"^[Uu]sage:", "", lines[i]).strip()
        if line.startswith(name + " ") or line == name:
            split = re.match(r"^(.*?\S)\s{2,}(.*)$", line)
            usages.append([split.group(1), split.group(2)] if split else [line, ""])
        elif usages:
            usages[-1][1] = (usages[-1][1] + " " + line).strip()
        i += 1

    body = []
    for raw in lines[i:]:
        option = re.match(r"^  (-[^ ]+(?:, -[^ ]+)*)((?: [A-Z][A-Z_]*)*)(?:\s{2,}(.*))?$", raw)
        if option:
            flags, argument, rest = option.groups()
            body += [".TP", "\\fB" + roff(flags) + "\\fR" + roff(argument)]
            if rest:
                body.append(roff(rest.strip()))
        elif not raw.strip():
            body.append(".PP")
        elif raw.startswith(" "):
            body.append(roff(raw.strip()))
        elif raw.rstrip().endswith(":"):
            body.append('.SS "' + roff(raw.rstrip()[:-1]).replace('"', '""') + '"')
        else:
            body.append(roff(raw.strip()))
    generated = []
    if any(what for _, what in usages):
        generated.append(".SH COMMANDS")
        for command, what in usages:
            generated += [".TP", "\\fB" + roff(command) + "\\fR", roff(what or "")]
    generated += [".SH OPTIONS"] + body

    page = [f'.TH {name.upper()} 1 "" "{name} {version}" "User Commands"',
            ".SH NAME", f"{roff(name)} \\- {roff(summary)}", ".SH SYNOPSIS"]
    for n, (command, _) in enumerate(usages):
        if n:
            page.append(".br")
        page.append(roff(command))
    with open(page_text, encoding="utf-8") as own:
        for line in own.read().splitlines():
            page += generated if line == '.\\" generated' else [line]
    with open(output, "w", encoding="utf-8") as out:
        out.write("\n".join(page) + "\n")


main()
