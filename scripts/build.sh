#!/usr/bin/env bash
# Release build of the engine, its tests and its benchmark driver in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/cache-env.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build
