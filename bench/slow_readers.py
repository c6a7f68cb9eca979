"""Clients that send and never read: CONNECTIONS connections from one
signed-in user, each pipelining REQUESTS of the largest call the default
limits allow (bench/memory.py's `status` body) and reading nothing back.
Prints the host's resident memory before, at its peak, and once the
clients stop, with how much each connection got to send. Loopback only;
bounded: the sending ends when every stream is sent or closed, or when
nothing moved for 5 s, and at most after SECONDS.

    slow_readers.py URL TOKEN HOST_PID CONNECTIONS REQUESTS SECONDS
"""
import json
import resource
import selectors
import socket
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import harness  # noqa: E402
import memory  # noqa: E402


class Peak(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.running = pid, 0, True

    def run(self):
        while self.running:
            self.peak = max(self.peak, harness.rss_kib(self.pid))
            time.sleep(0.01)


def main():
    url, token, pid = sys.argv[1], sys.argv[2], int(sys.argv[3])
    count, requests, seconds = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    parts = urllib.parse.urlparse(url)
    body = memory.largest_status_body()
    one = (b"POST /webapi/entry HTTP/1.1\r\nContent-Type: application/json\r\n"
           b"Authorization: Bearer " + token.encode() +
           b"\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
    total = len(one) * requests
    before = harness.rss_kib(pid)
    peak = Peak(pid)
    peak.start()

    selector = selectors.DefaultSelector()
    sent = {}
    for _ in range(count):
        s = socket.create_connection((parts.hostname, parts.port))
        s.setblocking(False)
        sent[s] = 0
        selector.register(s, selectors.EVENT_WRITE)
    view = memoryview(one)
    start = last_progress = time.time()
    closed = 0
    finished = []
    while sent and time.time() - start < seconds and time.time() - last_progress < 5:
        for key, _ in selector.select(timeout=0.5):
            s = key.fileobj
            at = sent[s] % len(one)
            try:
                n = s.send(view[at:])
            except OSError:
                n = -1
            if n > 0:
                sent[s] += n
                last_progress = time.time()
            if n < 0 or sent[s] >= total:
                if n < 0:
                    closed += 1
                selector.unregister(s)
                del sent[s]  # kept open, unread, until the end
                finished.append(s)
    took = time.time() - start
    peak_kib = max(peak.peak, before)
    still = harness.rss_kib(pid)
    peak.running = False
    streams = list(sent.values())
    print(json.dumps({
        "connections": count, "requests_each": requests, "request_bytes": len(one),
        "seconds_sending": round(took, 1),
        "closed_by_host_while_sending": closed,
        "requests_sent_each_median": (sorted(streams)[len(streams) // 2] // len(one)
                                      if streams else requests),
        "rss_before_mib": round(before / 1024, 1),
        "rss_peak_mib": round(peak_kib / 1024, 1),
        "rss_when_sending_stopped_mib": round(still / 1024, 1)}, indent=1))
    for s in list(sent) + finished:
        s.close()


if __name__ == "__main__":
    main()
