#!/usr/bin/env bash
# Developer entry point: installs what is missing, builds, and runs the suite or the example.
#   ./dev.sh test      sanitized build of the library and every test, then CTest
#   ./dev.sh example   optimised build, then the host example end to end
#   ./dev.sh bench     optimised build of the benchmarks, then runs them
#   ./dev.sh fuzz [target|all] [seconds]
#                      clang build of the libFuzzer targets, then runs the one
#                      named (all by default) for that long each (60 s);
#                      extra libFuzzer flags in RUVO_FUZZ_FLAGS
#   ./dev.sh diff [minutes]
#                      optimised build of the differential harness, then runs
#                      random cases for that long (10 min) on RUVO_JOBS workers
#                      (half the cores by default): counts and reproducers
set -euo pipefail
cd "$(dirname "$0")"

# Every package the build finds, named here even when another one pulls it in:
# installs run without recommends, and oneDNN's CMake package needs OpenCL.
# The schedule page embeds jQuery and jQuery UI; its browser test runs Chromium.
PACKAGES=(cmake ninja-build g++ make pkg-config git ccache python3
  libyaml-cpp-dev libnop-dev libgoogle-glog-dev libgflags-dev libunwind-dev
  libboost-dev libboost-graph-dev libsparsehash-dev
  libdnnl-dev ocl-icd-opencl-dev opencl-c-headers libthread-pool-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libjs-jquery libjs-jquery-ui chromium)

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

FUZZ_TARGETS=(execute quantizer quantized_module graph_file arch_yaml config_yaml py_entry virtual_code checkpoint)

# One target on its corpus (kept in the build directory) and its seeds. An
# over-allocation, a timeout and every abort are findings, saved under
# findings/<target>/. Runs in a scratch directory: nothing lands in the tree.
run_fuzz_target() {
  local fuzz_dir=$1 target=$2 seconds=$3
  local corpus="$fuzz_dir/corpus/$target" findings="$fuzz_dir/findings/$target/"
  mkdir -p "$corpus" "$findings" "$fuzz_dir/run"
  echo "dev.sh: fuzzing $target for ${seconds}s"
  # The file targets write every input to a file: on tmpfs when there is one.
  local tmp=${TMPDIR:-/tmp}
  [ -d /dev/shm ] && [ -w /dev/shm ] && tmp=/dev/shm
  # The targets that compile for every input keep a corpus of slow inputs,
  # where libFuzzer's entropic schedule, which walks the whole corpus for each
  # rare feature, takes about half of the time.
  local schedule=""
  case $target in config_yaml|checkpoint) schedule="-entropic=0" ;; esac
  # shellcheck disable=SC2086  # the extra flags are separate words
  (cd "$fuzz_dir/run" && TMPDIR=$tmp OMP_NUM_THREADS=1 \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$fuzz_dir/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 \
      -timeout=30 -close_fd_mask=1 -artifact_prefix="$findings" $schedule ${RUVO_FUZZ_FLAGS:-} \
      "$corpus" "$fuzz_dir/seeds/$target")
}

# The cores this process may use; nproc alone would follow OMP_NUM_THREADS.
cores() { env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc 2>/dev/null || echo 2; }
jobs() { echo "${RUVO_JOBS:-$(cores)}"; }

# BUILD_TARGET, when set, names the one target to build.
configure_and_build() {
  local dir=$1; shift
  mkdir -p "$dir"
  if ! cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"; exit 1
  fi
  if ! cmake --build "$dir" -j "$(jobs)" ${BUILD_TARGET:+--target "$BUILD_TARGET"} >"$dir/build.log" 2>&1; then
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
    # The max pool benchmark times PyTorch's quantized max pool beside its own.
    PACKAGES+=(python3-torch)
    install_missing
    dir=${RUVO_BUILD_DIR:-build/release}
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Release -DRUVO_BUILD_TESTS=OFF -DRUVO_BUILD_BENCH=ON
    for b in "$dir"/bench/bench_*; do
      [ -x "$b" ] && "$b"
    done
    ;;
  fuzz)
    # clang, its libFuzzer and its OpenMP runtime serve this command only.
    PACKAGES+=(clang-14 libclang-rt-14-dev libomp-14-dev)
    install_missing
    dir=${RUVO_BUILD_DIR:-build/fuzz}
    configure_and_build "$dir" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
      -DRUVO_BUILD_FUZZ=ON -DRUVO_BUILD_TESTS=OFF
    target=${2:-all}
    seconds=${3:-60}
    targets=("${FUZZ_TARGETS[@]}")
    if [ "$target" != all ]; then
      if [[ ! " ${FUZZ_TARGETS[*]} " =~ " $target " ]]; then
        echo "dev.sh: no fuzz target '$target'; the targets: ${FUZZ_TARGETS[*]}" >&2; exit 2
      fi
      targets=("$target")
    fi
    failed=()
    for t in "${targets[@]}"; do
      run_fuzz_target "$(cd "$dir" && pwd)/fuzz" "$t" "$seconds" || failed+=("$t")
    done
    if [ ${#failed[@]} -ne 0 ]; then
      echo "dev.sh: findings in ${failed[*]} (see $dir/fuzz/findings/)" >&2; exit 1
    fi
    ;;
  diff)
    install_missing
    dir=${RUVO_BUILD_DIR:-build/diff}
    BUILD_TARGET=ruvo_diff configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Release -DRUVO_BUILD_TESTS=ON
    workers=${RUVO_JOBS:-$(( $(cores) / 2 ))}
    [ "$workers" -ge 1 ] || workers=1
    "$dir/tests/differential/ruvo_diff" run --minutes "${2:-10}" --workers "$workers"
    ;;
  *)
    echo "usage: $0 test|example|bench|fuzz [target|all] [seconds]|diff [minutes]" >&2
    exit 2
    ;;
esac
