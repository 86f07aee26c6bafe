#!/usr/bin/env python3
"""Holds every layer's areas to the include directions of its areas table.

The layers, from the bottom: the engine (libZelvo, table libZelvo/areas.txt),
ClientInterface, AppInterface and Desktop (table <layer>/areas.txt). Every
file lives in the folder of its area: libZelvo/src/<area>/ and
libZelvo/protected/<area>/ in the engine, <layer>/src/<area>/ above it (or
<layer>/<area>/ for a program's own folder, such as AppInterface/zelvod). An
engine public header (libZelvo/public/) belongs to the area of its source file
of the same name, or to the one the table names.

An area of a layer above the engine names, besides areas of its own layer, the
layers below it that it may include (libZelvo: the engine's public headers;
ClientInterface; AppInterface); naming a layer takes in the layers below it.

The check prints each layer's area graph (which area includes which, how
often) and fails when
  - an include points to an area its own may not reach (directly or through
    the areas it may include), unless the table lists it as a known exception;
  - a file includes a header of a layer above its own, or an area includes a
    lower layer it does not name;
  - a file of the layers above includes an engine header outside
    libZelvo/public (or one of libExternal, which only the engine sees), or a
    production file includes a header of the tests;
  - a table's directions form a cycle, or name an area with no folder;
  - a file sits outside an area folder, or two headers share a name
    (includes are by name, so the second would shadow the first);
  - a test file or helper of a layer's tests (tests/libZelvo, tests/ClientInterface,
    tests/AppInterface) sits outside the folder of an area of that layer
    (scripts/test-areas.py names the area and moves it there);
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
ENGINE = "libZelvo"
SOURCE_SUFFIXES = (".h", ".cpp")


class Table:
    def __init__(self):
        self.deps = collections.OrderedDict()   # area -> areas it may include
        self.headers = {}                       # public header -> area
        self.exceptions = {}                    # (file, header) -> line number
        self.errors = []


def read_table(path, layers=()):
    """layers: the names of the layers below, which an area may name too."""
    table = Table()
    table.layers = [l for l in layers]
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
            if dep not in table.deps and dep not in table.layers:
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
            elif dep not in seen and dep in getattr(table, "layers", ()):
                # A layer takes in the layers below it.
                seen.update(table.layers[:table.layers.index(dep) + 1])
        out[area] = seen
    return out


def sources_in(folder):
    for dirpath, _, names in os.walk(folder):
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, name)


TEST_LAYERS = (ENGINE, "ClientInterface", "AppInterface")


def check_test_folders(root, errors):
    """Each test file of a layer sits in tests/<layer>/<area>/, as the code it tests."""
    for layer in TEST_LAYERS:
        tests = os.path.join(root, "tests", layer)
        table = os.path.join(root, layer, "areas.txt")
        if not os.path.isdir(tests) or not os.path.isfile(table):
            continue
        areas = read_table(table).deps
        for folder, _, files in os.walk(tests):
            rel = os.path.relpath(folder, os.path.join(root, "tests", layer))
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                if rel == "." or os.sep in rel or rel not in areas:
                    errors.append("tests/%s/%s: not in an area folder of %s/areas.txt "
                                  "(scripts/test-areas.py --move puts it in its area's)"
                                  % (layer, os.path.normpath(os.path.join(rel, name)), layer))


def check_layers(root, engine_area, engine_path, errors, wrong, dot):
    """Checks the layers above the engine; returns (files, areas) checked.

    engine_area, engine_path: every engine header name -> its area, its path
    relative to libZelvo (public/... for the ones the layers above may see).
    """
    tables = {}
    area_of = {}        # path relative to root -> (layer, area)
    header_of = {}      # header name -> (layer, area)
    header_at = {}      # header name -> path relative to root
    for number, layer in enumerate(UPPER_LAYERS):
        top = os.path.join(root, layer)
        if not os.path.isdir(top):
            continue
        path = os.path.join(top, "areas.txt")
        if not os.path.isfile(path):
            errors.append("%s: no areas.txt, which names the layer's areas and their directions" % layer)
            continue
        below = [ENGINE] + list(UPPER_LAYERS[:number])
        table = read_table(path, below)
        errors.extend(e.replace(root + os.sep, "") for e in table.errors)
        tables[layer] = table
        src = os.path.join(top, "src")
        for entry in sorted(os.listdir(src)) if os.path.isdir(src) else []:
            folder = os.path.join(src, entry)
            if not os.path.isdir(folder):
                if entry.endswith(SOURCE_SUFFIXES):
                    errors.append("%s/src/%s: not in an area folder" % (layer, entry))
                continue
            if entry not in table.deps:
                errors.append("%s/src/%s: folder of no area in %s/areas.txt" % (layer, entry, layer))
                continue
            for f in sources_in(folder):
                area_of[os.path.relpath(f, root)] = (layer, entry)
        for entry in sorted(os.listdir(top)):
            folder = os.path.join(top, entry)
            if (os.path.isdir(folder) and entry != "src" and entry not in table.deps
                    and next(sources_in(folder), None)):
                errors.append("%s/%s: sources in a folder of no area in %s/areas.txt" % (layer, entry, layer))
        # A program's own folder (AppInterface/zelvod) is an area of its layer.
        for area in table.deps:
            folder = os.path.join(top, area)
            if os.path.isdir(folder) and area != "src":
                for f in sources_in(folder):
                    area_of[os.path.relpath(f, root)] = (layer, area)
            elif not os.path.isdir(os.path.join(src, area)):
                errors.append("%s/areas.txt: area %s has no folder (%s/src/%s)" % (layer, area, layer, area))
    for rel, where in sorted(area_of.items()):
        name = os.path.basename(rel)
        if not name.endswith(".h"):
            continue
        if name in header_at:
            errors.append("%s: a header of this name is in %s already" % (rel, header_at[name]))
            continue
        if name in engine_path:
            errors.append("%s: a header of this name is in libZelvo/%s already" % (rel, engine_path[name]))
            continue
        header_of[name] = where
        header_at[name] = rel
    external = {}
    for f in sources_in(os.path.join(root, "libExternal")):
        external.setdefault(os.path.basename(f), os.path.relpath(f, root))
    test_headers = {}
    for f in sources_in(os.path.join(root, "tests")):
        test_headers.setdefault(os.path.basename(f), os.path.relpath(f, root))

    reaches = {layer: reach(table) for layer, table in tables.items()}
    graphs = collections.defaultdict(collections.Counter)   # (layer, area) -> Counter(target)
    used = collections.defaultdict(set)
    for rel, (layer, area) in sorted(area_of.items()):
        table = tables[layer]
        may = reaches[layer].get(area, set())
        level = UPPER_LAYERS.index(layer)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            name = os.path.basename(m.group(1))
            place = "%s:%d" % (rel, number)
            if name in header_of:
                tlayer, target = header_of[name]
                if tlayer == layer:
                    if target == area:
                        continue
                    graphs[(layer, area)][target] += 1
                    if target in may:
                        continue
                    key = (rel.split("/", 2)[2] if rel.split("/")[1] == "src" else rel.split("/", 1)[1], name)
                    if key in table.exceptions:
                        used[layer].add(key)
                        continue
                    wrong.append("%s: %s includes %s of %s, which %s may not include" % (place, area, name, target, area))
                elif UPPER_LAYERS.index(tlayer) > level:
                    wrong.append("%s: includes %s of %s, a layer above %s (%s)"
                                 % (place, name, tlayer, layer, header_at[name]))
                else:
                    graphs[(layer, area)][tlayer] += 1
                    if tlayer not in may:
                        wrong.append("%s: %s includes %s of %s, a layer %s does not name in %s/areas.txt"
                                     % (place, area, name, tlayer, area, layer))
            elif name in engine_path:
                if not engine_path[name].startswith("public/"):
                    wrong.append("%s: includes %s, an engine header of libZelvo/%s: the layers above see "
                                 "libZelvo/public only" % (place, name, engine_path[name]))
                    continue
                graphs[(layer, area)][ENGINE] += 1
                if ENGINE not in may:
                    wrong.append("%s: %s includes %s of %s, a layer %s does not name in %s/areas.txt"
                                 % (place, area, name, ENGINE, area, layer))
            elif name in external:
                wrong.append("%s: includes %s of libExternal (%s), which only the engine sees"
                             % (place, name, external[name]))
            elif name in test_headers:
                wrong.append("%s: includes %s of the tests (%s)" % (place, name, test_headers[name]))

    areas = 0
    for layer, table in tables.items():
        areas += len(table.deps)
        for key, number in sorted(table.exceptions.items(), key=lambda kv: kv[1]):
            if key not in used[layer]:
                errors.append("%s/areas.txt:%d: exception %s %s matches no wrong-way include any more: "
                              "strike it" % (layer, number, key[0], key[1]))
        cycle = find_cycle({a: set(d) & set(table.deps) for a, d in table.deps.items()})
        if cycle:
            errors.append("%s/areas.txt: the areas' directions form a cycle: %s" % (layer, " -> ".join(cycle)))
        may = reaches[layer]
        order = list(table.deps) + list(reversed(table.layers))
        print("%s's area graph (layers below by name):" % layer)
        for area in table.deps:
            parts = []
            for target, count in sorted(graphs[(layer, area)].items(), key=lambda kv: order.index(kv[0])):
                parts.append("%s%s %d" % ("" if target in may[area] else "!", target, count))
            print("  %-9s -> %s" % (area, ", ".join(parts) if parts else "(nothing)"))
            for target in graphs[(layer, area)]:
                style = "" if target in may[area] else " [color=red]"
                to = target if target in table.layers else layer + "/" + target
                dot.append('  "%s/%s" -> "%s"%s;' % (layer, area, to, style))
        if table.exceptions:
            print("%d known exception(s) in %s/areas.txt, %d in use." % (len(table.exceptions), layer, len(used[layer])))
    print("Layers, from the top: %s -> libZelvo/public" % " -> ".join(reversed(UPPER_LAYERS)))
    return len(area_of), areas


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
    dot = []
    for area in table.deps:
        for target in graph[area]:
            style = "" if target in may[area] else " [color=red]"
            dot.append('  "%s" -> "%s"%s;' % (area, target, style))

    files, areas = check_layers(root, header_area, header_path, errors, wrong, dot)
    check_test_folders(root, errors)
    if args.dot:
        print("digraph areas {")
        print("\n".join(dot))
        print("}")

    for line in errors + wrong:
        print("error: " + line, file=sys.stderr)
    if errors or wrong:
        print("check-areas: %d problem(s)" % (len(errors) + len(wrong)), file=sys.stderr)
        return 1
    print("check-areas: %d files in %d areas of %d layers, every include points the allowed way"
          % (len(area_of) + files, len(table.deps) + areas, 1 + len(UPPER_LAYERS)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
