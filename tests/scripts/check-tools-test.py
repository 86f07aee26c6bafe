#!/usr/bin/env python3
"""The tools check against small trees of its own: each case lays out a tree
whose only package list names curl, runs scripts/check-tools.py on it and
compares the verdict and the line that names the program."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-tools.py")

BASE = {
    "scripts/packages.d/peers.txt": "# the one listed package\ncurl\n",
    "CMakeLists.txt": "add_executable(zelvod zelvod.cpp)\n",
}


def run(files):
    with tempfile.TemporaryDirectory() as root:
        tree = dict(BASE)
        tree.update(files)
        for rel, text in tree.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, CHECK, "--root", root], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        return p.returncode, p.stdout


class ToolsCheck(unittest.TestCase):
    def test_listed_essential_and_own_programs_pass(self):
        rc, out = run({
            "tests/a.sh": '#!/bin/sh\nset -e\ncurl -s http://127.0.0.1:1/ | sed -n 1p\n"$zelvod" --help\n',
            "tests/ATest.cpp": 'const char* c = "curl -s -o /dev/null http://127.0.0.1:1/";\n',
        })
        self.assertEqual(0, rc, out)

    def test_a_program_of_an_unlisted_package_fails_by_name(self):
        # jq is installed wherever the tests run, but this tree lists no package for it.
        cases = {
            "a shell command": {"tests/b.sh": "#!/bin/sh\necho '{}' | jq .\n"},
            "a tool list": {"tests/c.sh": "#!/bin/sh\nfor tool in curl jq; do command -v $tool; done\n"},
            "a C++ command": {"tests/BTest.cpp": 'std::string cmd = "jq -r .x " + path;\n'},
            "a python subprocess": {"tests/d.py": 'import subprocess\nsubprocess.run(["jq", "."])\n'},
        }
        for name, files in cases.items():
            with self.subTest(name):
                rc, out = run(files)
                self.assertEqual(1, rc, out)
                self.assertIn("jq: called by", out)
                self.assertIn("its package jq is in no list", out)

    def test_a_program_no_package_provides_fails_by_name(self):
        rc, out = run({"tests/e.sh": "#!/bin/sh\ncommand -v zv-no-such-browser >/dev/null || exit 1\n"})
        self.assertEqual(1, rc, out)
        self.assertIn("zv-no-such-browser: called by tests/e.sh, but no program of that name", out)

    def test_text_and_other_languages_are_not_commands(self):
        rc, out = run({
            "tests/f.sh": "#!/bin/sh\n# jq would be wrong here\necho 'jq is a tool'\n"
                          "awk '{ print $1 }' /dev/null\ncat <<EOF\njq .\nEOF\n",
            "tests/GTest.cpp": 'EXPECT_EQ("jq", name);\n',
        })
        self.assertEqual(0, rc, out)


if __name__ == "__main__":
    unittest.main()
