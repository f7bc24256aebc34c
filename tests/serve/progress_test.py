#!/usr/bin/env python3
"""`pallun serve`'s upload progress: an upload posted to /upload?progressid=ID
is followed at GET /progress/ID while its body arrives, then reads done.

    python3 progress_test.py --pallun build/default/pallun
"""

import argparse
import os
import socket
import sys
import time
import unittest

import requests

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_fixture import Server, multipart  # noqa: E402

PALLUN = None


def progress(server, ident):
    r = requests.get(server.url + "progress/" + ident, timeout=10)
    assert r.status_code == 200, r.status_code
    return r.json()


def wait_for(server, ident, wanted, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        figures = progress(server, ident)
        if wanted(figures) or time.monotonic() > deadline:
            return figures
        time.sleep(0.05)


class Progress(unittest.TestCase):
    def test_an_upload_is_followed_then_done(self):
        body, ctype = multipart([("t", "v"), ("f", "big.txt", os.urandom(3 << 20))])
        with Server(PALLUN, "--max-size", "10000000") as server:
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=20)
            sock.sendall(b"POST /upload?x=1&progressid=up-1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n"
                         b"Content-Type: %s\r\nContent-Length: %d\r\n\r\n"
                         % (server.port, ctype.encode(), len(body)) + body[:1 << 20])
            # Part of the body has come: the page has read some of it, not all.
            during = wait_for(server, "up-1", lambda f: f["bytesRead"] > 0 and f["fileName"])
            self.assertEqual(during["totalBytes"], len(body))
            self.assertLess(during["bytesRead"], len(body))
            self.assertEqual(during["fileName"], "big.txt")
            self.assertFalse(during["done"])
            self.assertLess(during["percent"], 100)
            sock.sendall(body[1 << 20:])
            answer = b""
            while chunk := sock.recv(65536):
                answer += chunk
            sock.close()
            self.assertIn(b" 200 ", answer.split(b"\r\n", 1)[0])
            after = wait_for(server, "up-1", lambda f: f["done"])
            self.assertEqual((after["done"], after["failed"], after["percent"], after["bytesRead"]),
                             (True, False, 100, len(body)))

    def test_a_body_cut_off_reads_failed(self):
        body, ctype = multipart([("f", "cut.txt", os.urandom(2 << 20))])
        with Server(PALLUN) as server:
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=20)
            sock.sendall(b"POST /upload?progressid=cut HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                         b"Content-Type: %s\r\nContent-Length: %d\r\n\r\n"
                         % (server.port, ctype.encode(), len(body)) + body[:600000])
            wait_for(server, "cut", lambda f: f["bytesRead"] > 0)
            sock.close()
            after = wait_for(server, "cut", lambda f: f["failed"])
            self.assertEqual((after["done"], after["failed"]), (False, True))

    def test_unknown_and_malformed_identifiers_read_as_zeros(self):
        with Server(PALLUN) as server:
            for ident in ("nobody", "x" * 33, "a%2Fb", ""):
                with self.subTest(ident=ident):
                    self.assertEqual(progress(server, ident),
                                     {"bytesRead": 0, "totalBytes": 0, "percent": 0, "bytesPerSecond": 0.0,
                                      "secondsLeft": 0, "fileName": "", "done": False, "failed": False})


def main():
    global PALLUN
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--pallun", required=True)
    args = parser.parse_args()
    PALLUN = os.path.abspath(args.pallun)
    result = unittest.TextTestRunner(verbosity=2).run(unittest.TestLoader().loadTestsFromTestCase(Progress))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
