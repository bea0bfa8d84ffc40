#!/usr/bin/env python3
"""Fails when an include of lib/ or updater/ runs back up a layer.

Layers from the bottom: lib/abi, lib/core, lib/platform, lib/system,
updater/common, the updater's topic folders, updater/run. Besides, no two
folders may include each other (directly or round a loop), no folder may
include another folder's *_internal header, and no updater source may include
a stand-in header of lib/platform.
"""
import os
import re
import sys

INCLUDE_DIRS = ['lib/abi/include', 'lib/core/include', 'lib/core',
                'lib/platform/include', 'lib/platform', 'lib/system/include',
                'lib/system', 'updater']
LAYERS = [('lib/abi', 0), ('lib/core', 1), ('lib/platform', 2),
          ('lib/system', 3), ('updater/common', 4), ('updater/run', 6),
          ('updater', 5)]
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')


def layer(path):
    for prefix, rank in LAYERS:
        if path == prefix or path.startswith(prefix + '/'):
            return rank
    return None


def sources():
    for top in ('lib', 'updater'):
        for folder, _, names in os.walk(top):
            for name in sorted(names):
                if name.endswith(('.c', '.cpp', '.h', '.hpp')):
                    yield os.path.join(folder, name)


def includes(path):
    folder = os.path.dirname(path)
    with open(path, errors='replace') as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            candidates = [os.path.normpath(os.path.join(folder, m.group(1)))]
            candidates += [os.path.join(d, m.group(1)) for d in INCLUDE_DIRS]
            for c in candidates:
                if os.path.isfile(c):
                    yield number, c
                    break


def main():
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
    faults = []
    arrows = {}
    for src in sources():
        for number, target in includes(src):
            where = f'{src}:{number}: {target}'
            a, b = os.path.dirname(src), os.path.dirname(target)
            if layer(target) > layer(src):
                faults.append(f'{where}: runs back up a layer')
            if '_internal' in os.path.basename(target) and a != b:
                faults.append(f'{where}: another folder\'s internal header')
            if src.startswith('updater/') and target.startswith('lib/platform'):
                faults.append(f'{where}: a stand-in header in the updater')
            if a != b:
                arrows.setdefault(a, set()).add(b)

    def reaches(start, goal):
        seen, todo = set(), [start]
        while todo:
            for nxt in arrows.get(todo.pop(), ()):
                if nxt == goal:
                    return True
                if nxt not in seen:
                    seen.add(nxt)
                    todo.append(nxt)
        return False

    for folder in sorted(arrows):
        if reaches(folder, folder):
            faults.append(f'{folder}: on a loop of folders that include '
                          'each other')
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
