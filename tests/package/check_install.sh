#!/usr/bin/env bash
# Installs the build folder $1 into a throw-away prefix, builds the outside
# module ($2) against the installed contract twice, once through the CMake
# package and once through pkg-config, and has the installed host load each
# build and answer its one method over HTTP.
set -euo pipefail
build="$1"
module_src="$2"
work="$(mktemp -d)"
host_pid=""
stop_host() {
  if [ -n "$host_pid" ]; then
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
    host_pid=""
  fi
}
cleanup() {
  stop_host
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# True when the JSON texts $1 and $2 hold the same value.
same_json() {
  python3 -c 'import json, sys; sys.exit(json.loads(sys.argv[1]) != json.loads(sys.argv[2]))' "$1" "$2"
}

# A plain install writes only below its prefix (staged with DESTDIR, so a
# fault cannot reach the real /etc), and the tree works after a move: nothing
# may depend on where it was installed, nor point back into the source or
# build tree.
DESTDIR="$work/staged" cmake --install "$build" --prefix /tarn-installed >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "install"; }
[ "$(ls -A "$work/staged")" = "tarn-installed" ] ||
  fail "a plain install writes outside its prefix: $(ls -A "$work/staged" | tr '\n' ' ')"
prefix="$work/prefix"
mv "$work/staged/tarn-installed" "$prefix"
source_tree="$(cd "$module_src/../../.." && pwd)"
if grep -rlF -e "$source_tree" -e "$(cd "$build" && pwd)" -e "/tarn-installed" \
     "$prefix/include" "$prefix"/lib*/ --include='*.cmake' --include='*.pc' --include='*.h'; then
  fail "installed contract files name the source, build or install folder"
fi
[ ! -e "$prefix/include/tarn/backend.h" ] || fail "the host's backend header is installed"

# A third party's two ways to build against the installed contract. Nothing
# of the source tree is on any search path.
env -u CMAKE_PREFIX_PATH cmake -S "$module_src" -B "$work/with-cmake" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/with-cmake" >>"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; fail "the outside module does not build with find_package"; }
with_cmake="$work/with-cmake/liboutside_token_check.so"

pc_file="$(find "$prefix" -name tarn_social_account.pc)"
[ -n "$pc_file" ] || fail "tarn_social_account.pc is not installed"
export PKG_CONFIG_PATH="$(dirname "$pc_file")"
flags="$(pkg-config --cflags --libs tarn_social_account)" || fail "pkg-config tarn_social_account"
mkdir -p "$work/with-pkg-config"
with_pkg_config="$work/with-pkg-config/liboutside_token_check.so"
# shellcheck disable=SC2086  # the flags are words
g++ -std=c++20 -shared -fPIC -fvisibility=hidden -Wall -Wextra -Wshadow -Wconversion -Werror \
  -o "$with_pkg_config" "$module_src/token_check.cc" $flags 2>"$work/gcc.log" ||
  { cat "$work/gcc.log" >&2; fail "the outside module does not build with pkg-config"; }

# Serves one build with the installed host and calls its method as a user.
check_module() {
  local module="$1" data="$work/data-$2" out="$work/host-$2.out" err="$work/host-$2.err"
  printf 'pw\n' | "$prefix/bin/tarn-host" --data-dir "$data" --password-hash-cost minimum \
    user add alice --password-stdin >/dev/null
  # The files exist before the host starts, so the wait below can read them
  # however late the background start opens them.
  : >"$out"
  : >"$err"
  "$prefix/bin/tarn-host" --data-dir "$data" --module "$module" --port 0 --threads 2 \
    --access-log off --login-delay-ms 0 >"$out" 2>"$err" &
  host_pid=$!
  local port=""
  for _ in $(seq 200); do
    port="$(sed -n 's/^listening on http:\/\/127.0.0.1:\([0-9]*\)$/\1/p' "$out")"
    [ -n "$port" ] && break
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$port" ] || { cat "$err" >&2; fail "$2: the host did not start with $module"; }
  local url="http://127.0.0.1:$port"

  local login token
  login="$(curl -sS "$url/webapi/auth/login" -H 'Content-Type: application/json' \
    -d '{"username":"alice","password":"pw"}')"
  token="$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<<"$login")"
  [ -n "$token" ] || fail "$2: login: $login"
  call() {
    curl -sS "$url/webapi/entry" -H "Authorization: Bearer $token" \
      -H 'Content-Type: application/json' -d "$1"
  }
  local request='{"api":"Outside.Token","version":1,"method":"check","params":{"social_type":"sandbox","social_id":"sb-alice","access_token":"TOKEN"}}'
  local reply
  reply="$(call "${request/TOKEN/sandbox-demo-token-alice}")"
  same_json "$reply" '{"success":true,"data":{"checked_for":1}}' || fail "$2: accepted token: $reply"
  reply="$(call "${request/TOKEN/not-the-token}")"
  same_json "$reply" '{"success":false,"error":{"code":2,"data":"token refused"}}' ||
    fail "$2: refused token: $reply"
  reply="$(call '{"api":"TARN.SocialAccount.Token","version":1,"method":"get","params":{"social_type":"sandbox"}}')"
  [[ "$reply" == *'"code":8002'* ]] || fail "$2: the default module was loaded too: $reply"
  stop_host
  echo "$2: the installed host serves the outside module"
}
check_module "$with_cmake" find_package
check_module "$with_pkg_config" pkg-config
