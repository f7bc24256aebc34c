"""The resumable road on the object store: an upload's state and data live in
the store, so a host killed in the middle of an upload leaves it to another
host (directly or behind nginx); a PATCH on a second host while the first
holds the upload is refused; terminated and expired uploads leave nothing
behind. Run through store_test.py."""

import base64
import http.client
import json
import os
import shutil
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import store_fixture  # noqa: E402
from store_fixture import BUCKET, PART, Server, StoreFixture, wait_until  # noqa: E402


class Resumable(StoreFixture):
    def host(self, prefix, *args):
        server = Server(store_fixture.PALLUN, "--store", "s3://%s/%s" % (BUCKET, prefix), "--s3-endpoint",
                        self.cluster.endpoint, "--s3-credentials-file", self.creds, "--s3-part-size", str(PART),
                        "--s3-tus-lease", "2", "--max-size", str(400 << 20), "--max-request", str(400 << 20),
                        "--tus-fsync", "false", "--allowed-hosts", "localhost", *args)
        self._start_with_env(server, {k: v for k, v in os.environ.items() if not k.startswith("AWS_")})
        self.addCleanup(server.__exit__, None, None, None)
        return server

    def request(self, server, method, path, body=None, **headers):
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
        fields = {"Tus-Resumable": "1.0.0"}
        fields.update({k.replace("_", "-"): v for k, v in headers.items()})
        conn.request(method, path, body=body, headers=fields)
        r = conn.getresponse()
        r.data = r.read()
        conn.close()
        return r

    def create(self, server, name, length):
        r = self.request(server, "POST", "/tus/", Upload_Length=str(length),
                         Upload_Metadata="filename " + base64.b64encode(name.encode()).decode())
        self.assertEqual(r.status, 201, r.data)
        return r.getheader("Location")

    def offset(self, server, location):
        r = self.request(server, "HEAD", location)
        self.assertEqual(r.status, 200, r.data)
        return int(r.getheader("Upload-Offset"))

    def open_patch(self, server, location, offset, length):
        """A PATCH whose body the test sends itself, piece by piece."""
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=60)
        sock.sendall(("PATCH %s HTTP/1.1\r\nHost: localhost\r\nTus-Resumable: 1.0.0\r\nUpload-Offset: %d\r\n"
                      "Content-Type: application/offset+octet-stream\r\nContent-Length: %d\r\n\r\n"
                      % (location, offset, length)).encode())
        return sock

    def finish_through(self, send, location, data):
        """The rest of the upload from the offset the store holds, sent again
        while the killed host's lease still holds the upload (423)."""
        deadline = time.monotonic() + 30
        while True:
            r = send("HEAD", location)
            self.assertEqual(r.status, 200, r.data)
            offset = int(r.getheader("Upload-Offset"))
            r = send("PATCH", location, data[offset:], Upload_Offset=str(offset),
                     Content_Type="application/offset+octet-stream", Accept="application/json")
            if r.status != 423 or time.monotonic() > deadline:
                return offset, r
            time.sleep(0.3)

    def resumable_objects(self, prefix):
        listed = self.cluster.s3cmd("ls", "s3://%s/%s/.resumable/" % (BUCKET, prefix))
        self.assertEqual(listed.returncode, 0, listed.stderr)
        return [line.split()[-1] for line in listed.stdout.splitlines() if line.strip()]

    def begin_and_kill(self, prefix, name, data):
        """An upload begun on a host of its own, which is killed (SIGKILL) with
        more than two parts in the store and more on the way."""
        first = self.host(prefix)
        location = self.create(first, name, len(data))
        sock = self.open_patch(first, location, 0, len(data))
        sock.sendall(data[:3 * PART + 12345])
        wait_until(lambda: self.offset(self.hosts[1], location) >= 2 * PART, 30, "two parts in the store")
        first.process.kill()
        first.wait()
        first.exit_code = None  # killed on purpose
        sock.close()
        return location

    def test_killed_host_upload_finished_elsewhere(self):
        """Begun on host A, A killed with kill -9 in the middle of a PATCH; the
        upload resumes on host B from the last part the store holds (directly,
        and through nginx) and lands byte-exact; nothing of it is left under
        .resumable/ but its state, and no multipart upload in progress."""
        for via_nginx in (False, True):
            name = "resumed-%s.zip" % ("nginx" if via_nginx else "direct")
            data = os.urandom(4 * PART + 777)
            location = self.begin_and_kill("forms", name, data)
            if via_nginx:
                conn_args = ("localhost", int(self.url.split(":")[2].rstrip("/")))

                def send(method, path, body=None, **headers):
                    import ssl
                    context = ssl.create_default_context(cafile=self.cert)
                    conn = http.client.HTTPSConnection(*conn_args, timeout=60, context=context)
                    fields = {"Tus-Resumable": "1.0.0"}
                    fields.update({k.replace("_", "-"): v for k, v in headers.items()})
                    conn.request(method, path, body=body, headers=fields)
                    r = conn.getresponse()
                    r.data = r.read()
                    conn.close()
                    return r
            else:
                def send(method, path, body=None, **headers):
                    return self.request(self.hosts[0], method, path, body, **headers)
            offset, r = self.finish_through(send, location, data)
            self.assertEqual(r.status, 200, r.data)
            self.assertGreaterEqual(offset, 2 * PART)
            answer = json.loads(r.data)
            self.assertEqual(answer["fields"][0]["savedAs"], "forms/" + name)
            self.assertEqual(answer["fields"][0]["size"], len(data))
            self.assertEqual(self.object("forms/" + name), data)
            upload_id = location.rsplit("/", 1)[1]
            self.assertEqual([k for k in self.resumable_objects("forms") if upload_id in k],
                             ["s3://%s/forms/.resumable/%s.json" % (BUCKET, upload_id)])
        self.assertEqual(self.in_progress(), [])

    def test_second_host_is_refused_while_the_first_holds_the_upload(self):
        """A PATCH on B while A is taking one for the same upload: 423; the
        upload is then finished on B once A has answered."""
        data = os.urandom(PART + 5000)
        a, b = self.hosts[0], self.hosts[1]
        location = self.create(a, "held.zip", len(data))
        sock = self.open_patch(a, location, 0, len(data))
        sock.sendall(data[:1000])
        time.sleep(0.5)
        r = self.request(b, "PATCH", location, data, Upload_Offset="0",
                         Content_Type="application/offset+octet-stream")
        self.assertEqual(r.status, 423, r.data)
        sock.sendall(data[1000:])
        self.assertIn(b" 204 ", sock.recv(4096))
        sock.close()
        self.assertEqual(self.object("forms/held.zip"), data)

    def test_terminated_and_expired_uploads_leave_nothing(self):
        """DELETE on another host than the one that took the data: the parts
        aborted, the pending bytes and the state removed. An upload past
        --tus-expire: the sweep of a host starting removes its data and keeps
        the record that answers 410."""
        data = os.urandom(2 * PART + 10)
        location = self.create(self.hosts[0], "deleted.zip", len(data))
        r = self.request(self.hosts[0], "PATCH", location, data[:PART + 4321], Upload_Offset="0",
                         Content_Type="application/offset+octet-stream")
        self.assertEqual(r.status, 204, r.data)
        upload_id = location.rsplit("/", 1)[1]
        self.assertEqual(len(self.in_progress()), 1)
        self.assertGreaterEqual(len([k for k in self.resumable_objects("forms") if upload_id in k]), 1)
        r = self.request(self.hosts[1], "DELETE", location)
        self.assertEqual(r.status, 204, r.data)
        self.assertEqual(self.request(self.hosts[0], "HEAD", location).status, 404)
        self.assertEqual([k for k in self.resumable_objects("forms") if upload_id in k], [])
        self.assertEqual(self.in_progress(), [])

        # Long enough that the upload cannot expire between its creation and its
        # first PATCH on a slow (sanitized, loaded) run.
        first = self.host("expiring", "--tus-expire", "4")
        location = self.create(first, "old.zip", len(data))
        r = self.request(first, "PATCH", location, data[:PART + 99], Upload_Offset="0",
                         Content_Type="application/offset+octet-stream")
        self.assertEqual(r.status, 204, r.data)
        self.assertEqual(len(self.in_progress()), 1)
        time.sleep(5)
        second = self.host("expiring", "--tus-expire", "4")
        wait_until(lambda: self.in_progress() == [], 20, "the expired upload's parts aborted")
        upload_id = location.rsplit("/", 1)[1]
        self.assertEqual(self.resumable_objects("expiring"),
                         ["s3://%s/expiring/.resumable/%s.json" % (BUCKET, upload_id)])
        self.assertEqual(self.request(second, "HEAD", location).status, 410)
