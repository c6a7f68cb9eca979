#!/usr/bin/env python3
"""The README's settings table and command list against the program.

  check_readme.py TARN_HOST README.md

Every setting `tarn-host --help` lists has a row of the settings table with
its flag and config key, and every row names a setting the program has;
a row whose default begins with a number says the number --help gives as
the setting's default ("(default N"); every usage line of --help stands in
the command list as `tarn-host ...`.
Exits 1 and says what is missing or left over.
"""
import re
import subprocess
import sys


def section(text, title):
    start = text.index("\n## " + title + "\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def main():
    host, readme_path = sys.argv[1:]
    help_text = subprocess.run([host, "--help"], check=True, capture_output=True,
                               text=True).stdout
    with open(readme_path, encoding="utf-8") as f:
        settings = section(f.read(), "Settings")

    options = dict(re.findall(r"^  (--[a-z-]+) \S+\s+\(config: ([a-z_]+)\)$", help_text, re.M))
    rows = dict(re.findall(r"^\| `(--[a-z-]+)`(?: \([^)]*\))? \| `([a-z_]+)` \|", settings, re.M))
    # The default each states as a number: --help's "(default N" under the
    # flag's line, the row's third cell when it begins with digits.
    help_defaults = dict(re.findall(r"^  (--[a-z-]+) \S+[^\n]*\n\s+[^\n]*\(default (\d+)\b",
                                    help_text, re.M))
    row_defaults = dict(re.findall(r"^\| `(--[a-z-]+)`(?: \([^)]*\))? \| `[a-z_]+` \| (\d+)\b",
                                   settings, re.M))
    problems = []
    for flag, key in sorted(options.items()):
        if flag not in rows:
            problems.append(f"the settings table has no row for {flag} ({key})")
        elif rows[flag] != key:
            problems.append(f"the settings table gives {flag} the key {rows[flag]}, not {key}")
    for flag, stated in sorted(row_defaults.items()):
        if flag in help_defaults and help_defaults[flag] != stated:
            problems.append(f"the settings table gives {flag} the default {stated}, "
                            f"--help {help_defaults[flag]}")
    for flag in sorted(set(rows) - set(options)):
        problems.append(f"the settings table names {flag}, which tarn-host does not have")

    usage = help_text[:help_text.index("\n\n")]
    for line in usage.splitlines():
        line = re.sub(r"^usage:", "", line).strip()
        if not line.startswith("tarn-host"):
            continue  # a continuation of the line above
        command = re.split(r"\s{2,}", line)[0].replace(" [OPTIONS]", "")
        if "`" + command + "`" not in settings:
            problems.append(f"the command list lacks `{command}`")
    for problem in problems:
        print(problem)
    if not options or not rows:
        print("no settings found: the --help or table layout changed")
        return 1
    return 1 if problems else 0


sys.exit(main())
