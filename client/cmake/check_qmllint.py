#!/usr/bin/env python3
"""Lints every QML module of the build and fails on any warning.

Runs the build's *_qmllint_json targets (qmllint with the import paths and
resources of each module, and the categories of client/.qmllint.ini), then
reads what they wrote. One finding is let through: an id of the same file
used inside a Component or delegate. Qt 6.4's qmllint reports every such
use as an unqualified access, because only the ComponentBehavior pragma of
later versions can promise that the component stays in its file's context;
the code already names the id, which is what that pragma asks for.

usage: check_qmllint.py <cmake> <build dir>
"""
import json
import pathlib
import re
import subprocess
import sys


def declared_ids(path, cache={}):
    if path not in cache:
        text = pathlib.Path(path).read_text(encoding="utf-8")
        cache[path] = (text, set(re.findall(r"\bid\s*:\s*([A-Za-z_]\w*)", text)))
    return cache[path]


def is_own_id(path, warning):
    if warning["message"] != "Unqualified access" or "line" not in warning:
        return False
    text, ids = declared_ids(path)
    # charOffset counts UTF-16 units; the line and column are plain.
    line = text.split("\n")[warning["line"] - 1]
    start = warning["column"] - 1
    match = re.match(r"[A-Za-z_]\w*", line[start:])
    return bool(match) and match.group(0) in ids


def main():
    cmake, build = sys.argv[1], pathlib.Path(sys.argv[2])
    for stale in build.glob("*_qmllint.json"):
        stale.unlink()
    # qmllint fails its target on a warning; -k 0 runs every module anyway.
    subprocess.run([cmake, "--build", str(build), "--target", "all_qmllint_json", "--", "-k", "0"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    reports = sorted(build.glob("*_qmllint.json"))
    if not reports:
        print("qmllint wrote no report", file=sys.stderr)
        return 1
    found = 0
    for report in reports:
        for entry in json.loads(report.read_text(encoding="utf-8"))["files"]:
            path = entry["filename"]
            for warning in entry["warnings"]:
                if warning["type"] in ("info", "hint") or is_own_id(path, warning):
                    continue
                found += 1
                print(f"{path}:{warning.get('line', 0)}:{warning.get('column', 0)}: {warning['message']}")
    print(f"{found} qmllint warnings in {len(reports)} modules")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
