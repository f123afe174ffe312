#!/usr/bin/env bash
# Builds and runs the sanitizer suites, each in a build folder of its own:
#   thread   build-tsan: ThreadSanitizer over every test that needs no window (engine, project
#            state, jobs) and its canary race;
#   address  build-asan: AddressSanitizer and UBSan over every test, GUI included, under Xvfb,
#            and their canaries.
# Usage: scripts/sanitize.sh [thread|address|all] [extra ctest arguments...]
# Both build at -O1 with line tables only and without the benchmarks: reports keep file and
# line, and the builds take half the time.
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}
if [ $# -gt 0 ]; then shift; fi
bash scripts/setup.sh

configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    -DPELLORIN_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir"
}

case $which in
  thread | all)
    configure_and_build build-tsan -DPELLORIN_SANITIZE=thread -DPELLORIN_GUI=OFF
    # Without address-space randomisation: TSan's fixed memory layout then always fits, whatever
    # the kernel's randomisation setting.
    setarch "$(uname -m)" -R \
      ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" "$@"
    ;;&
  address | all)
    configure_and_build build-asan -DPELLORIN_SANITIZE=address,undefined
    # -noreset: without it Xvfb resets whenever its last client disconnects, and a test program
    # that connects during the reset fails with "No available video device".
    # LeakSanitizer's exit-time tracer in this GCC's runtime now and then dies with "Tracer caught
    # signal 11" while it walks the threads of a process that passed everything (seen once in
    # many runs, never reproduced alone). A test that fails is run once more: a real memory
    # error fails again, a crash of the tracer does not.
    xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" \
      ctest --test-dir build-asan --output-on-failure -j"$(nproc)" --repeat until-pass:2 "$@"
    ;;
  thread) ;;
  *)
    echo "usage: scripts/sanitize.sh [thread|address|all] [ctest arguments...]" >&2
    exit 2
    ;;
esac
