#!/usr/bin/env python3
"""Every test carries exactly one of the labels of cmake/TestLabels.cmake. Lists
the tests of a configured (and built: GoogleTest programs report theirs) test
preset and fails, naming them, on a test with none of the labels or more than
one (other labels beside it are free); prints each label's count.

    scripts/check_labels.py [PRESET]   (default: default)"""
import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LABELS = ("core", "cases", "serve", "browser", "wine", "fuzz")


def main():
    preset = sys.argv[1] if len(sys.argv) > 1 else "default"
    listing = subprocess.run(["ctest", "--preset", preset, "--show-only=json-v1"], cwd=ROOT, check=True,
                             capture_output=True, text=True).stdout
    counts = {label: 0 for label in LABELS}
    problems = []
    for test in json.loads(listing)["tests"]:
        labels = next((p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"), [])
        ours = [label for label in labels if label in counts]
        if len(ours) != 1:
            problems.append(f"{test['name']}: labels {labels or 'none'}")
        for label in ours:
            counts[label] += 1
    print(" ".join(f"{label} {count}" for label, count in counts.items()))
    if problems:
        print(f"tests need exactly one of the labels {', '.join(LABELS)} (cmake/TestLabels.cmake):",
              *problems, sep="\n  ", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
