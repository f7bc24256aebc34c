#!/usr/bin/python3
"""python-multipart (Debian python3-multipart) over a body loaded into memory
first; only the parse is timed: MultipartParser.write of the whole body and
finalize, with callbacks that count parts and file bytes.

    python_peer.py BODY [REPEAT] [BUDGET_S]

Prints JSON like the npm peers: every run's seconds, best, median, parts and
file bytes seen."""
import json
import statistics
import sys
import time

from multipart.multipart import MultipartParser


def run_once(body, boundary):
    seen = {"parts": 0, "file_bytes": 0}
    state = {"field": b"", "in_file": False}

    def on_part_begin():
        seen["parts"] += 1
        state["in_file"] = False

    def on_header_field(data, start, end):
        state["field"] = data[start:end]

    def on_header_value(data, start, end):
        if b"filename=" in data[start:end]:
            state["in_file"] = True

    def on_part_data(data, start, end):
        if state["in_file"]:
            seen["file_bytes"] += end - start

    parser = MultipartParser(boundary, {"on_part_begin": on_part_begin, "on_header_field": on_header_field,
                                        "on_header_value": on_header_value, "on_part_data": on_part_data})
    parser.write(body)
    parser.finalize()
    return seen


def main():
    path = sys.argv[1]
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    budget = float(sys.argv[3]) if len(sys.argv) > 3 else 20.0
    with open(path, "rb") as f:
        body = f.read()
    boundary = body[2:body.index(b"\r\n")]
    runs = []
    started = time.perf_counter()
    for _ in range(repeat):
        t0 = time.perf_counter()
        seen = run_once(body, boundary)
        runs.append(time.perf_counter() - t0)
        if time.perf_counter() - started > budget:
            break
    print(json.dumps({"peer": "python-multipart", "runs": runs, "best": min(runs), "median": statistics.median(runs),
                      "parts": seen["parts"], "file_bytes": seen["file_bytes"]}))


if __name__ == "__main__":
    main()
