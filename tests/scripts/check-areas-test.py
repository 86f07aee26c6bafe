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
    "ClientInterface/src/facade/ZVCi.h": "#pragma once\n",
    "ClientInterface/areas.txt": "facade: libZelvo\n",
}

# The layers above, each with areas of its own: keeps every rule.
UPPER = {
    "ClientInterface/areas.txt": "common: libZelvo\nfacade: common\n",
    "ClientInterface/src/common/ZVText.h": '#pragma once\n#include "ZVPub.h"\n',
    "ClientInterface/src/facade/ZVCi.cpp": '#include "ZVCi.h"\n#include "ZVText.h"\n#include "ZVPub.h"\n',
    "AppInterface/areas.txt": "model: ClientInterface\nrest: model\nzelvod: rest\n",
    "AppInterface/src/model/ZVApp.h": '#pragma once\n#include "ZVCi.h"\n',
    "AppInterface/src/rest/ZVAppRest.cpp": '#include "ZVApp.h"\n#include "ZVPub.h"\n#include <string>\n',
    "AppInterface/zelvod/zelvod.cpp": '#include "ZVAppRest.h"\n#include "ZVApp.h"\n',
    "AppInterface/src/rest/ZVAppRest.h": "#pragma once\n",
    "Desktop/areas.txt": "plat:\nwindows: plat AppInterface\n",
    "Desktop/src/plat/Paths.h": "#pragma once\n",
    "Desktop/src/windows/MainWindow.cpp": '#include "Paths.h"\n#include "ZVApp.h"\n#include "ui_Main.h"\n',
    "Desktop/resources/about.html": "",
    "tests/Desktop/FakeShell.h": "#pragma once\n",
}


def run(files, table=TABLE, base=BASE):
    with tempfile.TemporaryDirectory() as root:
        tree = dict(base)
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
            ("a test file beside the area folders",
             {"tests/libZelvo/ZVLowTest.cpp": ""}, TABLE,
             "tests/libZelvo/ZVLowTest.cpp: not in an area folder of libZelvo/areas.txt"),
            ("a test file in a folder of no area",
             {"tests/libZelvo/src/ZVLowTest.cpp": ""}, TABLE,
             "tests/libZelvo/src/ZVLowTest.cpp: not in an area folder"),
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

    def test_test_files_in_their_areas_pass(self):
        rc, _, err = run({"tests/libZelvo/low/ZVLowTest.cpp": "", "tests/libZelvo/top/ZVTopTestSupport.h": "",
                          "tests/libZelvo/CMakeLists.txt": "", "tests/libZelvo/two.sh": ""})
        self.assertEqual(0, rc, err)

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


def run_upper(files):
    tree = dict(UPPER)
    tree.update(files)
    return run(tree)


class LayerCheckTest(unittest.TestCase):
    def test_layers_that_keep_the_rules_pass_and_print_their_graphs(self):
        rc, out, err = run_upper({})
        self.assertEqual(0, rc, err)
        self.assertIn("ClientInterface's area graph", out)
        self.assertIn("  facade    -> common 1, libZelvo 1", out)
        self.assertIn("  zelvod    -> model 1, rest 1", out)
        self.assertIn("  windows   -> plat 1, AppInterface 1", out)
        self.assertIn("Layers, from the top: Desktop -> AppInterface -> ClientInterface -> libZelvo/public", out)

    def test_faults_of_the_layers_above_fail_and_name_their_place(self):
        cases = [
            ("an area that includes one above it",
             {"ClientInterface/src/common/ZVText.cpp": '#include "ZVText.h"\n#include "ZVCi.h"\n'},
             "ClientInterface/src/common/ZVText.cpp:2: common includes ZVCi.h of facade, which common may not include"),
            ("a layer that includes the one above it",
             {"ClientInterface/src/facade/ZVCi.h": '#pragma once\n#include "ZVApp.h"\n'},
             "ClientInterface/src/facade/ZVCi.h:2: includes ZVApp.h of AppInterface, a layer above ClientInterface"),
            ("the engine's model including the desktop",
             {"AppInterface/src/model/ZVApp.h": '#include "Paths.h"\n'},
             "includes Paths.h of Desktop, a layer above AppInterface"),
            ("an engine header outside its public folder",
             {"AppInterface/src/model/ZVApp.h": '#include "ZVLow.h"\n'},
             "AppInterface/src/model/ZVApp.h:1: includes ZVLow.h, an engine header of libZelvo/protected/low/ZVLow.h"),
            ("a lower layer the area does not name",
             {"Desktop/src/plat/Paths.h": '#include "ZVPub.h"\n'},
             "Desktop/src/plat/Paths.h:1: plat includes ZVPub.h of libZelvo, a layer plat does not name"),
            ("a header of the tests in production",
             {"Desktop/src/plat/Paths.cpp": '#include "FakeShell.h"\n'},
             "Desktop/src/plat/Paths.cpp:1: includes FakeShell.h of the tests (tests/Desktop/FakeShell.h)"),
            ("a header of libExternal",
             {"libExternal/src/ZVExt.h": "", "ClientInterface/src/common/ZVText.cpp": '#include "ZVExt.h"\n'},
             "includes ZVExt.h of libExternal"),
            ("a file outside an area folder",
             {"AppInterface/src/ZVFlat.cpp": ""},
             "AppInterface/src/ZVFlat.cpp: not in an area folder"),
            ("a folder the table does not name",
             {"Desktop/src/other/Other.cpp": ""},
             "Desktop/src/other: folder of no area in Desktop/areas.txt"),
            ("sources in a layer folder of no area",
             {"Desktop/tools/Tool.cpp": ""},
             "Desktop/tools: sources in a folder of no area"),
            ("a layer without its table",
             {"Desktop/areas.txt": None},
             "Desktop: no areas.txt"),
            ("a name a layer below cannot give",
             {"ClientInterface/areas.txt": "common: Desktop\nfacade: common\n"},
             "common may include Desktop, which is no area"),
            ("a cycle in a layer's table",
             {"ClientInterface/areas.txt": "common: facade\nfacade: common\n"},
             "ClientInterface/areas.txt: the areas' directions form a cycle"),
            ("a header named like an engine one",
             {"ClientInterface/src/common/ZVPub.h": ""},
             "ClientInterface/src/common/ZVPub.h: a header of this name is in libZelvo/public/ZVPub.h already"),
            ("a stale exception",
             {"AppInterface/areas.txt": "model: ClientInterface\nrest: model\nzelvod: rest\n"
                                        "exception model/ZVApp.h ZVAppRest.h\n"},
             "AppInterface/areas.txt:4: exception model/ZVApp.h ZVAppRest.h matches no wrong-way include"),
        ]
        for what, files, message in cases:
            with self.subTest(what):
                rc, out, err = run_upper(files)
                self.assertEqual(1, rc, out + err)
                self.assertIn(message, err)

    def test_a_known_exception_of_a_layer_passes_and_is_marked(self):
        rc, out, err = run_upper({
            "ClientInterface/src/common/ZVText.cpp": '#include "ZVCi.h"\n',
            "ClientInterface/areas.txt": "common: libZelvo\nfacade: common\nexception common/ZVText.cpp ZVCi.h\n"})
        self.assertEqual(0, rc, err)
        self.assertIn("  common    -> !facade 1", out)
        self.assertIn("1 known exception(s) in ClientInterface/areas.txt, 1 in use.", out)


if __name__ == "__main__":
    unittest.main()
