#!/usr/bin/env bash
# Builds and runs every test twice: an optimised g++ build (build/) and a
# clang build under AddressSanitizer + UndefinedBehaviorSanitizer
# (build-asan/), both with warnings as errors; then the tests labelled "threads" under
# ThreadSanitizer (build-tsan/); then builds the engine libraries and the
# libFuzzer targets with clang (build-fuzz/), checking the lock annotations
# with clang's thread-safety analysis, and runs each target for a bounded
# time over a copy of its seeds (fuzz/corpus/<name>/). Any failure, warning,
# sanitizer report or fuzzer finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure -j"$jobs"

# The sanitizer build uses clang: besides its sanitizers it warns where the
# result of a virtual call that returns an error code is dropped, which g++
# does not, so every test and engine source is checked for that too.
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZK_SANITIZE=ON -DZK_WERROR=ON \
  -DZK_BUILD_BENCH=OFF
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

# Only the executables of the tests that run several threads (the
# *_threads_test.cpp files, label "threads") are built under ThreadSanitizer.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_TSAN=ON -DZK_WERROR=ON -DZK_BUILD_BENCH=OFF
cmake --build build-tsan --target threads_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L threads

# Seconds each fuzz target runs: ZK_FUZZ_SECONDS for all of them, else the
# target's own entry, else fuzz_default_seconds.
declare -A fuzz_seconds=([dictionary_stream_fuzz]=60 [table_file_open_fuzz]=30 [journal_reader_fuzz]=30
  [table_blocks_fuzz]=30 [sql_node_stream_fuzz]=30 [record_batch_insert_fuzz]=30 [sql_parse_fuzz]=30
  [middleware_frame_fuzz]=30)
fuzz_default_seconds=30
# Targets that only replay their kept corpus here (none at present): one
# whose oracle has a known blind spot that mutation reaches quickly goes here
# until the blind spot is closed, so the test command stays deterministic.
declare -A fuzz_replay_only=()
# The clang build carries the thread-safety analysis (-Wthread-safety as an
# error) over every engine library, not only those the fuzz targets link.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZK_FUZZ=ON -DZK_THREAD_SAFETY=ON -DZK_WERROR=ON -DZK_BUILD_TESTS=OFF -DZK_BUILD_BENCH=OFF
cmake --build build-fuzz --target zk_fuzz_targets zk_foundation zk_dictionary zk_storage zk_mapping zk_server zk_sql
mkdir -p build-fuzz/findings
for target in build-fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  seconds=${ZK_FUZZ_SECONDS:-${fuzz_seconds[$name]:-$fuzz_default_seconds}}
  corpus=$(mktemp -d)
  seeds="fuzz/corpus/${name%_fuzz}"
  if [ -d "$seeds" ]; then cp -R "$seeds"/. "$corpus"/; fi
  # The table file targets share the format's dictionary of signatures.
  dict=()
  case "$name" in table_*) dict=(-dict=fuzz/table.dict) ;; sql_parse_fuzz) dict=(-dict=fuzz/sql.dict) ;; esac
  if [ -n "${fuzz_replay_only[$name]:-}" ]; then
    limit=(-runs=0)
    echo "== $name: replay of the kept corpus"
  else
    limit=(-max_total_time="$seconds")
    echo "== $name: ${seconds}s"
  fi
  # A crash, a sanitizer report, a hang (-timeout) or an allocation above
  # -malloc_limit_mb ends the run with a non-zero status and an input saved
  # under build-fuzz/findings/.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$target" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -max_len=16384 -print_final_stats=1 "${dict[@]}" -artifact_prefix="build-fuzz/findings/$name-" "$corpus"
  rm -rf "$corpus"
done
