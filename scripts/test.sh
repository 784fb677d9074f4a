#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the whole test suite three times:
# in the normal build, under AddressSanitizer and UndefinedBehaviorSanitizer
# (a clang build that also builds the fuzz targets with libFuzzer),
# and under ThreadSanitizer. Every run also replays the fuzz targets' seed
# corpora. Then each fuzz target is fuzzed with libFuzzer for a short while
# (ONDARA_FUZZ_SECONDS each, default 5); an input that crashes it is written
# to tests/fuzz/crashes/ and fails the run. At the end, also when a run
# fails, the tests that did not run (skipped, and why) are listed per build.
#
# The tests that run real daemons (avahi-daemon in a network namespace, the
# BlueZ stand-in on a private dbus-daemon) fail here when those cannot be
# made, instead of skipping; ONDARA_NO_REAL_DAEMONS=1 says this machine cannot
# run them, and they skip.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export ONDARA_REQUIRE_REAL_DAEMONS=1

# Each ctest run writes its results as JUnit XML beside its build.
results=()
suite() {  # suite <build folder>
  local file=$PWD/$1/ctest-results.xml
  rm -f "$file"
  results+=("$file")
  (cd "$1" && ctest --output-on-failure -j "$jobs" --output-junit "$file")
}
list_skipped() {
  [ ${#results[@]} -gt 0 ] || return 0
  echo "Tests that did not run, per build:"
  python3 - "${results[@]}" <<'PYTHON'
import os, sys
import xml.etree.ElementTree as ET

for path in sys.argv[1:]:
    build = os.path.basename(os.path.dirname(path))
    try:
        cases = ET.parse(path).getroot().iter("testcase")
    except (OSError, ET.ParseError):
        print(f"{build}: no test results")
        continue
    # Skipped (GTEST_SKIP), disabled, or not run at all.
    missing = [case for case in cases if case.get("status") not in ("run", "fail")]
    if not missing:
        print(f"{build}: no test was skipped")
        continue
    print(f"{build}: {len(missing)} test(s) did not run:")
    for case in missing:
        # GoogleTest prints "<file>:<line>: Skipped", the reason, then "[  SKIPPED ]".
        lines = (case.findtext("system-out") or "").splitlines()
        start = next((i + 1 for i, line in enumerate(lines) if line.endswith(": Skipped")), len(lines))
        end = next((i for i in range(start, len(lines)) if lines[i].startswith("[  SKIPPED ]")), len(lines))
        reason = " ".join(line.strip() for line in lines[start:end] if line.strip())
        if not reason:
            skipped = case.find("skipped")
            reason = skipped.get("message", "") if skipped is not None else case.get("status", "")
        print(f"  {case.get('name')}: {reason[:400]}")
PYTHON
}
trap list_skipped EXIT
# Most tests wait on sockets, devices and timers rather than compute: twice
# as many at once as there are cores keeps the cores busy.
jobs=$(( $(nproc) * 2 ))
fuzz_seconds=${ONDARA_FUZZ_SECONDS:-5}
# Each build starts cold, so each is made for a short build: -O1 with line
# tables only for the engine's libraries, -O0 for the test programs' own
# sources compiled in groups (cmake/TestUnityGroups.cmake), precompiled common
# headers and lld. The sanitizer builds also compile the libraries' sources in
# unity batches (the normal build, like the engine's own, compiles each
# library source alone) and build no benchmarks.
cold_build=(-DONDARA_PCH=ON -DONDARA_LLD=ON -DONDARA_TEST_OPTIMIZE=-O0 -DONDARA_TEST_UNITY=ON)
sanitizer_build=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DONDARA_BUILD_BENCH=OFF -DONDARA_UNITY=ON
  "${cold_build[@]}")

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "${cold_build[@]}"
suite build

# One clang build serves AddressSanitizer and UndefinedBehaviorSanitizer for
# the suite and libFuzzer for the fuzz targets.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/build.sh build-sanitize "${sanitizer_build[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DONDARA_FUZZ=ON
suite build-sanitize

export TSAN_OPTIONS=second_deadlock_stack=1
bash scripts/build.sh build-tsan "${sanitizer_build[@]}" -DONDARA_TSAN=ON
suite build-tsan

mkdir -p tests/fuzz/crashes
fuzz() {  # fuzz <target name> <corpus folder>
  local work=build-sanitize/corpus/$2 log=build-sanitize/fuzz-$2.log
  mkdir -p "$work"
  echo "fuzzing $1 for ${fuzz_seconds} s"
  if ! "build-sanitize/tests/fuzz/$1Fuzz" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=20 -max_len=4096 \
      -artifact_prefix="tests/fuzz/crashes/$2-" "$work" "tests/fuzz/corpus/$2" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz target $1 failed; the input is in tests/fuzz/crashes/"
    return 1
  fi
  tail -n 1 "$log"
}
fuzz Request request
fuzz Tarvo4Frame tarvo4frame
fuzz InterfaceFrame interfaceframe
fuzz WavriTunnel wavritunnel
fuzz DnsSdTxt dnssdtxt
fuzz SimulatedDnsSd simulateddnssd
fuzz DatasharingMessage datasharingmessage
fuzz Upload upload
fuzz T4SettingsDiff t4settings
fuzz QxrSettingsDiff qxrsettings
fuzz Formula formula
fuzz TrekkoCard trekkocard
fuzz ExchangeTable exchangetable
fuzz KvxExchange kvxexchange
fuzz SeparatedText separatedtext
fuzz ColumnText columntext
fuzz LogMessage logmessage
fuzz QuivoFrame quivoframe
fuzz QuivoPointsFrame quivopointsframe
fuzz QuivoDropFrame quivodropframe
fuzz QuivoPhotogate quivophotogate
fuzz QuivoSound quivosound
fuzz QuivoUsb quivousb
fuzz QuivoKinds quivokinds
fuzz QuivoBle quivoble
fuzz Catalogue catalogue
fuzz ExperimentArchive experimentarchive
fuzz ExperimentAnswers experimentanswers
fuzz ExperimentCatalogue experimentcatalogue
fuzz ExperimentDownload experimentdownload
