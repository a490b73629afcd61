#!/usr/bin/env python3
"""Checks that every unit (.cpp) and every header (.h) of the checkout
compiles alone: a unit as its own translation unit, a header as the first
include of an empty one. The build trees compile their units in batches
(cmake/ZelkorUnity.cmake), where a unit may lean on what a batch-mate
included before it; this finds such a unit and names it.

    check-alone.py [-j N] [--work DIR] [--write-record] [--full] ROOT TREE...

Each unit is checked with the include paths and definitions of the first
TREE whose compile_commands.json compiles it (alone, or inside a batch),
each header with those of all the units of its own folder. The check is clang's
syntax-only pass with warnings off (the trees check warnings).

Cost. Most of a unit's parse is the standard library (about 85% of the
lines of a sampled engine unit). A precompiled header of the standard
headers most files include carries that part, and it is sound for a file
whose own leading includes bring every header of it in anyway: the leading
standard includes, and the whole closure of the first project include,
which is itself checked alone. With the precompiled header those headers
come first instead of a little later, before code that is already checked
to compile without them. Every other file is checked without it. The
closures are read from the #include lines outside any #if (each header is
#pragma once), so they never count an include that may not happen.

The record. Even so the whole check costs about 50 CPU-minutes (1,082
checks of about 2.9 CPU-seconds: the project's own headers, which no
shared precompiled header can carry soundly, are most of a check now),
more than the rest of a 2-core CI run can spare. So a check's verdict is
kept in scripts/check-alone.record under a key, and a check whose key is
recorded is not compiled again. The key is a digest of every input of the
compile:
  - the check's command (CHECK_COMMAND), the compiler's name and the flags
    it passes (include paths, definitions, the tree's sanitizer and
    compiler for a tree's form), with the checkout's path taken out;
  - the file's text, and the text and path of every project file its
    #include lines can reach, all of them, conditional ones too (an
    include found in no tree's form still counts), each include taken as
    every project file whose path ends in its name, so adding a file that
    could shadow another changes the key too;
  - the compiler: its version text and the package version (or, outside a
    package, the contents) of its driver and of the programs and libraries
    that do its work;
  - the system part, per compiler and outside flags: the path and text of
    every file outside the checkout that one preprocessor run (-M -MG)
    over every system include of the checkout reaches (the standard
    library, the C library, GoogleTest, Qt, ICU, the compiler's own
    headers; a name not found counts as not found), the installed
    packages (with versions) that own any of those files, so an update of
    a package changes every key even where the changed file was not
    reached; and the environment variables that add include paths.
    A system header that some file's own macros lead to, and that the
    preprocessor run does not reach, is covered by its package's version
    only.
The precompiled standard headers are no input (they change where a
check's own includes come, not what it sees; see "Cost").
A key holds what the verdict depends on, so a recorded key is as good as
compiling again; anything else is compiled. A check with no key (a
system include that cannot be preprocessed alone) is always compiled.
A run with --write-record (a developer's: scripts/test.sh outside CI)
rewrites the record with the keys of the checks that passed; CI reads
it and records nothing, so its verdict never rests on its own earlier
runs. A change that was committed without its record is compiled in CI
for the checks its texts reach: a unit, or a header and every file that
includes it (a widely included header: up to the whole check). --full
ignores the record.

Other forms weighed (measured): a tree built without batches instead of
with them costs the batches' savings, 15 to 26 CPU-minutes a tree (the
optimised build took 28.8 CPU-minutes before the batches, 13.9 after; the
sanitizer build 45 and 19.3), checks one tree's form only and no header
alone; a shared precompiled header of a project header carries only the
files that include it first (see the record's figures in README.md).

Exit status 1 when a file does not compile alone; each is named with the
compiler's first errors.
"""
import argparse
import collections
import concurrent.futures
import hashlib
import json
import os
import re
import resource
import shlex
import shutil
import subprocess
import sys
import tempfile

SOURCE_DIRS = ("engine", "platform", "tool", "tests", "testing", "bench", "fuzz")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
IF = re.compile(r"^\s*#\s*if")
ENDIF = re.compile(r"^\s*#\s*endif")
# A file whose own text branches on these compiles differently per tree.
TREE_MACROS = re.compile(r"^\s*#\s*(if|elif).*\b(NDEBUG|__SANITIZE_\w+|__has_feature|ZK_ADDRESS_SANITIZER|__clang__|__GNUC__)",
                         re.M)


def kept_flags(args):
    """The options of a compile command that decide what a file sees."""
    kept = []
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("-I", "-isystem", "-D", "-U", "-iquote"):
            kept.append(a + args[i + 1])
            i += 2
            continue
        if a.startswith(("-I", "-D", "-U", "-isystem", "-iquote", "-std=", "-fsanitize=")):
            kept.append(a)
        i += 1
    return kept


def plain(flags):
    """The flags without the sanitizers (a precompiled header holds none)."""
    return [f for f in flags if not f.startswith(("-fsanitize=", "-std="))]


def read_units(root, trees):
    """{unit path: (flags, folder)} from the trees' compile commands, the
    first tree's; a batch's units take the batch's command. Also every
    tree's (compiler, flags) of each unit."""
    units = {}
    variants = collections.defaultdict(list)
    for tree in trees:
        path = os.path.join(tree, "compile_commands.json")
        if not os.path.exists(path):
            continue
        for entry in json.load(open(path)):
            args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
            source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
            flags = kept_flags(args[1:])
            if "/zk_unity/" in source:
                members = []
                for line in open(source):
                    m = INCLUDE.match(line)
                    if m:
                        members.append(os.path.normpath(os.path.join(os.path.dirname(source), m.group(2))))
            else:
                members = [source]
            for unit in members:
                if unit.startswith(root + os.sep):
                    if unit not in units:
                        units[unit] = (flags, entry["directory"])
                    if (args[0], flags) not in variants[unit]:
                        variants[unit].append((args[0], flags))
    return units, variants


def top_includes(path):
    """The includes outside any #if, in order: (system?, name)."""
    found = []
    depth = 0
    try:
        lines = open(path, errors="replace").read().splitlines()
    except OSError:
        return found
    for line in lines:
        if IF.match(line):
            depth += 1
        elif ENDIF.match(line):
            depth -= 1
        elif depth == 0:
            m = INCLUDE.match(line)
            if m:
                found.append((m.group(1) == "<", m.group(2)))
    return found


class Closures:
    """Which standard headers a file is sure to include, by its top-level
    #include lines (project headers resolved by name)."""

    def __init__(self, headers, system_flags, work):
        self.by_name = collections.defaultdict(list)
        for h in headers:
            self.by_name[os.path.basename(h)].append(h)
        self.system_flags = system_flags
        self.work = work
        self.system_cache = {}
        self.project_cache = {}

    def resolve(self, name, near):
        candidates = [h for h in self.by_name.get(os.path.basename(name), []) if h.endswith(os.sep + name)]
        local = [h for h in candidates if os.path.dirname(h) == os.path.dirname(near)]
        if local:
            return local[0]
        return candidates[0] if len(candidates) == 1 else None

    def system(self, name):
        """Every file a standard header includes (itself too), by path."""
        if name not in self.system_cache:
            p = subprocess.run(["clang++", "-std=c++20", *self.system_flags, "-M", "-x", "c++", "-"],
                               input=f"#include <{name}>\n", capture_output=True, text=True, cwd=self.work)
            files = set(p.stdout.replace("\\\n", " ").split()[2:]) if p.returncode == 0 else set()
            self.system_cache[name] = {os.path.normpath(f) for f in files}
        return self.system_cache[name]

    def project(self, path, seen=None):
        """The system files a project header includes, whole closure."""
        if path in self.project_cache:
            return self.project_cache[path]
        seen = seen or set()
        if path in seen:
            return set()
        seen.add(path)
        result = set()
        for is_system, name in top_includes(path):
            if is_system:
                result |= self.system(name)
            else:
                target = self.resolve(name, path)
                if target:
                    result |= self.project(target, seen)
        self.project_cache[path] = result
        return result

    def leading(self, path):
        """The system files included before any code of the file itself:
        its leading standard includes and the closure of its first
        project include."""
        result = set()
        for is_system, name in top_includes(path):
            if is_system:
                result |= self.system(name)
                continue
            target = self.resolve(name, path)
            if target:
                result |= self.project(target)
            break
        return result


# The command a check runs, apart from its flags and file: part of every
# key, so a change to how files are checked voids the record.
CHECK_COMMAND = ("unit: COMPILER -std=c++20 -fsyntax-only -w FLAGS FILE; "
                 "header: COMPILER -std=c++20 -fsyntax-only -w FLAGS -x c++ - <<< '#include \"FILE\"'")
# Environment variables the compilers read for include paths.
COMPILER_ENV = ("CPATH", "CPLUS_INCLUDE_PATH", "C_INCLUDE_PATH", "OBJCPLUS_INCLUDE_PATH", "GCC_EXEC_PREFIX",
                "COMPILER_PATH", "SOURCE_DATE_EPOCH")


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Keys:
    """The key of a check: a digest of every input of its compile (see the
    module's text, "The record")."""

    def __init__(self, root, j):
        self.root = root
        self.j = j
        self.by_name = collections.defaultdict(list)
        for folder in SOURCE_DIRS:
            for dirpath, _, names in os.walk(os.path.join(root, folder)):
                for f in names:
                    self.by_name[f].append(os.path.join(dirpath, f))
        self.texts = {}
        self.include_cache = {}
        self.closure_cache = {}
        self.compilers = {}
        self.fingerprints = {}

    def text(self, path):
        if path not in self.texts:
            try:
                self.texts[path] = sha(open(path, "rb").read())
            except OSError:
                self.texts[path] = "missing"
        return self.texts[path]

    def includes(self, path):
        """Every #include line of the file, conditional ones too."""
        if path not in self.include_cache:
            found = []
            try:
                for line in open(path, errors="replace"):
                    m = INCLUDE.match(line)
                    if m:
                        found.append((m.group(1) == "<", m.group(2)))
            except OSError:
                pass
            self.include_cache[path] = found
        return self.include_cache[path]

    def candidates(self, name, near):
        """Every project file an include of NAME in file NEAR may find:
        the one next to NEAR and every file whose path ends in NAME, so a
        file added that could shadow another changes the key too."""
        found = set()
        beside = os.path.normpath(os.path.join(os.path.dirname(near), name))
        if os.path.isfile(beside):
            found.add(beside)
        tail = name
        while tail.startswith(("../", "./")):
            tail = tail[tail.index("/") + 1:]
        for f in self.by_name.get(os.path.basename(tail), []):
            if f.endswith(os.sep + tail):
                found.add(f)
        return found

    def closure(self, path):
        """(project files, outside names): every project file reachable
        from PATH through any #include line, and the names of the includes
        that find no project file (or are <...>), for the system part."""
        if path in self.closure_cache:
            return self.closure_cache[path]
        files = {path}
        names = set()
        todo = [path]
        while todo:
            current = todo.pop()
            for is_system, name in self.includes(current):
                found = self.candidates(name, current)
                if is_system or not found:
                    names.add(name)
                for f in found - files:
                    files.add(f)
                    todo.append(f)
        self.closure_cache[path] = (frozenset(files), frozenset(names))
        return self.closure_cache[path]

    def compiler(self, name):
        """The compiler's version text and the package version (or, outside
        a package, the contents) of its driver and of the programs and
        libraries that do its work."""
        if name in self.compilers:
            return self.compilers[name]
        exe = shutil.which(name)
        if not exe:
            self.compilers[name] = None
            return None
        parts = [subprocess.run([exe, "--version"], capture_output=True, text=True).stdout]
        files = [os.path.realpath(exe)]
        cc1 = subprocess.run([exe, "-print-prog-name=cc1plus"], capture_output=True, text=True).stdout.strip()
        if os.path.isabs(cc1) and os.path.exists(cc1):
            files.append(os.path.realpath(cc1))
        ldd = subprocess.run(["ldd", files[0]], capture_output=True, text=True).stdout
        files += [os.path.realpath(m) for m in re.findall(r"=> (\S*(?:clang|LLVM)\S*)", ldd)]
        owners = {}
        if shutil.which("dpkg-query"):
            out = subprocess.run(["dpkg-query", "-S", *files], capture_output=True, text=True).stdout
            for line in out.splitlines():
                package, _, path = line.partition(": ")
                if path in files and "," not in package:
                    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                                             capture_output=True, text=True).stdout
                    if version:
                        owners[path] = f"{package} {version}"
        for f in files:
            parts.append(f"{f}: {owners.get(f) or sha(open(f, 'rb').read())}")
        self.compilers[name] = "\n".join(parts)
        return self.compilers[name]

    def reached(self, form, names):
        """The files outside the checkout that the includes NAMES reach
        under FORM (compiler, flags): one preprocessor run (-M) of them all,
        or one per name when that fails. None when a name cannot be
        preprocessed alone."""
        compiler, flags = form
        exe = shutil.which(compiler)
        if not exe or self.compiler(compiler) is None:
            return None
        cmd = [exe, "-std=c++20", *flags, "-M", "-MG", "-x", "c++", "-"]

        def run(group):
            p = subprocess.run(cmd, input="".join(f"#include <{n}>\n" for n in group), capture_output=True,
                               text=True, cwd=self.root)
            if p.returncode != 0:
                return None
            deps = p.stdout.replace("\\\n", " ").split()[1:]
            # A name -MG lists without finding it is kept as it is (an
            # include that finds nothing fails the compile).
            return {os.path.normpath(d) for d in deps if d != "-" and not d.startswith(self.root + os.sep)}

        files = run(sorted(names))
        if files is None:
            files = set()
            for n in sorted(names):
                one = run([n])
                if one is None:
                    return None
                files |= one
        return files

    def fingerprint(self, form, files, packages):
        digest = hashlib.sha256(f"{self.compiler(form[0])}\n{packages}\n".encode())
        for f in sorted(files):
            digest.update(f"{f} {self.text(f) if os.path.isabs(f) else 'not found'}\n".encode())
        for v in COMPILER_ENV:
            digest.update(f"{v}={os.environ.get(v, '')}\n".encode())
        return digest.hexdigest()

    @staticmethod
    def packages(files):
        """The installed packages that own any of FILES, with their
        versions (empty without dpkg)."""
        if not files or not shutil.which("dpkg-query"):
            return ""
        paths = sorted(f for f in files if os.path.isabs(f))
        out = subprocess.run(["dpkg-query", "-S", *paths], capture_output=True, text=True).stdout if paths else ""
        names = set()
        for line in out.splitlines():
            if line.startswith(("diversion ", "local diversion")):
                continue
            owners, _, _ = line.partition(": ")
            names.update(o.strip() for o in owners.split(","))
        if not names:
            return ""
        return subprocess.run(["dpkg-query", "-W", "-f=${Package}:${Architecture} ${Version}\n", *sorted(names)],
                              capture_output=True, text=True).stdout

    def form(self, path, flags, compiler):
        """The compiler, the flags the check passes and the outside part of
        them (the fingerprint's form)."""
        comp = compiler or "clang++"
        passed = flags if compiler else plain(flags)
        outside = tuple(f for f in passed if not f.startswith(("-I" + self.root + os.sep, "-iquote" + self.root + os.sep)))
        return comp, passed, (comp, outside)

    def keys(self, todo):
        """{check: key or None} for the checks (path, flags, compiler)."""
        # Each form's outside part is fingerprinted over the system includes
        # of every check, not only its own: a new include in one file then
        # does not void the keys of the others (it voids them all when it
        # names a header no file of the checkout included before).
        names = set()
        forms = {}
        for item in todo:
            path, flags, compiler = item
            forms[item] = self.form(path, flags, compiler)
            names |= self.closure(path)[1]
        distinct = sorted({f[2] for f in forms.values()})
        with concurrent.futures.ThreadPoolExecutor(self.j) as pool:
            reached = dict(zip(distinct, pool.map(lambda f: self.reached(f, names), distinct)))
        packages = self.packages(set().union(*[r for r in reached.values() if r]) if reached else set())
        fps = {f: None if reached[f] is None else self.fingerprint(f, reached[f], packages) for f in distinct}
        result = {}
        for item in todo:
            path, _, _ = item
            comp, passed, form = forms[item]
            if fps[form] is None:
                result[item] = None
                continue
            digest = hashlib.sha256()
            digest.update(f"check-alone key 1\n{CHECK_COMMAND}\n".encode())
            digest.update(f"{'header' if path.endswith('.h') else 'unit'} {self.rel(path)}\n".encode())
            digest.update(f"{comp}\n{json.dumps([f.replace(self.root, '<root>') for f in passed])}\n".encode())
            digest.update(f"{fps[form]}\n".encode())
            for f in sorted(self.closure(path)[0]):
                digest.update(f"{self.rel(f)} {self.text(f)}\n".encode())
            result[item] = digest.hexdigest()
        return result

    def rel(self, path):
        return os.path.relpath(path, self.root) if path.startswith(self.root + os.sep) else path


def read_record(path):
    keys = set()
    if os.path.exists(path):
        for line in open(path):
            if line.strip() and not line.startswith("#"):
                keys.add(line.split()[0])
    return keys


RECORD_HEAD = """# Keys of the checks of scripts/check-alone.py that passed: key, file, form.
# Rewritten by the check outside CI (scripts/test.sh); commit it with the
# change. A line whose key is stale is never used; on a merge conflict keep
# the lines of both sides (git merges this file so: scripts/.gitattributes).
"""



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-j", type=int, default=os.cpu_count())
    parser.add_argument("--work", default=None)
    parser.add_argument("--plan", action="store_true", help="say what would be checked, check nothing")
    parser.add_argument("--only", choices=("units", "headers"), help="check only the units or only the headers")
    parser.add_argument("--shard", default="0/1", help="K/N: check the K-th of N interleaved parts")
    parser.add_argument("--range", default=":", help="A:B: only the checks A to B-1 (in the order of --plan)")
    parser.add_argument("--record", help="the record of passed checks (default: scripts/check-alone.record)")
    parser.add_argument("--write-record", action="store_true",
                        help="rewrite the record with the keys of the checks that passed")
    parser.add_argument("--full", action="store_true", help="compile every check, whatever the record holds")
    parser.add_argument("root")
    parser.add_argument("trees", nargs="+")
    opts = parser.parse_args()
    root = os.path.realpath(opts.root)
    trees = [os.path.realpath(t) for t in opts.trees]
    # Absolute: the compiler runs in the work folder, and the precompiled
    # headers are named by their paths.
    work = os.path.abspath(opts.work or tempfile.mkdtemp(prefix="check-alone-"))
    os.makedirs(work, exist_ok=True)

    units, variants = read_units(root, trees)
    headers = []
    for folder in SOURCE_DIRS:
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            headers += [os.path.join(dirpath, f) for f in files if f.endswith(".h")]
    headers.sort()
    for folder in SOURCE_DIRS:
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for f in sorted(names):
                if f.endswith(".cpp") and os.path.join(dirpath, f) not in units:
                    print(f"not compiled by any tree given, not checked: {os.path.relpath(os.path.join(dirpath, f), root)}")
    by_folder = {}
    # A header takes the include paths and definitions of every unit of
    # its folder (the folder's targets may differ in what they link).
    for unit, (flags, _) in sorted(units.items()):
        merged = by_folder.setdefault(os.path.dirname(unit), [])
        merged += [f for f in flags if f not in merged]
    every = sorted({f for flags, _ in units.values() for f in flags if f.startswith(("-I", "-isystem"))})

    def header_flags(h):
        folder = os.path.dirname(h)
        while folder.startswith(root):
            if folder in by_folder:
                return by_folder[folder]
            folder = os.path.dirname(folder)
        return ["-std=c++20", *every]

    system_flags = [f for flags, _ in units.values() for f in flags if f.startswith("-isystem")]
    closures = Closures(headers, sorted(set(system_flags)), work)
    files = [(u, units[u][0]) for u in sorted(units)] + [(h, header_flags(h)) for h in headers]

    # The checks: every file in the form of its first tree, and a file
    # whose text branches on a tree's macros in every tree's form too.
    todo = [(f, flags, None) for f, flags in files]
    for f, _ in files:
        if not TREE_MACROS.search(open(f, errors="replace").read()):
            continue
        if f.endswith(".h"):
            forms = [v for u in sorted(units) if os.path.dirname(u) == os.path.dirname(f) for v in variants[u]]
        else:
            forms = variants[f]
        seen = set()
        for compiler, flags in forms:
            key = (compiler, tuple(f for f in flags if not f.startswith("-I")))
            if key not in seen:
                seen.add(key)
                todo.append((f, [x for x in flags if not x.startswith("-std=")], compiler))
    todo = [t for t in todo if not opts.only or t[0].endswith(".h") == (opts.only == "headers")]
    k, n = (int(x) for x in opts.shard.split("/"))
    a, b = (int(x) if x else None for x in opts.range.split(":"))
    whole = (opts.only, opts.shard, opts.range) == (None, "0/1", ":")
    todo = [(p, tuple(f), c) for p, f, c in todo[a:b][k::n]]

    # The record: a check whose key it holds passed with exactly these
    # inputs, and is not compiled again.
    record_path = opts.record or os.path.join(root, "scripts", "check-alone.record")
    recorded = set() if opts.full else read_record(record_path)
    key_of = Keys(root, opts.j).keys(todo)
    pending = [t for t in todo if key_of[t] is None or key_of[t] not in recorded]
    passed = {t for t in todo if t not in pending}

    tiers = []
    leading = {}
    if pending or opts.plan:
        names = {n for f, _ in files for is_system, n in top_includes(f) if is_system}
        with concurrent.futures.ThreadPoolExecutor(opts.j) as pool:
            list(pool.map(closures.system, sorted(names)))
        leading = {f: closures.leading(f) for f, _ in files}

        # The precompiled headers, in tiers: the standard headers that four
        # files in five include before any code of their own, then those of one
        # in two, then one in four, each tier holding the one before. A file
        # takes the largest tier its leading includes hold, or none.
        standard = re.compile(r"/include/c\+\+/[0-9]+/[a-z_]+$")
        counts = collections.Counter()
        for f, _ in files:
            counts.update(x for x in leading[f] if standard.search(x))
        for share in (0.8, 0.5, 0.25):
            members = frozenset(x for x, n in counts.items() if n >= share * len(files) and not x.endswith("cassert"))
            if members and (not tiers or members != tiers[-1][0]):
                header = os.path.join(work, f"alone-std-{len(tiers)}.h")
                text = "".join(f"#include <{os.path.basename(n)}>\n" for n in sorted(members))
                if not os.path.exists(header) or open(header).read() != text:
                    with open(header, "w") as out:
                        out.write(text)
                tiers.append((members, header[:-2] + ".pch", header))

        def make_pch(tier):
            _, pch, header = tier
            # Kept from an earlier run of the same work folder while its text
            # is the same (a rewrite would spoil the header for a run using it).
            if not os.path.exists(pch) or os.path.getmtime(pch) < os.path.getmtime(header):
                subprocess.run(["clang++", "-std=c++20", "-x", "c++-header", header, "-o", pch + ".new"], check=True)
                os.replace(pch + ".new", pch)

        with concurrent.futures.ThreadPoolExecutor(opts.j) as pool:
            list(pool.map(make_pch, tiers))

    def tier_of(path):
        fitting = [t for t in tiers if t[0] <= leading[path]]
        return fitting[-1] if fitting else None

    if opts.plan:
        for f, flags, compiler in todo:
            t = tier_of(f)
            state = "recorded" if (f, flags, compiler) in passed else "unkeyed" if key_of[(f, flags, compiler)] is None else "to check"
            print(tiers.index(t) if t else "-", state, os.path.relpath(f, root), compiler or "")
        for members, _, _ in tiers:
            print("tier:", " ".join(sorted(os.path.basename(x) for x in members)))
        return 0

    def task(item):
        path, flags, compiler = item
        if compiler:
            # Another tree's form of a file that branches on the tree's
            # macros: that tree's compiler and sanitizers, no precompiled
            # header.
            cmd = [compiler, "-std=c++20", "-fsyntax-only", "-w", *flags]
            tier = None
        else:
            cmd = ["clang++", "-std=c++20", "-fsyntax-only", "-w", "-ferror-limit=5", *plain(flags)]
            tier = tier_of(path)
        if tier:
            cmd += ["-include-pch", tier[1]]
        if path.endswith(".h"):
            cmd += ["-x", "c++", "-"]
            stdin = f'#include "{path}"\n'
        else:
            cmd += [path]
            stdin = None
        p = subprocess.run(cmd, input=stdin, capture_output=True, text=True, cwd=work)
        return item, p.returncode, p.stderr, tier is not None

    def form_of(item):
        path, flags, compiler = item
        return f"{os.path.basename(compiler)} {' '.join(f for f in flags if not f.startswith('-I'))}" \
            if compiler else "clang++"

    failed = []
    with_pch = 0
    with concurrent.futures.ThreadPoolExecutor(opts.j) as pool:
        for item, status, errors, used_pch in pool.map(task, pending):
            path, _, compiler = item
            with_pch += used_pch
            if status != 0:
                failed.append(path)
                form = f" (as {form_of(item)})" if compiler else ""
                print(f"does not compile alone: {os.path.relpath(path, root)}{form}")
                for line in [l for l in errors.splitlines() if "error" in l][:5]:
                    print("    " + line.replace(root + os.sep, ""))
            else:
                passed.add(item)
    unkeyed = sum(1 for t in todo if key_of[t] is None)
    print(f"compiled alone: {len(todo)} checks of {len(units)} units and {len(headers)} headers "
          f"({len(todo) - len(pending)} passed before with the same inputs (the record), {len(pending)} compiled"
          f"{f', {unkeyed} of them without a key' if unkeyed else ''}; {with_pch} over precompiled standard headers, "
          f"{sum(1 for t in todo if t[2])} in another tree's form); {len(failed)} failed")
    if opts.write_record:
        lines = {key_of[t]: f"{key_of[t]} {os.path.relpath(t[0], root)} {form_of(t)}".rstrip()
                 for t in passed if key_of[t]}
        if not whole and os.path.exists(record_path):
            for line in open(record_path):
                if line.strip() and not line.startswith("#") and line.split()[0] not in lines:
                    lines[line.split()[0]] = line.rstrip("\n")
        with open(record_path + ".new", "w") as out:
            out.write(RECORD_HEAD)
            for line in sorted(lines.values(), key=lambda l: (l.split(" ", 1)[1], l)):
                out.write(line + "\n")
        os.replace(record_path + ".new", record_path)
        print(f"record rewritten: {os.path.relpath(record_path, root) if record_path.startswith(root) else record_path}, "
              f"{len(lines)} keys")
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"CPU time of the compilers: {used.ru_utime + used.ru_stime:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
