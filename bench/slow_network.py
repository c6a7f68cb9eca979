"""A network that answers in 30 s, for bench/slow_network, and the steps
around it.

  slow_network.py serve PORT_FILE                 serves until killed; writes its port
  slow_network.py networks FILE PORT              adds the network "slow" to a networks file
  slow_network.py link URL TOKEN PORT             links the bench user's account on it, then
                                                  makes it slow
  slow_network.py body NAME                       prints a request body
  slow_network.py wrk-latency FILE                p99 in ms of wrk --latency output
"""
import json
import re
import socketserver
import sys
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, HTTPServer

from harness import entry

ANSWER_SECONDS = 30
ACCOUNT_ID = "1001"
ACCESS_TOKEN = "bench-slow-network-token"


class Network(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    request_queue_size = 1024
    slow = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:
            pass  # the caller gave up first

    def do_GET(self):
        if self.path == "/control/slow":
            self.server.slow.set()
            return self.answer({})
        if self.server.slow.is_set():
            time.sleep(ANSWER_SECONDS)
        self.answer({"id": ACCOUNT_ID, "name": "Slow Network User",
                     "picture": {"url": "https://pictures.slow.test/1001.jpg"},
                     "data": [], "paging": {}})

    do_POST = do_GET


def serve(port_file):
    server = Network(("127.0.0.1", 0), Handler)
    with open(port_file, "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


def networks(path, port):
    base = f"http://127.0.0.1:{port}"
    with open(path) as f:
        root = json.load(f)
    root["networks"].append({
        "social_type": "slow", "driver": "oauth2",
        "authorization_endpoint": base + "/oauth/authorize",
        "token_endpoint": base + "/oauth/token", "client_id": "bench",
        # The network's own timeout is longer than the request deadline, so
        # the deadline decides.
        "timeout_ms": 60000,
        "user": {"url": base + "/me", "id": "/id", "name": "/name", "picture": "/picture/url"},
        "friends": {"url": base + "/friends", "list": "/data", "id": "/id", "name": "/name",
                    "next": "/paging/next"},
        "send": {"url": base + "/messages", "body": {"to": "{to}"}}})
    with open(path, "w") as f:
        json.dump(root, f)


def post(url, body, token):
    req = urllib.request.Request(url + "/webapi/entry", data=body.encode(), method="POST",
                                 headers={"Content-Type": "application/json",
                                          "Authorization": "Bearer " + token})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read().decode())


BODIES = {
    "status_slow": entry("TARN.SocialAccount", "status", {"data": [{"social_type": "slow"}]}),
    "status_slow3": entry("TARN.SocialAccount", "status",
                          {"data": [{"social_type": "slow"}] * 3}),
    "token_get": entry("TARN.SocialAccount.Token", "get", {"social_type": "sandbox"}),
}


def link(url, token, port):
    reply = post(url, entry("TARN.SocialAccount.Token", "set",
                            {"social_type": "slow", "social_id": ACCOUNT_ID,
                             "access_token": ACCESS_TOKEN}), token)
    if not reply.get("success"):
        sys.exit(f"linking the slow network failed: {reply}")
    urllib.request.urlopen(f"http://127.0.0.1:{port}/control/slow", timeout=5).read()


def wrk_latency(path):
    """The 99% line of wrk --latency output, in ms."""
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}
    with open(path) as f:
        for line in f:
            m = re.match(r"\s+99%\s+([\d.]+)(us|ms|s)\s*$", line)
            if m:
                print(f"{float(m.group(1)) * scale[m.group(2)]:.2f}")
                return
    sys.exit(f"no 99% line in {path}")


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "serve":
        serve(*args)
    elif command == "networks":
        networks(*args)
    elif command == "link":
        link(*args)
    elif command == "body":
        sys.stdout.write(BODIES[args[0]])
    elif command == "wrk-latency":
        wrk_latency(*args)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
