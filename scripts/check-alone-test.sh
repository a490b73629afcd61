#!/usr/bin/env bash
# Test of scripts/check-alone.py on a small tree made here: a batch of two
# units whose second one compiles only after its batch-mate (it uses
# std::string and includes nothing), and a header that uses std::vector
# without including it. The check must fail and name both, and neither the
# sound unit nor the sound header.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/engine/lib" "$work/tree/engine/lib/zk_unity"
cat >"$work/src/engine/lib/sound.h" <<'H'
#pragma once
#include <string>
inline std::string zkSoundName() { return "sound"; }
H
cat >"$work/src/engine/lib/leaning.h" <<'H'
#pragma once
inline int zkLeaningSize(const std::vector<int>& v) { return static_cast<int>(v.size()); }
H
cat >"$work/src/engine/lib/first.cpp" <<'C'
#include "sound.h"
std::string zkFirst() { return zkSoundName(); }
C
cat >"$work/src/engine/lib/second.cpp" <<'C'
std::string zkSecond() { return "second"; }
C
cat >"$work/tree/engine/lib/zk_unity/lib_0.cpp" <<'C'
#include "../../../../src/engine/lib/first.cpp"
#include "../../../../src/engine/lib/second.cpp"
C
cat >"$work/tree/compile_commands.json" <<J
[{"directory": "$work/tree", "file": "$work/tree/engine/lib/zk_unity/lib_0.cpp",
  "command": "clang++ -I$work/src/engine/lib -std=c++20 -o lib_0.o -c $work/tree/engine/lib/zk_unity/lib_0.cpp"}]
J
# The batch itself compiles: the fault is hidden there.
clang++ -std=c++20 -I"$work/src/engine/lib" -fsyntax-only "$work/tree/engine/lib/zk_unity/lib_0.cpp"
status=0
python3 "$here/check-alone.py" -j2 --work "$work/check" "$work/src" "$work/tree" >"$work/out" 2>&1 || status=$?
cat "$work/out"
fail() { echo "check-alone test: $*"; exit 1; }
[ "$status" = 1 ] || fail "exit status $status, expected 1"
grep -q '^does not compile alone: engine/lib/second.cpp$' "$work/out" || fail "second.cpp not named"
grep -q '^does not compile alone: engine/lib/leaning.h$' "$work/out" || fail "leaning.h not named"
if grep -q -E 'alone: engine/lib/(first\.cpp|sound\.h)$' "$work/out"; then fail "a sound file named"; fi
echo "check-alone test: passed"
