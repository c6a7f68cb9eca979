#!/usr/bin/env bash
# Builds the Debian package from the build folder $1, unpacks it into a
# throw-away root, checks that every file the unit and the settings name is
# there, that the unpacked host finds its module, page and libraries relative
# to where it lies and serves, and that lintian reports no error.
set -euo pipefail
build="$1"
work="$(mktemp -d)"
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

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
         usr/include/tarn/webapi.h usr/include/tarn/social_account.h; do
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
for lib in libc6 libsqlite3 libsodium libjsoncpp libcurl libmimalloc libboost-url; do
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
  >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/^listening on http:\/\/127.0.0.1:\([0-9]*\)$/\1/p' "$work/host.out")"
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { cat "$work/host.err" >&2; fail "the unpacked host did not start"; }
apis="$(curl -sf "http://127.0.0.1:$port/webapi/apis")"
[[ "$apis" == *'"TARN.SocialAccount.Token"'* ]] || fail "module not loaded: $apis"
# Read whole first: grep -q stops reading at its match, and curl then fails
# on the closed pipe.
page="$(curl -sf "http://127.0.0.1:$port/")" || fail "web page not served"
[[ "$page" == *"<html"* ]] || fail "web page not served"
curl -sf "http://127.0.0.1:$port/readyz" | grep -q '"ready":true' || fail "not ready"

lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian reports errors"; }
grep '^E:' "$work/lintian.log" && fail "lintian reports errors"
echo "package $(basename "$deb") checked; lintian:"
cat "$work/lintian.log"
