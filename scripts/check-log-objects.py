#!/usr/bin/env python3
"""Flags a plain log macro inside an engine member function.

A line logged from a member function names its object through the object
macros (ZVLOG_OBJ_DEBUG(this, ...) and the others), so one object's whole
life can be grepped out of a log. The check reads every engine source and
header (libZelvo/src, libZelvo/protected, libZelvo/public), finds the bodies
of member functions (defined as Class::name outside the class or inline
inside it; constructors and destructors too, static members not, since they
have no object) and fails on a ZVLOG_ERROR, ZVLOG_WARN, ZVLOG_INFO or
ZVLOG_DEBUG inside one. Files still waiting for their turn are listed in
libZelvo/log-exceptions.txt; the check fails too once a listed file has no
such line any more (strike it), so the list only shrinks.

    scripts/check-log-objects.py [--root DIR]
"""
import argparse
import os
import re
import sys

PLAIN_LOG = re.compile(r"\bZVLOG_(ERROR|WARN|INFO|DEBUG)\s*\(")
CLASS_HEAD = re.compile(r"\b(class|struct|union)\s+(?:\w+\s+)*?(\w+)\s*(?:final\s*)?(?::[^{]*)?$")
IDENT_BEFORE_PAREN = re.compile(r"((?:\w+\s*(?:<[^<>()]*>)?\s*::\s*)*~?\s*\w+|(?:\w+\s*::\s*)+operator\s*[^\s(]+)\s*$")
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof", "do", "else",
            "try", "new", "delete", "throw", "static_assert"}


def blank(text):
    """text with comments, string and character literals replaced by spaces
    (newlines kept), so braces and names inside them do not count."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def function_name(head):
    """The (possibly qualified) name of the function a head declares, or None
    when the head declares no function (an initialiser, a lambda, a
    control statement)."""
    # A constructor's initialiser list follows the parameter list: cut it.
    depth = 0
    paren = -1
    for k, ch in enumerate(head):
        if ch == "(":
            if depth == 0 and paren < 0:
                paren = k
            depth += 1
        elif ch == ")":
            depth -= 1
    if paren < 0:
        return None
    before = head[:paren]
    if before.rstrip().endswith("]") or "=" in re.sub(r"\boperator\s*[^\w\s]*", "operator", before):
        return None             # a lambda, or an initialiser of a variable
    m = IDENT_BEFORE_PAREN.search(before)
    if not m:
        return None
    name = re.sub(r"\s+", "", m.group(1))
    name = re.sub(r"<[^<>]*>", "", name)
    if name.split("::")[-1] in KEYWORDS:
        return None
    return name


class Scanner:
    """Walks one file's braces and reports the plain log calls that sit in a
    member function's body."""

    def __init__(self, classes, statics):
        self.classes = classes    # names of every engine class and struct
        self.statics = statics    # (class, method) pairs declared static

    def scopes(self, text):
        """Yields (start, end, kind, owner) for each brace block at namespace
        or class level: kind is "class", "member" (a member function's body)
        or "other"; owner the class."""
        stack = []                # (kind, owner, start)
        last = 0                  # where the statement before a brace begins
        for m in re.finditer(r"[{};]", text):
            ch = m.group(0)
            pos = m.start()
            if ch == ";":
                if not stack or stack[-1][0] in ("namespace", "class"):
                    last = pos + 1
                continue
            if ch == "}":
                if stack:
                    kind, owner, start = stack.pop()
                    if kind in ("member", "function", "class"):
                        yield start, pos, kind, owner
                if not stack or stack[-1][0] in ("namespace", "class"):
                    last = pos + 1
                continue
            # An opening brace.
            outer = stack[-1] if stack else ("namespace", None, 0)
            if outer[0] not in ("namespace", "class"):
                stack.append(("block", outer[1], pos))
                continue
            head = text[last:pos].strip()
            head = re.sub(r"^\s*(public|private|protected)\s*:", "", head).strip()
            last = pos + 1
            if re.match(r"^(namespace\b|extern\s*\"C\")", head) or head.startswith('extern ""'):
                stack.append(("namespace", None, pos))
                continue
            cm = CLASS_HEAD.search(head)
            if cm and "(" not in head.split(cm.group(0))[0] + cm.group(0):
                stack.append(("class", cm.group(2), pos))
                continue
            name = function_name(head)
            if name is None:
                # An initialiser, an enum, a lambda at namespace level.
                stack.append(("data", outer[1], pos))
                continue
            words = set(re.findall(r"\w+", head[:head.find("(")]))
            if outer[0] == "class":
                member = "static" not in words and "friend" not in words
                owner = outer[1]
            else:
                parts = name.split("::")
                owner = parts[-2] if len(parts) >= 2 else None
                member = (owner in self.classes and (owner, parts[-1]) not in self.statics
                          and "static" not in words)
            stack.append(("member" if member else "function", owner, pos))

    def plain_logs(self, text):
        clean = blank(text)
        found = []
        for start, end, kind, owner in self.scopes(clean):
            if kind != "member":
                continue
            for m in PLAIN_LOG.finditer(clean, start, end):
                found.append((clean.count("\n", 0, m.start()) + 1, owner))
        return sorted(set(found))


def collect_classes(texts):
    """Every class defined in the engine, and its members declared static."""
    classes, statics = set(), set()
    scanner = Scanner(set(), set())
    for text in texts:
        clean = blank(text)
        for start, end, kind, owner in scanner.scopes(clean):
            if kind != "class":
                continue
            classes.add(owner)
            body = clean[start + 1:end]
            # Only the class's own level: drop nested blocks.
            flat, depth = [], 0
            for ch in body:
                if ch == "{":
                    depth += 1
                    flat.append(";")
                elif ch == "}":
                    depth -= 1
                elif depth == 0:
                    flat.append(ch)
            for stmt in "".join(flat).split(";"):
                stmt = re.sub(r"^\s*((public|private|protected)\s*:\s*)+", "", stmt)
                if "(" in stmt and "static" in re.findall(r"\w+", stmt[:stmt.find("(")]):
                    name = function_name(stmt)
                    if name:
                        statics.add((owner, name.split("::")[-1]))
    return classes, statics


def read_exceptions(path):
    listed = {}
    errors = []
    if not os.path.exists(path):
        return listed, errors
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if len(line.split()) != 1:
                errors.append("%s:%d: cannot read %r" % (path, number, raw.rstrip()))
                continue
            listed[line] = number
    return listed, errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    engine = os.path.join(root, "libZelvo")
    files = {}
    for kind in ("src", "protected", "public"):
        for dirpath, _, names in os.walk(os.path.join(engine, kind)):
            for name in sorted(names):
                if name.endswith((".cpp", ".h")):
                    path = os.path.join(dirpath, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        files[os.path.relpath(path, engine)] = f.read()
    classes, statics = collect_classes(files.values())
    scanner = Scanner(classes, statics)
    exceptions_path = os.path.join(engine, "log-exceptions.txt")
    listed, errors = read_exceptions(exceptions_path)

    flagged = []
    excused = {}
    for rel in sorted(files):
        found = scanner.plain_logs(files[rel])
        if not found:
            continue
        if rel in listed:
            excused[rel] = len(found)
            continue
        for line, owner in found:
            flagged.append("libZelvo/%s:%d: a plain log line in a member function of %s: "
                           "name the object (ZVLOG_OBJ_*(this, ...))" % (rel, line, owner))
    for rel, number in sorted(listed.items(), key=lambda kv: kv[1]):
        if rel not in files:
            errors.append("libZelvo/log-exceptions.txt:%d: %s is no engine file: strike it" % (number, rel))
        elif rel not in excused:
            errors.append("libZelvo/log-exceptions.txt:%d: %s logs through its objects now: strike it"
                          % (number, rel))
    if excused:
        print("%d plain log line(s) in member functions of %d listed file(s) still to convert:"
              % (sum(excused.values()), len(excused)))
        for rel, count in sorted(excused.items()):
            print("  libZelvo/%s: %d" % (rel, count))
    for line in errors + flagged:
        print("error: " + line, file=sys.stderr)
    if errors or flagged:
        print("check-log-objects: %d problem(s)" % (len(errors) + len(flagged)), file=sys.stderr)
        return 1
    print("check-log-objects: %d files, every log line of a member function outside the list names its object"
          % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
