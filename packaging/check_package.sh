#!/usr/bin/env bash
# Builds the Debian package from the build folder $1, unpacks it into a
# throw-away root, checks that every file the unit and the settings name is
# there, that the unpacked host finds its module, page and libraries relative
# to where it lies and serves, and that lintian (--pedantic) reports no error
# or warning. Then, as root on a machine without the package, installs it
# with apt-get, adds a user and serves without systemd as the README says,
# purges it and finds nothing of it left but its system user.
# Exit status 77 (skipped) when it cannot install: not root, or the package
# is installed already; with CI=true that fails instead.
set -euo pipefail
build="$1"
work="$(mktemp -d)"
chmod 755 "$work"  # the service's user reads the package from here
host_pid=""
installed=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  if [ -n "$installed" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=300 tarn-host \
      >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# The port a host started with output to $work/NAME.out and .err prints.
listening_port() {
  local port=""
  for _ in $(seq 200); do
    port="$(sed -n 's/^listening on http:\/\/127.0.0.1:\([0-9]*\)$/\1/p' "$work/$1.out")"
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { cat "$work/$1.err" >&2; fail "$2 did not start"; }
  echo "$port"
}

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb="$(ls "$work"/out/tarn-host_*.deb)"
root="$work/root"
dpkg -x "$deb" "$root"

for f in usr/bin/tarn-host usr/bin/tarn-outbox usr/lib/tarn/libtarn_social_account.so \
         usr/lib/tarn/libwebapi_socialaccount.so usr/share/tarn/web/index.html \
         usr/share/tarn/sandbox_accounts.json etc/tarn/host.json etc/logrotate.d/tarn-host \
         lib/systemd/system/tarn-host.service usr/lib/sysusers.d/tarn-host.conf \
         usr/share/doc/tarn-host/copyright usr/share/doc/tarn-host/changelog.gz \
         usr/include/tarn/webapi.h usr/include/tarn/social_account.h \
         usr/share/man/man1/tarn-host.1.gz usr/share/man/man1/tarn-outbox.1.gz \
         usr/share/doc/tarn-host/examples/networks.json; do
  [ -f "$root/$f" ] || fail "missing /$f"
done

# The module contract's package files name the packaged headers and library.
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
[ -f "$root/usr/lib/$multiarch/cmake/tarn_webapi/tarn_webapi-config.cmake" ] || fail "no CMake package"
include_dir="$(PKG_CONFIG_PATH="$root/usr/lib/$multiarch/pkgconfig" \
  pkg-config --cflags-only-I tarn_webapi | sed -n 's/^-I\([^ ]*\).*/\1/p')"
[ -f "$include_dir/tarn/webapi.h" ] || fail "tarn_webapi.pc names no folder with the headers: $include_dir"
lib_dir="$(PKG_CONFIG_PATH="$root/usr/lib/$multiarch/pkgconfig" \
  pkg-config --libs-only-L tarn_social_account | sed -n 's/^-L\([^ ]*\).*/\1/p')"
[ -f "$lib_dir/libtarn_social_account.so" ] || fail "tarn_social_account.pc names no folder with the library"

# The unit runs the packaged binary with the packaged settings, whose data
# folder is the unit's state directory and whose log the logrotate rule turns.
unit="$root/lib/systemd/system/tarn-host.service"
grep -q '^ExecStart=/usr/bin/tarn-host --config /etc/tarn/host.json serve$' "$unit" || fail "ExecStart"
for option in NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes StateDirectory=tarn User=tarn; do
  grep -q "^$option$" "$unit" || fail "unit lacks $option"
done
grep -q '"data_dir": "/var/lib/tarn"' "$root/etc/tarn/host.json" || fail "data_dir"
grep -q '^/var/log/tarn/access.log {' "$root/etc/logrotate.d/tarn-host" || fail "logrotate path"
grep -q '"access_log": "/var/log/tarn/access.log"' "$root/etc/tarn/host.json" || fail "access_log"

# Dependencies come from the libraries the binaries use.
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libsqlite3 libsodium libjsoncpp libcurl libmimalloc libboost-url libboost-program-options; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
contents="$(dpkg-deb -c "$deb")"
[[ "$contents" == *" ./etc/tarn/host.json"* ]] || fail "settings not packaged"
conffiles="$(dpkg-deb -I "$deb" conffiles)"
[[ "$conffiles" == *"/etc/tarn/host.json"* ]] || fail "settings not a conffile"

# No path into the build tree is baked into what is shipped.
readelf -d "$root/usr/bin/tarn-host" | grep -q 'RUNPATH.*\[\$ORIGIN/../lib/tarn\]' || fail "RUNPATH"
if readelf -d "$root/usr/bin/tarn-host" "$root"/usr/lib/tarn/*.so | grep -q "$build"; then
  fail "a library search path points into the build tree"
fi

# The unpacked host serves with its packaged module and page.
data="$work/data"
printf 'pw\n' | "$root/usr/bin/tarn-host" --data-dir "$data" --password-hash-cost minimum \
  user add alice --password-stdin >/dev/null
"$root/usr/bin/tarn-host" --data-dir "$data" --port 0 --threads 4 --access-log off \
  --networks-file "$root/usr/share/doc/tarn-host/examples/networks.json" >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
port="$(listening_port host "the unpacked host")"
apis="$(curl -sf "http://127.0.0.1:$port/webapi/apis")"
[[ "$apis" == *'"TARN.SocialAccount.Token"'* ]] || fail "module not loaded: $apis"
# Read whole first: grep -q stops reading at its match, and curl then fails
# on the closed pipe.
page="$(curl -sf "http://127.0.0.1:$port/")" || fail "web page not served"
[[ "$page" == *"<html"* ]] || fail "web page not served"
curl -sf "http://127.0.0.1:$port/readyz" | grep -q '"ready":true' || fail "not ready"
# ... with the example networks file.
networks="$(curl -sf "http://127.0.0.1:$port/webapi/networks")"
[[ "$networks" == *'"Sandbox"'* ]] || fail "the example networks file is not served: $networks"
kill "$host_pid"
wait "$host_pid" 2>/dev/null || true
host_pid=""

# The manual page lists every setting of --help.
page="$(zcat "$root/usr/share/man/man1/tarn-host.1.gz" | sed 's/\\-/-/g')"
for flag in $("$root/usr/bin/tarn-host" --help | sed -n 's/^  \(--[a-z-]*\) .*/\1/p'); do
  [[ "$page" == *"$flag"* ]] || fail "the manual page lacks $flag"
done

lintian --pedantic --display-info --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian reports errors or warnings"; }
grep -E '^(E|W):' "$work/lintian.log" && fail "lintian reports errors or warnings"
echo "package $(basename "$deb") checked; lintian --pedantic:"
cat "$work/lintian.log"

# Installed on this machine, without systemd running.
skip() {
  [ "${CI:-}" = "true" ] && fail "$*"
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "not root: the package is not installed"
# One install at a time on this machine (other build folders run this too).
exec 9>/run/lock/tarn-package-test.lock
flock -w 600 9 || fail "another package test holds the machine"
if dpkg-query -W -f='${Status}' tarn-host 2>/dev/null | grep -q "ok installed"; then
  skip "tarn-host is installed on this machine already"
fi
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  -o DPkg::Lock::Timeout=300 "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install"; }
files="$(dpkg -L tarn-host)"

getent passwd tarn >/dev/null || fail "no user tarn"
mode() { stat -c '%a %U:%G' "$1"; }
[ "$(mode /var/lib/tarn)" = "700 tarn:tarn" ] || fail "/var/lib/tarn: $(mode /var/lib/tarn)"
[ "$(mode /var/log/tarn)" = "750 tarn:tarn" ] || fail "/var/log/tarn: $(mode /var/log/tarn)"
key=/var/lib/tarn/token.key
[ "$(mode $key)" = "600 tarn:tarn" ] || fail "$key: $(mode $key)"
grep -qxE '[0-9a-f]{64}' $key || fail "$key is not one key in hex"
wants=/etc/systemd/system/multi-user.target.wants/tarn-host.service
[ -L "$wants" ] || fail "the unit is not enabled"

# As the README says: a user, then the host (on a free port here).
readme="$(dirname "$0")/../README.md"
for command in "runuser -u tarn -- tarn-host --config /etc/tarn/host.json user add NAME" \
               "runuser -u tarn -- tarn-host --config /etc/tarn/host.json serve"; do
  grep -qF "$command" "$readme" || fail "the README does not say: $command"
done
printf 'a long enough password\n' |
  runuser -u tarn -- tarn-host --config /etc/tarn/host.json user add alice --password-stdin \
  >/dev/null || fail "user add as tarn"
runuser -u tarn -- tarn-host --config /etc/tarn/host.json serve --port 0 \
  >"$work/installed.out" 2>"$work/installed.err" &
host_pid=$!
port="$(listening_port installed "the installed host")"
login="$(curl -s "http://127.0.0.1:$port/webapi/auth/login" -H 'Content-Type: application/json' \
  -d '{"username":"alice","password":"a long enough password"}')"
[[ "$login" == *'"success":true'* ]] || fail "login on the installed host: $login"
kill "$host_pid"
wait "$host_pid" 2>/dev/null || true
host_pid=""
# Private without the unit's UMask: the host sets its own.
for f in /var/log/tarn/access.log /var/lib/tarn/host.db /var/lib/tarn/tokens.db; do
  [ "$(mode $f)" = "600 tarn:tarn" ] || fail "$f: $(mode $f)"
done

DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=300 tarn-host \
  >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt-get purge"; }
installed=""
left=()
while IFS= read -r path; do
  [ -e "$path" ] && [ ! -d "$path" ] && left+=("$path")
done <<<"$files"
for path in /var/lib/tarn /var/log/tarn /etc/tarn "$wants" \
            /var/lib/systemd/deb-systemd-helper-enabled/tarn-host.service.dsh-also \
            /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/tarn-host.service \
            /var/lib/systemd/deb-systemd-helper-masked/tarn-host.service; do
  [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
done
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
# What Debian keeps: the system user, so that no later user owns its files.
getent passwd tarn >/dev/null || fail "purge removed the system user"
echo "installed, served as tarn without systemd, purged: nothing left"
