#!/usr/bin/env python3
"""Groups the engine's headers for the check that compiles each header alone.

Usage: ZVHeaderGroups.py OUTPUT.cmake INCLUDE_DIRS(;-separated) HEADER...

Most of a header's parse is a few heavy Boost headers (Asio, Filesystem,
Thread, ...) and the standard library under them. A header that already
includes such a heavy header itself, or through the engine headers it
includes, may have it precompiled: the plain parse of that header reads it
anyway before the header's own declarations (no header has code between its
includes, which this script checks), and every engine header it includes on
the way is compiled alone too, so a header that uses a name without
including it still fails, in its own unit. Only a header's own declarations
would see more than the plain parse, and they see exactly what the plain
parse reads by then: the heavy headers in the precompiled set are a subset
of what it includes. Boost and standard headers compile in any order, each
on its own. A header that reaches none of them keeps the plain check; one
that reaches more than its group's set parses the rest itself.

The script follows the quoted includes the way the compiler does (the
including file's folder, then the include path in order); the heavy headers
it looks for are angle includes. It writes, for the CMake list:
  ZV_HEADER_GROUPS          the group names (plain: no precompiled header)
  ZV_HEADER_GROUP_<g>_PCH   the headers precompiled for group <g>
  ZV_HEADER_GROUP_<g>       the engine headers checked in group <g>
"""
import os
import re
import sys

# The system headers the engine's headers include, and the processor seconds
# one parse of each alone took (clang++ -fsyntax-only -O0 -fsanitize=thread,
# 2026-12-19, start-up included); one not listed counts 0.2. They share most
# of the standard library under them, so a set costs about its heaviest
# member and a tenth of each other one.
WEIGHT = {
    'boost/bimap.hpp': 1.37,
    'boost/asio/ssl.hpp': 1.22,
    'boost/thread/mutex.hpp': 1.19,
    'boost/thread/condition_variable.hpp': 1.18,
    'boost/thread/thread.hpp': 1.13,
    'boost/regex.hpp': 1.02,
    'boost/asio/ip/tcp.hpp': 1,
    'boost/thread/recursive_mutex.hpp': 0.95,
    'boost/asio/deadline_timer.hpp': 0.95,
    'boost/bimap/unordered_set_of.hpp': 0.9,
    'boost/thread/shared_mutex.hpp': 0.85,
    'boost/unordered_set.hpp': 0.84,
    'boost/asio/ip/udp.hpp': 0.78,
    'boost/multi_index/hashed_index.hpp': 0.73,
    'boost/multi_index/ordered_index.hpp': 0.71,
    'boost/function.hpp': 0.68,
    'boost/asio/io_context.hpp': 0.63,
    'boost/dynamic_bitset.hpp': 0.6,
    'boost/multi_index/sequenced_index.hpp': 0.56,
    'boost/filesystem/path.hpp': 0.56,
    'boost/date_time/posix_time/posix_time_types.hpp': 0.53,
    'boost/multi_index_container.hpp': 0.5,
    'boost/asio/ip/address.hpp': 0.49,
    'boost/asio/ip/address_v4.hpp': 0.47,
    'boost/optional.hpp': 0.4,
    'boost/shared_ptr.hpp': 0.39,
    'sstream': 0.36,
    'fstream': 0.33,
    'boost/multi_index/composite_key.hpp': 0.27,
    'boost/make_shared.hpp': 0.27,
    'boost/weak_ptr.hpp': 0.25,
    'functional': 0.24,
    'ios': 0.22,
    'boost/array.hpp': 0.21,
    'iterator': 0.19,
    'boost/scoped_ptr.hpp': 0.19,
    'memory': 0.18,
    'vector': 0.17,
    'string': 0.15,
    'boost/multi_index/tag.hpp': 0.14,
    'unordered_map': 0.13,
    'deque': 0.12,
    'list': 0.11,
    'set': 0.1,
    'map': 0.1,
    'algorithm': 0.1,
    'utility': 0.08,
    'boost/tuple/tuple.hpp': 0.08,
    'chrono': 0.07,
    'boost/multi_index/member.hpp': 0.07,
    'atomic': 0.06,
    'boost/scoped_array.hpp': 0.05,
    'boost/multi_index/global_fun.hpp': 0.05,
    'cstring': 0.04,
    'boost/multi_index/mem_fun.hpp': 0.04,
    'boost/multi_index/identity.hpp': 0.04,
    'typeinfo': 0.03,
    'iosfwd': 0.03,
    'cstddef': 0.03,
    'boost/noncopyable.hpp': 0.03,
    'arpa/inet.h': 0.03,
    'stdint.h': 0.02,
    'cstdint': 0.02,
}
# What counts as heavy; and what a group's precompiled header costs beyond
# the parse of its headers (writing it, and its empty unit's own compile):
# processor seconds, from the same cold check (2026-12-25), where a
# precompiled header took 0.4 to 1.4 s more than the model's parse of its set.
HEAVY = 0.3
PCH_OVERHEAD = 0.6

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def scan(path):
    quoted, angled, code_between = [], [], False
    seen_code = False
    with open(path, errors='replace') as f:
        for line in f:
            m = INCLUDE.match(line)
            if m:
                code_between = code_between or seen_code
                (angled if m.group(1) == '<' else quoted).append(m.group(2))
                continue
            s = line.strip()
            if s and not s.startswith(('#', '//', '/*', '*')):
                seen_code = True
    return quoted, angled, code_between


def reached(header, dirs):
    """The heavy headers a header includes, itself or through engine headers."""
    found, seen, todo = set(), set(), [header]
    own_code_between = False
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        quoted, angled, code_between = scan(path)
        if path == header:
            own_code_between = code_between
        found.update(angled)
        for name in quoted:
            for d in [os.path.dirname(path)] + dirs:
                candidate = os.path.join(d, name)
                if os.path.isfile(candidate):
                    todo.append(os.path.realpath(candidate))
                    break
    # A declaration between two includes would see less in the plain parse
    # than with the set precompiled: such a header is checked plainly.
    return frozenset() if own_code_between else frozenset(found)


def signature(reach):
    """What groups a header: the heavy system headers it reaches."""
    return frozenset(h for h in reach if WEIGHT.get(h, 0.2) >= HEAVY)


def set_cost(headers):
    """The model's processor seconds of one parse of a set of system headers."""
    w = sorted((WEIGHT.get(h, 0.2) for h in headers), reverse=True)
    return w[0] + 0.1 * sum(w[1:]) if w else 0.0


def candidates(keys):
    """The sets a group may precompile: for each set of heavy headers that a
    header reaches, and each set left as its lightest heavy headers are given
    up one by one, every system header that all headers reaching that heavy
    set reach."""
    sigs = set()
    for reach in keys.values():
        s = signature(reach)
        while s:
            sigs.add(s)
            s = s - {min(s, key=lambda h: (WEIGHT.get(h, 0.2), h))}
    found = set()
    for s in sigs:
        users = [r for r in keys.values() if s <= r]
        found.add(frozenset.intersection(*users))
    return found


def assign(keys, sets):
    """Each header's most valuable set among those it reaches all of (None: plain)."""
    best = {}
    for h, reach in keys.items():
        fits = [p for p in sets if p <= reach]
        best[h] = max(fits, key=lambda p: (set_cost(p), sorted(p))) if fits else None
    return best


def main():
    out, dirs, headers = sys.argv[1], [d for d in sys.argv[2].split(';') if d], sys.argv[3:]
    keys = {h: reached(os.path.realpath(h), dirs) for h in headers}
    # A header may take any precompiled set that it reaches all of, itself or
    # through the engine headers it includes. Each header takes the set that
    # saves it most; then, one at a time, the set whose precompiled header
    # costs more than its headers would lose without it (each moving to its
    # next best set, or to the plain check) is given up, until none is left.
    sets = candidates(keys)
    while True:
        best = assign(keys, sets)
        users = {}
        for h, p in best.items():
            if p is not None:
                users.setdefault(p, []).append(h)
        sets = set(users)
        gains = {}
        for p, hs in users.items():
            rest = sets - {p}
            loss = 0.0
            for h in hs:
                fits = [q for q in rest if q <= keys[h]]
                loss += set_cost(p) - (max(set_cost(q) for q in fits) if fits else 0.0)
            gains[p] = set_cost(p) + PCH_OVERHEAD - loss
        if not gains or max(gains.values()) <= 0:
            break
        sets.discard(max(gains, key=lambda p: (gains[p], sorted(p))))
    # A group then precompiles every system header all its members reach,
    # which each of them parses anyway.
    groups, pch = {}, {}
    for i, p in enumerate(sorted(users, key=sorted)):
        groups['pch%d' % i] = users[p]
        pch['pch%d' % i] = frozenset.intersection(*(keys[h] for h in users[p]))
    plain = [h for h in headers if best[h] is None]
    if plain:
        groups['plain'], pch['plain'] = plain, frozenset()
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out + '.tmp', 'w') as f:
        f.write('set(ZV_HEADER_GROUPS %s)\n' % ' '.join(sorted(groups)))
        for name in sorted(groups):
            f.write('set(ZV_HEADER_GROUP_%s_PCH %s)\n' % (name, ' '.join('<%s>' % h for h in sorted(pch[name]))))
            f.write('set(ZV_HEADER_GROUP_%s\n    %s)\n' % (name, '\n    '.join(sorted(groups[name]))))
    os.replace(out + '.tmp', out)


if __name__ == '__main__':
    main()
