#!/usr/bin/env python3
"""The resumable road on the object store (`pallun serve --store`) against
the upload folder, over loopback, on a single-node Ceph cluster (memstore
OSD, radosgw) started here as tests/store does:

  1. one resumable upload of 1 GiB (POST, then one PATCH streamed by curl)
     to the store, and the same to the upload folder: the times and their
     ratio (the store's time / the folder's);
  2. 16 resumable uploads of 64 MiB at once through two hosts on the store
     (8 on each): the aggregate rate and each host's peak resident memory.

    bench/store_bench.py --pallun build/default/pallun [--mib 1024] [--each-mib 64] [--clients 16]

The store's figure includes what the folder's does not: the parts sent to
radosgw while the body comes, the last part and the multipart upload's
completion, and the server-side copy to the file's key. Each figure is the
best of BENCH_REPEAT runs (default 3). Needs ceph-mon, ceph-osd, radosgw,
s3cmd and curl (scripts/packages.sh installs them).
"""
import argparse
import base64
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "store"))
sys.path.insert(0, os.path.join(ROOT, "tests", "serve"))
from ceph_cluster import CephCluster  # noqa: E402
from serve_fixture import Server  # noqa: E402

parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("--pallun", required=True)
parser.add_argument("--mib", type=int, default=1024)
parser.add_argument("--each-mib", type=int, default=64)
parser.add_argument("--clients", type=int, default=16)
args = parser.parse_args()
PALLUN = os.path.abspath(args.pallun)
REPEAT = int(os.environ.get("BENCH_REPEAT", "3"))
BUCKET = "pallun-bench"


def curl_upload(url, path, name):
    """POST /tus/ and one PATCH of the file; the seconds it took."""
    size = os.path.getsize(path)
    meta = "filename " + base64.b64encode(name.encode()).decode()
    started = time.monotonic()
    out = subprocess.run(["curl", "--noproxy", "*", "-sS", "-D", "-", "-o", "/dev/null", "-X", "POST",
                          "-H", "Tus-Resumable: 1.0.0", "-H", "Upload-Length: %d" % size,
                          "-H", "Upload-Metadata: " + meta, url + "tus/"],
                         capture_output=True, text=True, timeout=60)
    location = [line.split(":", 1)[1].strip() for line in out.stdout.splitlines()
                if line.lower().startswith("location:")]
    if not location:
        raise RuntimeError("no upload created: " + out.stdout + out.stderr)
    out = subprocess.run(["curl", "--noproxy", "*", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PATCH",
                          "-T", path, "-H", "Tus-Resumable: 1.0.0", "-H", "Upload-Offset: 0",
                          "-H", "Content-Type: application/offset+octet-stream", "-H", "Expect:",
                          url.rstrip("/") + location[0]], capture_output=True, text=True, timeout=1200)
    if out.stdout != "204":
        raise RuntimeError("PATCH answered %s %s" % (out.stdout, out.stderr))
    return time.monotonic() - started


def peak_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def main():
    for tool in ("ceph-mon", "ceph-osd", "radosgw", "s3cmd", "curl"):
        if not shutil.which(tool):
            sys.exit("store_bench needs %s (scripts/packages.sh installs it)" % tool)
    scratch = tempfile.mkdtemp(prefix="store-bench-", dir=os.environ.get("BENCH_SCRATCH"))
    cluster = CephCluster(os.path.join(scratch, "ceph"), memstore_bytes=6 << 30)
    hosts = []
    try:
        os.makedirs(cluster.root)
        cluster.start()
        made = cluster.s3cmd("mb", "s3://" + BUCKET)
        if made.returncode != 0:
            raise RuntimeError(made.stderr)
        env = dict(os.environ, AWS_ACCESS_KEY_ID=CephCluster.ACCESS_KEY, AWS_SECRET_ACCESS_KEY=CephCluster.SECRET_KEY)
        os.environ.update(env)
        limit = str((max(args.mib, args.each_mib) + 64) << 20)
        common = ["--max-size", limit, "--max-request", limit, "--tus-max-size", limit, "--on-exists", "overwrite",
                  "--tus-fsync", "false"]
        store_args = ["--store", "s3://%s/bench" % BUCKET, "--s3-endpoint", cluster.endpoint]

        def start(*extra):
            server = Server(PALLUN, *common, *extra)
            server.start()
            hosts.append(server)
            return server

        big = os.path.join(scratch, "big.bin")
        with open(big, "wb") as f:
            for _ in range(args.mib):
                f.write(os.urandom(1 << 20))
        local, stored = start(), start(*store_args)
        times = {}
        for label, server in (("folder", local), ("store", stored)):
            times[label] = min(curl_upload(server.url, big, "big.zip") for _ in range(REPEAT))
        os.remove(big)
        rows = [("resumable %d MiB, upload folder" % args.mib, "%.2f s" % times["folder"],
                 "%.0f MiB/s" % (args.mib / times["folder"])),
                ("resumable %d MiB, object store" % args.mib, "%.2f s" % times["store"],
                 "%.0f MiB/s" % (args.mib / times["store"])),
                ("store ÷ folder (time)", "%.2f" % (times["store"] / times["folder"]), "")]
        cluster.s3cmd("del", "--recursive", "--force", "s3://%s/bench/" % BUCKET)

        pair = [start(*store_args), start(*store_args)]
        each = os.path.join(scratch, "each.bin")
        with open(each, "wb") as f:
            for _ in range(args.each_mib):
                f.write(os.urandom(1 << 20))
        best = None
        for _ in range(REPEAT):
            errors = []

            def one(i):
                try:
                    curl_upload(pair[i % 2].url, each, "each-%d.zip" % i)
                except Exception as e:  # noqa: BLE001
                    errors.append(str(e))
            threads = [threading.Thread(target=one, args=(i,)) for i in range(args.clients)]
            started = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            elapsed = time.monotonic() - started
            if errors:
                raise RuntimeError(errors[0])
            best = elapsed if best is None else min(best, elapsed)
        total = args.clients * args.each_mib
        rows.append(("%d × %d MiB at once, two hosts on the store" % (args.clients, args.each_mib),
                     "%.2f s" % best, "%.0f MiB/s aggregate" % (total / best)))
        rows.append(("peak resident memory of each host", " / ".join("%.0f MiB" % peak_mib(h.process.pid)
                                                                    for h in pair), ""))
        print("| measurement | figure | rate |\n|---|---|---|")
        for row in rows:
            print("| %s | %s | %s |" % row)
    finally:
        for server in hosts:
            server.__exit__(None, None, None)
        cluster.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
