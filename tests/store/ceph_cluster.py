"""A single-node Ceph cluster for the object-store tests: one monitor, one
OSD on memstore and radosgw (beast) on 127.0.0.1, all under a temporary
folder on free loopback ports, authentication off. Each daemon is started
with setsid and stopped by its PID (SIGTERM, then SIGKILL)."""

import os
import signal
import socket
import subprocess
import time
import urllib.request
import urllib.error


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CephCluster:
    ACCESS_KEY = "pallunstoretestkey"
    SECRET_KEY = "pallunstoretestsecret0123456789"

    def __init__(self, root, memstore_bytes=2 << 30):
        self.root = root
        self.memstore_bytes = memstore_bytes
        self.mon_port = free_port()
        self.rgw_port = free_port()
        self.conf = os.path.join(root, "ceph.conf")
        self.procs = {}
        self.endpoint = f"http://127.0.0.1:{self.rgw_port}"

    def _write_conf(self):
        r = self.root
        fsid = self.fsid = "0b4c6b8e-7f0e-4a8e-9a51-" + format(os.getpid() % 10**12, "012d")
        text = f"""[global]
fsid = {fsid}
mon host = 127.0.0.1:{self.mon_port}
mon initial members = a
auth cluster required = none
auth service required = none
auth client required = none
ms mon client mode = crc
osd pool default size = 1
osd pool default min size = 1
mon allow pool size one = true
osd crush chooseleaf type = 0
paxos propose interval = 0.05
paxos min wait = 0.01
run dir = {r}/run
admin socket = {r}/run/$name.asok
log file = {r}/log/$name.log
pid file = {r}/run/$name.pid
mon data = {r}/mon/$cluster-$id
osd data = {r}/osd/$cluster-$id
osd objectstore = memstore
memstore device bytes = {self.memstore_bytes}
osd journal size = 0
mon warn on pool no redundancy = false
mon data avail crit = 0
rgw frontends = beast endpoint=127.0.0.1:{self.rgw_port}
rgw data = {r}/rgw
rgw thread pool size = 32
keyring = {r}/keyring
"""
        with open(self.conf, "w") as f:
            f.write(text)
        for d in ("run", "log", "mon/ceph-a", "osd/ceph-0", "rgw"):
            os.makedirs(os.path.join(r, d), exist_ok=True)

    def _run(self, *args, timeout=60):
        return subprocess.run(list(args), check=True, capture_output=True, text=True, timeout=timeout)

    def _spawn(self, name, *args):
        log = open(os.path.join(self.root, "log", name + ".out"), "ab")
        self.procs[name] = subprocess.Popen(list(args), stdout=log, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL, start_new_session=True)
        log.close()

    def ceph(self, *args, timeout=30):
        return self._run("ceph", "-c", self.conf, "--connect-timeout", "20", *args, timeout=timeout)

    def _log_tail(self, lines=40):
        out = []
        folder = os.path.join(self.root, "log")
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), errors="replace") as f:
                out.append(f"--- {name}\n" + "".join(f.readlines()[-lines:]))
        return "\n".join(out)

    def _first_answer(self, *args, attempts=3):
        # The first command after the monitor's start waits for it to form its
        # quorum; on a loaded machine that can take longer than one timeout.
        for attempt in range(attempts):
            if self.procs["mon"].poll() is not None:
                raise RuntimeError("ceph-mon ended:\n" + self._log_tail())
            try:
                return self.ceph(*args, timeout=40).stdout.strip()
            except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
                if attempt == attempts - 1:
                    raise RuntimeError(f"{' '.join(args)} failed: {getattr(e, 'stderr', '')}\n"
                                       + self._log_tail()) from e
        return ""

    def start(self):
        self._write_conf()
        c = self.conf
        self._run("monmaptool", "--create", "--clobber", "--add", "a", f"127.0.0.1:{self.mon_port}",
                  "--fsid", self.fsid, os.path.join(self.root, "monmap"))
        self._run("ceph-mon", "-c", c, "--mkfs", "-i", "a", "--monmap", os.path.join(self.root, "monmap"))
        self._spawn("mon", "ceph-mon", "-c", c, "-i", "a", "-f")
        osd_id = self._first_answer("osd", "create")
        self._run("ceph-osd", "-c", c, "-i", osd_id, "--mkfs")
        self._spawn("osd", "ceph-osd", "-c", c, "-i", osd_id, "-f")
        self.start_rgw()
        self._run("radosgw-admin", "-c", c, "user", "create", "--uid=pallun", "--display-name=pallun",
                  f"--access-key={self.ACCESS_KEY}", f"--secret-key={self.SECRET_KEY}")

    def start_rgw(self, timeout=90):
        self._spawn("rgw", "radosgw", "-c", self.conf, "-n", "client.rgw", "-f")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.procs["rgw"].poll() is not None:
                raise RuntimeError("radosgw ended: see " + os.path.join(self.root, "log"))
            try:
                urllib.request.urlopen(self.endpoint + "/", timeout=2).read()
                return
            except urllib.error.HTTPError:
                return  # it answers
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("radosgw did not answer in time")

    def stop_rgw(self):
        self._stop("rgw")

    def _stop(self, name):
        proc = self.procs.pop(name, None)
        if proc is None or proc.poll() is not None:
            return
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)

    def stop(self):
        for name in ("rgw", "osd", "mon"):
            self._stop(name)

    def s3cmd(self, *args, timeout=60):
        host = f"127.0.0.1:{self.rgw_port}"
        return subprocess.run(["s3cmd", "--no-ssl", "--host", host, "--host-bucket", host,
                               "--access_key", self.ACCESS_KEY, "--secret_key", self.SECRET_KEY,
                               "--region=us-east-1", "-c", "/dev/null", *args],
                              capture_output=True, text=True, timeout=timeout)
