# Sourced by scripts/build.sh and scripts/test.sh from the checkout root.
# Sets up ccache (when installed) so that a build in any clone of the same
# sources hits what another clone compiled: paths under the checkout root
# are hashed relative to it (CCACHE_BASEDIR), the working directory is not
# hashed even with debug info (CCACHE_NOHASHDIR; the debug info of a hit
# then names the folder of the clone that compiled it first), and the
# compiler is identified by its contents rather than its mtime. The
# sloppiness keeps a header's timestamps and __TIME__-style macros out of
# the key, which is what lets the test units' precompiled header
# (cmake/ZelkorPch.cmake) and the units that use it be cached: the cache
# cannot see which macros a precompiled header holds (pch_defines). g++'s
# header comes from the cache like any object; clang's is made in each tree
# and its units hit another clone's through the preprocessed lookup
# (cmake/ZelkorPch.cmake says why). Values the caller already set win.
if command -v ccache >/dev/null 2>&1 && [ -z "${CCACHE_DISABLE:-}" ]; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd -P)}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  export CCACHE_COMPILERCHECK="${CCACHE_COMPILERCHECK:-content}"
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  # The objects of the three trees (about 3 GB uncompressed) fit several
  # times over; a larger size configured for the user is kept.
  zk_cache_max=$(ccache -k max_size 2>/dev/null || true)
  case "$zk_cache_max" in
    *T*) ;;
    *G*) [ "${zk_cache_max%%[.G]*}" -ge 10 ] 2>/dev/null || export CCACHE_MAXSIZE=10G ;;
    *) export CCACHE_MAXSIZE=10G ;;
  esac
  unset zk_cache_max
fi
