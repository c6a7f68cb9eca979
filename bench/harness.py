"""Shared steps of the HTTP benchmark and the soak: setting up a running
tarn-host (log in, link a sandbox account), the request bodies measured,
and the result tables.

  harness.py networks ACCOUNTS_FILE                   prints the networks file
  harness.py setup URL USER PASSWORD ACCOUNTS_FILE   prints the session token
  harness.py body NAME                                prints a request body
  harness.py reply URL TOKEN NAME                     prints the host's reply
  harness.py table RESULTS                            prints the load table
"""
import json
import sys
import urllib.request

# The four networks the benchmark host serves, all of the sandbox driver.
NETWORKS = ["sandbox", "sandbox-b", "sandbox-c", "sandbox-d"]


def call(url, body, token=None):
    req = urllib.request.Request(url, data=body.encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.read().decode()


def entry(api, method, params, version=1):
    return json.dumps({"api": api, "version": version, "method": method, "params": params},
                      separators=(",", ":"))


def bodies():
    status = [{"social_type": n, "pic_size": s}
              for n, s in zip(NETWORKS, ["128", "64", "256", "32"])]
    return {
        "token_get": entry("TARN.SocialAccount.Token", "get", {"social_type": "sandbox"}),
        "status4": entry("TARN.SocialAccount", "status", {"data": status}, version=2),
        "friend_list": entry("TARN.SocialAccount.Friend", "list",
                             {"social_type": "sandbox", "next_token": ""}),
        "status1": entry("TARN.SocialAccount", "status",
                         {"data": [{"social_type": "sandbox"}]}, version=1),
        # The link setup made again: a replacement, with its audit row.
        "token_set": entry("TARN.SocialAccount.Token", "set",
                           {"social_type": "sandbox", "social_id": "sb-alice",
                            "access_token": "sandbox-demo-token-alice"}),
    }


def first_account(path):
    with open(path) as f:
        accounts = json.load(f)
    if isinstance(accounts, dict):
        accounts = accounts.get("accounts", list(accounts.values()))
    return accounts[0]


def networks(accounts_file):
    print(json.dumps({"networks": [{"social_type": n, "driver": "sandbox",
                                    "data_file": accounts_file} for n in NETWORKS]}))


def setup(url, user, password, accounts_file):
    """Logs in and links the first demo account on every network."""
    reply = json.loads(call(url + "/webapi/auth/login",
                            json.dumps({"username": user, "password": password})))
    token = reply["data"]["token"]
    account = first_account(accounts_file)
    for network in NETWORKS:
        params = {"social_type": network, "social_id": str(account["social_id"]),
                  "access_token": account["access_token"]}
        reply = json.loads(call(url + "/webapi/entry",
                                entry("TARN.SocialAccount.Token", "set", params), token))
        if not reply.get("success"):
            sys.exit(f"linking the sandbox account on {network} failed: {reply}")
    print(token)


def reply(url, token, name):
    text = call(url + "/webapi/entry", bodies()[name], token)
    if not json.loads(text).get("success"):
        sys.exit(f"{name} is not answered with success: {text}")
    sys.stdout.write(text)


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def rss_kib(pid):
    """Resident memory of process `pid`, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def table(path):
    """One row per method, connection count and target, with each target's
    rate as a share of nginx's in the same runs."""
    rows = {}
    with open(path) as f:
        for line in f:
            r = json.loads(line)
            rows.setdefault((r["method"], r["connections"], r["target"]), []).append(r)
    print(f"{'method':<12}{'conns':>6}{'target':>8}{'req/s':>11}{'p50 ms':>9}{'p99 ms':>9}"
          f"{'sock err':>10}{'timeouts':>10}{'non-2xx':>9}{'x/nginx':>9}{'p99/nginx':>11}")
    keys = sorted({(m, c) for m, c, _ in rows}, key=lambda k: (k[0], k[1]))
    for method, conns in keys:
        targets = sorted({t for m, c, t in rows if (m, c) == (method, conns)},
                         key=lambda t: (t == "nginx", t))
        base = rows.get((method, conns, "nginx"))
        base_rps = median([r["rps"] for r in base]) if base else None
        base_p99 = median([r["p99_us"] for r in base]) if base else None
        for target in targets:
            runs = rows[(method, conns, target)]
            rps = median([r["rps"] for r in runs])
            p50 = median([r["p50_us"] for r in runs]) / 1000
            p99 = median([r["p99_us"] for r in runs])
            errors = sum(r["connect"] + r["read"] + r["write"] for r in runs)
            timeouts = sum(r["timeout"] for r in runs)
            bad = sum(r["status"] for r in runs)
            ratio = p99_ratio = ""
            if target != "nginx" and base_rps:
                ratio = f"{rps / base_rps:.2f}"
                p99_ratio = f"{p99 / base_p99:.2f}"
            print(f"{method:<12}{conns:>6}{target:>8}{rps:>11.0f}{p50:>9.2f}{p99 / 1000:>9.2f}"
                  f"{errors:>10}{timeouts:>10}{bad:>9}{ratio:>9}{p99_ratio:>11}")


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "networks":
        networks(*args)
    elif command == "setup":
        setup(*args)
    elif command == "body":
        sys.stdout.write(bodies()[args[0]])
    elif command == "reply":
        reply(*args)
    elif command == "table":
        table(args[0])
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main()
