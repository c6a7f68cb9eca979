#!/usr/bin/env bash
# Fails unless every folder of the source tree $1 that holds C++ sources or a
# CMakeLists.txt has a README.md saying what it owns and what it may call.
# Folders are taken from git's view of the tree (tracked and new files, not
# ignored ones such as build/).
set -euo pipefail
src="$1"
missing=""
while IFS= read -r folder; do
  [ -f "$src/$folder/README.md" ] || missing+=" $folder/"
done < <(git -C "$src" ls-files --cached --others --exclude-standard -- '*.cc' '*.h' '*CMakeLists.txt' |
         xargs -r -n1 dirname | sort -u)
if [ -n "$missing" ]; then
  echo "FAIL: these folders hold code but no README.md:$missing" >&2
  exit 1
fi
