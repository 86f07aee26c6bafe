#!/usr/bin/env python3
"""Fails when a test, fixture, benchmark or script calls a program that no
package of scripts/packages.d/ provides.

CI runs on a machine where nothing was installed by hand, so a program that a
developer's machine happens to have, but no package list installs, makes a
green run here a red one there. The programs are found where the tree calls
them:
  - shell scripts: the first word of each command, `command -v NAME` and the
    tool lists scripts check at their top;
  - Python scripts: the first item of a subprocess argument list, the names
    given to shutil.which, and the command of a shell string;
  - C++ tests, fixtures, benchmarks and tools: the first word of each command
    in a string literal;
  - the programs CTest runs (add_test's COMMAND) and the scripts' interpreters.
Each one is looked up on a fresh system's PATH and traced back to its Debian
package (dpkg -S); the package must be one the lists name, or one those
packages or Debian's essential set install. A name a shell script's tool list
or `command -v` asks for that is not on this machine at all fails too.

  check-tools.py [--root DIR] [--verbose]
"""

import argparse
import os
import re
import subprocess
import sys

FRESH_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# Words of English (or of our own messages) that are also the names of
# programs: a string literal that starts with one is almost always text. A
# test that does run one of these names it in a shell tool list instead.
TEXT_WORDS = {
    "as", "cc", "clear", "date", "dir", "file", "free", "id", "idle", "join", "last", "link", "login", "look",
    "make", "more", "open", "passwd", "reset", "script", "size", "split", "top", "w", "yes", "time", "test",
    "true", "false", "echo", "printf", "hostname", "shutdown", "mount", "stat", "duplicates", "python",
    "next", "line", "which", "watch", "write", "wall", "users", "pr", "ex", "view", "tee", "tic", "toe",
    "kill", "sort", "uniq", "paste", "nl", "fold", "expand", "cal", "col", "lp", "install", "mesg", "init",
    # words of the protocols the tests speak ("ping 0 0" is an RTMP user control message)
    "ping", "window", "host", "route", "from", "play", "publish", "connect", "get", "head", "post", "put",
}

SHELL_WORDS = {
    "if", "then", "else", "elif", "fi", "for", "while", "until", "do", "done", "case", "esac", "in",
    "function", "select", "time", "{", "}", "[[", "]]", "!", "coproc",
    # builtins
    ".", ":", "[", "alias", "bg", "bind", "break", "builtin", "caller", "cd", "command", "compgen",
    "complete", "continue", "declare", "dirs", "disown", "echo", "enable", "eval", "exec", "exit", "export",
    "false", "fc", "fg", "getopts", "hash", "help", "history", "jobs", "kill", "let", "local", "logout",
    "mapfile", "popd", "printf", "pushd", "pwd", "read", "readarray", "readonly", "return", "set", "shift",
    "shopt", "source", "suspend", "test", "times", "trap", "true", "type", "typeset", "ulimit", "umask",
    "unalias", "unset", "wait",
}

# Words that only prefix the real command.
PREFIXES = {"exec", "nice", "nohup", "sudo", "env", "timeout", "taskset", "setsid", "stdbuf", "ionice",
            "command", "builtin", "time", "!"}

NAME = re.compile(r"^[a-z][a-z0-9_.+-]*$|^/(usr/)?s?bin/[a-zA-Z0-9_.+-]+$")


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout


def which(name):
    if name.startswith("/"):
        return name if os.access(name, os.X_OK) and not os.path.isdir(name) else None
    for d in FRESH_PATH.split(":"):
        p = os.path.join(d, name)
        if os.access(p, os.X_OK) and not os.path.isdir(p):
            return p
    return None


def candidates(path):
    """The names dpkg may know a program's file by: itself, the file it links
    to, and each under /bin and /usr/bin (one folder on Debian 12)."""
    names = [path]
    real = os.path.realpath(path)
    if real != path:
        names.append(real)
    for p in list(names):
        for a, b in (("/usr/bin/", "/bin/"), ("/usr/sbin/", "/sbin/"), ("/bin/", "/usr/bin/"),
                     ("/sbin/", "/usr/sbin/")):
            if p.startswith(a):
                names.append(b + p[len(a):])
    return names


def owners(paths):
    """path -> the packages that installed it (or the file it links to); one
    dpkg query for all of them."""
    wanted = {}
    for path in paths:
        for c in candidates(path):
            wanted.setdefault(c, set()).add(path)
    if not wanted:
        return {}
    out = run(["dpkg-query", "-S"] + sorted(wanted))
    found = {}
    for line in out.splitlines():
        pkgs, sep, listed = line.partition(": ")
        if not sep or "diversion" in pkgs:
            continue
        for path in wanted.get(listed.strip(), ()):
            found.setdefault(path, [x.strip().split(":")[0] for x in pkgs.split(",")])
    return found


def installed_graph():
    """package -> the installed packages it depends on; virtual name -> providers; essential set."""
    out = run(["dpkg-query", "-W", "-f", "${Package}\t${Status}\t${Essential}\t${Pre-Depends}\t${Depends}\t${Provides}\n"])
    deps, provides, essential = {}, {}, set()
    for line in out.splitlines():
        parts = line.split("\t")
        if len(parts) < 6 or not parts[1].endswith(" installed"):
            continue
        pkg = parts[0]
        names = []
        for field in (parts[3], parts[4]):
            for clause in field.split(","):
                for alt in clause.split("|"):
                    alt = alt.strip().split(" ")[0].split(":")[0]
                    if alt:
                        names.append(alt)
        deps[pkg] = names
        for p in parts[5].split(","):
            p = p.strip().split(" ")[0]
            if p:
                provides.setdefault(p, []).append(pkg)
        if parts[2] == "yes":
            essential.add(pkg)
    return deps, provides, essential


def closure(roots, deps, provides):
    seen, todo = set(), list(roots)
    while todo:
        p = todo.pop()
        if p in seen:
            continue
        seen.add(p)
        todo.extend(deps.get(p, []))
        todo.extend(provides.get(p, []))
    return seen


def listed_packages(root):
    pkgs = set()
    d = os.path.join(root, "scripts", "packages.d")
    for f in sorted(os.listdir(d)):
        if f.endswith(".txt"):
            for line in open(os.path.join(d, f)):
                line = line.split("#")[0].strip()
                if line:
                    pkgs.add(line)
    return pkgs


# ---- finding the programs -------------------------------------------------

def strip_shell(text):
    """The script without comments, quoted strings and here-documents, which
    hold other languages' programs (awk, python) and messages."""
    out, i, n = [], 0, len(text)
    heredoc = None
    lines = text.split("\n")
    result = []
    for line in lines:
        if heredoc:
            if line.strip() == heredoc:
                heredoc = None
            result.append("")
            continue
        m = re.search(r"<<-?\s*['\"]?([A-Za-z_]+)['\"]?", line)
        if m:
            heredoc = m.group(1)
        result.append(line)
    text = "\n".join(result)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "\\" and i + 1 < n:
            out.append(" ")
            i += 2
        elif c == "'":
            j = text.find("'", i + 1)
            j = n if j < 0 else j
            out.append(" Q " + "\n" * text.count("\n", i, j))
            i = j + 1
        elif c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            # Commands inside "$(...)" still run.
            inner = text[i + 1:j]
            subs = re.findall(r"\$\(([^()]*)\)", inner)
            out.append(" Q " + "".join(" ; " + s + " ; " for s in subs) + "\n" * inner.count("\n"))
            i = j + 1
        elif c == "#" and (i == 0 or text[i - 1] in " \t\n;"):
            j = text.find("\n", i)
            i = n if j < 0 else j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def shell_programs(path):
    text = open(path, errors="replace").read()
    found = {}   # name -> must it exist (asked for explicitly)
    for m in re.finditer(r"command -v\s+([^\s;|&)]+)", text):
        if NAME.match(m.group(1)):
            found[m.group(1)] = True
    # Tool lists: `for tool in a b c; do command -v ...`
    for m in re.finditer(r"for\s+\w+\s+in\s+([^;\n]+);\s*do\s*\n?\s*command -v", text):
        for w in m.group(1).split():
            if NAME.match(w):
                found[w] = True
    body = strip_shell(text)
    functions = set(re.findall(r"^\s*(?:function\s+)?([A-Za-z_][\w-]*)\s*\(\)", body, re.M))
    functions |= set(re.findall(r"^\s*function\s+([A-Za-z_][\w-]*)", body, re.M))
    # Case patterns end in ")" and are not commands.
    body = re.sub(r"^\s*[^\s()]+(\|[^\s()]+)*\)", " ", body, flags=re.M)
    for segment in re.split(r"\|\||&&|[|;&\n`]|\$\(|\(|\)|\bthen\b|\bdo\b|\belse\b|\bwhile\b|\bif\b|\buntil\b", body):
        words = segment.split()
        k = 0
        while k < len(words):
            w = words[k]
            if re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", w):      # X=1 cmd
                k += 1
                continue
            if w in PREFIXES:
                k += 1
                # their own arguments: nice -n 5, timeout 10, taskset -c 1-2
                while k < len(words) and (words[k].startswith("-") or re.match(r"^[0-9.,-]+[smh]?$", words[k])):
                    k += 1
                continue
            break
        if k >= len(words):
            continue
        w = words[k]
        if w in SHELL_WORDS or w in functions or not NAME.match(w):
            continue
        found.setdefault(w, False)
    return found


PY_CALL = re.compile(r"(?:subprocess\.\w+|Popen|check_output|check_call|run|call)\(\s*\[\s*['\"]([^'\"]+)['\"]")
PY_WHICH = re.compile(r"which\(\s*['\"]([^'\"]+)['\"]")
PY_SHELL = re.compile(r"(?:subprocess\.\w+|Popen|check_output|os\.system)\(\s*[fr]?['\"]([a-z][\w.+-]*)[ '\"]")


def python_programs(path):
    text = open(path, errors="replace").read()
    found = {}
    for rx in (PY_CALL, PY_SHELL):
        for m in rx.finditer(text):
            found.setdefault(m.group(1), False)
    for m in PY_WHICH.finditer(text):
        found[m.group(1)] = False
    return found


CXX_LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')


def cxx_programs(path):
    text = open(path, errors="replace").read()
    found = {}
    for m in CXX_LITERAL.finditer(text):
        s = m.group(1)
        for part in re.split(r"\|\||&&|[|;]|\$\(", s):
            words = part.strip().split(" ")
            k = 0
            while k < len(words) and (words[k] in PREFIXES or re.match(r"^[A-Z_][A-Z0-9_]*=", words[k])):
                k += 1
                while k < len(words) and (words[k].startswith("-") or re.match(r"^[0-9.,-]+[smh]?$", words[k])):
                    k += 1
            if k >= len(words) or not words[k]:
                continue
            w = words[k]
            # A lone word is data more often than a command ("bc", "true");
            # a command comes with its arguments, or a space before them.
            if k + 1 >= len(words) and not w.startswith("/"):
                continue
            if w in TEXT_WORDS or not NAME.match(w):
                continue
            found.setdefault(w, False)
    return found


def cmake_programs(path):
    text = open(path, errors="replace").read()
    found = {}
    for m in re.finditer(r"add_test\s*\(\s*NAME\s+\S+\s+COMMAND\s+(\S+)", text):
        w = m.group(1)
        if NAME.match(w) and not w.startswith("$"):
            found.setdefault(w, False)
    return found


def interpreters(path):
    try:
        first = open(path, errors="replace").readline()
    except OSError:
        return {}
    if not first.startswith("#!"):
        return {}
    words = first[2:].split()
    if not words:
        return {}
    if os.path.basename(words[0]) == "env" and len(words) > 1:
        return {words[1]: True}
    return {words[0]: True}


SOURCE_DIRS = ("tests", "bench", "fuzz", "tools", "scripts", ".ci", "cmake")


def scan(root, only=None):
    """name -> (explicit, [files])"""
    calls = {}
    def add(found, f):
        for name, explicit in found.items():
            e, files = calls.get(name, (False, []))
            calls[name] = (e or explicit, files + [os.path.relpath(f, root)])
    files = []
    if only:
        files = only
    else:
        for d in SOURCE_DIRS:
            for dp, dn, fn in os.walk(os.path.join(root, d)):
                dn[:] = [x for x in dn if x not in ("corpus", "build")]
                files.extend(os.path.join(dp, f) for f in fn)
        # Every layer's CMakeLists, wherever it is (those above are walked already).
        for dp, dn, fn in os.walk(root):
            dn[:] = [x for x in dn if x not in ("build", ".git") and not x.startswith("build")]
            if "CMakeLists.txt" in fn:
                f = os.path.join(dp, "CMakeLists.txt")
                if f not in files:
                    files.append(f)
    for f in files:
        base = os.path.basename(f)
        if base.endswith(".sh") or f.endswith(".ci/run"):
            add(shell_programs(f), f)
            add(interpreters(f), f)
        elif base.endswith(".py"):
            add(python_programs(f), f)
            add(interpreters(f), f)
        elif base.endswith((".cpp", ".h", ".cc")):
            add(cxx_programs(f), f)
        elif base == "CMakeLists.txt" or base.endswith(".cmake"):
            add(cmake_programs(f), f)
    return calls


# Programs this tree builds: the tests reach them by path, never from a package.
def own_programs(root):
    names = set()
    for dp, _, fn in os.walk(root):
        if "/build" in dp or "/.git" in dp:
            continue
        for f in fn:
            if f == "CMakeLists.txt":
                text = open(os.path.join(dp, f), errors="replace").read()
                names |= set(re.findall(r"add_executable\s*\(\s*([\w.+-]+)", text))
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("files", nargs="*", help="check only these files (default: the whole tree)")
    args = ap.parse_args()
    root = args.root

    calls = scan(root, [os.path.abspath(f) for f in args.files] or None)
    mine = own_programs(root)
    listed = listed_packages(root)
    deps, provides, essential = installed_graph()
    allowed = closure(listed | essential, deps, provides)
    bad = []
    paths = {name: which(name) for name in calls if name not in mine}
    owned = owners([p for p in paths.values() if p])
    for name in sorted(paths):
        explicit, where = calls[name]
        path = paths[name]
        if path is None:
            if explicit:
                bad.append("%s: called by %s, but no program of that name is on a fresh system's PATH "
                           "(add the package that provides it to scripts/packages.d/)" % (name, ", ".join(sorted(set(where))[:3])))
            continue
        pkgs = owned.get(path)
        if not pkgs:
            bad.append("%s: called by %s, but %s comes from no Debian package" % (name, ", ".join(sorted(set(where))[:3]), path))
            continue
        if not any(p in allowed for p in pkgs):
            bad.append("%s: called by %s, but its package %s is in no list of scripts/packages.d/"
                       % (name, ", ".join(sorted(set(where))[:3]), "/".join(pkgs)))
            continue
        if args.verbose:
            print("  %-28s %s (%s)" % (name, path, "/".join(pkgs)))
    if bad:
        print("programs the tree calls that a fresh machine would not have:")
        for b in bad:
            print("  " + b)
        return 1
    print("every program the tests and scripts call comes from scripts/packages.d (%d programs)" % len(owned))
    return 0


if __name__ == "__main__":
    sys.exit(main())
