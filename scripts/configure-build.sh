#!/usr/bin/env bash
# Configures build/, the optimised g++ tree, with the one set of options
# that scripts/build.sh, scripts/korl-demo.sh and scripts/test.sh share: a
# tree configured by any of them is valid for the others, so running one
# after another compiles nothing the first one compiled. The options are
# the test command's: Release, warnings as errors, units in batches
# (cmake/ZelkorUnity.cmake; ZK_UNITY=OFF in the environment compiles each
# unit alone), the test units' precompiled header, and of the tests only
# those that must also run optimised (cmake/ZelkorOptimisedTests.cmake;
# every test runs in the sanitizer tree). Run from any folder; the caller
# sources scripts/cache-env.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_WERROR=ON -DZK_OPTIMISED_TESTS=ON \
  -DZK_UNITY="${ZK_UNITY:-ON}" -DZK_PCH=ON
