#!/usr/bin/env python3
"""How `pallun serve` reads request bodies: the interim answer to Expect, chunked
bodies streamed like bodies of a known length (the same results, the same
limits, bounded memory), and honest uploads served while other addresses hold
connections open with bodies that never come.

    python3 stream_test.py --pallun build/default/pallun [Expect|Chunked|Memory|Lockout ...]
"""

import concurrent.futures
import json
import os
import random
import re
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_fixture import Server, multipart, read_head, run_groups  # noqa: E402

MIB = 1 << 20
# Files of any type and size are saved, so a page's answer does not depend on them.
OPEN = ("--allow-exts", "", "--max-size", "2000000000")


def connect(server, source=None, timeout=20):
    return socket.create_connection(("127.0.0.1", server.port), timeout=timeout,
                                    source_address=(source, 0) if source else None)


def head(server, ctype, length=None, expect=False, extra=b""):
    framing = b"Content-Length: %d\r\n" % length if length is not None else b"Transfer-Encoding: chunked\r\n"
    return (b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: application/json\r\nContent-Type: %s\r\n"
            b"%sConnection: close\r\n%s%s\r\n"
            % (server.port, ctype.encode(), framing, b"Expect: 100-continue\r\n" if expect else b"", extra))


def chunked(body, sizes):
    """`body` in chunks whose sizes cycle through `sizes`, then the last chunk."""
    out, at, i = [], 0, 0
    while at < len(body):
        piece = body[at:at + sizes[i % len(sizes)]]
        out.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
        at += len(piece)
        i += 1
    return b"".join(out) + b"0\r\n\r\n"


def read_all(sock):
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except (ConnectionResetError, TimeoutError):
        pass
    return data


def statuses(reply):
    return [int(m) for m in re.findall(rb"(?:^|\r\n)HTTP/1\.[01] (\d{3}) ", reply)]


def decoded(reply):
    """The status and the JSON of a page's answer (chunked or up to the close)."""
    head_, _, payload = reply.partition(b"\r\n\r\n")
    status = int(head_.split()[1])
    if b"transfer-encoding: chunked" in head_.lower():
        body = b""
        while True:
            line, _, payload = payload.partition(b"\r\n")
            size = int(line.split(b";")[0], 16)
            if size == 0:
                break
            body += payload[:size]
            payload = payload[size + 2:]
        payload = body
    return status, json.loads(payload)


def rows(result):
    return [(f["name"], f["value"] if f["kind"] == "text" else f["fileName"], f.get("ext"), f["size"], f["saved"])
            for f in result["fields"]]


class Expect(unittest.TestCase):
    """One write at a time per connection: a 100 Continue goes out only while no
    final answer is decided, and never after one."""

    def test_body_sent_with_the_header_gets_no_interim(self):
        """Clients that send Expect and their body at once, many together: one
        final answer each, no 100 Continue (a page may answer while an interim
        answer would still be written)."""
        # No per-address caps: a client's next connection may come before
        # the server has seen its last one close.
        with Server(PALLUN, "--overwrite", "--max-new-sessions", "0", "--max-requests-per-client", "0",
                    "--max-connections-per-client", "0", *OPEN) as server:
            body, ctype = multipart([("t", "v"), ("f", "a.txt", b"x" * 3000)])

            def one(_):
                sock = connect(server)
                sock.sendall(head(server, ctype, len(body), expect=True) + body)
                reply = read_all(sock)
                sock.close()
                return statuses(reply)

            with concurrent.futures.ThreadPoolExecutor(32) as pool:
                got = list(pool.map(one, range(200)))
            self.assertEqual(got, [[200]] * 200)

    def test_refused_requests_get_no_interim(self):
        """Uploads that may not make a session (two new sessions a minute here),
        asking together: 429 alone, never followed by 100 Continue; the served
        ones get 100 Continue, then their answer."""
        with Server(PALLUN, "--max-new-sessions", "2", *OPEN) as server:
            body, ctype = multipart([("t", "v")])
            start = threading.Barrier(30)

            def one(_):
                sock = connect(server)
                start.wait()
                sock.sendall(head(server, ctype, len(body), expect=True))
                first = read_head(sock)
                if first.startswith(b"HTTP/1.1 100 "):
                    sock.sendall(body)
                reply = first + read_all(sock)
                sock.close()
                return statuses(reply)

            with concurrent.futures.ThreadPoolExecutor(30) as pool:
                got = list(pool.map(one, range(30)))
            self.assertTrue(all(s in ([429], [100, 200]) for s in got), got)
            self.assertGreaterEqual(got.count([100, 200]), 1)
            self.assertGreaterEqual(got.count([429]), 20)

    def test_refusals_before_the_body(self):
        """A body over --max-request, or an upload while the requests under way
        are at their cap: the refusal alone."""
        with Server(PALLUN, "--max-request", "1000000", "--max-concurrent", "1", *OPEN) as server:
            _, ctype = multipart([("t", "v")])
            sock = connect(server)
            sock.sendall(head(server, ctype, 2000000, expect=True))
            self.assertEqual(statuses(read_all(sock)), [413])
            sock.close()
            # Four requests under way for the one page slot: a fifth is refused.
            held = []
            for _ in range(4):
                held.append(connect(server))
                held[-1].sendall(head(server, ctype, 100, expect=True))
                self.assertTrue(read_head(held[-1]).startswith(b"HTTP/1.1 100 "))
            sock = connect(server)
            sock.sendall(head(server, ctype, 100, expect=True))
            self.assertEqual(statuses(read_all(sock)), [503])
            sock.close()
            for sock in held:
                sock.close()


class Chunked(unittest.TestCase):
    """A chunked body gives the page what the same body with a Content-Length
    gives, and meets the same limits."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(PALLUN, "--overwrite", "--max-request", str(4 * MIB), "--max-parts", "50",
                            "--read-timeout", "2", "--body-grace", "1", "--min-body-rate", "1000",
                            *OPEN).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def send(self, data):
        sock = connect(self.server)
        sock.sendall(data)
        reply = read_all(sock)
        sock.close()
        return reply

    def test_same_answer_as_content_length(self):
        rng = random.Random(7)
        big = bytes(rng.randrange(256) for _ in range(600000))
        bodies = {
            "fields and files": multipart([("t", "v"), ("t", "w" * 5000), ("f", "a.txt", b"abc"),
                                           ("f", "", b""), ("g", "big.bin", big), ("u", "x" * 70000)]),
            # The delimiter straddles the hand-off's 256 KiB buffers.
            "file across buffers": multipart([("g", "b.bin", b"\r\n--" * 100000), ("t", "after")]),
            "cut off": (multipart([("t", "v"), ("f", "a.txt", b"x" * 10000)])[0][:-20],
                        multipart([])[1]),
            "empty": (b"", multipart([])[1]),
            # An answer of about 1 MiB: it waits for its reader in a spool file.
            "large answer": multipart([("t%d" % i, "%04d" % i * 6250) for i in range(40)]),
            # Exactly --max-request: the page's answer, not a 413 after it.
            "at the limit": multipart([("g", "c.bin", b"z" * (4 * MIB - len(multipart([("g", "c.bin", b"")])[0])))]),
        }
        for label, (body, ctype) in bodies.items():
            status, expected = decoded(self.send(head(self.server, ctype, len(body)) + body))
            if label == "large answer":
                self.assertEqual(rows(expected), [("t%d" % i, "%04d" % i * 6250, None, 25000, False)
                                                  for i in range(40)])
            for sizes in ([1, 2, 3, 5, 7], [1000], [65536], [300000], [rng.randrange(1, 100000) for _ in range(20)]):
                if sizes == [1, 2, 3, 5, 7] and len(body) > 100000:
                    continue
                with self.subTest(label, sizes=sizes[:3]):
                    got = decoded(self.send(head(self.server, ctype) + chunked(body, sizes)))
                    self.assertEqual(got[0], status)
                    self.assertEqual(rows(got[1]) if "fields" in got[1] else got[1],
                                     rows(expected) if "fields" in expected else expected)
        self.assertEqual(self.server.files("uploads")["b.bin"], b"\r\n--" * 100000)

    def test_limits(self):
        """--max-request as the body grows past it (413), --max-parts as the
        parts arrive (413), bad chunk framing (400), a stall (408)."""
        many, ctype = multipart([("t%d" % i, "v") for i in range(60)])
        for label, data, status, code in [
            ("too large", chunked(b"x" * (5 * MIB), [65536]), 413, "too_large"),
            ("too many parts", chunked(many, [100]), 413, "too_many_parts"),
            ("bad chunk size", b"5\r\nabcde\r\nzz\r\n", 400, "bad_request"),
            ("bad chunk end", b"5\r\nabcdeXY\r\n0\r\n\r\n", 400, "bad_request"),
            ("trickled", b"5\r\n--abc\r\n", 408, "too_slow"),
        ]:
            with self.subTest(label):
                reply = self.send(head(self.server, ctype) + data)
                self.assertEqual(statuses(reply), [status], reply[:200])
                self.assertEqual(json.loads(reply.partition(b"\r\n\r\n")[2])["error"]["code"], code)


class Memory(unittest.TestCase):
    """Four chunked uploads of a 99 MiB file each at once: the server's peak
    resident memory stays under 64 MiB, and every file is saved whole."""

    def test_chunked_uploads_are_not_held(self):
        if os.environ.get("PALLUN_SANITIZED"):
            self.skipTest("resident memory means nothing under a sanitizer")
        size = 99 * MIB
        block = bytes(range(256)) * 256  # 64 KiB
        with Server(PALLUN, *OPEN) as server:
            def one(n):
                name = "f%d.bin" % n
                ctype = "multipart/form-data; boundary=B"
                before = b'--B\r\nContent-Disposition: form-data; name="f"; filename="%s"\r\n\r\n' % name.encode()
                after = b"\r\n--B--\r\n"
                sock = connect(server, timeout=120)
                sock.sendall(head(server, ctype) + b"%x\r\n" % len(before) + before + b"\r\n")
                for _ in range(size // len(block)):
                    sock.sendall(b"10000\r\n" + block + b"\r\n")
                sock.sendall(b"%x\r\n" % len(after) + after + b"\r\n0\r\n\r\n")
                reply = read_all(sock)
                sock.close()
                return statuses(reply)

            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                got = list(pool.map(one, range(4)))
            with open("/proc/%d/status" % server.process.pid) as f:
                hwm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
            print("\nfour chunked 99 MiB uploads: peak resident %.1f MiB" % (hwm / MIB), file=sys.stderr)
            self.assertEqual(got, [[200]] * 4)
            for n in range(4):
                path = server.path("uploads", "f%d.bin" % n)
                self.assertEqual(os.path.getsize(path), size)
                os.remove(path)
            self.assertLess(hwm, 64 * MIB)


class Lockout(unittest.TestCase):
    """Four addresses with eight connections each that send an upload's header
    declaring 100 MiB and no body (two of them: 300 KiB of it, enough for its
    page to start), and reconnect whenever closed: uploads and the form from a
    fifth address are served all the same."""

    SECONDS = 15

    def test_waiting_bodies_do_not_lock_out_uploads(self):
        with Server(PALLUN, "--overwrite", *OPEN) as server:
            stop = threading.Event()
            body, ctype = multipart([("t", "v"), ("f", "a.txt", b"y" * MIB)])
            slow = head(server, ctype, 100 * MIB)
            started = slow + b"--" + ctype.split("=")[1].encode() + b"\r\n" + b"x" * 300000

            def attacker(source):
                while not stop.is_set():
                    try:
                        sock = connect(server, source, timeout=1)
                        sock.sendall(started if source in ("127.0.0.4", "127.0.0.5") else slow)
                        while not stop.is_set():
                            try:
                                if not sock.recv(65536):
                                    break
                            except TimeoutError:
                                continue
                        sock.close()
                    except OSError:
                        time.sleep(0.05)

            threads = [threading.Thread(target=attacker, args=("127.0.0.%d" % a,), daemon=True)
                       for a in range(2, 6) for _ in range(8)]
            for t in threads:
                t.start()
            time.sleep(1)  # every attacking connection has sent its header
            served = refused = 0
            form, other = [], []
            cookie = b""
            deadline = time.monotonic() + self.SECONDS
            try:
                while time.monotonic() < deadline:
                    sock = connect(server, "127.0.0.6")
                    # One visitor: its session's cookie, once it has one.
                    sock.sendall(head(server, ctype, len(body), extra=cookie) + body)
                    reply = read_all(sock)
                    sock.close()
                    if statuses(reply) == [200]:
                        served += 1
                        if not cookie:
                            found = re.search(rb"Set-Cookie: ([^;]+);", reply)
                            cookie = b"Cookie: " + found.group(1) + b"\r\n"
                    else:
                        refused += 1
                        other.append(statuses(reply))
                    sock = connect(server, "127.0.0.6")
                    sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    form.append(statuses(read_all(sock)))
                    sock.close()
            finally:
                stop.set()
                for t in threads:
                    t.join()
            print("\nlockout: %d of %d uploads served under attack" % (served, served + refused), file=sys.stderr)
            self.assertGreater(served, 0)
            self.assertGreaterEqual(served, 0.9 * (served + refused), other[:10])
            self.assertEqual(form, [[200]] * len(form))


    def test_unread_answers_do_not_lock_out_uploads(self):
        """32 clients from four addresses whose answers (4 MiB each) they never
        read: their pages are done, so they hold no page slot, and uploads
        from a fifth address are served."""
        with Server(PALLUN, "--overwrite", *OPEN) as server:
            body, ctype = multipart([("t%d" % i, "v" * 2000) for i in range(2000)])
            held = []
            try:
                for a in range(2, 6):
                    for _ in range(8):
                        sock = socket.socket()
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                        sock.bind(("127.0.0.%d" % a, 0))
                        sock.connect(("127.0.0.1", server.port))
                        sock.sendall(head(server, ctype, len(body)) + body)
                        held.append(sock)
                small, small_type = multipart([("t", "v"), ("f", "a.txt", b"y" * 1000)])

                def upload():
                    sock = connect(server, "127.0.0.6")
                    sock.sendall(head(server, small_type, len(small)) + small)
                    reply = statuses(read_all(sock))
                    sock.close()
                    return reply

                # Once their pages are done (a moment; longer under a sanitizer),
                # the answers waiting for their readers hold no page slot.
                deadline = time.monotonic() + 20
                while upload() != [200] and time.monotonic() < deadline:
                    time.sleep(0.1)
                got = [upload() for _ in range(20)]
                with open("/proc/%d/status" % server.process.pid) as f:
                    rss = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))
                print("\nunread answers: VmRSS %.1f MiB with 32 answers waiting" % (rss / MIB), file=sys.stderr)
                self.assertEqual(got, [[200]] * 20)
            finally:
                for sock in held:
                    sock.close()


def main():
    run_groups(globals(), ["Expect", "Chunked", "Memory", "Lockout"], __doc__)


if __name__ == "__main__":
    main()
