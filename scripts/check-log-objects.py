#!/usr/bin/env python3
"""Flags a plain log macro inside a member function, and a log format that ends its own line.

A line logged from a member function names its object through the object
macros (ZVLOG_OBJ_DEBUG(this, ...) and the others), so one object's whole
life can be grepped out of a log. The check reads every source and header of
each layer (the engine's libZelvo/src, protected and public; ClientInterface/src;
AppInterface/src and its programs; Desktop/src and its program), finds the
bodies of member functions (defined as Class::name outside the class or
inline inside it; constructors and destructors too, static members not, since
they have no object) and fails on a ZVLOG_ERROR, ZVLOG_WARN, ZVLOG_INFO or
ZVLOG_DEBUG inside one. It fails too on any log line whose format ends in a
line feed: the log ends every line itself, so such a line leaves an empty one.

Files or folders still waiting for their turn are listed in each layer's
log-exceptions.txt (a folder ends in "/"); the check fails too once a listed
entry has no such line any more (strike it), so the lists only shrink.

    scripts/check-log-objects.py [--root DIR]
"""
import argparse
import functools
import os
import re
import sys

PLAIN_LOG = re.compile(r"\bZVLOG_(ERROR|WARN|INFO|DEBUG)\s*\(")
ANY_LOG = re.compile(r"\bZVLOG_(OBJ_)?(ERROR|WARN|INFO|DEBUG)\s*\(")
LITERAL = re.compile(r'\s*(?:u8|u|U|L)?"((?:[^"\\\n]|\\.)*)"')
CLASS_HEAD = re.compile(r"\b(class|struct|union)\s+(?:\w+\s+)*?(\w+)\s*(?:final\s*)?(?::[^{]*)?$")
IDENT_BEFORE_PAREN = re.compile(r"((?:\w+\s*(?:<[^<>()]*>)?\s*::\s*)*~?\s*\w+|(?:\w+\s*::\s*)+operator\s*[^\s(]+)\s*$")
KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof", "do", "else",
            "try", "new", "delete", "throw", "static_assert"}


# Where blank() has something to do: the text between two of these is kept
# as it is, in one piece.
SPECIAL = re.compile(r"""//|/\*|R"|["']""")


@functools.lru_cache(maxsize=None)
def blank(text):
    """text with comments, string and character literals replaced by spaces
    (newlines kept), so braces and names inside them do not count. Each file
    is read by three checks: it is blanked once."""
    out = []
    i, n = 0, len(text)
    while i < n:
        m = SPECIAL.search(text, i)
        if not m:
            out.append(text[i:])
            break
        out.append(text[i:m.start()])
        i = m.start()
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
        elif c == 'R':
            m = re.match(r'R"([^(\s]*)\(', text[i:]) if i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_") \
                else None
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        else:
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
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
        self.classes = classes    # names of every class and struct of the layers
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
    """Every class defined in the layers, and its members declared static."""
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


def line_feed_formats(text):
    """Line numbers of the log calls whose format (the literal the call starts
    with, after the object for the object macros) ends in a line feed."""
    clean = blank(text)
    found = []
    for m in ANY_LOG.finditer(clean):
        at = m.end()
        if m.group(1):
            # Skip the object argument: up to the first comma at this depth.
            depth = 0
            while at < len(clean):
                ch = clean[at]
                if ch in "([{":
                    depth += 1
                elif ch in ")]}":
                    if depth == 0:
                        break
                    depth -= 1
                elif ch == "," and depth == 0:
                    at += 1
                    break
                at += 1
        literal = ""
        while True:
            lm = LITERAL.match(text, at)
            if not lm:
                break
            literal += lm.group(1)
            at = lm.end()
        if literal.endswith("\\n"):
            found.append(clean.count("\n", 0, m.start()) + 1)
    return found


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


# Each layer: its folder and the folders of it that hold its code.
LAYERS = [
    ("libZelvo", ("src", "protected", "public")),
    ("ClientInterface", ("src",)),
    ("AppInterface", ("src", "zelvod")),
    ("Desktop", ("src", "zelvo")),
]


def listed_entry(rel, listed):
    """The entry of the list that covers rel: the file itself or a folder of it."""
    if rel in listed:
        return rel
    for entry in listed:
        if entry.endswith("/") and rel.startswith(entry):
            return entry
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    files = {}                    # (layer, path under the layer) -> text
    for layer, kinds in LAYERS:
        for kind in kinds:
            for dirpath, _, names in os.walk(os.path.join(root, layer, kind)):
                for name in sorted(names):
                    if name.endswith((".cpp", ".h")):
                        path = os.path.join(dirpath, name)
                        with open(path, encoding="utf-8", errors="replace") as f:
                            files[(layer, os.path.relpath(path, os.path.join(root, layer)))] = f.read()
    classes, statics = collect_classes(files.values())
    scanner = Scanner(classes, statics)

    errors = []
    flagged = []
    excused = {}                  # (layer, entry) -> lines still to convert
    for layer, _ in LAYERS:
        list_name = "%s/log-exceptions.txt" % layer
        listed, read_errors = read_exceptions(os.path.join(root, list_name))
        errors += read_errors
        rels = sorted(rel for lay, rel in files if lay == layer)
        for rel in rels:
            text = files[(layer, rel)]
            found = ["%s/%s:%d: a plain log line in a member function of %s: name the object "
                     "(ZVLOG_OBJ_*(this, ...))" % (layer, rel, line, owner)
                     for line, owner in scanner.plain_logs(text)]
            found += ["%s/%s:%d: a log format ending in a line feed: drop it, the log ends the line"
                      % (layer, rel, line) for line in line_feed_formats(text)]
            if not found:
                continue
            entry = listed_entry(rel, listed)
            if entry is not None:
                excused[(layer, entry)] = excused.get((layer, entry), 0) + len(found)
                continue
            flagged += found
        for entry, number in sorted(listed.items(), key=lambda kv: kv[1]):
            if not any(rel == entry or (entry.endswith("/") and rel.startswith(entry)) for rel in rels):
                errors.append("%s:%d: %s is no %s file or folder: strike it" % (list_name, number, entry, layer))
            elif (layer, entry) not in excused:
                errors.append("%s:%d: %s logs through its objects now: strike it" % (list_name, number, entry))
    if excused:
        print("%d log line(s) of %d listed file(s) or folder(s) still to convert:"
              % (sum(excused.values()), len(excused)))
        for (layer, entry), count in sorted(excused.items()):
            print("  %s/%s: %d" % (layer, entry, count))
    for line in errors + flagged:
        print("error: " + line, file=sys.stderr)
    if errors or flagged:
        print("check-log-objects: %d problem(s)" % (len(errors) + len(flagged)), file=sys.stderr)
        return 1
    print("check-log-objects: %d files, every log line of a member function outside the lists names its object"
          " and none ends its own line" % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
