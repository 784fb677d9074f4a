#!/usr/bin/env bash
# Installs the dependencies, builds the engine without sanitizers and runs
# there the tests of what only that build compiles and a road test on the
# engine itself. Then it runs the whole test suite twice: under
# AddressSanitizer and UndefinedBehaviorSanitizer (a clang build that also
# builds the fuzz targets with libFuzzer), and under ThreadSanitizer (GCC).
# Both runs also replay the fuzz targets' seed corpora. Then each fuzz target
# the build lists is fuzzed with libFuzzer for a short while
# (ONDARA_FUZZ_SECONDS each, default 5); an input that crashes it is written
# to tests/fuzz/crashes/ and fails the run. At the end, also when a run
# fails, the tests that did not run (skipped, and why) are listed per build.
#
# A build without tests, a suite without a report or test, and a skipped test
# fail the run, unless the skip names a variable ONDARA_NO_... that is set:
# the tests that run real daemons (avahi-daemon in a network namespace, the
# BlueZ stand-in on a private dbus-daemon) fail here when those cannot be
# made; ONDARA_NO_REAL_DAEMONS=1 says this machine cannot run them, and they
# skip.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export ONDARA_REQUIRE_REAL_DAEMONS=1

# The three builds take about 8 GB. On a full disk the compiler and the
# linker fail with truncated files or bus errors, which say nothing of it.
free_gb=$(( $(df -Pk . | awk 'NR == 2 {print $4}') / 1024 / 1024 ))
echo "free disk space here: ${free_gb} GB"
if [ "$free_gb" -lt 10 ]; then
  echo "warning: only ${free_gb} GB free; the builds need about 8 GB and the compiler cache up to 5 GB" >&2
fi

# Each ctest run writes its results as JUnit XML beside its build, the tests
# it knew with their commands as JSON, and each test suite (one process, one
# ctest test) its GoogleTest XML report into the build's gtest-results
# folder. scripts/test-results.py checks them: a build without tests, a suite
# without a report or with no test in it, and a test that did not run fail
# the run, unless the test's message names a variable ONDARA_NO_... that is
# set (ONDARA_NO_REAL_DAEMONS).
builds=()
suite() {  # suite <build folder> [ctest options...]
  local dir=$1
  shift
  rm -f "$dir/ctest-results.xml" "$dir/ctest-tests.json"
  rm -rf "$dir/gtest-results"
  builds+=("$dir")
  (cd "$dir" && ctest --show-only=json-v1 >ctest-tests.json &&
    ctest --output-on-failure --no-tests=error -j "$jobs" --output-junit "$PWD/ctest-results.xml" "$@")
}
check_results() {  # check_results <build folder>
  python3 scripts/test-results.py check "$@"
}
list_skipped() {
  [ ${#builds[@]} -gt 0 ] || return 0
  python3 scripts/test-results.py list "${builds[@]}"
}
trap list_skipped EXIT
# Most tests wait on sockets, devices and timers rather than compute: three
# times as many at once as there are cores keeps the cores busy.
jobs=$(( $(nproc) * 3 ))
fuzz_seconds=${ONDARA_FUZZ_SECONDS:-5}
# Each build starts cold, so each is made for a short build: the libraries'
# sources compiled in unity batches, the test programs' own sources at -O0 in
# groups (cmake/TestUnityGroups.cmake), precompiled common headers and lld.
# The tests run a suite (or eight of its tests) per process
# (ONDARA_TEST_PER_SUITE): under the sanitizers, starting a process costs
# more than most tests.
cold_build=(-DONDARA_PCH=ON -DONDARA_LLD=ON -DONDARA_UNITY=ON -DONDARA_TEST_OPTIMIZE=-O0 -DONDARA_TEST_UNITY=ON
  -DONDARA_TEST_PER_SUITE=ON -DONDARA_BUILD_BENCH=OFF)

# The engine as users run it, without sanitizers. The suite runs in the two
# sanitizer builds below, which compile the same sources with GCC and clang.
# Here run the tests of what only this build compiles (mathcore's: the AVX2
# clone of the amplitude spectrum), and the whole-road test on the built
# engine itself: started with a simulated interface, a tab records and
# stores a measurement, the engine ends after its last tab, and once more
# after a restart on SIGTERM, each time with status 0.
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  "${cold_build[@]}" -- ondara mathcore_tests app_tests
suite build -R '^(mathcore_tests[.].*|app_tests[.]WholeRoad)$'
check_results build

# One clang build serves AddressSanitizer and UndefinedBehaviorSanitizer for
# the suite and libFuzzer for the fuzz targets. At -O0: clang compiles
# sanitized code at -O1 twice as slowly.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/build.sh build-sanitize -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" "${cold_build[@]}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DONDARA_FUZZ=ON
suite build-sanitize
check_results build-sanitize

export TSAN_OPTIONS=second_deadlock_stack=1
bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "${cold_build[@]}" -DONDARA_TSAN=ON
suite build-tsan
check_results build-tsan

# Each fuzz target alone for a while, as many at once as there are cores.
mkdir -p tests/fuzz/crashes
fuzz() {  # fuzz <target name> <corpus folder>
  local work=build-sanitize/corpus/$2 log=build-sanitize/fuzz-$2.log
  mkdir -p "$work"
  if ! "build-sanitize/tests/fuzz/$1Fuzz" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=20 -max_len=4096 \
      -artifact_prefix="tests/fuzz/crashes/$2-" "$work" "tests/fuzz/corpus/$2" >"$log" 2>&1; then
    echo "fuzzing $1 for ${fuzz_seconds} s"
    tail -n 60 "$log"
    echo "fuzz target $1 failed; the input is in tests/fuzz/crashes/"
    return 1
  fi
  echo "fuzzing $1 for ${fuzz_seconds} s: $(tail -n 1 "$log")"
}
# The fuzz targets as the build lists them ("<Name>:<corpus folder>" a line).
mapfile -t targets <build-sanitize/tests/fuzz/fuzz-targets.txt
if [ ${#targets[@]} -eq 0 ] || [ -z "${targets[0]}" ]; then
  echo "build-sanitize/tests/fuzz/fuzz-targets.txt lists no fuzz target" >&2
  exit 1
fi
# Each waited for by its process id, so that no failure goes unseen.
failed=0
pids=()
for target in "${targets[@]}"; do
  if [ ${#pids[@]} -ge "$(nproc)" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
  fuzz "${target%%:*}" "${target#*:}" &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
[ "$failed" -eq 0 ]
