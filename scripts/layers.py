#!/usr/bin/env python3
"""Fails when the includes and calls of lib/ and updater/ do not follow the
layers that the docs draw.

Layers from the bottom: lib/abi, lib/core, lib/platform, lib/system, then the
folders of updater/ in the order that updater/README.md lists them (common/
first, run/ last). The checks:

- An include, in either form ("..." or <...>), resolved as the build's
  include paths resolve it, never reaches a higher layer, nor a folder of
  updater/ listed after the includer's own.
- A call never does either: a name that a header of lib/ or updater/ declares
  and a source of folder F defines, named in a source of folder U, is a call
  from U to F (a variable counts as a call too).
- No two folders include each other, directly or round a loop; no folder
  includes another's *_internal header; no updater source includes a
  stand-in header of lib/platform.
- Each "May call" statement (the folders' README.md files and the small
  folders' table of docs/architecture.md) names every other folder and every
  library topic that the folder includes or calls: `name` is a folder beside
  it, `lib/x` a whole library, qlibc (`topic`, ...) and quor (`topic`, ...)
  those topics of lib/core and lib/system (qlibc or quor alone: any of them),
  "every other updater folder" what its words say. A topic's stand-in for a
  build without its system library (`services_none`) counts as the topic.
  Every README.md of a folder one below updater/ or a library has one.

Usage: layers.py [ROOT] (the project's root by default). Prints each fault
and exits with 1 when there is one.
"""
import os
import re
import sys

INCLUDE_DIRS = ['lib/abi/include', 'lib/core/include', 'lib/core',
                'lib/platform/include', 'lib/platform', 'lib/system/include',
                'lib/system', 'updater']
LIBRARIES = {'lib/abi': 0, 'lib/core': 1, 'lib/platform': 2, 'lib/system': 3}
LIBRARY_NAMES = {'qlibc': 'lib/core', 'quor': 'lib/system'}
SOURCE_ENDINGS = ('.c', '.cpp', '.h', '.hpp')
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"]+)"|<([^>]+)>)',
                     re.M)
# Comments, and string and character literals (kept apart so that a "//"
# inside a string does not start a comment).
NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"'
                   r"|'(?:\\.|[^'\\\n])*'", re.S)
WORD = re.compile(r'\b[A-Za-z_]\w*\b')
# The start of a definition at the left margin: the name before the first
# "(" (a function) or before "[", "=", ";" or "{" (a variable). Applied to
# text without its literals: extern "C" reads extern "".
DEFINITION = re.compile(
    r'^(?!(?:namespace|using|typedef|static_assert|return)\b'
    r'|extern\s+(?!"")|(?:struct|class|enum|union)\s+\w+\s*[:;{])'
    r'[A-Za-z_][^\n(=;{]*?\b([A-Za-z_]\w*)\s*(\(|\[|=|;|\{)', re.M)


def strip_noise(text):
    return NOISE.sub(lambda m: '""' if m.group(0)[0] in '"\'' else ' ', text)


class Tree:
    def __init__(self, root):
        self.root = root
        self.faults = []
        self.order = self.updater_order()
        self.files = list(self.sources())
        self.texts = {}
        self.closure = {}
        for path in self.files:
            with open(self.full(path), errors='replace') as f:
                self.texts[path] = f.read()

    def full(self, path):
        return os.path.join(self.root, path)

    def isdir(self, path):
        return os.path.isdir(self.full(path))

    def sources(self):
        for top in ('lib', 'updater'):
            for folder, dirs, names in os.walk(self.full(top)):
                dirs.sort()
                for name in sorted(names):
                    if name.endswith(SOURCE_ENDINGS):
                        yield os.path.relpath(os.path.join(folder, name),
                                              self.root)

    # ---- layers ---------------------------------------------------------
    def updater_order(self):
        """The folders of updater/ from the ground up, as its README lists
        them ("... `common/` (...), `shell/` ..."), each once."""
        order = []
        path = self.full('updater/README.md')
        if os.path.isfile(path):
            with open(path) as f:
                for name in re.findall(r'`([a-z_]+)/`', f.read()):
                    if 'updater/' + name not in order:
                        order.append('updater/' + name)
        return order

    @staticmethod
    def folder(path):
        """The folder a file belongs to: updater/x, lib/x/topic, or the
        library lib/x itself for its public headers and top-level files."""
        parts = path.split('/')
        if parts[0] == 'updater':
            return '/'.join(parts[:2]) if len(parts) > 2 else 'updater'
        if len(parts) > 3 and parts[2] != 'include':
            return '/'.join(parts[:3])
        return '/'.join(parts[:2])

    @staticmethod
    def library(folder):
        return '/'.join(folder.split('/')[:2]) if folder.startswith('lib/') \
            else 'updater'

    def rank(self, folder):
        if folder.startswith('lib/'):
            return LIBRARIES.get(self.library(folder))
        if folder in self.order:
            return len(LIBRARIES) + self.order.index(folder)
        return None

    # ---- includes -------------------------------------------------------
    def includes(self, path):
        """(line, target) for each include that names a file of the tree."""
        text = self.texts[path]
        for m in INCLUDE.finditer(text):
            quoted, angled = m.group(1), m.group(2)
            name = quoted or angled
            candidates = [d + '/' + name for d in INCLUDE_DIRS]
            if quoted:
                candidates.insert(0, os.path.normpath(
                    os.path.join(os.path.dirname(path), name)))
            for c in candidates:
                if os.path.isfile(self.full(c)):
                    yield text.count('\n', 0, m.start()) + 1, c
                    break

    # ---- calls ----------------------------------------------------------
    def definitions(self):
        """Name -> folders whose sources define it, for the names that a
        header declares."""
        declared = set()
        for path in self.files:
            if path.endswith(('.h', '.hpp')):
                declared.update(WORD.findall(strip_noise(self.texts[path])))
        defined = {}
        for path in self.files:
            if not path.endswith(('.c', '.cpp')):
                continue
            text = strip_noise(self.texts[path])
            hidden = local_ranges(text)
            for m in DEFINITION.finditer(text):
                name = m.group(1)
                if name not in declared or name == 'main' \
                        or m.group(0).startswith('static ') \
                        or any(a <= m.start() < b for a, b in hidden):
                    continue
                if m.group(2) == '(' and not self.has_body(text, m.end()):
                    continue
                defined.setdefault(name, set()).add(self.folder(path))
        return defined

    @staticmethod
    def has_body(text, start):
        """Whether the parameter list opened before `start` is followed by a
        body (a definition) rather than ";" (a declaration)."""
        depth = 1
        i = start
        while i < len(text) and depth:
            depth += {'(': 1, ')': -1}.get(text[i], 0)
            i += 1
        rest = re.match(r'[^;{]*', text[i:]).group(0)
        return i + len(rest) < len(text) and text[i + len(rest)] == '{'

    def included(self, path):
        """Every file that `path` includes, directly or not."""
        if path not in self.closure:
            self.closure[path] = seen = set()
            for _, target in self.includes(path):
                if target not in seen:
                    seen.add(target)
                    seen.update(self.included(target))
        return self.closure[path]

    def calls(self):
        """Folder -> {target folder: (kind, the first include or name that
        shows the arrow)}. A name counts where the file includes a header of
        the defining library (updater/ being one) that declares it: a name
        of another library's namespace is another name."""
        defined = self.definitions()
        words = {path: set(WORD.findall(strip_noise(text)))
                 for path, text in self.texts.items()}
        arrows = {}
        for path in self.files:
            src = self.folder(path)
            mine = arrows.setdefault(src, {})
            for number, target in self.includes(path):
                dst = self.folder(target)
                if dst != src:
                    mine.setdefault(dst, ('include',
                                          f'{path}:{number}: {target}'))
            headers = self.included(path) - {path}
            for name in sorted(words[path] & defined.keys()):
                # The stand-in of a topic for a build without its system
                # library defines the topic's names: it is the topic.
                places = {topic(f) for f in defined[name]}
                if topic(src) in places:
                    continue
                for dst in sorted(places):
                    if any(name in words[h] and self.library(self.folder(h))
                           == self.library(dst) for h in headers):
                        mine.setdefault(dst, ('call', f'{path}: {name}'))
        return arrows

    # ---- the checks -----------------------------------------------------
    def fault(self, text):
        self.faults.append(text)

    def check_order(self):
        if not self.order:
            self.fault('updater/README.md: lists no folders of updater/ '
                       '(`name/`), so their order is unknown')
        for name in sorted(os.listdir(self.full('updater'))):
            if self.isdir('updater/' + name) and \
                    'updater/' + name not in self.order:
                self.fault(f'updater/{name}: not in the order of folders '
                           'that updater/README.md lists')
        for folder in self.order:
            if not self.isdir(folder):
                self.fault(f'updater/README.md: lists `{folder[8:]}/`, which '
                           'is no folder')

    def check_includes(self):
        arrows = {}
        for path in self.files:
            src = self.folder(path)
            for number, target in self.includes(path):
                where = f'{path}:{number}: {target}'
                dst = self.folder(target)
                self.check_step(where, src, dst, 'includes')
                a, b = os.path.dirname(path), os.path.dirname(target)
                if '_internal' in os.path.basename(target) and a != b:
                    self.fault(f'{where}: another folder\'s internal header')
                if src.startswith('updater') and dst == 'lib/platform':
                    self.fault(f'{where}: a stand-in header in the updater')
                if a != b:
                    arrows.setdefault(a, set()).add(b)
        for folder in sorted(arrows):
            if reaches(arrows, folder, folder):
                self.fault(f'{folder}: on a loop of folders that include '
                           'each other')

    def check_step(self, where, src, dst, verb):
        """A fault when src reaches a higher layer than its own."""
        a, b = self.rank(src), self.rank(dst)
        if a is None or b is None or b <= a:
            return
        if a >= len(LIBRARIES) and b >= len(LIBRARIES):
            self.fault(f'{where}: {src} {verb} {dst}, which updater/README.md '
                       f'lists after it')
        else:
            self.fault(f'{where}: {verb} {dst}, a layer above {src}')

    def check_calls(self, arrows):
        for src in sorted(arrows):
            for dst, (kind, where) in sorted(arrows[src].items()):
                if kind == 'call':
                    self.check_step(where, src, dst, 'calls')

    # ---- "May call" statements ------------------------------------------
    def statements(self):
        """(where, folder, text after "May call") of every statement."""
        for path in self.readmes():
            with open(self.full(path)) as f:
                text = ' '.join(f.read().split())
            folder = os.path.dirname(path)
            m = re.search(r'\bmay call\b:?', text, re.I)
            if m:
                yield path, folder, sentence(text[m.end():])
            elif folder.count('/') == 1 and folder not in LIBRARIES \
                    or folder.count('/') == 2 and folder.startswith('lib/'):
                self.fault(f'{path}: says nothing of what the folder may '
                           'call ("May call: ...")')
        path = 'docs/architecture.md'
        if os.path.isfile(self.full(path)):
            with open(self.full(path)) as f:
                for number, line in enumerate(f, 1):
                    cells = [c.strip() for c in line.strip().split('|')]
                    m = re.fullmatch(r'`((?:lib|updater)/[^`]*?)/?`',
                                     cells[1] if len(cells) > 4 else '')
                    if m:
                        yield f'{path}:{number}', m.group(1), cells[-2]

    def readmes(self):
        for top in ('lib', 'updater'):
            for folder, dirs, names in os.walk(self.full(top)):
                dirs.sort()
                if 'README.md' in names:
                    yield os.path.relpath(os.path.join(folder, 'README.md'),
                                          self.root)

    def allowed(self, where, folder, text):
        """The folders and libraries that a statement about `folder` names.
        What follows "nothing of", "never" or "no other" is left out."""
        text = re.sub(r'\b(?:nothing of|never|no other)\b[^;,]*', '', text)
        out = set()
        if re.search(r'every other updater folder', text):
            out.update(self.order)
        whole = folder in LIBRARIES or folder == 'updater'
        base = folder if whole else os.path.dirname(folder)
        token = re.compile(r'`([^`]+)`|\b(qlibc|quor)\b')
        pos = 0
        while True:
            m = token.search(text, pos)
            if not m:
                return out
            inside = parenthesis(text, m.end())
            pos = m.end() if inside is None else \
                m.end() + text[m.end():].index('(') + len(inside) + 2
            if m.group(2):
                lib = LIBRARY_NAMES[m.group(2)]
                topics = re.findall(r'`([^`]+)`', inside or '')
                for name in topics:
                    if not self.isdir(f'{lib}/{name}'):
                        self.fault(f'{where}: names `{name}` of '
                                   f'{m.group(2)}, which has no such folder')
                    out.add(f'{lib}/{name}')
                if not topics:
                    out.add(lib)
                continue
            name = m.group(1).rstrip('/')
            if name.startswith('lib/') and self.isdir(name):
                out.add(name)
            elif re.fullmatch(r'\w+', name) and self.isdir(f'{base}/{name}'):
                out.add(f'{base}/{name}')

    def check_statements(self, arrows):
        for where, folder, text in self.statements():
            allowed = self.allowed(where, folder, text)
            if folder in LIBRARIES or folder == 'updater':
                members = [f for f in arrows if self.library(f) == folder]
            else:
                members = [folder]
            for src in sorted(members):
                for dst, (_, how) in sorted(arrows.get(src, {}).items()):
                    if not self.permitted(folder, dst, allowed):
                        self.fault(f'{where}: "May call" leaves out {dst}, '
                                   f'which {src} calls ({how})')

    def permitted(self, folder, dst, allowed):
        """Whether a statement about `folder` that names `allowed` covers an
        arrow from it to dst."""
        own = self.library(folder)
        if (folder in LIBRARIES or folder == 'updater') and \
                self.library(dst) == own:
            return True  # inside the library or program it speaks of
        if dst in (own, 'lib/abi'):
            # Its own library's public headers; the driver records, which
            # declare nothing to call.
            return True
        if dst in allowed or topic(dst) in allowed:
            return True
        if self.library(dst) != own and self.library(dst) in allowed:
            return True  # another library, named whole
        # Another library's public headers, for the topics named of it.
        return dst in LIBRARIES and any(a.startswith(dst + '/')
                                        for a in allowed)

    def run(self):
        self.check_order()
        self.check_includes()
        arrows = self.calls()
        self.check_calls(arrows)
        self.check_statements(arrows)
        return self.faults


def topic(folder):
    """A folder, or the topic it stands in for (`services_none`)."""
    return re.sub(r'_none$', '', folder)


def local_ranges(text):
    """Where the anonymous namespaces of a source lie: what they define
    is seen by no other file."""
    out = []
    for m in re.finditer(r'\bnamespace\s*\{', text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {'{': 1, '}': -1}.get(text[i], 0)
            i += 1
        out.append((m.end(), i))
    return out


def sentence(text):
    """The text up to the end of its first sentence (a "." outside
    backquotes and parentheses)."""
    depth, quoted = 0, False
    for i, c in enumerate(text):
        if c == '`':
            quoted = not quoted
        elif quoted:
            continue
        elif c == '(':
            depth += 1
        elif c == ')':
            depth -= 1
        elif c == '.' and depth == 0 and text[i + 1:i + 2] in ('', ' '):
            return text[:i]
    return text


def parenthesis(text, start):
    """The inside of a parenthesis that opens right after `start`."""
    m = re.match(r'\s*\(', text[start:])
    if not m:
        return None
    depth, i = 1, start + m.end()
    for j in range(i, len(text)):
        depth += {'(': 1, ')': -1}.get(text[j], 0)
        if depth == 0:
            return text[i:j]
    return text[i:]


def reaches(arrows, start, goal):
    seen, todo = set(), [start]
    while todo:
        for nxt in arrows.get(todo.pop(), ()):
            if nxt == goal:
                return True
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return False


def main(argv):
    root = argv[1] if len(argv) > 1 else \
        os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    faults = Tree(root).run()
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
