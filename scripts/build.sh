#!/usr/bin/env bash
# Release build of the engine, the tool, the benchmark drivers and the tests
# that must also run optimised in build/, configured as the test command
# and the demo configure it (scripts/configure-build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/cache-env.sh
bash scripts/configure-build.sh
cmake --build build
