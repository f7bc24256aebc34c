#!/usr/bin/env python3
"""pallun_parse_bench over tiny bodies: generate and measure still work and the
JSON the benchmark script reads has its fields. Nothing is timed or compared."""
import json
import re
import subprocess
import sys
import tempfile


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="pallun-bench-shape-") as work:
        for name, scale, files in (("A", 1 / 65536, 1), ("B", 0.002, 0), ("C", 0.002, 4), ("D", 1 / 16384, 1)):
            body = f"{work}/{name}.body"
            shape = json.loads(subprocess.run([tool, "generate", name, body, "--scale", str(scale)],
                                              check=True, capture_output=True, text=True).stdout)
            assert shape["file_parts"] == files and shape["boundary"].startswith("----WebKitFormBoundary"), shape
            out = json.loads(subprocess.run([tool, "measure", "--body", body, "--repeat", "1", "--dir", work],
                                            check=True, capture_output=True, text=True).stdout)
            assert out["bytes"] == shape["bytes"] and out["delimiters"] == shape["parts"], (name, out)
            assert out["fields"] == shape["parts"], (name, out)
            for key in ("memmem", "memcpy", "parse_refused"):
                assert len(out[key]["runs"]) == 1 and out[key]["best"] >= 0, (name, key, out)
            (d,) = out["dirs"]
            assert d["files"] == files and d["write"]["best"] >= 0 and d["parse_accepted"]["best"] >= 0, (name, d)
            assert (d["save"] is None) == (files == 0) and (d["save_all"] is None) == (files == 0), (name, d)
        # The hostile bodies and their twins: same sizes, every part found; (F)
        # with the lookup that builds the field-name index.
        shapes = {}
        for name, scale in (("E", 1 / 1024), ("E-normal", 1 / 1024), ("F", 1 / 256), ("F-normal", 1 / 256),
                            ("G", 1 / 1024)):
            body = f"{work}/{name}.body"
            shape = shapes[name] = json.loads(subprocess.run([tool, "generate", name, body, "--scale", str(scale)],
                                                             check=True, capture_output=True, text=True).stdout)
            cmd = [tool, "measure", "--body", body, "--repeat", "1", "--warmup", "0"]
            if name.startswith("F"):
                cmd += ["--lookup", re.search(rb'name="([^"]*)"', open(body, "rb").read()).group(1).decode()]
            out = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
            assert out["fields"] == shape["parts"] == out["delimiters"], (name, out)
            assert len(out["parse_refused"]["runs"]) == 1, (name, out)
        for name in ("E", "F"):
            assert shapes[name]["bytes"] == shapes[name + "-normal"]["bytes"], (name, shapes)
        assert shapes["E"]["boundary"] == "-" * (len(shapes["E"]["boundary"])), shapes["E"]
    print("pallun_parse_bench: generate and measure give the expected JSON")
    return 0


if __name__ == "__main__":
    sys.exit(main())
