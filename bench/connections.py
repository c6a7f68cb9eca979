"""Connections that cost the host nothing but memory: many idle keep-alive
connections, then many that send one header byte every few seconds, each
while a fresh client measures Token get. Prints the host's resident memory
per idle connection, the fresh client's p50/p99, and when the slow senders
were closed. Talks only to loopback; every phase is bounded in time.

    connections.py URL TOKEN HOST_PID IDLE SLOW SLOW_SECONDS
"""
import http.client
import json
import resource
import selectors
import socket
import sys
import time
import urllib.parse

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import harness  # noqa: E402


def token_get_latencies(host, port, token, count):
    """Sequential Token get calls on one fresh keep-alive connection, in ms."""
    body = harness.bodies()["token_get"]
    headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
    conn = http.client.HTTPConnection(host, port, timeout=30)
    times, failures = [], 0
    for _ in range(count):
        start = time.perf_counter()
        conn.request("POST", "/webapi/entry", body, headers)
        reply = conn.getresponse()
        data = reply.read()
        times.append((time.perf_counter() - start) * 1000)
        if reply.status != 200 or b'"success":true' not in data:
            failures += 1
    conn.close()
    times.sort()
    return times, failures


def percentile(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * p / 100))]


def open_many(host, port, count):
    socks = []
    for _ in range(count):
        s = socket.create_connection((host, port))
        s.setblocking(False)
        socks.append(s)
    return socks


def main():
    url, token, pid = sys.argv[1], sys.argv[2], int(sys.argv[3])
    idle, slow, slow_seconds = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    parts = urllib.parse.urlparse(url)
    host, port = parts.hostname, parts.port
    result = {}

    # Idle keep-alive connections: each served one request, then silent.
    token_get_latencies(host, port, token, 200)  # warm-up
    before = harness.rss_kib(pid)
    socks = open_many(host, port, idle)
    for s in socks:
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n")
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    answered, deadline = 0, time.time() + 30
    while answered < idle and time.time() < deadline:
        for key, _ in sel.select(timeout=1):
            if key.fileobj.recv(4096):
                answered += 1
            sel.unregister(key.fileobj)
    time.sleep(1)
    during = harness.rss_kib(pid)
    times, failures = token_get_latencies(host, port, token, 2000)
    result["idle"] = {
        "connections": idle, "answered": answered, "rss_before_kib": before,
        "rss_with_idle_kib": during,
        "kib_per_idle_connection": round((during - before) / max(idle, 1), 2),
        "token_get_p50_ms": round(percentile(times, 50), 3),
        "token_get_p99_ms": round(percentile(times, 99), 3),
        "token_get_failures": failures}
    for s in socks:
        s.close()

    # Slow senders: one header byte every slow_seconds, until closed.
    socks = open_many(host, port, slow)
    opened = time.time()
    closed_at = {}
    head = b"GET /healthz HTTP/1.1\r\nX-Slow: " + b"a" * 64
    sent = 0
    samples = []
    end = opened + 40
    next_byte = opened
    while len(closed_at) < slow and time.time() < end:
        now = time.time()
        if now >= next_byte:
            for i, s in enumerate(socks):
                if i in closed_at:
                    continue
                try:
                    s.send(head[sent % len(head):sent % len(head) + 1])
                except OSError:
                    closed_at[i] = now - opened
            sent += 1
            next_byte = now + slow_seconds
        for i, s in enumerate(socks):
            if i in closed_at:
                continue
            try:
                if s.recv(1) == b"":
                    closed_at[i] = time.time() - opened
            except BlockingIOError:
                pass
            except OSError:
                closed_at[i] = time.time() - opened
        t, _ = token_get_latencies(host, port, token, 50)
        samples.extend(t)
    samples.sort()
    closes = sorted(closed_at.values())
    result["slow"] = {
        "connections": slow, "byte_every_s": slow_seconds, "closed": len(closes),
        "closed_after_s_min": round(closes[0], 2) if closes else None,
        "closed_after_s_median": round(percentile(closes, 50), 2) if closes else None,
        "closed_after_s_max": round(closes[-1], 2) if closes else None,
        "token_get_calls_meanwhile": len(samples),
        "token_get_p99_ms_meanwhile": round(percentile(samples, 99), 3) if samples else None}
    for s in socks:
        s.close()
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
