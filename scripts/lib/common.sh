# Shared by run.sh and test.sh.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${VELMIRA_BUILD_DIR:-$ROOT/build}"
JOBS="${JOBS:-$(nproc)}"
# Qt translation units are memory hungry: keep roughly 1.5 GiB per job.
mem_kib=$(awk '/MemAvailable/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
if [[ "$mem_kib" -gt 0 ]]; then
  mem_jobs=$(( mem_kib / 1500000 ))
  (( mem_jobs < 1 )) && mem_jobs=1
  (( JOBS > mem_jobs )) && JOBS=$mem_jobs
fi
LAUNCHER=()
command -v ccache >/dev/null 2>&1 && LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# Paths inside the checkout are hashed relative to it, so another clone of
# the same sources (a CI run, a second worktree) reuses the cache.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true

# The client is compiled with clang: GCC 12 destroys lambda temporaries inside a
# co_await expression too early (heap use after free in coroutine code), which
# the client's asynchronous code would otherwise have to dodge at every call.
CLIENT_COMPILERS=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

configure_and_build() { # <source> <build dir> [cmake args...]
  local src="$1" dir="$2"; shift 2
  # A build folder configured for another compiler cannot be switched in place.
  local want_cxx="" arg
  for arg in "$@"; do [[ "$arg" == -DCMAKE_CXX_COMPILER=* ]] && want_cxx="${arg#-DCMAKE_CXX_COMPILER=}"; done
  if [[ -n "$want_cxx" && -f "$dir/CMakeCache.txt" ]] && ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*$want_cxx\$" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -S "$src" -B "$dir" -G Ninja "${LAUNCHER[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}
