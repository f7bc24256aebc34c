#!/usr/bin/env python3
"""`pallun serve --store` against a real object store (store_fixture.py
starts a single-node Ceph cluster, hosts and nginx): the form road here, the
resumable road in store_tus_test.py.

    python3 store_test.py --pallun build/default/pallun
"""

import argparse
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import store_fixture  # noqa: E402
from store_fixture import BUCKET, PART, Server, StoreFixture, peak_mib, wait_until  # noqa: E402
from store_tus_test import Resumable  # noqa: E402,F401


class Store(StoreFixture):
    # -- the tests

    def test_form_uploads_through_two_hosts(self):
        """Forms posted through nginx are answered by both hosts, and each file
        is in the bucket under the prefix and its name, byte-exact; a Chinese
        name is the key in UTF-8. The temporary files are gone."""
        sent = {}
        for i in range(6):
            name = "报告-%d.txt" % i if i == 0 else "form-%d.txt" % i
            data = os.urandom(1000 + i * 70000)
            status, answer = self.curl(self.url, "-F", "title=t%d" % i, "-F",
                                       "files=@%s;filename=%s" % (self.file("f%d" % i, data), name))
            self.assertEqual(status, 200, answer)
            self.assertTrue(answer["saved"], answer)
            self.assertEqual(answer["fields"][1]["savedAs"], "forms/" + name)
            sent["forms/" + name] = data
        for key, data in sent.items():
            self.assertEqual(self.object(key), data, key)
        for host in self.hosts[:2]:
            self.assertIn(" POST /upload 200 ", host.wait_for_log(" POST /upload 200 "))
            self.assertEqual(self.temp_files(host), [])

    def test_large_file_as_multipart_upload(self):
        """300 MiB through nginx: a multipart upload (its ETag tells the parts),
        byte-exact in the bucket, nothing left in progress."""
        data = os.urandom(300 << 20)
        path = self.file("large.bin", data)
        status, answer = self.curl(self.url, "-F", "files=@%s;filename=large.zip" % path)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["fields"][0]["savedAs"], "forms/large.zip")
        info = self.cluster.s3cmd("info", "s3://%s/forms/large.zip" % BUCKET)
        self.assertRegex(info.stdout, r"MD5 sum:\s+\S+-60\b")
        self.assertEqual(hashlib.sha256(self.object("forms/large.zip")).digest(), hashlib.sha256(data).digest())
        self.assertEqual(self.in_progress(), [])
        os.remove(path)
        # The file went from its temporary file in small reads: neither host
        # held it (the peak is that of the host that took it, or of the other).
        peaks = [peak_mib(host.process.pid) for host in self.hosts[:2]]
        print("\nstore: peak resident memory of the two hosts after 300 MiB: %s MiB" % peaks, file=sys.stderr)
        if not os.environ.get("PALLUN_SANITIZED"):
            self.assertLess(max(peaks), 64, peaks)

    def test_on_exists_on_keys(self):
        """refuse (the two hosts): a key taken is answered 422 exists and the
        object is kept; rename (the gated host): the next free key."""
        first, second = b"first", b"second"
        status, answer = self.curl(self.url, "-F", "files=@%s;filename=taken.txt" % self.file("a", first))
        self.assertEqual(status, 200, answer)
        status, answer = self.curl(self.url, "-F", "files=@%s;filename=taken.txt" % self.file("b", second))
        self.assertEqual(status, 422, answer)
        self.assertEqual(answer["fields"][0]["error"]["code"], "exists")
        self.assertEqual(self.object("forms/taken.txt"), first)
        keys = []
        for data in (first, second):
            status, answer = self.curl(self.gated.url, "-F", "files=@%s;filename=again.txt" % self.file("c", data))
            self.assertEqual(status, 200, answer)
            keys.append(answer["fields"][0]["savedAs"])
        self.assertEqual(keys, ["gated/again.txt", "gated/again (2).txt"])
        self.assertEqual(self.object("gated/again (2).txt"), second)

    def test_store_away_gives_503_and_leaves_no_parts(self):
        """A store that goes away in the middle of a multipart upload: 503
        store_unavailable, the temporary file removed, and once the store is
        back the upload is aborted (nothing in progress). A stopped radosgw:
        503 as well, and the next upload after its restart is stored."""
        data = os.urandom(8 * PART + 100)
        self.gate.close_at = "partNumber=3"
        try:
            status, answer = self.curl(self.gated.url, "-F", "files=@%s;filename=cut.zip" % self.file("cut", data))
        finally:
            self.gate.close_at = None
        self.assertEqual(status, 503, answer)
        self.assertEqual(answer["error"]["code"] if "error" in answer else answer.get("code"), "store_unavailable")
        self.assertEqual(self.temp_files(self.gated), [])
        self.assertEqual(len(self.in_progress()), 1)
        self.gate.open = True
        wait_until(lambda: self.in_progress() == [], 30, "the cut upload aborted")
        self.assertNotEqual(self.cluster.s3cmd("info", "s3://%s/gated/cut.zip" % BUCKET).returncode, 0)

        self.cluster.stop_rgw()
        try:
            status, answer = self.curl(self.url, "-F", "files=@%s;filename=down.txt" % self.file("d", b"down"))
            self.assertEqual(status, 503, answer)
        finally:
            self.cluster.start_rgw()
        status, answer = self.curl(self.url, "-F", "files=@%s;filename=down.txt" % self.file("d", b"down"))
        self.assertEqual(status, 200, answer)
        self.assertEqual(self.object("forms/down.txt"), b"down")

    def test_hung_store_holds_only_its_request(self):
        """A store that takes a request and never answers: the upload gets 503
        after the timeouts (two tries of --s3-timeout 2), and meanwhile the same
        host answers /healthz and the form."""
        self.gate.hang = True
        try:
            answers = []
            started = time.monotonic()
            upload = threading.Thread(target=lambda: answers.append(self.curl(
                self.gated.url, "-F", "files=@%s;filename=hung.txt" % self.file("h", b"hung"))))
            upload.start()
            time.sleep(0.5)
            for path in ("healthz", ""):
                out = subprocess.run(["curl", "--noproxy", "*", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                      "--max-time", "2", self.gated.url + path], capture_output=True, timeout=10)
                self.assertEqual(out.stdout, b"200", path)
            upload.join(60)
        finally:
            self.gate.hang = False
        elapsed = time.monotonic() - started
        self.assertEqual(answers[0][0], 503, answers)
        self.assertGreater(elapsed, 4)
        self.assertLess(elapsed, 30)

    def test_resumable_uploads_go_to_the_store(self):
        """A finished resumable upload is stored as a form's file is: its data
        (a multipart upload here) under the next free key, savedAs the key."""
        data = os.urandom(2 * PART + 10)
        keys = []
        for _ in range(2):
            r = self.tus_upload("tus.zip", data)
            self.assertEqual(r.status, 200, r.data)
            answer = json.loads(r.data)
            self.assertEqual(answer["fields"][0]["size"], len(data))
            keys.append(answer["fields"][0]["savedAs"])
        self.assertEqual(keys, ["gated/tus.zip", "gated/tus (2).zip"])
        self.assertEqual(self.object("gated/tus (2).zip"), data)
        # The upload's state lives in the store too: with the store away,
        # the creation itself is answered 503.
        self.gate.open = False
        try:
            r = self.tus("POST", "/tus/", Upload_Length="4",
                         Upload_Metadata="filename " + base64.b64encode(b"away.txt").decode())
        finally:
            self.gate.open = True
        self.assertEqual(r.status, 503, r.data)
        self.assertEqual(json.loads(r.data)["error"]["code"], "store_unavailable")

    def test_files_api_reads_the_store(self):
        """--files-api with --store: the list is the objects under the prefix
        (not .resumable/, not dot names), a download streams the object
        through the host (ETag, Range across a 1 MiB piece, 304, attachment),
        DELETE removes the object."""
        tokens = os.path.join(self.root, "tokens")
        with open(tokens, "w") as f:
            f.write("files-token-0123456789abcdef\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        api = Server(store_fixture.PALLUN, "--store", "s3://%s/api" % BUCKET, "--s3-endpoint", self.cluster.endpoint,
                     "--s3-credentials-file", self.creds, "--files-api", "--auth-token-file", tokens)
        self._start_with_env(api, env)
        self.addCleanup(api.__exit__, None, None, None)
        big = os.urandom((5 << 20) // 2)
        for key, data in (("api/a.txt", b"small"), ("api/big.zip", big), ("api/.resumable/x.json", b"{}"),
                          ("api/.hidden", b"h")):
            put = self.cluster.s3cmd("put", self.file("put", data), "s3://%s/%s" % (BUCKET, key))
            self.assertEqual(put.returncode, 0, put.stderr)

        def get(path, *headers):
            out = subprocess.run(["curl", "--noproxy", "*", "-sS", "-D", "-", "-H",
                                  "Authorization: Bearer files-token-0123456789abcdef", *sum([["-H", h] for h in headers],
                                                                                         []),
                                  "-X", "DELETE" if path.startswith("DELETE ") else "GET",
                                  api.url + path.replace("DELETE ", "")], capture_output=True, timeout=60)
            head, _, body = out.stdout.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            fields = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
            return int(lines[0].split()[1]), fields, body

        status, _, body = get("files")
        self.assertEqual(status, 200, body)
        listed = json.loads(body)
        self.assertEqual(sorted(f["name"] for f in listed["files"]), ["a.txt", "big.zip"])
        self.assertEqual({f["name"]: f["size"] for f in listed["files"]}, {"a.txt": 5, "big.zip": len(big)})
        status, fields, body = get("files/big.zip")
        self.assertEqual((status, body), (200, big))
        self.assertIn("attachment", fields["content-disposition"])
        etag = fields["etag"]
        status, fields, body = get("files/big.zip", "Range: bytes=1048570-1048600")
        self.assertEqual((status, body, fields["content-range"]),
                         (206, big[1048570:1048601], "bytes 1048570-1048600/%d" % len(big)))
        self.assertEqual(get("files/big.zip", "If-None-Match: " + etag)[0], 304)
        self.assertEqual(get("files/.hidden")[0], 404)
        self.assertEqual(get("DELETE files/a.txt")[0], 204)
        self.assertEqual(get("files/a.txt")[0], 404)
        self.assertNotEqual(self.cluster.s3cmd("info", "s3://%s/api/a.txt" % BUCKET).returncode, 0)

    def test_parts_of_a_killed_host_are_aborted(self):
        """A host killed in the middle of a multipart upload leaves it in
        progress; a host with --s3-abort-stale aborts it when it starts."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
        killed = Server(store_fixture.PALLUN, "--store", "s3://%s/killed/" % BUCKET, "--s3-endpoint",
                        "http://127.0.0.1:%d" % self.gate.port, "--s3-credentials-file", self.creds,
                        "--s3-parallel-parts", "1", "--s3-part-size", str(PART), "--max-size", str(64 << 20),
                        "--max-request", str(64 << 20))
        self._start_with_env(killed, env)
        path = self.file("killed", os.urandom(3 * PART))
        self.gate.hang_at = "partNumber=2"
        try:
            upload = subprocess.Popen(["curl", "-sS", "-o", "/dev/null", "-F", "files=@%s;filename=k.zip" % path,
                                       killed.url + "upload"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_until(lambda: self.gate.hang, 30, "the second part sent")
            killed.process.kill()
            killed.wait()
            upload.wait(30)
        finally:
            self.gate.hang_at = None
            self.gate.hang = False
            shutil.rmtree(killed.scratch, ignore_errors=True)
        self.assertEqual(len(self.in_progress()), 1)
        time.sleep(1.5)  # older than --s3-abort-stale 1
        sweeper = Server(store_fixture.PALLUN, "--store", "s3://%s/killed" % BUCKET, "--s3-endpoint", self.cluster.endpoint,
                         "--s3-credentials-file", self.creds, "--s3-abort-stale", "1")
        self._start_with_env(sweeper, env)
        try:
            wait_until(lambda: self.in_progress() == [], 20, "the killed host's upload aborted")
        finally:
            sweeper.__exit__(None, None, None)



def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--pallun", required=True)
    args, rest = parser.parse_known_args()
    store_fixture.PALLUN = os.path.abspath(args.pallun)
    for tool in ("ceph-mon", "ceph-osd", "radosgw", "s3cmd", "nginx", "openssl", "curl"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("the store test needs %s (scripts/packages.sh installs it)" % tool)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
