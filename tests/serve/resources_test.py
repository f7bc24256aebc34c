#!/usr/bin/env python3
"""`pallun serve` under pressure on its own resources: text fields that would
fill its memory, a low open-file limit, a restart after kill -9, a full disk.

    python3 resources_test.py --pallun build/default/pallun [FieldLimit|Memory|Descriptors|Sweep|DiskFull ...]

Memory exits 77 (skipped) under the sanitizer build (PALLUN_SANITIZED), and
DiskFull where no small tmpfs can be mounted (not root, no mount).
"""

import argparse
import json
import os
import resource
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

try:
    import requests
except ImportError:  # pragma: no cover - reported as a failure with the fix
    sys.exit("resources_test.py needs Python requests (Debian: python3-requests)")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_fixture import Server, multipart  # noqa: E402

PALLUN = None
MIB = 1 << 20
JSON = {"Accept": "application/json"}
BOUNDARY = b"----PallunFieldLimit"
CTYPE = "multipart/form-data; boundary=" + BOUNDARY.decode()


def http():
    s = requests.Session()
    s.trust_env = False
    return s


def text_field_body(size, name=b"t"):
    """(head, tail) of a body of one text field of `size` bytes, sent between them."""
    head = b"--" + BOUNDARY + b'\r\nContent-Disposition: form-data; name="' + name + b'"\r\n\r\n'
    return head, b"\r\n--" + BOUNDARY + b"--\r\n"


def request_head(server, length, json_answer=True, extra=b""):
    return (b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n%sContent-Type: %s\r\n"
            b"Content-Length: %d\r\n%s\r\n" % (server.port, b"Accept: application/json\r\n" if json_answer else b"", CTYPE.encode(), length, extra))


def read_answer(sock, timeout=30):
    """Everything the server sends until it closes (or `timeout`)."""
    sock.settimeout(timeout)
    data = b""
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                break
            data += piece
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def send_text_field(server, size, sent_before_reading=None, json_answer=True):
    """Posts one text field of `size` bytes; with `sent_before_reading`, sends
    only that many of its bytes, then reads the answer. Returns (answer, bytes sent)."""
    head, tail = text_field_body(size)
    sock = socket.create_connection(("127.0.0.1", server.port))
    sock.sendall(request_head(server, len(head) + size + len(tail), json_answer) + head)
    chunk = b"a" * MIB
    sent = 0
    goal = size if sent_before_reading is None else sent_before_reading
    try:
        while sent < goal:
            n = min(len(chunk), goal - sent)
            sock.sendall(chunk[:n])
            sent += n
        if sent_before_reading is None:
            sock.sendall(tail)
    except (BrokenPipeError, ConnectionResetError):
        pass
    answer = read_answer(sock)
    sock.close()
    return answer, sent


def status_of(answer):
    line = answer.split(b"\r\n", 1)[0].split()
    return int(line[1]) if len(line) > 1 else None


def body_of(answer):
    return answer.partition(b"\r\n\r\n")[2]


def peak_memory(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


class FieldLimit(unittest.TestCase):
    """--max-field-size: a text field over it is refused with 413 while it
    arrives; one up to it, and file parts of any size, are taken."""

    def test_the_limit_and_its_edges(self):
        with Server(PALLUN, "--max-field-size", "100", "--allow-exts", "") as server:
            for size, status in [(100, 200), (101, 413)]:
                with self.subTest(size=size):
                    r = http().post(server.url + "upload", headers=JSON,
                                    files={"f": ("a.txt", b"x" * 5000)}, data={"t": "v" * size})
                    # (requests sends the text field first)
                    self.assertEqual(r.status_code, status, r.text)
                    if status == 413:
                        self.assertEqual(r.json()["error"]["code"], "field_too_large")
                        self.assertIn("100 字节", r.json()["error"]["message"])
                        self.assertEqual(r.headers.get("Connection"), "close")
                    else:
                        self.assertEqual([f["size"] for f in r.json()["fields"]], [100, 5000])
            # The page of a browser: the short refusal page; a chunked body
            # (read whole) is held to the same limit.
            r = http().post(server.url + "upload", data={"t": "v" * 101}, files={"f": ("a.txt", b"x")})
            self.assertEqual(r.status_code, 413)
            self.assertIn("text/html", r.headers["Content-Type"])
            self.assertIn("文本字段", r.text)
            body, ctype = multipart([("t", "v" * 101)])
            r = http().post(server.url + "upload", headers=dict(JSON, **{"Content-Type": ctype}),
                            data=iter([body[:50], body[50:]]))
            self.assertEqual((r.status_code, r.json()["error"]["code"]), (413, "field_too_large"))
            # Nothing of the refused requests is left; the server goes on.
            self.assertEqual(os.listdir(server.path("temp")), [])
            r = http().post(server.url + "upload", headers=JSON, data={"t": "ok"}, files={"f": ("b.txt", b"x")})
            self.assertEqual(r.status_code, 200, r.text)

    def test_refused_before_the_body_is_read(self):
        """The default limit is 1 MiB: a 64 MiB field is answered once a little
        past 1 MiB of it came, with the rest never sent; 0 lifts the limit to the
        request's."""
        with Server(PALLUN, "--max-request", str(100 * MIB)) as server:
            answer, _ = send_text_field(server, 64 * MIB, sent_before_reading=3 * MIB)
            self.assertEqual(status_of(answer), 413, answer[:300])
            self.assertEqual(json.loads(body_of(answer))["error"]["code"], "field_too_large")
            answer, _ = send_text_field(server, MIB)
            self.assertEqual(status_of(answer), 200, answer[:300])
        with Server(PALLUN, "--max-request", str(100 * MIB), "--max-field-size", "0") as server:
            answer, _ = send_text_field(server, 3 * MIB)
            self.assertEqual(status_of(answer), 200, answer[:300])
            self.assertEqual(json.loads(body_of(answer))["fields"][0]["value"], "a" * (3 * MIB))
            # A long value of characters of two to four bytes (cut anywhere by
            # the reads, and by the answer's slices), in JSON and in the page.
            value = "é中😀a" * 300000
            r = http().post(server.url + "upload", headers=JSON, data={"t": value}, files={"f": ("a.txt", b"x")})
            self.assertEqual(r.status_code, 200, r.text[:300])
            self.assertEqual(r.json()["fields"][0]["value"], value)
            r = http().post(server.url + "upload", data={"t": value}, files={"f": ("b.txt", b"x")})
            self.assertIn('<td class="v">' + value + "</td>", r.text)


class Memory(unittest.TestCase):
    """Peak resident memory of the server (VmHWM) under large text fields."""

    def test_concurrent_large_fields_are_refused_in_little_memory(self):
        with Server(PALLUN, "--max-request", str(200 * MIB)) as server:
            time.sleep(0.2)
            base = peak_memory(server.process.pid)
            answers = [None] * 4

            def one(i):
                answers[i] = send_text_field(server, 99 * MIB)[0]

            threads = [threading.Thread(target=one, args=(i,)) for i in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            grown = peak_memory(server.process.pid) - base
            print("four 99 MiB text fields, default limit: peak %.1f MiB over the idle server" % (grown / MIB))
            self.assertEqual([status_of(a) for a in answers], [413] * 4)
            self.assertLess(grown, 128 * MIB)

    def test_a_held_text_field_costs_its_text_once(self):
        """With --max-field-size 0 a 20 MiB field is held as text (UTF-16, two
        bytes a byte) and answered; the answer is written in pieces."""
        with Server(PALLUN, "--max-request", str(200 * MIB), "--max-field-size", "0") as server:
            time.sleep(0.2)
            base = peak_memory(server.process.pid)
            answer, _ = send_text_field(server, 20 * MIB)
            grown = peak_memory(server.process.pid) - base
            print("one 20 MiB text field, no limit: peak %.1f MiB over the idle server" % (grown / MIB))
            self.assertEqual(status_of(answer), 200, answer[:300])
            self.assertLess(grown, BOUND_20MIB)


# Two bytes of text a byte held, and what answering it costs on top (see the report).
BOUND_20MIB = 2 * 20 * MIB + 16 * MIB


class Descriptors(unittest.TestCase):
    """Under a low open-file limit the pages' temporary files are all removed:
    a page keeps fewer files open, and its temporary folder stays open for its
    removals."""

    def test_many_files_under_a_low_limit_leave_nothing(self):
        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

        body, ctype = multipart([("f", "a%d.txt" % i, b"x" * 100) for i in range(300)])
        with Server(PALLUN, "--allow-exts", "", "--max-parts", "1000", "--max-concurrent", "64",
                    "--max-requests-per-client", "0", "--max-new-sessions", "0",
                    "--max-connections-per-client", "0", preexec_fn=low_limit) as server:
            statuses = []

            def one():
                r = http().post(server.url + "upload", headers=dict(JSON, **{"Content-Type": ctype}), data=body,
                                timeout=120)
                statuses.append(r.status_code)

            threads = [threading.Thread(target=one) for _ in range(32)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(len(statuses), 32)
            # One request saves the 300 files, the others find them there (422).
            self.assertTrue(set(statuses) <= {200, 422}, statuses)
            self.assertEqual(len(os.listdir(server.path("uploads"))), 300)
            self.assertEqual(os.listdir(server.path("temp")), [])
            log = server.current_log()
            self.assertIn("written files open (open-file limit 1024", log)
            self.assertNotIn("could not be removed", log)


    def test_a_removal_that_fails_is_logged(self):
        """A temporary file the page end cannot remove (made immutable while the
        body stalls) is named in the server's log."""
        # The page starts once 256 KiB of the body have come: the cut is past
        # that and well inside the second part, so the first one has ended.
        body, ctype = multipart([("f", "a.txt", b"data"), ("g", "b.exe", b"x" * 1000000)])
        cut = body.index(b"b.exe") + 400000
        with Server(PALLUN, "--allow-exts", "txt") as server:
            sock = socket.create_connection(("127.0.0.1", server.port))
            sock.sendall(b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\nContent-Type: %s\r\n"
                         b"Content-Length: %d\r\n\r\n" % (server.port, ctype.encode(), len(body)) + body[:cut])
            temp = server.path("temp")
            deadline = time.monotonic() + 10
            while not os.listdir(temp) and time.monotonic() < deadline:
                time.sleep(0.02)
            time.sleep(0.3)
            names = os.listdir(temp)
            self.assertEqual(len(names), 1)
            path = os.path.join(temp, names[0])
            if subprocess.run(["chattr", "+i", path], capture_output=True).returncode != 0:
                sock.close()
                self.skipTest("chattr +i is not available here")
            try:
                sock.sendall(body[cut:])
                answer = read_answer(sock)
                sock.close()
                self.assertEqual(status_of(answer), 422, answer[:300])
                server.wait_for_log("1 temporary file(s) could not be removed at the page's end: C:\\temp\\" + names[0])
            finally:
                subprocess.run(["chattr", "-i", path])


class Sweep(unittest.TestCase):
    """A server killed mid-upload leaves its partial files; the next start
    removes those of its own names and nothing else."""

    def test_kill_during_an_upload_then_restart(self):
        data = tempfile.mkdtemp(prefix="pallun-sweep-")
        outside = os.path.join(data, "outside.txt")
        with open(outside, "wb") as f:
            f.write(b"not ours")
        try:
            server = Server(PALLUN, "--allow-exts", "", "--max-size", str(100 * MIB), "--max-request",
                            str(100 * MIB), data=data)
            server.start()
            body, ctype = multipart([("f", "big.bin", b"x" * (60 * MIB))])
            sock = socket.create_connection(("127.0.0.1", server.port))
            sock.sendall(b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: %s\r\nContent-Length: %d"
                         b"\r\n\r\n" % (server.port, ctype.encode(), len(body)) + body[:20 * MIB])
            temp = os.path.join(data, "temp")
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                names = os.listdir(temp)
                if names and os.path.getsize(os.path.join(temp, names[0])) >= 10 * MIB:
                    break
                time.sleep(0.05)
            partial = os.listdir(temp)
            self.assertEqual(len(partial), 1)
            server.signal(signal.SIGKILL)
            server.wait()
            subprocess.run(["rm", "-rf", server.scratch])
            sock.close()

            uploads = os.path.join(data, "uploads")
            planted = {
                # Ours: an unfinished copy (no permission bits), a page's temporary file.
                (uploads, ".pallun-0123456789abcdef.tmp"): (0, True),
                (temp, "photo123456789_2"): (0o644, True),
                # A client's file saved under a name of that pattern keeps its mode.
                (uploads, ".pallun-fedcba9876543210.tmp"): (0o644, False),
                # Names like ours that are not: a short identifier, a leading zero, another user's copy name.
                (temp, "photo12345678"): (0o644, False),
                (temp, "photo012345678"): (0o644, False),
                (uploads, "photo123456789"): (0o644, False),
                (uploads, ".pallun-0123456789abcdeg.tmp"): (0, False),
            }
            for (folder, name), (mode, _) in planted.items():
                path = os.path.join(folder, name)
                with open(path, "wb") as f:
                    f.write(b"data")
                os.chmod(path, mode)
            # Links of our names are never followed, nor removed.
            os.symlink(outside, os.path.join(temp, "link987654321"))
            os.symlink(outside, os.path.join(uploads, ".pallun-00000000000000aa.tmp"))
            os.mkdir(os.path.join(temp, "folder123456789"))

            with Server(PALLUN, data=data) as again:
                log = again.wait_for_log("partial file(s) an earlier run left")
                self.assertIn(partial[0], log)
                for (folder, name), (_, ours) in planted.items():
                    self.assertEqual(os.path.exists(os.path.join(folder, name)), not ours, name)
                self.assertEqual(sorted(os.listdir(temp)),
                                 sorted(["folder123456789", "link987654321", "photo12345678", "photo012345678"]))
                self.assertTrue(os.path.islink(os.path.join(uploads, ".pallun-00000000000000aa.tmp")))
                with open(outside, "rb") as f:
                    self.assertEqual(f.read(), b"not ours")
                r = http().post(again.url + "upload", headers=JSON, files={"f": ("a.txt", b"new")})
                self.assertEqual(r.status_code, 200, r.text)
        finally:
            subprocess.run(["rm", "-rf", data])

    def test_temporary_files_are_left_alone_in_the_upload_folder(self):
        """Where the temporary folder is the upload folder, files named like
        temporary files may be a client's: only unfinished copies go."""
        data = tempfile.mkdtemp(prefix="pallun-sweep-")
        try:
            os.makedirs(os.path.join(data, "uploads"))
            kept = os.path.join(data, "uploads", "photo123456789")
            copy = os.path.join(data, "uploads", ".pallun-0123456789abcdef.tmp")
            for path, mode in ((kept, 0o644), (copy, 0)):
                with open(path, "wb") as f:
                    f.write(b"x")
                os.chmod(path, mode)
            with Server(PALLUN, "--temp-path", "C:\\uploads", data=data) as server:
                log = server.wait_for_log("partial file(s) an earlier run left")
                self.assertIn("the temporary folder is the upload folder", log)
                self.assertTrue(os.path.exists(kept))
                self.assertFalse(os.path.exists(copy))
        finally:
            subprocess.run(["rm", "-rf", data])


class DiskFull(unittest.TestCase):
    """On a full disk the answer is 507 disk_full, nothing partial stays, and
    the next upload that fits is saved."""

    def test_full_disk(self):
        with Server(PALLUN, "--allow-exts", "", "--max-size", str(50 * MIB), data=MOUNT + "/data") as server:
            files = {"f": ("a.bin", b"x" * (3 * MIB))}
            r = http().post(server.url + "upload", headers=JSON, files=files, data={"t": "v"})
            self.assertEqual(r.status_code, 507, r.text)
            result = r.json()
            self.assertEqual([e["code"] for e in result["errors"]], ["disk_full"])
            for language, verdict in (("en", "The server&#39;s disk is full"), ("zh-CN", "服务器的磁盘已满")):
                r = http().post(server.url + "upload", headers={"Accept-Language": language}, files=files)
                self.assertEqual(r.status_code, 507)
                self.assertIn(verdict, r.text)
                self.assertIn('data-code="disk_full"', r.text)
            self.assertEqual(os.listdir(server.path("temp")), [])
            self.assertEqual(os.listdir(server.path("uploads")), [])
            r = http().post(server.url + "upload", headers=JSON, files={"f": ("b.bin", b"x" * 1000)})
            self.assertEqual(r.status_code, 200, r.text)


MOUNT = None


def mount_small_disk():
    """A 2 MiB tmpfs, or None where none can be mounted."""
    global MOUNT
    folder = tempfile.mkdtemp(prefix="pallun-full-")
    try:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", folder], capture_output=True)
    except OSError:
        done = None
    if done is None or done.returncode != 0:
        os.rmdir(folder)
        return None
    MOUNT = folder
    return folder


def main():
    global PALLUN
    parser = argparse.ArgumentParser()
    parser.add_argument("--pallun", required=True)
    parser.add_argument("groups", nargs="*")
    args = parser.parse_args()
    PALLUN = os.path.abspath(args.pallun)
    groups = args.groups or ["FieldLimit", "Descriptors", "Sweep"]
    if "Memory" in groups and os.environ.get("PALLUN_SANITIZED"):
        print("sanitized build: resident memory says nothing here; skipped")
        return 77
    mounted = None
    if "DiskFull" in groups:
        mounted = mount_small_disk()
        if not mounted:
            print("no small tmpfs can be mounted here (root and mount are needed); skipped")
            return 77
    try:
        loader = unittest.TestLoader()
        suite = unittest.TestSuite(loader.loadTestsFromTestCase(globals()[g]) for g in groups)
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        if mounted:
            subprocess.run(["umount", mounted])
            os.rmdir(mounted)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
