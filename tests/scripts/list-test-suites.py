#!/usr/bin/env python3
"""Lists a GoogleTest program's suites with the source file of each.

    list-test-suites.py PROGRAM OUT ROOT

Writes OUT, one line per suite: its name as the test names carry it (without
a parameterised suite's prefix or a typed suite's index) and its file,
relative to ROOT, as the program itself records it. The test schedule
(cmake/ZVTestSchedule.cmake) gives each case the labels its file was declared
with. Fails when the program cannot list its tests or two files hold one suite.
"""
import json
import os
import subprocess
import sys
import tempfile


def suite_name(name):
    parts = name.split("/")
    if len(parts) > 1 and parts[-1].isdigit():
        parts = parts[:-1]
    return parts[-1]


def main():
    program, out, root = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as tmp:
        listing = os.path.join(tmp, "list.json")
        subprocess.run([program, "--gtest_list_tests", "--gtest_output=json:" + listing],
                       check=True, stdout=subprocess.DEVNULL)
        with open(listing, encoding="utf-8") as f:
            suites = json.load(f)["testsuites"]
    files = {}
    for suite in suites:
        name = suite_name(suite["name"])
        for case in suite["testsuite"]:
            path = os.path.relpath(os.path.realpath(case["file"]), os.path.realpath(root))
            if files.setdefault(name, path) != path:
                sys.exit("%s: suite %s is in %s and %s" % (program, name, files[name], path))
    with open(out + ".new", "w", encoding="utf-8") as f:
        for name in sorted(files):
            f.write("%s %s\n" % (name, files[name]))
    os.replace(out + ".new", out)


if __name__ == "__main__":
    main()
