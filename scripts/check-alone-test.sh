#!/usr/bin/env bash
# Test of scripts/check-alone.py on a small tree made here: a batch of two
# units whose second one compiles only after its batch-mate (it uses
# std::string and includes nothing), and a header that uses std::vector
# without including it. The check must fail and name both, and neither the
# sound unit nor the sound header. Then its record of passed checks: a run
# that finds the sound files' keys recorded compiles only the others, and
# still fails on the broken ones; once all are mended and recorded, a run
# compiles nothing; and a header broken after that (its text, and so the
# key of the unit that includes it, changed) is compiled again and named,
# with that unit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/engine/lib" "$work/tree/engine/lib/zk_unity"
# (<vector> too: the system headers the checkout includes are part of
# every key, and the mend below then adds none.)
cat >"$work/src/engine/lib/sound.h" <<'H'
#pragma once
#include <string>
#include <vector>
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
fail() { echo "check-alone test: $*"; exit 1; }
# check EXPECTED-STATUS [OPTION...]: one run of the check on the tree,
# with the record $work/record; its output in $work/out.
check() {
  local expected=$1 status=0
  shift
  python3 "$here/check-alone.py" -j2 --work "$work/check" --record "$work/record" "$@" "$work/src" "$work/tree" \
    >"$work/out" 2>&1 || status=$?
  cat "$work/out"
  [ "$status" = "$expected" ] || fail "exit status $status, expected $expected"
}
named() { grep -q "^does not compile alone: $1\$" "$work/out" || fail "$1 not named"; }
counted() { grep -q "($1 passed before with the same inputs (the record), $2 compiled" "$work/out" ||
  fail "expected $1 checks from the record and $2 compiled"; }

check 1 --write-record
named engine/lib/second.cpp
named engine/lib/leaning.h
if grep -q -E 'alone: engine/lib/(first\.cpp|sound\.h)$' "$work/out"; then fail "a sound file named"; fi
counted 0 4
[ "$(grep -c -v '^#' "$work/record")" = 2 ] || fail "the record does not hold the two sound checks"

# As CI runs it: the record is read, not written.
check 1
named engine/lib/second.cpp
named engine/lib/leaning.h
counted 2 2

sed -i '1i #include <string>' "$work/src/engine/lib/second.cpp"
sed -i '2i #include <vector>' "$work/src/engine/lib/leaning.h"
check 0 --write-record
counted 2 2
check 0
counted 4 0

# The header the sound unit includes stops including <string>.
sed -i '/#include <string>/d' "$work/src/engine/lib/sound.h"
check 1
named engine/lib/sound.h
named engine/lib/first.cpp
counted 2 2
check 1 --full
counted 0 4
echo "check-alone test: passed"
