#!/bin/sh
# Fails unless the module exports exactly its entry, its table and its six
# handlers.
set -eu
expected="DeleteAuthToken GetAPITable GetAuthToken GetFriendLists GetUserInfo SaveAuthToken SendMessage gTable"
actual="$(nm -D --defined-only "$1" | awk '{print $3}' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
if [ "$actual" != "$expected" ]; then
  echo "exported: $actual"
  echo "expected: $expected"
  exit 1
fi
