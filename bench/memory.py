"""The host's resident memory under the largest requests: PARALLEL login
bodies of 1 MiB from no one (refused from their head before they are read),
then PARALLEL calls from a signed-in user, each the largest the default
limits allow (a `status` body of max_body_bytes bytes holding
max_json_elements JSON values). Prints RSS before, at its peak and each
second for 10 s after, and the replies' statuses. Loopback only; bounded.

    memory.py URL TOKEN HOST_PID LOGINS CALLS
"""
import json
import socket
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import harness  # noqa: E402

MAX_BODY = 1 << 20
MAX_VALUES = 10000


class Peak(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.running = pid, 0, True

    def run(self):
        while self.running:
            self.peak = max(self.peak, harness.rss_kib(self.pid))
            time.sleep(0.005)


def exchange(host, port, head, body, statuses):
    try:
        s = socket.create_connection((host, port), timeout=60)
        s.sendall(head)
        try:
            s.sendall(body)
        except OSError:
            pass  # refused and closed before the body was taken
        reply = b""
        while b"\r\n" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
        statuses.append(reply.split(b" ")[1].decode() if reply else "none")
        s.close()
    except OSError as e:
        statuses.append(type(e).__name__)


def largest_status_body():
    # Each entry is an object and a text: two values; the text fills the body.
    entries = MAX_VALUES // 2 - 4
    prefix = '{"api":"TARN.SocialAccount","version":2,"method":"status","params":{"data":['
    suffix = "]}}"
    room = MAX_BODY - len(prefix) - len(suffix) - entries * len('{"social_type":""},')
    name = "n" * (room // entries)
    return (prefix + ",".join('{"social_type":"%s"}' % name for _ in range(entries)) +
            suffix).encode()


def phase(name, pid, host, port, count, head, body):
    before = harness.rss_kib(pid)
    peak = Peak(pid)
    peak.start()
    statuses = []
    threads = [threading.Thread(target=exchange, args=(host, port, head, body, statuses))
               for _ in range(count)]
    start = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.time() - start
    after = []
    for _ in range(10):
        time.sleep(1)
        after.append(harness.rss_kib(pid))
    peak.running = False
    counts = {}
    for s in statuses:
        counts[s] = counts.get(s, 0) + 1
    return {"phase": name, "requests": count, "body_bytes": len(body), "statuses": counts,
            "seconds": round(took, 2), "rss_before_mib": round(before / 1024, 1),
            "rss_peak_mib": round(max(peak.peak, before) / 1024, 1),
            "rss_growth_at_peak_mib": round((max(peak.peak, before) - before) / 1024, 1),
            "rss_after_1s_to_10s_mib": [round(a / 1024, 1) for a in after],
            "rss_after_10s_vs_before": round(after[-1] / max(before, 1), 2)}


def main():
    url, token, pid = sys.argv[1], sys.argv[2], int(sys.argv[3])
    logins, calls = int(sys.argv[4]), int(sys.argv[5])
    parts = urllib.parse.urlparse(url)
    host, port = parts.hostname, parts.port
    login_body = b'{"username":"' + b"x" * (MAX_BODY - 32) + b'","password":"p"}'
    login_head = (b"POST /webapi/auth/login HTTP/1.1\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(login_body))
    body = largest_status_body()
    call_head = (b"POST /webapi/entry HTTP/1.1\r\nContent-Type: application/json\r\n"
                 b"Authorization: Bearer " + token.encode() +
                 b"\r\nContent-Length: %d\r\n\r\n" % len(body))
    results = [phase("logins from no one", pid, host, port, logins, login_head, login_body),
               phase("largest calls", pid, host, port, calls, call_head, body)]
    print(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
