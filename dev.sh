#!/usr/bin/env bash
# Developer entry point: installs what is missing, builds, and runs the suite or the example.
#   ./dev.sh test      sanitized build of the library and every test, then CTest
#   ./dev.sh example   optimised build, then the host example end to end
#   ./dev.sh bench     optimised build of the benchmarks, then runs them
set -euo pipefail
cd "$(dirname "$0")"

# Every package the build finds, named here even when another one pulls it in:
# installs run without recommends, and oneDNN's CMake package needs OpenCL.
PACKAGES=(cmake ninja-build g++ make pkg-config git ccache
  libyaml-cpp-dev libnop-dev libgoogle-glog-dev libgflags-dev libunwind-dev
  libboost-dev libboost-graph-dev libsparsehash-dev
  libdnnl-dev ocl-icd-opencl-dev opencl-c-headers libthread-pool-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "dev.sh: installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Objects are shared between clones of the project on one machine: paths are
# hashed relative to the clone, and the build directory is not hashed.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1

jobs() { echo "${RUVO_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

configure_and_build() {
  local dir=$1; shift
  mkdir -p "$dir"
  if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"; exit 1
  fi
  if ! cmake --build "$dir" -j "$(jobs)" >"$dir/build.log" 2>&1; then
    # The first errors, without the progress lines and the long template dumps.
    grep -v -E '^\[ *[0-9]+%\]' "$dir/build.log" | cut -c1-300 | head -60; exit 1
  fi
}

cmd=${1:-test}
case "$cmd" in
  test)
    install_missing
    dir=${RUVO_BUILD_DIR:-build/test}
    configure_and_build "$dir" -DRUVO_SANITIZE=ON -DRUVO_BUILD_TESTS=ON
    ctest --test-dir "$dir" --output-on-failure -j "$(jobs)"
    ;;
  example)
    install_missing
    dir=${RUVO_BUILD_DIR:-build/release}
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Release -DRUVO_BUILD_TESTS=OFF -DRUVO_BUILD_EXAMPLES=ON
    if [ ! -x "$dir/examples/ruvo_example" ]; then
      echo "dev.sh: the library built; it has no host example yet" >&2; exit 1
    fi
    "$dir/examples/ruvo_example"
    ;;
  bench)
    install_missing
    dir=${RUVO_BUILD_DIR:-build/release}
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Release -DRUVO_BUILD_TESTS=OFF -DRUVO_BUILD_BENCH=ON
    for b in "$dir"/bench/bench_*; do
      [ -x "$b" ] && "$b"
    done
    ;;
  *)
    echo "usage: $0 test|example|bench" >&2
    exit 2
    ;;
esac
