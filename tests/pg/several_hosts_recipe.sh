#!/usr/bin/env bash
# The README's several-hosts recipe, as written: the README's copy is
# scripts/several-hosts word for word, and that script, run against a
# PostgreSQL server started here (a throw-away cluster on a loopback port)
# and nginx on loopback, makes the role, the database, the key and the
# networks file, the first user, three hosts and nginx in front, which then
# serve one user's session and linked account from every host.
#
#   several_hosts_recipe.sh SOURCE_DIR TARN_HOST
#
# Exit status 77 (skipped) without PostgreSQL's server or nginx; with
# CI=true that fails instead.
set -euo pipefail
source_dir="$1"
tarn_host="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }

# The README's copy of the recipe is the script.
readme_copy="$(sed -n '/^<!-- scripts\/several-hosts -->$/,/^```$/p' "$source_dir/README.md" |
  sed '1,2d;$d')"
[ -n "$readme_copy" ] || fail "the README has no copy of scripts/several-hosts"
diff <(printf '%s\n' "$readme_copy") "$source_dir/scripts/several-hosts" >&2 ||
  fail "the README's copy of the recipe differs from scripts/several-hosts"

initdb="$(ls /usr/lib/postgresql/*/bin/initdb 2>/dev/null | sort -V | tail -1 || true)"
if [ -z "$initdb" ] || ! command -v nginx >/dev/null; then
  [ "${CI:-}" = "true" ] && fail "PostgreSQL's server and nginx are required in CI"
  echo "SKIP: no PostgreSQL server or no nginx (scripts/install-deps installs them)"
  exit 77
fi
pg_bin="$(dirname "$initdb")"

work="$(mktemp -d)"
chmod 755 "$work"  # nginx workers and the server's user look in here
recipe_pid=""
pg_pid=""
nginx_cmd=()
cleanup() {
  set +e
  [ -n "$recipe_pid" ] && kill -TERM -- "-$recipe_pid" 2>/dev/null
  [ ${#nginx_cmd[@]} -gt 0 ] && "${nginx_cmd[@]}" -s stop 2>/dev/null
  if [ -n "$pg_pid" ]; then
    # Fast shutdown, sent to the server itself (runuser may stand between).
    kill -INT "$(head -1 "$work/pg/data/postmaster.pid" 2>/dev/null)" 2>/dev/null
    wait "$pg_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_ports() {
  python3 - "$1" <<'PY'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
PY
}
read -r pg_port proxy_port host_ports <<<"$(free_ports 5)"

# The server, as the postgres user when run as root (initdb refuses root).
as_pg=()
if [ "$(id -u)" -eq 0 ]; then
  as_pg=(runuser -u postgres --)
  mkdir "$work/pg"
  chown postgres: "$work/pg"
else
  mkdir "$work/pg"
fi
"${as_pg[@]}" "$initdb" -D "$work/pg/data" -U postgres --auth-local=trust \
  --auth-host=scram-sha-256 -E UTF8 --no-sync --no-instructions >"$work/initdb.log" 2>&1 ||
  { cat "$work/initdb.log" >&2; fail "initdb"; }
"${as_pg[@]}" "$pg_bin/postgres" -D "$work/pg/data" -k "$work/pg" -p "$pg_port" \
  -c listen_addresses=127.0.0.1 >"$work/pg.log" 2>&1 &
pg_pid=$!
for _ in $(seq 300); do
  "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$pg_port" && break
  sleep 0.1
done
"$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$pg_port" || { cat "$work/pg.log" >&2; fail "postgres"; }

# nginx's own settings; the recipe writes the site they include.
mkdir "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/nginx/client_body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  include $work/nginx/tarn.conf;
}
EOF
nginx_cmd=(nginx -p "$work/nginx" -c "$work/nginx/nginx.conf")

# The recipe, in a process group of its own (the group leader's id is
# $recipe_pid), the first user's password on its standard input.
psql_admin="psql -h $work/pg -p $pg_port -U postgres"
[ "$(id -u)" -eq 0 ] && psql_admin="runuser -u postgres -- $psql_admin"
password="recipe test password"
mkdir "$work/run"
printf '%s\n' "$password" >"$work/password"
cd "$work/run"
setsid env PSQL_ADMIN="$psql_admin" TARN_DB_HOST=127.0.0.1 TARN_DB_PORT="$pg_port" \
  TARN_ETC="$work/etc" TARN_HOST="$tarn_host" TARN_PORTS="$host_ports" \
  TARN_PROXY_PORT="$proxy_port" TARN_NGINX_SITE="$work/nginx/tarn.conf" TARN_NGINX="${nginx_cmd[*]}" \
  PGPASSWORD="role password 7c1e" sh "$source_dir/scripts/several-hosts" \
  <"$work/password" >"$work/recipe.log" 2>&1 &
recipe_pid=$!

proxy="http://127.0.0.1:$proxy_port"
ready() { curl -sf "$1/readyz" >/dev/null; }
for _ in $(seq 600); do
  all=1
  for port in $host_ports; do ready "http://127.0.0.1:$port" || all=0; done
  [ "$all" = 1 ] && ready "$proxy" && break
  kill -0 "$recipe_pid" 2>/dev/null || break
  sleep 0.1
done
ready "$proxy" || { cat "$work/recipe.log" >&2; fail "nothing serves through nginx"; }

# One login through nginx; the account linked through nginx; then the
# session and the account (its token opened with the one shared key) on
# every host.
token="$(curl -sf "$proxy/webapi/auth/login" -H 'Content-Type: application/json' \
  -d "{\"username\":\"me\",\"password\":\"$password\"}" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')" ||
  { cat "$work/recipe.log" >&2; fail "login through nginx"; }
call() {
  curl -sf "$1/webapi/entry" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -d "$2"
}
set_reply="$(call "$proxy" '{"api":"TARN.SocialAccount.Token","version":1,"method":"set","params":{"social_type":"sandbox","social_id":"sb-alice","access_token":"sandbox-demo-token-alice"}}')"
[[ "$set_reply" == *'"success":true'* ]] || fail "Token set through nginx: $set_reply"
for port in $host_ports; do
  got="$(call "http://127.0.0.1:$port" '{"api":"TARN.SocialAccount.Token","version":1,"method":"get","params":{"social_type":"sandbox"}}')"
  [[ "$got" == *'"access_token":"sandbox-demo-token-alice"'* ]] ||
    fail "host on port $port does not serve the linked account: $got"
  [ ! -e "$work/run/data-$port/token.key" ] || fail "host on port $port made a key of its own"
done
[ "$(stat -c %a "$work/etc/token.key")" = 600 ] || fail "the shared key is not private"
echo "the recipe serves one session and account from every host behind nginx"
