#!/usr/bin/env python3
"""Puts each test file of a layer in the folder of its area.

The tests of the engine, ClientInterface and AppInterface sit in
tests/<layer>/<area>/, one folder per area of the layer's table
(<layer>/areas.txt); scripts/check-areas.py fails on a test file outside
them. For each test file or helper outside an area folder this prints the
file and the folder it belongs in (with --move it also moves it there, by
git mv), by this rule: the area of the code the file tests, that is
  1. the table OVERRIDES below, for files whose name misleads;
  2. else the area of the layer's source or header with the longest name
     that the file's name starts with, once "Test", "ConcurrencyTest",
     "TestSupport" and the like are cut off (ZVPieceManagerTest.cpp ->
     ZVPieceManager.h -> swarm);
  3. else the topmost of the areas of the layer's headers it includes, and
     of the areas of the test helpers it includes (by the same rule).
A file none of these places is named, and left where it is.

    scripts/test-areas.py [--root DIR] [--move]
"""
import argparse, os, re, subprocess, sys

LAYERS = {  # test folder -> (code root with areas, areas table)
    "tests/libZelvo": ("libZelvo", "libZelvo/areas.txt"),
    "tests/ClientInterface": ("ClientInterface", "ClientInterface/areas.txt"),
    "tests/AppInterface": ("AppInterface", "AppInterface/areas.txt"),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SUFFIX = re.compile(r'(ConcurrencyTest|EndToEndTest|TestSupport|TestServers|TestPeers|TestPeer|TestUtil|Test)?\.(cpp|h|sh)$')


def read_areas(path):
    order, headers = [], {}
    for raw in open(path, encoding="utf-8"):
        words = raw.split("#", 1)[0].split()
        if not words:
            continue
        if words[0] == "header" and len(words) == 3:
            headers[words[1]] = words[2]
        elif words[0].endswith(":"):
            order.append(words[0][:-1])
    return order, headers


def code_areas(root, code, table):
    """Name without suffix -> area, for every file of the layer's code."""
    order, headers = read_areas(os.path.join(root, table))
    names = {}
    for base in ("src", "protected", ""):
        for area in order:
            d = os.path.join(root, code, base, area)
            if os.path.isdir(d):
                for f in os.listdir(d):
                    names.setdefault(os.path.splitext(f)[0], area)
    for h, area in headers.items():
        names.setdefault(os.path.splitext(h)[0], area)
    return order, names


def stem(name):
    return SUFFIX.sub("", name)


def classify(root):
    """[(path, folder)] for every file of the layers' test folders."""
    out = []
    for tests, (code, table) in sorted(LAYERS.items()):
        order, names = code_areas(root, code, table)
        AREAS[tests] = order
        files = []
        for d, _, fs in os.walk(os.path.join(root, tests)):
            for f in fs:
                if f.endswith((".cpp", ".h")):
                    files.append(os.path.join(d, f))
        own = {os.path.basename(f): f for f in files}
        decided = {}

        def by_name(f):
            s = stem(os.path.basename(f))
            for n in range(len(s), 2, -1):
                if s[:n] in names:
                    return names[s[:n]]
            return None

        def by_includes(f, seen):
            text = open(f, encoding="utf-8", errors="replace").read()
            found = []
            for inc in INCLUDE.findall(text):
                base = os.path.basename(inc)
                n = os.path.splitext(base)[0]
                if n in names:
                    found.append(names[n])
                elif base in own and base not in seen:
                    seen.add(base)
                    a = decide(own[base], seen)
                    if a:
                        found.append(a)
            return max(found, key=order.index) if found else None

        def decide(f, seen):
            b = os.path.basename(f)
            if b not in decided:
                decided[b] = OVERRIDES.get(b) or by_name(f) or by_includes(f, seen | {b})
            return decided[b]

        for f in sorted(files):
            a = decide(f, set())
            if a is None:
                a = "?"
            out.append((os.path.relpath(f, root), "%s/%s" % (tests, a)))
    return out


AREAS = {}  # test folder -> the layer's areas

# Files whose name and includes do not say their area.
OVERRIDES = {
    "ZVAria2TestPeer.h": "swarm",
    "ZVAttributeBlobFixtures.h": "model",
    "ZVAppRestoreTest.cpp": "model",
    "ZVCipherTestSupport.h": "package",
    "ZVHeadlessHostTest.cpp": "zelvod",
    "ZVHttpPlayersConcurrencyTest.cpp": "httpsrv",
    "ZVHttpTestPeers.h": "http",
    "ZVHttpTestServers.h": "http",
    "ZVLiveTestSupport.h": "live",
    "ZVNamespaceTestSupport.h": "net",
    "ZVPackageTestSupport.h": "package",
    "ZVPackagingTest.cpp": "records",
    "ZVRtmpDownloadPlaybackConcurrencyTest.cpp": "rtmp",
    "ZVServiceMessagesTest.cpp": "service",
    "ZVServiceSessionTest.cpp": "service",
    "ZVServiceSignIn.h": "service",
    "ZVStreamKeyTestSupport.cpp": "transfer",
    "ZVStreamKeyTestSupport.h": "transfer",
    "ZVSwarmMatrixTest.cpp": "swarm",
    "ZVTestSync.h": "base",
    "ZVTransferMessageTest.cpp": "service",
    "ZVTransmissionTestPeer.h": "swarm",
    "ZVUdpTestUtil.h": "net",
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    p.add_argument("--move", action="store_true")
    args = p.parse_args()
    left = 0
    for path, folder in classify(args.root):
        here = os.path.dirname(path)
        tests, area = os.path.split(folder)
        if os.path.dirname(here) == tests and os.path.basename(here) in AREAS[tests]:
            continue  # in an area folder already
        if area == "?":
            print("%s: no area found; name it in OVERRIDES" % path, file=sys.stderr)
            left += 1
            continue
        print(path, folder)
        if args.move:
            os.makedirs(os.path.join(args.root, folder), exist_ok=True)
            subprocess.check_call(["git", "mv", path, folder + "/"], cwd=args.root)
    return 1 if left else 0


if __name__ == "__main__":
    sys.exit(main())
