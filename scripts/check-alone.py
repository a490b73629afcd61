#!/usr/bin/env python3
"""Checks that every unit (.cpp) and every header (.h) of the checkout
compiles alone: a unit as its own translation unit, a header as the first
include of an empty one. The build trees compile their units in batches
(cmake/ZelkorUnity.cmake), where a unit may lean on what a batch-mate
included before it; this finds such a unit and names it.

    check-alone.py [-j N] [--work DIR] ROOT TREE...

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

Exit status 1 when a file does not compile alone; each is named with the
compiler's first errors.
"""
import argparse
import collections
import concurrent.futures
import json
import os
import re
import resource
import shlex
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-j", type=int, default=os.cpu_count())
    parser.add_argument("--work", default=None)
    parser.add_argument("--plan", action="store_true", help="say what would be checked, check nothing")
    parser.add_argument("--only", choices=("units", "headers"), help="check only the units or only the headers")
    parser.add_argument("--shard", default="0/1", help="K/N: check the K-th of N interleaved parts")
    parser.add_argument("--range", default=":", help="A:B: only the checks A to B-1 (in the order of --plan)")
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
    tiers = []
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
        for f, _ in files:
            t = tier_of(f)
            print(tiers.index(t) if t else "-", os.path.relpath(f, root))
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
        form = f" (as {os.path.basename(compiler)} {' '.join(f for f in flags if not f.startswith('-I'))})" \
            if compiler else ""
        return path, p.returncode, p.stderr, tier is not None, form

    failed = []
    with_pch = 0
    with concurrent.futures.ThreadPoolExecutor(opts.j) as pool:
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
        todo = todo[a:b][k::n]
        for path, status, errors, used_pch, form in pool.map(task, todo):
            with_pch += used_pch
            if status != 0:
                failed.append(path)
                print(f"does not compile alone: {os.path.relpath(path, root)}{form}")
                for line in [l for l in errors.splitlines() if "error" in l][:5]:
                    print("    " + line.replace(root + os.sep, ""))
    print(f"compiled alone: {len(todo)} checks of {len(units)} units and {len(headers)} headers "
          f"({with_pch} over precompiled standard headers, {len(todo) - len(files)} in another tree's form); "
          f"{len(failed)} failed")
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"CPU time of the compilers: {used.ru_utime + used.ru_stime:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
