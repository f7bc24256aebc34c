#!/usr/bin/env python3
"""Load and soak tests of `pallun serve`, each on a server of its own.

Load: 200 clients at once post 1,000 uploads in five sessions (a text field
and one to three small random files each, some under one field name); every
answer is 200 with SaveAll true, every file arrives byte for byte, and the
temporary folder is empty afterwards.

Soak: small requests (uploads and form pages) from 16 clients on kept-alive
connections; the server's resident memory after a warm-up and at the end stay
within 16 MiB of each other, and it holds no more file descriptors at the end
than at the start.

    python3 soak_test.py --pallun build/default/pallun [Load|Soak ...]
    PALLUN_SOAK_REQUESTS=10000 python3 soak_test.py --pallun build/default/pallun Soak

PALLUN_SOAK_REQUESTS sets the soak's request count (2,000 by default);
PALLUN_SOAK_SEED replays the random file sizes and contents of a run.
"""

import http.client
import json
import os
import queue
import random
import re
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_fixture import Server, multipart, run_groups  # noqa: E402

PALLUN = None
SEED = int(os.environ.get("PALLUN_SOAK_SEED", str(time.time_ns() % 1000000007)))
SOAK_REQUESTS = int(os.environ.get("PALLUN_SOAK_REQUESTS", "2000"))
COOKIE = re.compile(r"^(ASPSESSIONID[A-Z]{8})=([A-P]{32});")
# A client waits this long for an answer: its session may have many pages queued ahead of it.
CLIENT_TIMEOUT = 120
RSS_MARGIN = 16 << 20
FD_SLACK = 2


class Client:
    """One client on one kept-alive connection (reopened when the server closes it)."""

    def __init__(self, server):
        self.connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=CLIENT_TIMEOUT)

    def request(self, method, path, body=None, headers=None, close=False):
        headers = dict(headers or {})
        if close:
            headers["Connection"] = "close"
        self.connection.request(method, path, body=body, headers=headers)
        response = self.connection.getresponse()
        data = response.read()
        if response.will_close:
            self.connection.close()
        return response, data

    def upload(self, cookie, parts, close=False):
        body, ctype = multipart(parts)
        response, data = self.request("POST", "/upload", body, {
            "Content-Type": ctype, "Accept": "application/json", "Cookie": cookie}, close)
        assert response.status == 200, (response.status, data[:500])
        return json.loads(data)

    def close(self):
        self.connection.close()


def new_session(server):
    """A session opened by the form page: (Cookie header value, SessionID)."""
    client = Client(server)
    body, ctype = multipart([("t", "open")])
    response, data = client.request("POST", "/upload", body, {"Content-Type": ctype, "Accept": "application/json"})
    assert response.status == 200, (response.status, data[:500])
    name, token = COOKIE.match(response.getheader("Set-Cookie")).groups()
    client.close()
    return "%s=%s" % (name, token), json.loads(data)["sessionId"]


def check_result(result, parts, session_id):
    """The page's JSON for `parts`: every part listed as sent, every file saved, no error."""
    assert (result["saved"], result["Errors"], result["CurrError"]) == (True, "", ""), result
    assert result["sessionId"] == session_id, (result["sessionId"], session_id)
    files = [p for p in parts if len(p) == 3]
    assert result["fileCount"] == len(files), result
    got = [(f["name"], f["value"] if f["kind"] == "text" else f["fileName"], f["size"], f["saved"])
           for f in result["fields"]]
    want = [(p[0], p[1], len(p[1]), False) if len(p) == 2 else (p[0], p[1], len(p[2]), True) for p in parts]
    assert got == want, (got, want)


def run_clients(server, count, work, job):
    """`count` threads, each with its own Client connected before any starts,
    take items from `work` and pass each with their Client to `job`; the first
    failure is raised once all have stopped. Returns the most requests that
    were under way at once."""
    items = queue.SimpleQueue()
    for item in work:
        items.put(item)
    failures = []
    ready = threading.Barrier(count)
    lock = threading.Lock()
    under_way = [0, 0]  # now, most

    def client_loop(client):
        try:
            client.connection.connect()
            ready.wait(CLIENT_TIMEOUT)
            while not failures:
                try:
                    item = items.get_nowait()
                except queue.Empty:
                    return
                with lock:
                    under_way[0] += 1
                    under_way[1] = max(under_way)
                try:
                    job(client, item)
                finally:
                    with lock:
                        under_way[0] -= 1
        except BaseException as e:  # noqa: B902 - reported below with the rest
            failures.append(e)
            ready.abort()
        finally:
            client.close()

    threads = [threading.Thread(target=client_loop, args=(Client(server),)) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]
    return under_way[1]


def vm_rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def fd_targets(pid):
    """What the server's descriptors point at, for a failure message."""
    folder = "/proc/%d/fd" % pid
    out = []
    for fd in os.listdir(folder):
        try:
            out.append(os.readlink(os.path.join(folder, fd)))
        except OSError:
            pass
    return sorted(out)


class Load(unittest.TestCase):
    CLIENTS = 200
    UPLOADS = 1000
    SESSIONS = 5

    def test_concurrent_uploads_in_a_few_sessions(self):
        rng = random.Random(SEED)
        # Requests wait in their session's queue while counted as under way: room for all of them.
        # All clients share one address: no per-address caps.
        with Server(PALLUN, "--max-concurrent", str(self.CLIENTS * 2), "--max-connections-per-client", "0",
                    "--max-requests-per-client", "0") as server:
            sessions = [new_session(server) for _ in range(self.SESSIONS)]
            uploads = []
            expected = {}
            for n in range(self.UPLOADS):
                parts = [("title", "upload %d" % n)]
                for k in range(rng.randint(1, 3)):
                    # Mostly a few KiB; now and then around one 64 KiB read of the body.
                    size = rng.choice([rng.randint(1, 8192)] * 6 + [rng.randint(60000, 140000), 1, 65536])
                    name = "u%04d-%d.%s" % (n, k, rng.choice(["txt", "zip", "png", "pdf"]))
                    data = rng.randbytes(size)
                    # Some files share a field name with the file before them.
                    field = parts[-1][0] if k and rng.random() < 0.5 else "file%d" % k
                    parts.append((field, name, data))
                    expected[name] = data
                uploads.append((sessions[n % self.SESSIONS], parts))

            def job(client, item):
                (cookie, session_id), parts = item
                check_result(client.upload(cookie, parts), parts, session_id)

            started = time.monotonic()
            most = run_clients(server, self.CLIENTS, uploads, job)
            seconds = time.monotonic() - started

            saved = server.files("uploads")
            self.assertEqual(sorted(saved), sorted(expected))
            for name, data in expected.items():
                self.assertEqual(saved[name], data, name)
            self.assertEqual(server.files("temp"), {})
            print("\nload: %d uploads (%d files, %.1f MiB) from %d clients (%d under way at most) in %d sessions: "
                  "%.1f s" % (self.UPLOADS, len(expected), sum(map(len, expected.values())) / 1048576,
                              self.CLIENTS, most, self.SESSIONS, seconds), file=sys.stderr)


class Soak(unittest.TestCase):
    CLIENTS = 16
    SESSIONS = 4

    def test_memory_and_descriptors_stay_flat(self):
        rng = random.Random(SEED + 1)
        total = SOAK_REQUESTS
        warm_up = max(500, total // 10)
        with Server(PALLUN, "--max-requests-per-client", "0") as server:  # 16 clients, one address
            pid = server.process.pid
            fds_at_start = open_fds(pid)
            sessions = [new_session(server) for _ in range(self.SESSIONS)]
            expected = {}
            lock = threading.Lock()

            def request(n):
                """Three in four upload a small file, the rest get the form page; every
                97th closes its connection, so that connections come and go too."""
                return (n, sessions[n % self.SESSIONS], rng.randint(1, 4096), n % 97 == 0)

            def job(client, item):
                n, (cookie, session_id), size, close = item
                if n % 4 == 3:
                    response, page = client.request("GET", "/", headers={"Cookie": cookie}, close=close)
                    assert response.status == 200 and b"multipart/form-data" in page, response.status
                    return
                name = "s%05d.txt" % n
                data = random.Random(n).randbytes(size)
                parts = [("note", "request %d" % n), ("file1", name, data)]
                check_result(client.upload(cookie, parts, close), parts, session_id)
                with lock:
                    expected[name] = data

            started = time.monotonic()
            run_clients(server, self.CLIENTS, [request(n) for n in range(warm_up)], job)
            rss_warm = vm_rss(pid)
            run_clients(server, self.CLIENTS, [request(n) for n in range(warm_up, total)], job)
            seconds = time.monotonic() - started
            rss_end = vm_rss(pid)

            # The server closes a connection once it reads the client's close;
            # it may take a moment to get there.
            deadline = time.monotonic() + 10
            while (fds_at_end := open_fds(pid)) > fds_at_start + FD_SLACK and time.monotonic() < deadline:
                time.sleep(0.05)
            print("\nsoak: %d requests from %d clients in %.1f s; VmRSS %.1f MiB after %d, %.1f MiB at the end; "
                  "%d descriptors at the start, %d at the end"
                  % (total, self.CLIENTS, seconds, rss_warm / 1048576, warm_up, rss_end / 1048576,
                     fds_at_start, fds_at_end), file=sys.stderr)
            # A sanitizer's shadow memory and quarantine make resident memory
            # meaningless there; the other checks still hold.
            if not os.environ.get("PALLUN_SANITIZED"):
                self.assertLessEqual(rss_end, rss_warm + RSS_MARGIN)
            self.assertLessEqual(fds_at_end, fds_at_start + FD_SLACK, fd_targets(pid))

            saved = server.files("uploads")
            self.assertEqual(len(saved), len(expected))
            for name, data in expected.items():
                self.assertEqual(saved[name], data, name)
            self.assertEqual(server.files("temp"), {})


def main():
    print("seed %d (PALLUN_SOAK_SEED replays it)" % SEED, file=sys.stderr)
    run_groups(globals(), ["Load", "Soak"], __doc__)


if __name__ == "__main__":
    main()
