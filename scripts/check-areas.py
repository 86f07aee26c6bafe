#!/usr/bin/env python3
"""Holds the engine's areas to the include directions of libZelvo/areas.txt.

Every engine file lives in the folder of its area (libZelvo/src/<area>/,
libZelvo/protected/<area>/); a public header (libZelvo/public/) belongs to the
area of its source file of the same name, or to the one the table names.
The check prints the area graph (which area includes which, how often) and
fails when
  - an include points to an area its own may not reach (directly or through
    the areas it may include), unless the table lists it as a known exception;
  - an engine file includes a header of the layers above (ClientInterface,
    AppInterface, Desktop);
  - the table's directions form a cycle, or name an area with no folder;
  - a file sits outside an area folder, or two engine headers share a name
    (includes are by name, so the second would shadow the first);
  - a known exception no longer matches an include (strike it from the table).

    scripts/check-areas.py [--root DIR] [--dot]
"""
import argparse
import collections
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
UPPER_LAYERS = ("ClientInterface", "AppInterface", "Desktop")


class Table:
    def __init__(self):
        self.deps = collections.OrderedDict()   # area -> areas it may include
        self.headers = {}                       # public header -> area
        self.exceptions = {}                    # (file, header) -> line number
        self.errors = []


def read_table(path):
    table = Table()
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            words = line.split()
            where = "%s:%d" % (path, number)
            if words[0] == "header" and len(words) == 3:
                table.headers[words[1]] = words[2]
            elif words[0] == "exception" and len(words) == 3:
                table.exceptions[(words[1], words[2])] = number
            elif words[0].endswith(":") and len(words[0]) > 1:
                area = words[0][:-1]
                if area in table.deps:
                    table.errors.append("%s: area %s listed twice" % (where, area))
                table.deps[area] = words[1:]
            else:
                table.errors.append("%s: cannot read %r" % (where, raw.rstrip()))
    for area, deps in table.deps.items():
        for dep in deps:
            if dep not in table.deps:
                table.errors.append("%s: %s may include %s, which is no area" % (path, area, dep))
    for header, area in table.headers.items():
        if area not in table.deps:
            table.errors.append("%s: header %s in %s, which is no area" % (path, header, area))
    return table


def find_cycle(graph):
    """One cycle of graph (node -> iterable of nodes) as a list, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def reach(table):
    """area -> every area it may include, through the areas it lists."""
    out = {}
    for area in table.deps:
        seen = set()
        todo = list(table.deps[area])
        while todo:
            dep = todo.pop()
            if dep not in seen and dep in table.deps:
                seen.add(dep)
                todo.extend(table.deps[dep])
        out[area] = seen
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--dot", action="store_true", help="print the area graph in Graphviz form as well")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    engine = os.path.join(root, "libZelvo")
    table = read_table(os.path.join(engine, "areas.txt"))
    errors = list(table.errors)

    # Every engine file and the area it belongs to.
    area_of = {}      # path relative to libZelvo -> area
    header_area = {}  # header name -> area
    header_path = {}
    sources = {}      # source name without extension -> area
    for kind in ("src", "protected"):
        top = os.path.join(engine, kind)
        if not os.path.isdir(top):
            continue
        for entry in sorted(os.listdir(top)):
            folder = os.path.join(top, entry)
            if not os.path.isdir(folder):
                errors.append("libZelvo/%s/%s: not in an area folder" % (kind, entry))
                continue
            if entry not in table.deps:
                errors.append("libZelvo/%s/%s: folder of no area in libZelvo/areas.txt" % (kind, entry))
                continue
            for dirpath, _, names in os.walk(folder):
                for name in sorted(names):
                    rel = os.path.relpath(os.path.join(dirpath, name), engine)
                    area_of[rel] = entry
                    if name.endswith(".cpp"):
                        sources[name[:-4]] = entry
    for rel, area in sorted(area_of.items()):
        name = os.path.basename(rel)
        if name.endswith(".h"):
            if name in header_path:
                errors.append("%s: a header of this name is in %s already" % (rel, header_path[name]))
            header_area[name] = area
            header_path[name] = rel
    public = os.path.join(engine, "public")
    for name in sorted(os.listdir(public)) if os.path.isdir(public) else []:
        if not name.endswith(".h"):
            continue
        rel = "public/" + name
        area = sources.get(name[:-2]) or table.headers.get(name)
        if name in header_path:
            errors.append("%s: a header of this name is in %s already" % (rel, header_path[name]))
        if area is None:
            errors.append("%s: no source of that name and no 'header %s <area>' line in libZelvo/areas.txt"
                          % (rel, name))
            continue
        if name[:-2] in sources and name in table.headers and table.headers[name] != area:
            errors.append("%s: areas.txt puts it in %s, its source is in %s" % (rel, table.headers[name], area))
        area_of[rel] = area
        header_area[name] = area
        header_path[name] = rel

    # Header names of the layers above, which no engine file may include.
    upper = {}
    for layer in UPPER_LAYERS:
        for dirpath, _, names in os.walk(os.path.join(root, layer)):
            for name in names:
                if name.endswith(".h") and name not in header_area:
                    upper.setdefault(name, os.path.relpath(os.path.join(dirpath, name), root))

    may = reach(table)
    graph = collections.defaultdict(collections.Counter)
    used_exceptions = set()
    wrong = []
    for rel, area in sorted(area_of.items()):
        with open(os.path.join(engine, rel), encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            name = os.path.basename(m.group(1))
            if name in upper and name not in header_area:
                wrong.append("libZelvo/%s:%d: includes %s of the layers above (%s)"
                             % (rel, number, name, upper[name]))
                continue
            target = header_area.get(name)
            if target is None or target == area:
                continue
            graph[area][target] += 1
            if target in may.get(area, ()):
                continue
            key = (rel.split("/", 1)[1] if rel.startswith(("src/", "protected/")) else rel, name)
            if key in table.exceptions:
                used_exceptions.add(key)
                continue
            wrong.append("libZelvo/%s:%d: %s includes %s of %s, which %s may not include"
                         % (rel, number, area, name, target, area))

    for key, number in sorted(table.exceptions.items(), key=lambda kv: kv[1]):
        if key not in used_exceptions:
            errors.append("libZelvo/areas.txt:%d: exception %s %s matches no wrong-way include any more: "
                          "strike it" % (number, key[0], key[1]))

    cycle = find_cycle({a: set(d) for a, d in table.deps.items()})
    if cycle:
        errors.append("libZelvo/areas.txt: the areas' directions form a cycle: " + " -> ".join(cycle))

    print("Area graph (an area, then the areas it includes and how many includes; ! marks includes that point the wrong way):")
    for area in table.deps:
        parts = []
        for target, count in sorted(graph[area].items(), key=lambda kv: list(table.deps).index(kv[0])):
            parts.append("%s%s %d" % ("" if target in may[area] else "!", target, count))
        print("  %-9s -> %s" % (area, ", ".join(parts) if parts else "(nothing)"))
    if table.exceptions:
        print("%d known exception(s) in libZelvo/areas.txt, %d in use." % (len(table.exceptions), len(used_exceptions)))
        actual = {a: set(t) for a, t in graph.items()}
        loop = find_cycle(actual)
        if loop:
            print("The exceptions still close a cycle between areas: " + " -> ".join(loop))
    if args.dot:
        print("digraph areas {")
        for area in table.deps:
            for target in graph[area]:
                style = "" if target in may[area] else " [color=red]"
                print('  "%s" -> "%s"%s;' % (area, target, style))
        print("}")

    for line in errors + wrong:
        print("error: " + line, file=sys.stderr)
    if errors or wrong:
        print("check-areas: %d problem(s)" % (len(errors) + len(wrong)), file=sys.stderr)
        return 1
    print("check-areas: %d files in %d areas, every include points the allowed way" % (len(area_of), len(table.deps)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
