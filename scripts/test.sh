#!/usr/bin/env bash
# Builds and runs every test under AddressSanitizer +
# UndefinedBehaviorSanitizer with clang (build-asan/, which also checks the
# lock annotations with clang's thread-safety analysis), and the engine,
# the tool, the benchmarks and the tests that must also run optimised (the
# full-size crash, damage and fuzz-replay tables, the conformance corpus:
# cmake/ZelkorOptimisedTests.cmake) in an optimised g++ build (build/),
# both with warnings as errors; then the tests
# labelled "threads" under ThreadSanitizer (build-tsan/); then builds the
# libFuzzer targets with clang (build-fuzz/) and runs each target for a
# bounded time over a copy of its seeds (fuzz/corpus/<name>/), the targets
# side by side; checks that every unit and header compiles alone
# (scripts/check-alone.py); and ends with the README's main command, the
# demo of the maintenance tool rendering its windows into PNG files
# (scripts/korl-demo.sh as a headless machine runs it). Any failure, warning, sanitizer report
# or fuzzer finding fails the run. Each stage prints its wall and CPU time when it
# ends, and the run closes with a table of all of them.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
source scripts/cache-env.sh

# ---- Stage times --------------------------------------------------------------
# CPU time is that of every finished child process of this shell (the
# compilers, the tests), read from /proc, so it shows the work a stage takes
# whatever else the machine runs; wall time is what this run waited.
clock_ticks=$(getconf CLK_TCK)
zk_now() { date +%s.%N; }
zk_child_cpu() {
  local stat
  stat=$(</proc/$$/stat)
  stat=${stat##*) }  # the fields after the command name
  read -r -a f <<<"$stat"
  # cutime and cstime are fields 16 and 17 of the whole line, 14 and 15 here.
  echo $(( f[13] + f[14] ))
}
run_t0=$(zk_now)
run_c0=$(zk_child_cpu)
stage_names=()
stage_lines=()
stage_begin() {
  stage_name=$1
  stage_t0=$(zk_now)
  stage_c0=$(zk_child_cpu)
  echo "==== stage: $stage_name"
}
stage_end() {
  local t1 c1 line
  t1=$(zk_now)
  c1=$(zk_child_cpu)
  line=$(awk -v n="$stage_name" -v w="$(awk -v a="$stage_t0" -v b="$t1" 'BEGIN{print b-a}')" \
    -v c="$(( c1 - stage_c0 ))" -v hz="$clock_ticks" \
    'BEGIN{printf "%-30s %7.1f min wall %7.1f CPU-min", n, w/60, c/hz/60}')
  stage_names+=("$stage_name")
  stage_lines+=("$line")
  echo "==== stage time: $line"
  stage_name=""
}
print_stage_table() {
  local status=$? t1 c1
  t1=$(zk_now)
  c1=$(zk_child_cpu)
  echo "==== stage times ($jobs cores)"
  local l
  for l in "${stage_lines[@]}"; do echo "  $l"; done
  if [ -n "${stage_name:-}" ]; then echo "  $stage_name: stopped (exit status $status)"; fi
  awk -v w="$(awk -v a="$run_t0" -v b="$t1" 'BEGIN{print b-a}')" -v c="$(( c1 - run_c0 ))" -v hz="$clock_ticks" \
    'BEGIN{printf "  %-30s %7.1f min wall %7.1f CPU-min\n", "total", w/60, c/hz/60}'
}
trap print_stage_table EXIT

# One line per skipped test of the last ctest run in tree $1: its name and
# the reason it gave (GTEST_SKIP() << "reason"), from ctest's log. The name
# is the case's own (GoogleTest's "[ RUN      ]" line), also where one
# ctest test ran a shard of cases.
print_skip_reasons() {
  local log="$1/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  awk '/^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0 }
       /^\[ RUN      \] / { name = $4 }
       /: Skipped$/ { reason = ""; getline reason; printf "skipped: %s: %s\n", name, reason }' "$log"
}

# What the compiler cache did for one tree's build: ccache records each of
# this run's compilations in a log of the tree (the cache's own totals count
# every clone and user), and the build stage prints its hits and misses, so
# a log shows at once whether a clone reused another's objects.
cache_log_begin() {
  [ -n "${CCACHE_BASEDIR:-}" ] || return 0
  mkdir -p "$1"
  export CCACHE_STATSLOG="$PWD/$1/ccache-stats.log"
  rm -f "$CCACHE_STATSLOG"
}
cache_log_end() {
  [ -n "${CCACHE_STATSLOG:-}" ] || return 0
  if [ -f "$CCACHE_STATSLOG" ]; then
    awk '/^(direct|preprocessed)_cache_hit$/ { hits++ } /^cache_miss$/ { misses++ }
         END { printf "compiler cache: %d hits, %d misses\n", hits, misses }' "$CCACHE_STATSLOG"
  else
    echo "compiler cache: nothing compiled"
  fi
  unset CCACHE_STATSLOG
}

# ---- Optimised build ----------------------------------------------------------
# Only the tests that must run optimised are built here: every other test
# unit would be compiled a second time (by g++ here and clang below) for
# cases the sanitizer tree runs anyway.
# Unity batches (cmake/ZelkorUnity.cmake): every tree compiles its library
# and test units in batches of eight (a unit's batch is the same in every
# tree, so this tree's batches are parts of the sanitizer tree's).
# ZK_UNITY=OFF in the environment compiles every unit alone.
# Batches of 16 took 9% off a sampled library in the ThreadSanitizer tree
# (zk_foundation: 43.2 -> 39.5 CPU-s) and pair units whose file-local names
# clash; 8 stays in every tree (docs/build.md).
# The CPU time of the public conformance sample's runs (tests slt_public_*,
# label conformance): the sum of the "cpu:" line each zkslt run prints.
print_public_sample_cpu() {
  local log="$1/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  awk '/^[0-9]+\/[0-9]+ Test: / { on = ($0 ~ /Test: slt_public_/) }
       on && /^cpu: / { usr += $2; sys += $5; files++ }
       END { if (files) printf "public conformance sample: %d files, %.1f s user + %.1f s system CPU\n", files, usr, sys }' "$log"
}

# build/ is configured by the script the build command and the demo use
# too, so a tree configured by one is valid for the others.
stage_begin "release build"
bash scripts/configure-build.sh
cache_log_begin build
cmake --build build
cache_log_end
stage_end

stage_begin "release tests"
ctest --test-dir build --output-on-failure -j"$jobs"
print_skip_reasons build
print_public_sample_cpu build
stage_end

# ---- Sanitizer tree ---------------------------------------------------------------
# The sanitizer build uses clang: besides its sanitizers it warns where the
# result of a virtual call that returns an error code is dropped, which g++
# does not, so every test and engine source is checked for that too.
# This tree also checks the lock annotations with clang's thread-safety
# analysis (-Wthread-safety as an error) over every library it builds.
# The fuzz targets get a tree of their own (below): built here, with the
# engine libraries under -fsanitize=fuzzer-no-link, the sanitizer tests ran
# about three times slower (the comparison hooks run at -O0 on every
# comparison of the engine), which cost more than the second tree's build.
# The Qt units (tool/ui, tool/main, the tool_ui tests) share a precompiled
# header of Qt's Widgets headers here (83.5 -> 44.6 CPU-s for the 13 units);
# the optimised g++ tree compiles them without, where it did not pay.
# Debug info is line tables only: enough for the sanitizers' stack traces
# (file and line), and it compiles faster and takes a fraction of the disk.
# The cases run in shards of a few dozen per process (ZK_TEST_SHARDS): a
# sanitizer process's start-up and leak check cost about as much as a
# typical case.
stage_begin "sanitizer build"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
  -DZK_SANITIZE=ON -DZK_THREAD_SAFETY=ON -DZK_TEST_SHARDS=ON -DZK_WERROR=ON -DZK_BUILD_BENCH=OFF -DZK_UNITY="${ZK_UNITY:-ON}" -DZK_UNITY_TESTS=ON -DZK_PCH=ON
cache_log_begin build-asan
cmake --build build-asan
cache_log_end
stage_end

# The longest tests (crash matrices, damage and fuzz-replay tests) carry a
# COST (cmake/ZelkorTestCosts.cmake), so they start first and the cores stay
# busy to the end.
stage_begin "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"
print_skip_reasons build-asan
stage_end

# ---- ThreadSanitizer ------------------------------------------------------------
# Only the executables of the tests that run several threads (the
# *_threads_test.cpp files, label "threads") and what they link are built.
# -g1: line tables, all a ThreadSanitizer report's stacks need. -O1: about
# 7% less compile time than -O2 (a sample of eight engine units), and the
# threaded storage and server tests took the same CPU time at either level.
# -O0 took zk_foundation from 47.1 to 34.4 CPU-s, but the whole build of
# the foundation and storage threads tests not clearly (280 against 264
# CPU-s, on a loaded machine) and their run took 20.0 instead of 16.9: -O1
# stays. Libraries no *_threads_test links (the Qt views, the sqllogictest
# runner) are not built here.
stage_begin "ThreadSanitizer build"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  -DZK_TSAN=ON -DZK_WERROR=ON -DZK_BUILD_BENCH=OFF -DZK_UNITY="${ZK_UNITY:-ON}" -DZK_UNITY_TESTS=ON -DZK_PCH=ON
cache_log_begin build-tsan
cmake --build build-tsan --target threads_tests
cache_log_end
stage_end

stage_begin "ThreadSanitizer tests"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L threads
print_skip_reasons build-tsan
stage_end

# ---- Fuzzing ------------------------------------------------------------------
# Only the fuzz targets and what they link are built (the thread-safety
# analysis runs in the sanitizer tree). -O1 with line tables is what
# libFuzzer's own guide recommends: it compiles faster than -O2 -g and a
# run over a fixed time loses little speed.
stage_begin "fuzz build"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
  -DZK_FUZZ=ON -DZK_THREAD_SAFETY=OFF -DZK_WERROR=ON -DZK_BUILD_TESTS=OFF -DZK_BUILD_BENCH=OFF -DZK_UNITY="${ZK_UNITY:-ON}"
cache_log_begin build-fuzz
cmake --build build-fuzz --target zk_fuzz_targets
cache_log_end
stage_end

# ---- Every unit alone -----------------------------------------------------------
# The trees compile their units in batches, where a unit may lean on what a
# batch-mate included before it; a build with ZK_UNITY=OFF (the build
# command, a user's tree) then fails. scripts/check-alone.py compiles each
# unit and each header of the checkout alone (clang, syntax only, over
# precompiled standard headers where the file's own leading includes bring
# them in anyway) with the include paths and definitions of the first tree
# that compiles it: the sanitizer tree (library, tool and test units), the
# fuzz tree (fuzz targets), the optimised tree (benchmarks); a file whose
# text branches on a tree's macros (NDEBUG, the sanitizers, the compiler)
# is checked again in every tree's form, with that tree's compiler. It
# fails naming each file that does not compile alone. Its own test
# (scripts/check-alone-test.sh), on a deliberately broken unit and header,
# runs beside it (the test waits on the package database more than it
# computes) and fails the stage as the check does.
# A check whose inputs (the file's text, the texts of every project header
# it can reach, the flags, the compiler and the system headers) are those
# of a passed check in scripts/check-alone.record is not compiled again:
# the whole check costs about 50 CPU-minutes, and a commit compiles only
# what its texts reach. Outside CI (the variable CI unset, as CI services
# set it) the run rewrites the record: commit it with the change. In CI the
# record is read only.
stage_begin "every unit alone"
bash scripts/check-alone-test.sh >build/check-alone-test.log 2>&1 &
alone_test=$!
record=(--write-record)
if [ -n "${CI:-}" ]; then record=(); fi
alone_status=0
python3 scripts/check-alone.py -j"$jobs" --work build/check-alone "${record[@]}" . build-asan build-fuzz build build-tsan ||
  alone_status=$?
wait "$alone_test" || { cat build/check-alone-test.log; false; }
[ "$alone_status" = 0 ]
stage_end

# Seconds each fuzz target runs: ZK_FUZZ_SECONDS for all of them, else the
# target's own entry, else fuzz_default_seconds.
declare -A fuzz_seconds=([dictionary_stream_fuzz]=60 [table_file_open_fuzz]=30 [journal_reader_fuzz]=30
  [table_blocks_fuzz]=30 [sql_node_stream_fuzz]=30 [record_batch_insert_fuzz]=30 [sql_parse_fuzz]=30
  [middleware_frame_fuzz]=30 [sql_build_fuzz]=30
  [dbf_table_fuzz]=20)
fuzz_default_seconds=30
# Targets that only replay their kept corpus here (none at present): one
# whose oracle has a known blind spot that mutation reaches quickly goes here
# until the blind spot is closed, so the test command stays deterministic.
declare -A fuzz_replay_only=()
fuzz_dir=build-fuzz/fuzz
findings=build-fuzz/findings
fuzz_logs=build-fuzz/fuzz-logs
rm -rf "$fuzz_logs"
mkdir -p "$findings" "$fuzz_logs"

# One target's run. Its libFuzzer progress goes to $fuzz_logs/<name>.log; the
# status lands in <name>.status. A crash, a sanitizer report, a hang
# (-timeout) or an allocation above -malloc_limit_mb ends the run with a
# non-zero status and an input saved under $findings/.
fuzz_one() {
  local target=$1 name seconds corpus seeds status=0
  name=$(basename "$target")
  seconds=${ZK_FUZZ_SECONDS:-${fuzz_seconds[$name]:-$fuzz_default_seconds}}
  corpus=$(mktemp -d)
  seeds="fuzz/corpus/${name%_fuzz}"
  if [ -d "$seeds" ]; then cp -R "$seeds"/. "$corpus"/; fi
  # The table file targets share the format's dictionary of signatures.
  local dict=() limit=()
  case "$name" in table_*) dict=(-dict=fuzz/table.dict) ;; sql_parse_fuzz | sql_build_fuzz) dict=(-dict=fuzz/sql.dict) ;; esac
  if [ -n "${fuzz_replay_only[$name]:-}" ]; then
    limit=(-runs=0)
  else
    limit=(-max_total_time="$seconds")
  fi
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$target" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -max_len=16384 -print_final_stats=1 "${dict[@]}" -artifact_prefix="$findings/$name-" "$corpus" \
    >"$fuzz_logs/$name.log" 2>&1 || status=$?
  rm -rf "$corpus"
  echo "$status" >"$fuzz_logs/$name.status"
}

# The targets run side by side, as many at a time as there are cores.
stage_begin "fuzz runs"
fuzz_targets=()
for target in "$fuzz_dir"/*_fuzz; do
  [ -x "$target" ] && fuzz_targets+=("$target")
done
for target in "${fuzz_targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$target" &
done
wait
fuzz_failed=0
for target in "${fuzz_targets[@]}"; do
  name=$(basename "$target")
  log="$fuzz_logs/$name.log"
  status=$(cat "$fuzz_logs/$name.status" 2>/dev/null || echo 1)
  if [ -n "${fuzz_replay_only[$name]:-}" ]; then what="replay of the kept corpus"
  else what="${ZK_FUZZ_SECONDS:-${fuzz_seconds[$name]:-$fuzz_default_seconds}}s"; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1)
  corpus_line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|INITED)' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [^ ]+' || true)
  if [ "$status" = 0 ]; then
    echo "== $name ($what): ${runs:-?} runs, ${corpus_line:-no stats}, peak ${rss:-?} MB"
  else
    fuzz_failed=1
    echo "== $name ($what): FAILED (exit status $status); full output in $log"
    # The finding: the report and the saved input.
    grep -n -E 'ERROR|SUMMARY|runtime error|Test unit written|==[0-9]+==' "$log" | head -40 || true
    tail -n 40 "$log"
  fi
done
echo "fuzz output of every target: $fuzz_logs/"
stage_end
[ "$fuzz_failed" = 0 ]

# ---- The README's main command ------------------------------------------------
# The demo as a new user starts it (scripts/korl-demo.sh, no arguments) on
# a machine without a display: the demo's tables made afresh from
# tool/setup and the hotel fixtures by this build's engine, then every
# window of the tool rendered offscreen into a PNG (korl-screens, which the
# script runs when it finds no display). The demo's build is this
# run's build/ (one configure script), so it compiles nothing. It fails
# unless the tables were made (the demo's .built mark), korl-screens ended
# well and every window's file is there and is a PNG.
stage_begin "korl demo"
demo=build/korl-demo
screens=$demo/screens
rm -rf "$demo" build/korl-demo-screens
demo_failed=0
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM bash scripts/korl-demo.sh || demo_failed=1
if [ ! -e "$demo/.built" ]; then
  echo "korl demo: the demo tables were not made"
  demo_failed=1
fi
for png in main-window update-database-1 reports-23 reports-23-page reports-24 reports-24-page \
           reports-28 reports-28-page backup; do
  if [ "$(head -c 8 "$screens/$png.png" 2>/dev/null | od -An -tx1 | tr -d ' \n')" != 89504e470d0a1a0a ]; then
    echo "korl demo: $screens/$png.png was not written"
    demo_failed=1
  fi
done
echo "korl demo: $(find "$screens" -name '*.png' 2>/dev/null | wc -l) windows rendered into $screens/"
stage_end
[ "$demo_failed" = 0 ]
