#!/usr/bin/env python3
"""The area include check against small trees of its own: each case lays out
a tree, runs scripts/check-areas.py on it and compares the verdict and the
line that names the fault."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-areas.py")

TABLE = """\
low:
mid: low
top: mid     # reaches low through mid
"""

# A tree that keeps every rule: top includes mid and (through it) low.
BASE = {
    "libZelvo/src/low/ZVLow.cpp": '#include "ZVLow.h"\n',
    "libZelvo/protected/low/ZVLow.h": "#pragma once\n",
    "libZelvo/src/mid/ZVMid.cpp": '#include "ZVMid.h"\n#include "ZVLow.h"\n',
    "libZelvo/protected/mid/ZVMid.h": '#pragma once\n#include "ZVLow.h"\n',
    "libZelvo/src/top/ZVTop.cpp": '#include "ZVMid.h"\n#include "ZVLow.h"\n#include "ZVPub.h"\n',
    "libZelvo/public/ZVPub.h": "#pragma once\n",
    "libZelvo/src/top/ZVPub.cpp": '#include "ZVPub.h"\n',
    "ClientInterface/src/ZVCi.h": "#pragma once\n",
}


def run(files, table=TABLE):
    with tempfile.TemporaryDirectory() as root:
        tree = dict(BASE)
        tree.update(files)
        tree["libZelvo/areas.txt"] = table
        for rel, text in tree.items():
            if text is None:
                continue
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
        return done.returncode, done.stdout, done.stderr


class AreaCheckTest(unittest.TestCase):
    def test_a_tree_that_keeps_the_rules_passes_and_prints_its_graph(self):
        rc, out, err = run({})
        self.assertEqual(0, rc, err)
        self.assertIn("top       -> low 1, mid 1", out)
        self.assertIn("mid       -> low 2", out)

    def test_faults_fail_and_name_their_place(self):
        cases = [
            ("an include that points up",
             {"libZelvo/src/low/ZVLow.cpp": '#include "ZVLow.h"\n#include "ZVMid.h"\n'}, TABLE,
             "libZelvo/src/low/ZVLow.cpp:2: low includes ZVMid.h of mid, which low may not include"),
            ("one up through a public header",
             {"libZelvo/src/low/ZVLow.cpp": '#include "ZVPub.h"\n'}, TABLE,
             "low includes ZVPub.h of top"),
            ("a header of the layers above",
             {"libZelvo/protected/mid/ZVMid.h": '#include "ZVCi.h"\n'}, TABLE,
             "libZelvo/protected/mid/ZVMid.h:1: includes ZVCi.h of the layers above"),
            ("a cycle in the table",
             {}, TABLE.replace("low:\n", "low: top\n"),
             "form a cycle: low -> top -> mid -> low"),
            ("a file outside an area folder",
             {"libZelvo/src/ZVFlat.cpp": ""}, TABLE,
             "libZelvo/src/ZVFlat.cpp: not in an area folder"),
            ("a folder the table does not name",
             {"libZelvo/src/other/ZVOther.cpp": ""}, TABLE,
             "libZelvo/src/other: folder of no area"),
            ("two headers of one name",
             {"libZelvo/protected/top/ZVLow.h": ""}, TABLE,
             "a header of this name is in"),
            ("a public header of no area",
             {"libZelvo/public/ZVLone.h": ""}, TABLE,
             "public/ZVLone.h: no source of that name"),
            ("an exception no include needs any more",
             {}, TABLE + "exception low/ZVLow.cpp ZVMid.h\n",
             "matches no wrong-way include any more"),
            ("a direction to no area",
             {}, TABLE + "side: nowhere\n",
             "side may include nowhere, which is no area"),
        ]
        for what, files, table, message in cases:
            with self.subTest(what):
                rc, out, err = run(files, table)
                self.assertEqual(1, rc, out + err)
                self.assertIn(message, err)

    def test_a_known_exception_passes_and_is_marked_in_the_graph(self):
        rc, out, err = run({"libZelvo/src/low/ZVLow.cpp": '#include "ZVMid.h"\n'},
                           TABLE + "exception low/ZVLow.cpp ZVMid.h   # waits for an interface\n")
        self.assertEqual(0, rc, err)
        self.assertIn("low       -> !mid 1", out)
        self.assertIn("The exceptions still close a cycle between areas: low -> mid -> low", out)

    def test_a_public_header_takes_the_area_the_table_gives(self):
        files = {"libZelvo/public/ZVFlag.h": "#pragma once\n",
                 "libZelvo/src/low/ZVLow.cpp": '#include "ZVFlag.h"\n'}
        rc, _, err = run(files, TABLE + "header ZVFlag.h low\n")
        self.assertEqual(0, rc, err)
        rc, _, err = run(files, TABLE + "header ZVFlag.h top\n")
        self.assertEqual(1, rc)
        self.assertIn("low includes ZVFlag.h of top", err)


if __name__ == "__main__":
    unittest.main()
