#!/usr/bin/env python3
"""The log-object check against small trees of its own: each case lays out an
engine tree, runs scripts/check-log-objects.py on it and compares the verdict
and the lines it names."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-log-objects.py")

HEADER = """\
#pragma once
class ZVPing {
public:
    ZVPing(int n);
    [[noreturn]] static void refuse(const char* what);
    static ZVPing* create();
    void send();
    void inlineLog() { ZVLOG_DEBUG("inline"); }
    static void inlineStatic() { ZVLOG_DEBUG("static inline"); }
private:
    int m_n;
};
"""


def run(files, exceptions=None):
    with tempfile.TemporaryDirectory() as root:
        tree = {"libZelvo/protected/net/ZVPing.h": HEADER}
        tree.update(files)
        if exceptions is not None:
            tree["libZelvo/log-exceptions.txt"] = exceptions
        for rel, text in tree.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
        return done.returncode, done.stdout, done.stderr


def flagged(err):
    """(file:line) of each flagged log line."""
    out = []
    for line in err.splitlines():
        if "a plain log line" in line:
            out.append(line.split(": ", 2)[1])
    return out


SOURCE = """\
#include "ZVPing.h"
namespace {
void freeHelper() { ZVLOG_DEBUG("free functions have no object"); }
}
namespace zvwire {
void ZVPingWire::frame() { ZVLOG_DEBUG("a namespace, no class"); }
}
void zvwire::helper() { ZVLOG_DEBUG("qualified by a namespace"); }
ZVPing::ZVPing(int n)
    : m_n(n)
{
    ZVLOG_DEBUG("constructed");                               // 12
}
void ZVPing::refuse(const char* what)
{
    ZVLOG_ERROR("%s", what);
}
ZVPing* ZVPing::create()
{
    ZVLOG_DEBUG("static: no this");
    return new ZVPing(1);
}
void ZVPing::send()
{
    // ZVLOG_DEBUG("a comment");
    const char* text = "ZVLOG_DEBUG(\\"in a string\\") { {";
    ZVLOG_OBJ_DEBUG(this, "named %s", text);
    if (m_n > 0) {
        auto later = [this]() {
            ZVLOG_WARN("in a lambda of a member");         // 30
        };
        later();
    }
    ZVLOG_INFO("plain");                                     // 34
}
"""


class LogObjectCheckTest(unittest.TestCase):
    def test_flags_plain_lines_of_member_bodies_only(self):
        rc, out, err = run({"libZelvo/src/net/ZVPing.cpp": SOURCE})
        self.assertEqual(1, rc, out)
        self.assertEqual(["libZelvo/protected/net/ZVPing.h:8",
                          "libZelvo/src/net/ZVPing.cpp:12",
                          "libZelvo/src/net/ZVPing.cpp:30",
                          "libZelvo/src/net/ZVPing.cpp:34"], flagged(err))
        self.assertIn("a plain log line in a member function of ZVPing", err)

    def test_a_tree_of_named_lines_passes(self):
        rc, out, err = run({"libZelvo/src/net/ZVPing.cpp":
                            '#include "ZVPing.h"\nvoid ZVPing::send() { ZVLOG_OBJ_DEBUG(this, "ok"); }\n',
                            "libZelvo/protected/net/ZVPing.h": HEADER.replace('ZVLOG_DEBUG("inline")',
                                                                             'ZVLOG_OBJ_DEBUG(this, "inline")')})
        self.assertEqual(0, rc, err)
        self.assertIn("every log line of a member function outside the lists names its object", out)

    def test_the_exception_list_only_shrinks(self):
        plain = '#include "ZVPing.h"\nvoid ZVPing::send() { ZVLOG_DEBUG("plain"); }\n'
        named = '#include "ZVPing.h"\nvoid ZVPing::send() { ZVLOG_OBJ_DEBUG(this, "named"); }\n'
        header = {"libZelvo/protected/net/ZVPing.h": HEADER.replace('ZVLOG_DEBUG("inline")', '')}
        cases = [
            ("a listed file passes and is counted", plain, "# waiting\nsrc/net/ZVPing.cpp\n", 0,
             "1 log line(s) of 1 listed file(s) or folder(s) still to convert"),
            ("a listed file that names its objects must be struck", named, "src/net/ZVPing.cpp\n", 1,
             "libZelvo/log-exceptions.txt:1: src/net/ZVPing.cpp logs through its objects now: strike it"),
            ("a listed file that is gone must be struck", named, "\nsrc/net/ZVGone.cpp\n", 1,
             "libZelvo/log-exceptions.txt:2: src/net/ZVGone.cpp is no libZelvo file or folder: strike it"),
            ("an unlisted file fails", plain, "src/net/ZVOther.cpp x\n", 1,
             "cannot read"),
        ]
        for name, source, listed, want, text in cases:
            with self.subTest(name):
                files = dict(header)
                files["libZelvo/src/net/ZVPing.cpp"] = source
                rc, out, err = run(files, listed)
                self.assertEqual(want, rc, out + err)
                self.assertIn(text, out + err)


    def test_the_upper_layers_name_their_objects_too(self):
        header = {"libZelvo/protected/net/ZVPing.h": HEADER.replace('ZVLOG_DEBUG("inline")', '')}
        upper = """\
#include "ZVHost.h"
class ZVHost { public: void start(); static void quiet(); };
void ZVHost::start() { ZVLOG_INFO("App: Login"); }
void ZVHost::quiet() { ZVLOG_INFO("no object"); }
"""
        for layer, rel in [("ClientInterface", "src/queue/ZVHost.cpp"), ("AppInterface", "src/model/ZVHost.cpp"),
                           ("AppInterface", "zelvod/ZVHost.cpp"), ("Desktop", "src/app/ZVHost.cpp"),
                           ("Desktop", "zelvo/ZVHost.cpp")]:
            with self.subTest(layer + "/" + rel):
                files = dict(header)
                files[layer + "/" + rel] = upper
                rc, out, err = run(files)
                self.assertEqual(1, rc, out + err)
                self.assertEqual([layer + "/" + rel + ":3"], flagged(err))

    def test_a_format_must_not_end_its_own_line(self):
        header = {"libZelvo/protected/net/ZVPing.h": HEADER.replace('ZVLOG_DEBUG("inline")', '')}
        source = """\
#include "ZVPing.h"
void free1() { ZVLOG_INFO("App: Login\\n"); }
void ZVPing::send()
{
    ZVLOG_OBJ_DEBUG(this, "sent %u\\n", m_n);
    ZVLOG_OBJ_DEBUG(make(m_n, 2), "first"
                    " and second\\n");
    ZVLOG_OBJ_DEBUG(this, "inside\\n, not at the end");
    ZVLOG_OBJ_DEBUG(this, "%s", "an argument\\n");
    // ZVLOG_INFO("a comment\\n");
}
"""
        rc, out, err = run(dict(header, **{"ClientInterface/src/net/ZVPing.cpp": source}))
        self.assertEqual(1, rc, out + err)
        feeds = [line.split(": ", 2)[1] for line in err.splitlines() if "ending in a line feed" in line]
        self.assertEqual(["ClientInterface/src/net/ZVPing.cpp:2", "ClientInterface/src/net/ZVPing.cpp:5",
                          "ClientInterface/src/net/ZVPing.cpp:6"], feeds)

    def test_a_listed_folder_excuses_its_files_until_it_names_them(self):
        header = {"libZelvo/protected/net/ZVPing.h": HEADER.replace('ZVLOG_DEBUG("inline")', '')}
        plain = '#include "ZVPing.h"\nvoid ZVPing::send() { ZVLOG_DEBUG("plain\\n"); }\n'
        named = '#include "ZVPing.h"\nvoid ZVPing::send() { ZVLOG_OBJ_DEBUG(this, "named"); }\n'
        cases = [
            ("a file in a listed folder passes and is counted", plain, 0, "ClientInterface/src/facade/: 2"),
            ("a listed folder that names its objects must be struck", named, 1,
             "ClientInterface/log-exceptions.txt:1: src/facade/ logs through its objects now: strike it"),
        ]
        for name, source, want, text in cases:
            with self.subTest(name):
                files = dict(header)
                files["ClientInterface/src/facade/ZVPing.cpp"] = source
                files["ClientInterface/log-exceptions.txt"] = "src/facade/\n"
                rc, out, err = run(files)
                self.assertEqual(want, rc, out + err)
                self.assertIn(text, out + err)
        rc, out, err = run(dict(header, **{"ClientInterface/log-exceptions.txt": "src/gone/\n"}))
        self.assertEqual(1, rc)
        self.assertIn("src/gone/ is no ClientInterface file or folder: strike it", err)


if __name__ == "__main__":
    unittest.main()
