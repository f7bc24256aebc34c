#!/usr/bin/env python3
"""The whole-process benchmark: workloads, peers, limits, `pallun serve` end to
end, one table. Called by bench/run.sh after it has installed and built what
this needs; see the README's benchmark section.

Every comparison is a ratio of two figures measured in this one run, on this
machine, over the same bytes and in the same process model (the body loaded
into memory first, only the parse timed): the machine is shared and noisy,
absolute times are not what counts. Each measurement is repeated and its best
run used; the JSON keeps every run.

Environment:
  BENCH_BUILD    build folder holding pallun and pallun_parse_bench (required)
  BENCH_SCALE    multiplies every workload size (default 1; 0.1 for a smoke run)
  BENCH_REPEAT   runs per measurement (default 5)
  BENCH_ROUNDS   rounds of the parse against the peers (default 3): each round
                 runs pallun's parse and every peer once more, in alternation
                 (pallun first in even rounds, last in odd ones), each in a
                 process of its own; the parse's figures keep their best run
                 of all rounds, and against the peers each party's median run
                 of all rounds is taken: a best run is the one a garbage
                 collector happened to skip (Go's, at its default GOGC, runs
                 in some runs and not in others), and the medians of runs
                 taken in turn see the machine's swings alike
  BENCH_WORKLOADS  only these of A to D, comma-separated (then neither the
                 hostile bodies nor pallun serve are measured)
  BENCH_SCRATCH  scratch folder on the data disk (default BENCH_BUILD/bench-scratch)
  BENCH_TMPFS    a tmpfs folder (default /dev/shm)
  BENCH_OUT      where the table and its JSON go (default BENCH_BUILD/bench-results.{md,json})
  BENCH_NODE_PATH  node_modules holding the npm peers (default BENCH_BUILD/bench-peers/node_modules)
  BENCH_GO_PEER  the Go mime/multipart peer built by bench/run.sh (default BENCH_BUILD/go_peer)
"""
import concurrent.futures
import datetime
import hashlib
import http.client
import json
import os
import platform as host_platform
import random
import re
import shutil
import signal
import socket
import string
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("BENCH_BUILD") or sys.exit("BENCH_BUILD is not set (run bench/run.sh)")
SCALE = float(os.environ.get("BENCH_SCALE", "1"))
REPEAT = int(os.environ.get("BENCH_REPEAT", "5"))
ROUNDS = max(1, int(os.environ.get("BENCH_ROUNDS", "3")))
ONLY = [w.strip() for w in os.environ.get("BENCH_WORKLOADS", "").split(",") if w.strip()]
SCRATCH = os.path.abspath(os.environ.get("BENCH_SCRATCH", os.path.join(BUILD, "bench-scratch")))
TMPFS = os.environ.get("BENCH_TMPFS", "/dev/shm")
OUT = os.environ.get("BENCH_OUT", os.path.join(BUILD, "bench-results"))
NODE_PATH = os.environ.get("BENCH_NODE_PATH", os.path.join(BUILD, "bench-peers", "node_modules"))
TOOL = os.path.join(BUILD, "pallun_parse_bench")
PALLUN = os.path.join(BUILD, "pallun")
PYTHON_DEB = "/usr/bin/python3"  # Debian's, which has python3-multipart
GNU_TIME = "/usr/bin/time"
NGINX = shutil.which("nginx", path="/usr/sbin:/usr/bin:/sbin:/bin")
WORKLOADS = [w for w in ["A", "B", "C", "D"] if not ONLY or w in ONLY]
WORKLOAD_TEXT = {
    "A": "one 256 MiB file of random bytes, two text fields",
    "B": "20,000 text fields of 20 bytes",
    "C": "2,000 files of 64 KiB",
    "D": "one 64 MiB file of CR LF and near-delimiters",
}
# Hostile bodies, each measured against a normal body of the same size in the
# same run (its twin), or for (G) against its own size in peak memory.
HOSTILE_TEXT = {
    "E": "one 16 MiB file under a boundary line of 128 KiB of dashes, data of dashes with an x every 128 KiB",
    "F": "16,384 text fields whose names all fell into one bucket of the field-name index's old unkeyed hash",
    "G": "580,000 text parts of 21 bytes (a one-letter name, an empty value)",
}
HOSTILE_TWIN = {"E": "E-normal", "F": "F-normal"}
TWIN_TEXT = {"E": "a normal body of the same size ((A)'s layout)", "F": "random names of the same length"}
GO_PEER = os.environ.get("BENCH_GO_PEER", os.path.join(BUILD, "go_peer"))
PEERS = ["busboy", "fastify-busboy", "formidable", "python-multipart", "go-multipart"]
PEER_NAMES = {"busboy": "busboy", "fastify-busboy": "@fastify/busboy", "formidable": "formidable",
              "python-multipart": "python-multipart", "go-multipart": "Go mime/multipart"}
PEER_BUDGET_S = 10  # a slow peer stops repeating once its runs took this long (at least one run)
SERVE_BYTES = int(os.environ.get("BENCH_SERVE_MIB", str(max(1, round(1024 * SCALE))))) << 20
CLIENTS = 64
CLIENT_BYTES = 1 << 20
# Peak memory of pallun serve: 32 uploads of 100 MiB at once, and one of the
# largest body the component's 32-bit sizes allow.
MEMORY_CLIENTS = 32
MEMORY_CLIENT_BYTES = max(1 << 20, round((100 << 20) * SCALE))
LARGEST_BODY = max(1 << 20, round((2 ** 31 - 1) * SCALE)) if SCALE < 1 else 2 ** 31 - 1


def log(*args):
    print("[bench]", *args, file=sys.stderr, flush=True)


def run_json(cmd, env=None):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def rate(nbytes, seconds):
    return nbytes / seconds if seconds and seconds > 0 else None


def merged(first, more):
    """Two measurements' runs as one: every run, the best and the median of all."""
    if not more:
        return first
    if not first:
        return more
    runs = first["runs"] + more["runs"]
    ordered = sorted(runs)
    n = len(ordered)
    median = ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2
    return dict(first, runs=runs, best=ordered[0], median=median)


# What the parse alone measures in pallun_parse_bench's JSON, kept from every round.
PARSE_SAMPLES = ["memmem", "memcpy", "scan_whole", "scan_chunks_64k", "parse_refused"]


def go_env(env):
    """Go's peer runs as a Go program runs by default: no GOGC, GOMEMLIMIT or
    GODEBUG from the caller's environment (GOGC 100, no memory limit)."""
    return {k: v for k, v in env.items() if k not in ("GOGC", "GOMEMLIMIT", "GODEBUG")}


# ------------------------------------------------------------------ machine

def machine():
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(re.search(r"MemTotal:\s+(\d+)", f.read()).group(1))

    def fstype(path):
        r = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "--target", path], capture_output=True, text=True)
        return (r.stdout.split() or ["?"])[0]

    return {"nproc": os.cpu_count(), "cpu": cpu, "ram_gib": round(mem_kib / (1 << 20), 1),
            "kernel": host_platform.release(), "data_disk": SCRATCH, "data_disk_fs": fstype(SCRATCH),
            "tmpfs": TMPFS, "tmpfs_fs": fstype(TMPFS)}


# ------------------------------------------------------------------ parse side

def measure_workloads(result):
    bodies = os.path.join(SCRATCH, "bodies")
    os.makedirs(bodies, exist_ok=True)
    tmp_dir = os.path.join(TMPFS, f"pallun-bench-{os.getpid()}")
    disk_dir = os.path.join(SCRATCH, "disk")
    os.makedirs(tmp_dir, exist_ok=True)
    os.makedirs(disk_dir, exist_ok=True)
    node_env = dict(os.environ, NODE_PATH=NODE_PATH)
    try:
        for name in WORKLOADS:
            body = os.path.join(bodies, name + ".body")
            log(f"workload {name}: generating")
            shape = run_json([TOOL, "generate", name, body, "--scale", str(SCALE)])
            log(f"workload {name}: {shape['bytes']} bytes; pallun")
            m = run_json([TOOL, "measure", "--body", body, "--repeat", str(REPEAT), "--dir", tmp_dir, "--dir", disk_dir])
            w = {"shape": shape, "pallun": m, "peers": {}, "rounds": ROUNDS}

            def check_pallun(m):
                if m["delimiters"] != shape["parts"] or m["fields"] != shape["parts"]:
                    raise SystemExit(f"workload {name}: {m['fields']} fields and {m['delimiters']} delimiters "
                                     f"for {shape['parts']} parts")

            def parse_round(r):
                # The first round measures the files too (--dir); the later
                # ones the parse alone, their runs added to the first's.
                if r == 0:
                    check_pallun(m)
                    return
                log(f"workload {name}: pallun, round {r + 1} of {ROUNDS}")
                more = run_json([TOOL, "measure", "--body", body, "--repeat", str(REPEAT)])
                check_pallun(more)
                for key in PARSE_SAMPLES:
                    m[key] = merged(m[key], more[key])

            def peers_round(r):
                for peer in PEERS:
                    log(f"workload {name}: {PEER_NAMES[peer]}, round {r + 1} of {ROUNDS}")
                    env = node_env
                    if peer == "python-multipart":
                        cmd = [PYTHON_DEB, os.path.join(HERE, "peers", "python_peer.py"), body, str(REPEAT),
                               str(PEER_BUDGET_S)]
                    elif peer == "go-multipart":
                        cmd = [GO_PEER, body, str(REPEAT + 2), str(PEER_BUDGET_S)]
                        env = go_env(node_env)
                    else:
                        cmd = ["node", os.path.join(HERE, "peers", "node_peer.js"), peer, body, str(REPEAT + 2),
                               str(PEER_BUDGET_S)]
                    p = run_json(cmd, env=env)
                    if p["parts"] != shape["parts"] or p["file_bytes"] != shape["file_bytes"]:
                        raise SystemExit(f"workload {name}: {peer} saw {p['parts']} parts and {p['file_bytes']} "
                                         f"file bytes, expected {shape['parts']} and {shape['file_bytes']}")
                    w["peers"][peer] = merged(w["peers"].get(peer), p)

            for r in range(ROUNDS):
                for step in ((parse_round, peers_round) if r % 2 == 0 else (peers_round, parse_round)):
                    step(r)
            log(f"workload {name}: peak memory")
            w["rss"] = peak_rss(body, shape)
            result["workloads"][name] = w
            os.remove(body)
    finally:
        shutil.rmtree(tmp_dir, ignore_errors=True)
        shutil.rmtree(disk_dir, ignore_errors=True)


def first_field_name(body):
    with open(body, "rb") as f:
        m = re.search(rb'name="([^"]*)"', f.read(1 << 16))
    return m.group(1).decode("ascii")


def measure_hostile(result):
    """(E) and (F): the parse of the hostile body and of its twin, in turn, in
    the same process model as (A) to (D); (F) with one Request after GetInfo,
    which builds the field-name index. (G): peak memory of `pallun page`."""
    bodies = os.path.join(SCRATCH, "bodies")
    os.makedirs(bodies, exist_ok=True)
    for name in HOSTILE_TEXT:
        entry = {}
        for which in [name] + ([HOSTILE_TWIN[name]] if name in HOSTILE_TWIN else []):
            body = os.path.join(bodies, which + ".body")
            log(f"hostile {which}: generating")
            shape = run_json([TOOL, "generate", which, body, "--scale", str(SCALE)])
            shape.pop("boundary", None)  # (E)'s is 128 KiB of dashes
            if name == "G":
                log(f"hostile {which}: {shape['bytes']} bytes; peak memory")
                entry["rss"] = peak_rss(body, shape)
            else:
                log(f"hostile {which}: {shape['bytes']} bytes; pallun")
                cmd = [TOOL, "measure", "--body", body, "--repeat", str(REPEAT), "--warmup", "1"]
                if name == "F":
                    cmd += ["--lookup", first_field_name(body)]
                m = run_json(cmd)
                m.pop("boundary", None)
                if m["fields"] != shape["parts"]:
                    raise SystemExit(f"hostile {which}: {m['fields']} fields for {shape['parts']} parts")
                entry["twin" if which != name else "hostile"] = {"shape": shape, "parse": m["parse_refused"],
                                                                   "scan_whole": m["scan_whole"],
                                                                   "scan_chunks_64k": m["scan_chunks_64k"],
                                                                   "scan_chunks_same": m["scan_chunks_same"]}
            entry.setdefault("shape", shape)
            os.remove(body)
        result["hostile"][name] = entry


def peak_rss(body, shape):
    """Peak resident memory of `pallun page` over the body with every file
    accepted and saved (GetInfo, SaveAll), by GNU time."""
    drive = os.path.join(SCRATCH, "rss", "C")
    shutil.rmtree(os.path.dirname(drive), ignore_errors=True)
    os.makedirs(os.path.join(drive, "temp"))
    os.makedirs(os.path.join(drive, "up"))
    time_out = os.path.join(SCRATCH, "rss", "time.txt")
    run = subprocess.run([GNU_TIME, "-f", "%M", "-o", time_out, PALLUN, "page", "--body", body, "--session", "1",
                          "--drive", "C=" + drive, "OnStartPage", "AllowExts=", "MaxSize=2147483647",
                          "TempPath=C:\\temp", "UpTo=C:\\up", "GetInfo", "SaveAll", "Errors", "OnEndPage"],
                         capture_output=True, text=True)
    steps = [json.loads(line) for line in run.stdout.splitlines() if line.strip()]
    ok = (run.returncode == 0 and {"step": "Errors", "result": ""} in steps
          and {"step": "SaveAll", "result": True} in steps)
    saved = len(os.listdir(os.path.join(drive, "up")))
    with open(time_out) as f:
        peak_kib = int(f.read().split()[-1])
    shutil.rmtree(os.path.dirname(drive), ignore_errors=True)
    if not ok or saved != shape["file_parts"]:
        raise SystemExit(f"pallun page did not accept and save the body: {run.stdout} {run.stderr}")
    return {"peak_bytes": peak_kib * 1024, "body_bytes": shape["bytes"], "ratio": peak_kib * 1024 / shape["bytes"]}


# ------------------------------------------------------------------ serve side

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"server exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on 127.0.0.1:{port}")


def stop(proc, sig=signal.SIGTERM):
    """Stops a server this script started, by its own PID."""
    if proc.poll() is None:
        os.kill(proc.pid, sig)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


def start_pallun(data):
    shutil.rmtree(data, ignore_errors=True)
    port = free_port()
    log_path = os.path.join(SCRATCH, "serve.log")
    proc = subprocess.Popen(
        [PALLUN, "serve", "--listen", f"127.0.0.1:{port}", "--data", data, "--allow-exts", "",
         "--max-size", "2147483647", "--max-request", "2147483647", "--overwrite", "--max-concurrent", "256",
         "--read-timeout", "120",
         # every client of the benchmark comes from 127.0.0.1
         "--max-connections-per-client", "0", "--max-requests-per-client", "0", "--max-new-sessions", "0"],
        stdout=subprocess.DEVNULL, stderr=open(log_path, "w"))
    wait_port(port, proc)
    return proc, port


def curl_post(url, body, boundary, out):
    r = subprocess.run(
        ["curl", "-sS", "-o", out, "-w", "%{http_code} %{time_total}", "-X", "POST", "-T", body,
         "-H", f"Content-Type: multipart/form-data; boundary={boundary}", "-H", "Accept: application/json",
         "-H", "Expect:", url], capture_output=True, text=True, check=True)
    code, seconds = r.stdout.split()
    return int(code), float(seconds)


def same_bytes(path_a, offset_a, path_b, size):
    """Whether path_b holds exactly the `size` bytes of path_a from offset_a."""
    if os.path.getsize(path_b) != size:
        return False
    with open(path_a, "rb") as a, open(path_b, "rb") as b:
        a.seek(offset_a)
        left = size
        while left:
            n = min(left, 8 << 20)
            if a.read(n) != b.read(n):
                return False
            left -= n
    return True


NGINX_CONF = """worker_processes 1;
user root;
pid {scratch}/nginx.pid;
error_log {scratch}/nginx-error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {scratch}/nginx-body;
  client_max_body_size 0;
  server {{
    listen 127.0.0.1:{port};
    location /upload {{
      # The body is read whole into a file first; only then is the (empty)
      # request passed on, so a small answer comes back.
      client_body_in_file_only on;
      proxy_pass http://127.0.0.1:{answer_port}/;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_set_header X-Body-File $request_body_file;
    }}
  }}
  server {{
    listen 127.0.0.1:{answer_port};
    location / {{ return 200 "ok\\n"; }}
  }}
}}
"""


def start_nginx(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "nginx-body"))
    port, answer_port = free_port(), free_port()
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(scratch=folder, port=port, answer_port=answer_port))
    proc = subprocess.Popen([NGINX, "-p", folder, "-c", conf, "-e", os.path.join(folder, "nginx-error.log"),
                             "-g", "daemon off;"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proc)
    return proc, port


def sync_folder(path):
    """Writes back the folder's file system (syncfs), so that one run's dirty
    pages are not flushed during the next."""
    subprocess.run(["sync", "-f", path], check=False)


def serve_large(result):
    """One large upload over loopback with curl: pallun serve and nginx
    (the body received into a file) alternate, each `REPEAT // 2 + 1` times."""
    body = os.path.join(SCRATCH, "serve.body")
    scale = SERVE_BYTES / (256 << 20)
    shape = run_json([TOOL, "generate", "A", body, "--scale", repr(scale)])
    with open(body, "rb") as f:
        head = f.read(4096)
    file_head = b"Content-Type: application/octet-stream\r\n\r\n"
    file_offset = head.index(file_head) + len(file_head)
    boundary = shape["boundary"]
    data = os.path.join(SCRATCH, "serve-data")
    ngx = os.path.join(SCRATCH, "nginx")
    pallun_runs, nginx_runs = [], []
    checked = False
    pallun, pport = start_pallun(data)
    nginx, nport = start_nginx(ngx)
    try:
        for r in range(max(3, REPEAT // 2 + 1)):
            log(f"serve: {SERVE_BYTES >> 20} MiB upload, round {r + 1}")
            out = os.path.join(SCRATCH, "serve-answer.json")
            code, seconds = curl_post(f"http://127.0.0.1:{pport}/upload", body, boundary, out)
            with open(out, "rb") as f:
                answer = json.loads(f.read())
            saved = os.path.join(data, "uploads", "archive.bin")
            if code != 200 or answer.get("saved") is not True:
                raise SystemExit(f"pallun serve answered {code}: {answer}")
            if not checked:
                if not same_bytes(body, file_offset, saved, shape["file_bytes"]):
                    raise SystemExit("pallun serve saved different bytes")
            os.remove(saved)
            pallun_runs.append(seconds)
            sync_folder(SCRATCH)

            code, seconds = curl_post(f"http://127.0.0.1:{nport}/upload", body, boundary, out)
            if code != 200:
                raise SystemExit(f"nginx answered {code}")
            files = [os.path.join(dp, f) for dp, _, fs in os.walk(os.path.join(ngx, "nginx-body")) for f in fs]
            if not checked and (len(files) != 1 or os.path.getsize(files[0]) != shape["bytes"]):
                raise SystemExit(f"nginx kept {files} instead of the body")
            for f in files:
                os.remove(f)
            nginx_runs.append(seconds)
            checked = True
            sync_folder(SCRATCH)
    finally:
        stop(nginx, signal.SIGQUIT)
        stop(pallun)
    os.remove(body)
    result["serve"]["large"] = {"bytes": shape["bytes"], "pallun": summary(pallun_runs), "nginx": summary(nginx_runs)}


def summary(runs):
    s = sorted(runs)
    n = len(s)
    return {"runs": runs, "best": s[0], "median": s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2}


def serve_concurrent(result):
    """CLIENTS clients at once, each posting one file of CLIENT_BYTES in the
    form Chromium writes; every answer 200 with SaveAll true, every saved file
    byte-identical."""
    data = os.path.join(SCRATCH, "serve-data")
    pallun, port = start_pallun(data)
    rnd = random.Random(5)
    uploads = []
    for i in range(CLIENTS):
        boundary = "----WebKitFormBoundary" + "".join(rnd.choice(string.ascii_letters + string.digits) for _ in range(16))
        content = os.urandom(CLIENT_BYTES)
        name = f"client{i:02d}.bin"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nclient {i}\r\n"
                f"--{boundary}\r\nContent-Disposition: form-data; name=\"file1\"; filename=\"{name}\"\r\n"
                f"Content-Type: application/octet-stream\r\n\r\n").encode() + content + f"\r\n--{boundary}--\r\n".encode()
        uploads.append((boundary, body, name, content))
    answers = [None] * CLIENTS
    start = threading.Barrier(CLIENTS + 1)

    def client(i):
        boundary, body, _, _ = uploads[i]
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            start.wait()
            conn.request("POST", "/upload", body=body, headers={
                "Content-Type": f"multipart/form-data; boundary={boundary}", "Accept": "application/json"})
            resp = conn.getresponse()
            answers[i] = (resp.status, resp.read())
            conn.close()
        except Exception as e:  # noqa: BLE001 - recorded as that client's failure
            answers[i] = (None, repr(e).encode())

    threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    seconds = time.perf_counter() - t0
    stop(pallun)
    failures = []
    for i, (status, payload) in enumerate(answers):
        _, _, name, content = uploads[i]
        if status != 200 or json.loads(payload).get("saved") is not True:
            failures.append(f"client {i}: {status} {payload[:200]!r}")
            continue
        saved = os.path.join(data, "uploads", name)
        if not os.path.exists(saved) or hashlib.sha256(open(saved, "rb").read()).digest() != hashlib.sha256(content).digest():
            failures.append(f"client {i}: {name} differs at the destination")
    shutil.rmtree(data, ignore_errors=True)
    result["serve"]["concurrent"] = {"clients": CLIENTS, "bytes_each": CLIENT_BYTES, "seconds": seconds,
                                     "ok": CLIENTS - len(failures), "failures": failures}


def vm_hwm(pid):
    """The peak resident memory of a process, in bytes (VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) << 10
    raise SystemExit("no VmHWM for the server")


def write_upload_body(path, size, boundary):
    """A body of exactly `size` bytes: one file part of random bytes (a random
    MiB repeated) under the field file1, as Chromium writes it."""
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file1\"; filename=\"archive.bin\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{boundary}--\r\n".encode()
    left = size - len(head) - len(tail)
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        f.write(head)
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
        f.write(tail)


def serve_memory(result):
    """Peak resident memory of pallun serve (VmHWM) over streamed uploads:
    MEMORY_CLIENTS clients at once posting MEMORY_CLIENT_BYTES each, then, on a
    fresh server, one upload of the largest body the component takes
    (2 GiB − 1 bytes at scale 1)."""
    boundary = "----WebKitFormBoundaryQ3xV8mLp2aZ7nK1w"
    body = os.path.join(SCRATCH, "serve-memory.body")
    data = os.path.join(SCRATCH, "serve-data")
    figures = {}
    for label, clients, size in (("concurrent", MEMORY_CLIENTS, MEMORY_CLIENT_BYTES), ("largest", 1, LARGEST_BODY)):
        log(f"serve memory: {clients} × {size >> 20} MiB")
        write_upload_body(body, size, boundary)
        proc, port = start_pallun(data)
        try:
            outs = [os.path.join(SCRATCH, f"serve-memory-{i}.json") for i in range(clients)]
            with concurrent.futures.ThreadPoolExecutor(clients) as pool:
                codes = list(pool.map(lambda out: curl_post(f"http://127.0.0.1:{port}/upload", body, boundary, out)[0],
                                      outs))
            peak = vm_hwm(proc.pid)
        finally:
            stop(proc)
        if any(code != 200 for code in codes):
            raise SystemExit(f"pallun serve answered {codes} to the memory uploads")
        shutil.rmtree(data, ignore_errors=True)
        os.remove(body)
        for out in outs:
            os.remove(out)
        figures[label] = {"clients": clients, "bytes_each": size, "vm_hwm": peak}
    result["serve"]["memory"] = figures


# ------------------------------------------------------------------ report

def fmt_rate(bps):
    if bps is None:
        return "—"
    if bps >= 1e9:
        return f"{bps / 1e9:.2f} GB/s"
    return f"{bps / 1e6:.0f} MB/s" if bps >= 1e7 else f"{bps / 1e6:.1f} MB/s"


def fmt_ms(s):
    if s is None:
        return "—"
    return f"{s * 1e3:.1f} ms" if s < 10 else f"{s:.2f} s"


def derive(result):
    """Rates and target checks from the measured times (best runs)."""
    targets = []
    figures = {}
    for name, w in result["workloads"].items():
        m = w["pallun"]
        n = m["bytes"]
        tmp, disk = m["dirs"]
        f = {
            "bytes": n,
            "memmem": rate(n, m["memmem"]["best"]),
            "memcpy": rate(n, m["memcpy"]["best"]),
            "parse": rate(n, m["parse_refused"]["best"]),
            "parse_ms": m["parse_refused"]["best"],
            "parse_first_ms": m["parse_refused_first_run"],
            "accepted_tmpfs": rate(n, tmp["parse_accepted"]["best"]),
            "accepted_tmpfs_ms": tmp["parse_accepted"]["best"],
            "write_tmpfs": rate(n, tmp["write"]["best"]),
            "accepted_disk": rate(n, disk["parse_accepted"]["best"]),
            "accepted_disk_ms": disk["parse_accepted"]["best"],
            "write_disk": rate(n, disk["write"]["best"]),
            "save_all_tmpfs_ms": (tmp["save_all"] or {}).get("best"),
            "save_tmpfs_ms": (tmp["save"] or {}).get("best"),
            "save_all_disk_ms": (disk["save_all"] or {}).get("best"),
            "save_disk_ms": (disk["save"] or {}).get("best"),
            "write_files_tmpfs": rate(n, (tmp.get("write_files") or {}).get("best")),
            "write_files_disk": rate(n, (disk.get("write_files") or {}).get("best")),
            "files": tmp.get("files", 0),
            "write_tmpfs_ms": tmp["write"]["best"],
            "write_disk_ms": disk["write"]["best"],
            "rss_ratio": w["rss"]["ratio"],
            "rss_bytes": w["rss"]["peak_bytes"],
            "peers": {p: rate(n, v["best"]) for p, v in w["peers"].items()},
            # Against the peers, each party's median run over every round:
            # a best run is the one a garbage collector happened to skip.
            "peers_median": {p: rate(n, v["median"]) for p, v in w["peers"].items()},
            "parse_median": rate(n, m["parse_refused"]["median"]),
            "scan_whole": rate(n, m["scan_whole"]["best"]),
            "scan_chunks": rate(n, m["scan_chunks_64k"]["best"]),
        }
        fastest = max(f["peers_median"], key=lambda p: f["peers_median"][p])
        f["fastest_peer"] = fastest
        f["fastest_peer_rate"] = f["peers_median"][fastest]
        f["peer_ratio"] = f["parse_median"] / f["fastest_peer_rate"]
        figures[name] = f

        def target(what, figure, needed, ok, shown=None):
            targets.append({"target": what, "workload": name, "figure": figure, "needed": needed,
                            "pass": bool(ok), "shown": shown})

        if name in ("A", "C", "D"):
            r = f["parse"] / f["memmem"]
            target("parse alone ÷ memmem scan", r, "≥ 0.7", r >= 0.7)
            r = f["peer_ratio"]
            target(f"parse alone ÷ fastest peer ({PEER_NAMES[fastest]}), medians", r, "≥ 2", r >= 2)
            r = f["scan_chunks"] / f["scan_whole"]
            target("scanner fed in 64 KiB chunks ÷ fed the whole body", r, "≥ 0.9",
                   r >= 0.9 and m["scan_chunks_same"])
            for fs_name in ("tmpfs", "disk"):
                r = f[f"accepted_{fs_name}"] / f[f"write_{fs_name}"]
                target(f"GetInfo accepted ÷ write(), {fs_name}", r, "≥ 0.8", r >= 0.8)
            if f["files"] > 1 and f["write_files_tmpfs"] and f["write_files_disk"]:
                for fs_name in ("tmpfs", "disk"):
                    r = f[f"accepted_{fs_name}"] / f[f"write_files_{fs_name}"]
                    target(f"GetInfo accepted ÷ write() into {f['files']:,} files, {fs_name}", r, "≥ 0.8",
                           r >= 0.8)
        if name == "B":
            r = f["parse"] / f["memmem"]
            target("parse alone ÷ memmem scan", r, "≥ 0.5", r >= 0.5)
            r = f["peer_ratio"]
            target(f"parse alone ÷ fastest peer ({PEER_NAMES[fastest]}), medians", r, "≥ 10", r >= 10)
        if name == "A":
            limit = 1.05 * n + (16 << 20)
            target("peak RSS of pallun page, accepted and saved (× body)", f["rss_ratio"],
                   f"≤ 1.05 × body + 16 MiB ({limit / n:.3f} ×)", f["rss_bytes"] <= limit)
            for fs_name in ("tmpfs", "disk"):
                r = f[f"save_{fs_name}_ms"] / f[f"write_{fs_name}_ms"]
                target(f"Save of the large file ÷ write() of the body, {fs_name}", r,
                       "≤ 0.1 (no second full copy)", r <= 0.1)
    hostile = result.get("hostile", {})
    for name, needed in (("E", 5), ("F", 3)):
        if name in hostile:
            h = hostile[name]
            r = h["hostile"]["parse"]["best"] / h["twin"]["parse"]["best"]
            h["ratio"] = r
            what = "GetInfo" if name == "E" else "GetInfo and one Request"
            targets.append({"target": f"{what} ÷ the same over {TWIN_TEXT[name]}", "workload": name,
                            "figure": r, "needed": f"≤ {needed}", "pass": r <= needed})
    if "E" in hostile:
        # The streaming road's scanner over the long delimiter: fed in 64 KiB
        # chunks against fed whole, the search kept from chunk to chunk.
        h = hostile["E"]["hostile"]
        r = h["scan_chunks_64k"]["best"] / h["scan_whole"]["best"]
        hostile["E"]["chunk_ratio"] = r
        targets.append({"target": "scanner fed in 64 KiB chunks ÷ fed the whole body (time)", "workload": "E",
                        "figure": r, "needed": "≤ 2", "pass": r <= 2 and h["scan_chunks_same"]})
    if "G" in hostile:
        rss = hostile["G"]["rss"]
        limit = 4 * rss["body_bytes"] + (16 << 20)
        targets.append({"target": "peak RSS of pallun page, accepted and saved (× body)", "workload": "G",
                        "figure": rss["ratio"], "needed": f"≤ 4 × body + 16 MiB ({limit / rss['body_bytes']:.2f} ×)",
                        "pass": rss["peak_bytes"] <= limit})
    serve = result["serve"]
    if "large" in serve:
        r = serve["large"]["pallun"]["best"] / serve["large"]["nginx"]["best"]
        targets.append({"target": f"pallun serve {serve['large']['bytes'] >> 20} MiB upload ÷ nginx to a file",
                        "workload": "serve", "figure": r, "needed": "≤ 1.05", "pass": r <= 1.05})
    if "memory" in serve:
        for label, limit in (("concurrent", 256 << 20), ("largest", 64 << 20)):
            m = serve["memory"][label]
            what = (f"{m['clients']} × {m['bytes_each'] / (1 << 20):.0f} MiB uploads at once" if m["clients"] > 1
                    else f"one upload of {m['bytes_each']:,} bytes")
            targets.append({"target": f"pallun serve peak RSS, {what} (MiB)",
                            "workload": "serve", "figure": m["vm_hwm"] / (1 << 20),
                            "needed": f"≤ {limit >> 20} MiB", "pass": m["vm_hwm"] <= limit})
    if "concurrent" in serve:
        c = serve["concurrent"]
        targets.append({"target": f"{c['clients']} concurrent 1 MiB uploads, byte-identical", "workload": "serve",
                        "figure": c["ok"], "needed": f"{c['clients']} of {c['clients']}",
                        "pass": c["ok"] == c["clients"], "shown": f"{c['ok']} of {c['clients']}"})
    core = os.path.join(BUILD, "bench-core.json")
    if os.path.exists(core):
        with open(core) as f:
            for b in json.load(f).get("benchmarks", []):
                kind, _, name = b["name"].partition("/")
                if name in figures and "bytes_per_second" in b:
                    figures[name]["core_" + kind] = b["bytes_per_second"]
    result["figures"] = figures
    result["targets"] = targets


def table(result):
    figures = result["figures"]
    names = [n for n in WORKLOADS if n in figures]
    m = result["machine"]
    # Two spaces end a line in Markdown too, so the heading reads the same rendered.
    lines = [f"PallunUP benchmark, {result['date']}, scale {SCALE}, best of {REPEAT} runs  ",
             f"the parse alone and each peer: {ROUNDS} rounds in alternation, a process each; against the "
             f"peers, each party's median run of all rounds  ",
             f"machine: {m['nproc']} CPUs, {m['cpu']}, {m['ram_gib']} GiB RAM, kernel {m['kernel']}, "
             f"data disk {m['data_disk_fs']}, tmpfs {m['tmpfs_fs']}", ""]
    for n in names:
        lines.append(f"- ({n}) {WORKLOAD_TEXT[n]}" + (f" (scaled {SCALE})" if SCALE != 1 else ""))
    lines.append("")
    lines.append("| figure | " + " | ".join(f"({n})" for n in names) + " |")
    lines.append("|---|" + "---:|" * len(names))

    def row(label, cell):
        lines.append(f"| {label} | " + " | ".join(cell(figures[n]) for n in names) + " |")

    row("body", lambda f: f"{f['bytes'] / (1 << 20):.1f} MiB")
    row("memmem scan for the delimiter", lambda f: fmt_rate(f["memmem"]))
    row("memcpy of the body", lambda f: fmt_rate(f["memcpy"]))
    row("scanner alone, whole body / fed in 64 KiB chunks",
        lambda f: f"{fmt_rate(f['scan_whole'])} / {fmt_rate(f['scan_chunks'])}")
    row("GetInfo, files refused (parse alone)", lambda f: f"{fmt_ms(f['parse_ms'])}, {fmt_rate(f['parse'])}")
    row("GetInfo, files refused, first run in the process",
        lambda f: f"{fmt_ms(f['parse_first_ms'])}, {fmt_rate(rate(f['bytes'], f['parse_first_ms']))}")
    row("GetInfo, files accepted, tmpfs", lambda f: f"{fmt_ms(f['accepted_tmpfs_ms'])}, {fmt_rate(f['accepted_tmpfs'])}")
    row("write() of the body, tmpfs", lambda f: fmt_rate(f["write_tmpfs"]))
    row("GetInfo, files accepted, data disk", lambda f: f"{fmt_ms(f['accepted_disk_ms'])}, {fmt_rate(f['accepted_disk'])}")
    row("write() of the body, data disk", lambda f: fmt_rate(f["write_disk"]))
    row("write() of the same bytes into one new file per file part, tmpfs / data disk",
        lambda f: f"{fmt_rate(f['write_files_tmpfs'])} / {fmt_rate(f['write_files_disk'])}" if f["files"] > 1
        else "— / —")
    row("SaveAll, tmpfs / data disk", lambda f: f"{fmt_ms(f['save_all_tmpfs_ms'])} / {fmt_ms(f['save_all_disk_ms'])}")
    row("Save of each file, tmpfs / data disk", lambda f: f"{fmt_ms(f['save_tmpfs_ms'])} / {fmt_ms(f['save_disk_ms'])}")
    row("peak RSS, pallun page, accepted + saved", lambda f: f"{f['rss_ratio']:.3f} × body")
    for p in PEERS:
        row(f"peer {PEER_NAMES[p]}, best / median run",
            lambda f, p=p: f"{fmt_rate(f['peers'].get(p))} / {fmt_rate(f['peers_median'].get(p))}")
    row("Google Benchmark, in memory: GetInfo refused / memmem",
        lambda f: f"{fmt_rate(f.get('core_GetInfoRefused'))} / {fmt_rate(f.get('core_Memmem'))}")
    row("parse ÷ memmem", lambda f: f"{f['parse'] / f['memmem']:.2f}")
    row("GetInfo, files refused, median run", lambda f: fmt_rate(f["parse_median"]))
    row(f"parse ÷ fastest peer (median runs of {ROUNDS} rounds)",
        lambda f: f"{f['peer_ratio']:.2f} ({PEER_NAMES[f['fastest_peer']]})")
    row("accepted ÷ write(), tmpfs / data disk",
        lambda f: f"{f['accepted_tmpfs'] / f['write_tmpfs']:.2f} / {f['accepted_disk'] / f['write_disk']:.2f}")
    row("accepted ÷ write() into one file per file part, tmpfs / data disk",
        lambda f: f"{f['accepted_tmpfs'] / f['write_files_tmpfs']:.2f} / "
                  f"{f['accepted_disk'] / f['write_files_disk']:.2f}" if f["files"] > 1 and f["write_files_tmpfs"]
        and f["write_files_disk"] else "— / —")
    hostile = result.get("hostile", {})
    if hostile:
        lines += [""] + [f"- ({n}) {HOSTILE_TEXT[n]}" + (f"; against {TWIN_TEXT[n]}" if n in TWIN_TEXT else "")
                         + (f" (scaled {SCALE})" if SCALE != 1 else "") for n in HOSTILE_TEXT if n in hostile]
        lines += ["", "| hostile body | size | its time | normal body of the same size | ratio |",
                  "|---|---:|---:|---:|---:|"]
        for n in ("E", "F"):
            if n in hostile:
                h = hostile[n]
                lines.append(f"| ({n}) {'GetInfo' if n == 'E' else 'GetInfo, one Request'} | "
                             f"{h['shape']['bytes'] / (1 << 20):.1f} MiB | {fmt_ms(h['hostile']['parse']['best'])} | "
                             f"{fmt_ms(h['twin']['parse']['best'])} | {h['ratio']:.2f} × |")
        if "E" in hostile:
            h = hostile["E"]
            lines.append(f"| (E) scanner fed in 64 KiB chunks, against fed whole | {h['shape']['bytes'] / (1 << 20):.1f} "
                         f"MiB | {fmt_ms(h['hostile']['scan_chunks_64k']['best'])} | "
                         f"{fmt_ms(h['hostile']['scan_whole']['best'])} (whole) | {h['chunk_ratio']:.2f} × |")
        if "G" in hostile:
            rss = hostile["G"]["rss"]
            lines.append(f"| (G) peak RSS, pallun page, accepted + saved | {rss['body_bytes'] / (1 << 20):.1f} MiB | "
                         f"{rss['peak_bytes'] / (1 << 20):.1f} MiB | — | {rss['ratio']:.2f} × body |")
    serve = result["serve"]
    if serve:
        lines += ["", "| pallun serve over loopback | time | rate |", "|---|---:|---:|"]
        if "large" in serve:
            s = serve["large"]
            for who, label in (("pallun", "pallun serve, curl upload, saved"), ("nginx", "nginx, body into a file")):
                lines.append(f"| {label}: {s['bytes'] / (1 << 20):.0f} MiB | {fmt_ms(s[who]['best'])} | "
                             f"{fmt_rate(rate(s['bytes'], s[who]['best']))} |")
        for m in serve.get("memory", {}).values():
            what = (f"{m['clients']} uploads of {m['bytes_each'] / (1 << 20):.0f} MiB at once" if m["clients"] > 1
                    else f"one upload of {m['bytes_each']:,} bytes")
            lines.append(f"| peak RSS (VmHWM), {what} | {m['vm_hwm'] / (1 << 20):.1f} MiB | — |")
        if "concurrent" in serve:
            c = serve["concurrent"]
            lines.append(f"| {c['clients']} concurrent clients × 1 MiB: {c['ok']} of {c['clients']} saved intact "
                         f"| {fmt_ms(c['seconds'])} | {fmt_rate(rate(c['clients'] * c['bytes_each'], c['seconds']))} |")
    lines += ["", "| target | workload | measured | needed | result |", "|---|---|---:|---|---|"]
    for t in result["targets"]:
        shown = t.get("shown") or f"{t['figure']:.3f}"
        lines.append(f"| {t['target']} | {t['workload']} | {shown} | {t['needed']} | {'PASS' if t['pass'] else 'MISS'} |")
    return "\n".join(lines) + "\n"


def main():
    os.makedirs(SCRATCH, exist_ok=True)
    result = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
              "scale": SCALE, "repeat": REPEAT, "rounds": ROUNDS, "machine": machine(), "workloads": {}, "hostile": {},
              "serve": {}}
    started = time.monotonic()
    try:
        measure_workloads(result)
        if not ONLY:
            measure_hostile(result)
            serve_large(result)
            serve_concurrent(result)
            serve_memory(result)
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
    result["seconds"] = round(time.monotonic() - started, 1)
    derive(result)
    text = table(result)
    with open(OUT + ".md", "w") as f:
        f.write(text)
    with open(OUT + ".json", "w") as f:
        json.dump(result, f, indent=1)
    print(text)
    print(f"(written to {OUT}.md and {OUT}.json; {result['seconds']} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
