#!/usr/bin/env bash
# Release build of the engine, its tests and its benchmark driver in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/cache-env.sh
# Every test (the test command's build/ holds only those that must run optimised).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZK_OPTIMISED_TESTS=OFF -DZK_PCH=ON
cmake --build build
