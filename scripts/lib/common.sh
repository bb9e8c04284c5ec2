# Shared by run.sh, test.sh, bench.sh and bench-helper.sh.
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
# Paths inside the checkout are hashed relative to it, so another clone of
# the same sources (a CI run, a second worktree) reuses the cache.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true

# The client is compiled with clang: GCC 12 destroys lambda temporaries inside a
# co_await expression too early (heap use after free in coroutine code), which
# the client's asynchronous code would otherwise have to dodge at every call.
CLIENT_COMPILERS=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

# The compiler launcher is part of every compile command, so a folder
# configured once with it and once without recompiles everything. It is
# looked up when configuring, after deps.sh has installed ccache, never when
# this file is sourced.
compiler_launcher() { # prints the cmake arguments, one a line
  if command -v ccache >/dev/null 2>&1; then
    printf '%s\n' -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
  else
    printf '%s\n' -DCMAKE_CXX_COMPILER_LAUNCHER= -DCMAKE_C_COMPILER_LAUNCHER=
  fi
}

configure() { # <source> <build dir> [cmake args...]
  local src="$1" dir="$2"; shift 2
  # A build folder configured for another compiler cannot be switched in place.
  local want_cxx="" arg
  for arg in "$@"; do [[ "$arg" == -DCMAKE_CXX_COMPILER=* ]] && want_cxx="${arg#-DCMAKE_CXX_COMPILER=}"; done
  if [[ -n "$want_cxx" && -f "$dir/CMakeCache.txt" ]] && ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*$want_cxx\$" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  local launcher
  mapfile -t launcher < <(compiler_launcher)
  cmake -S "$src" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
}

configure_and_build() { # <source> <build dir> [cmake args...]
  configure "$@" || return
  cmake --build "$2" -j "$JOBS"
}

# The client's one configuration: run.sh, test.sh and bench.sh share its
# folder, so none of them rebuilds what another built.
# VELMIRA_CMAKE_ARGS adds settings of the client's (the server addresses of
# client/modules/config.cmake, say), split at white space; the folder keeps
# them for later runs.
# VELMIRA_WERROR=ON|OFF turns compiler warnings into errors or back (test.sh
# sets ON); unset, the folder keeps what it had, and a new folder has OFF.
# Switching recompiles from the compiler cache.
werror_setting() { # <cmake option>; prints it when VELMIRA_WERROR is set
  [[ -n "${VELMIRA_WERROR:-}" ]] && printf '%s\n' "-D$1=$VELMIRA_WERROR"
  return 0
}

configure_and_build_client() { # [targets...]; none: everything
  local settings=()
  read -r -a settings <<<"${VELMIRA_CMAKE_ARGS:-}"
  configure "$ROOT/client" "$BUILD/client" "${CLIENT_COMPILERS[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMIRA_BUILD_TESTS=ON -DVELMIRA_STRICT=ON $(werror_setting VELMIRA_WERROR) "${settings[@]}" || return
  local targets=() target
  for target in "$@"; do targets+=(--target "$target"); done
  cmake --build "$BUILD/client" -j "$JOBS" "${targets[@]}"
}

# The client's readers of outside content as libFuzzer targets, in a folder of
# their own: everything they link is compiled with AddressSanitizer,
# UndefinedBehaviorSanitizer and the fuzzer's coverage. (clang 14 cannot emit
# the function-type check beside coverage in coroutine code: that one is off.)
# VELMIRA_FUZZ_SECONDS: how long ctest runs each target (default 120).
configure_and_build_client_fuzzers() {
  local flags="-fsanitize=address,undefined -fno-sanitize=function -fsanitize=fuzzer-no-link"
  flags+=" -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  local link="-fsanitize=address,undefined"
  configure "$ROOT/client" "$BUILD/client-fuzz" "${CLIENT_COMPILERS[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMIRA_BUILD_TESTS=OFF -DVELMIRA_FUZZ=ON -DVELMIRA_STRICT=ON $(werror_setting VELMIRA_WERROR) \
    "-DVELMIRA_FUZZ_SECONDS=${VELMIRA_FUZZ_SECONDS:-120}" \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=$link" \
    "-DCMAKE_SHARED_LINKER_FLAGS=$link" "-DCMAKE_MODULE_LINKER_FLAGS=$link" || return
  cmake --build "$BUILD/client-fuzz" -j "$JOBS" --target velmira_fuzzers
}
