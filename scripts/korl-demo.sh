#!/usr/bin/env bash
# Starts the maintenance tool on a demo, built once: a tool folder whose
# LogPath lists three local hotels (build/korl-demo/tool) and a data root
# with their folders H1, H2 and H3 (build/korl-demo/data). korl-tool finds
# them through KORL_TOOL_DIR and KORL_DATA_ROOT.
#
#   scripts/korl-demo.sh              the tool on the demo (without a
#                                     display: its windows as PNGs)
#   xvfb-run scripts/korl-demo.sh     the same without a display
#   scripts/korl-demo.sh --screens D  renders the windows into PNGs in D
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/cache-env.sh
# build/ as the build and test commands configure it (one set of options).
bash scripts/configure-build.sh
cmake --build build --target korl-tool korl-setup korl-screens
demo=$PWD/build/korl-demo
if [ ! -e "$demo/.built" ]; then
  rm -rf "$demo"
  mkdir -p "$demo/tool" "$demo/data"
  # The tables come from SQL scripts run through the engine; without the
  # SQL engine component the folders stay empty and the tool still starts.
  setup_ok=1
  build/tool/main/korl-setup "$demo/tool" tool/setup/*.sql tests/tool/fixtures/demo-logpath.sql || setup_ok=0
  for hotel in H1 H2 H3; do
    build/tool/main/korl-setup "$demo/data/$hotel" tests/tool/fixtures/hotel.sql || setup_ok=0
  done
  if [ "$setup_ok" = 1 ]; then touch "$demo/.built"; else
    echo "korl-demo: the demo tables could not be made (see above); the tool starts on the empty folders"
  fi
fi
export KORL_TOOL_DIR="$demo/tool" KORL_DATA_ROOT="$demo/data/"
if [ "${1:-}" = "--screens" ]; then
  exec build/tool/main/korl-screens "${2:-$demo/screens}"
fi
# Without a display the tool's windows cannot open (the windowing layer
# aborts): the demo renders every window into PNG files instead and says
# where, so that the first command of a headless machine still shows the
# tool at work.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "korl-demo: no display; rendering the tool's windows into $demo/screens" \
    "(run under xvfb-run or with a display to use the tool itself)"
  exec build/tool/main/korl-screens "$demo/screens"
fi
exec build/tool/main/korl-tool
