#!/usr/bin/env python3
"""The reaper every test runs under (tests/ZVTestReaper.cpp), given small
programs that leave processes behind: what they leave is stopped, named on
standard error and in ZV_TEST_LEFTOVERS, and the program's own exit status
comes through; each test's processor time, its leftovers' included, goes to
ZV_TEST_CPU_LOG.

    test-reaper-test.py REAPER"""
import os
import subprocess
import sys
import tempfile
import unittest

REAPER = None


def alive(pid):
    """A process of that pid that has not ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def reaped(args, leftovers=None, cpu_log=None):
    env = dict(os.environ)
    env.pop("ZV_TEST_LEFTOVERS", None)
    env.pop("ZV_TEST_CPU_LOG", None)
    if leftovers:
        env["ZV_TEST_LEFTOVERS"] = leftovers
    if cpu_log:
        env["ZV_TEST_CPU_LOG"] = cpu_log
    try:
        return subprocess.run([REAPER] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                              timeout=60)
    except subprocess.TimeoutExpired as e:
        # What it missed became its child when its parent died, and the
        # reaper's last wait for its children never ended.
        raise AssertionError("the reaper never returned: %s" % e.stderr) from None


class Reaper(unittest.TestCase):
    def test_processor_time_holds_what_an_orphan_spent(self):
        # The work is an orphan's, handed to the reaper when its shell
        # ended: a log of the test program's own time would miss it.
        burn = "import time\nt = time.process_time()\nwhile time.process_time() - t < 0.4: pass\n"
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "cpu")
            p = reaped(["sh", "-c", "(python3 -c '%s' &) ; exit 0" % burn], cpu_log=log)
            self.assertEqual(0, p.returncode, p.stderr)
            p = reaped(["sh", "-c", "exit 0"], cpu_log=log)
            with open(log) as f:
                lines = f.read().splitlines()
        self.assertEqual(2, len(lines), lines)
        user, system, peak, command = lines[0].split(" ", 3)
        self.assertGreaterEqual(float(user) + float(system), 0.4, lines[0])
        self.assertGreater(int(peak), 0, lines[0])
        self.assertTrue(command.startswith("sh -c (python3"), lines[0])
        self.assertLess(sum(float(v) for v in lines[1].split(" ")[:2]), 0.4, lines[1])

    def test_exit_status_comes_through_and_nothing_left_is_named(self):
        for script, status in [("exit 0", 0), ("exit 3", 3), ("kill -9 $$", 128 + 9)]:
            with self.subTest(script=script):
                p = reaped(["sh", "-c", script])
                self.assertEqual(status, p.returncode, p.stderr)
                self.assertNotIn("left running", p.stderr)

    def test_leftovers_at_every_depth_are_stopped_and_named(self):
        # A shell's background child; an orphan (its parent gone, so handed
        # to the reaper); and a child that a leftover's second thread
        # started, which the kernel lists under that thread, not under the
        # process's first.
        threaded = ("import subprocess, threading, time\n"
                    "def start():\n"
                    "    print(subprocess.Popen(['sleep', '1001'], stdout=subprocess.DEVNULL).pid, flush=True)\n"
                    "    time.sleep(1000)\n"
                    "threading.Thread(target=start, daemon=True).start()\n"
                    "time.sleep(1000)\n")
        with tempfile.TemporaryDirectory() as d:
            pids = os.path.join(d, "pids")
            leftovers = os.path.join(d, "leftovers")
            # Their outputs go elsewhere, so that one the reaper missed
            # shows as alive after it, not as a pipe held open.
            script = ("sleep 1002 >/dev/null 2>&1 & echo $! >>%s\n"
                      "(sleep 1003 >/dev/null 2>&1 & echo $! >>%s)\n"
                      "%s -c \"$0\" >>%s 2>/dev/null & echo $! >>%s\n"
                      "while [ $(wc -l <%s) -lt 4 ]; do sleep 0.05; done\n"
                      "exit 5\n") % (pids, pids, sys.executable, pids, pids, pids)
            p = reaped(["sh", "-c", script, threaded], leftovers)
            self.assertEqual(5, p.returncode, p.stderr)
            with open(pids) as f:
                started = [int(x) for x in f.read().split()]
            self.assertEqual(4, len(started))
            survivors = [pid for pid in started if alive(pid)]
            for pid in survivors:
                os.kill(pid, 9)
            self.assertEqual([], survivors, "outlived the reaper: " + p.stderr)
            for pid in started:
                self.assertIn("(pid %d)" % pid, p.stderr)
            self.assertIn("left running: ", p.stderr)
            self.assertEqual(3, p.stderr.count("sleep ("), p.stderr)
            with open(leftovers) as f:
                line = f.read()
            self.assertTrue(line.startswith("sh -c "), line)
            for pid in started:
                self.assertIn("(pid %d)" % pid, line)


if __name__ == "__main__":
    REAPER = sys.argv.pop(1)
    unittest.main()
