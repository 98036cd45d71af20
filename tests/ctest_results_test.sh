#!/usr/bin/env bash
# scripts/ctest-results.py on JUnit files as ctest writes them: a skip is never
# a pass, each skipped test is named with its reason, a test ctest could not
# start is a failure, and the exit code says whether anything failed.
set -uo pipefail
results=$(cd "$(dirname "$0")/.." && pwd)/scripts/ctest-results.py
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
expect() {  # expect WHAT FILE LINE: FILE holds LINE exactly
  grep -qxF -- "$3" "$2" || { echo "FAILED: $1: no line \"$3\" in:"; cat "$2"; failures=$((failures + 1)); }
}

cat >"$tmp/one.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="8" failures="3" disabled="1" skipped="3">
	<testcase name="Passes" classname="Passes" time="0.01" status="run">
		<system-out>[ RUN      ] A.Passes&#10;[       OK ] A.Passes (0 ms)</system-out>
	</testcase>
	<testcase name="Fails" classname="Fails" time="0.01" status="fail">
		<failure message="Failed"/>
		<system-out>expected 1, got 2</system-out>
	</testcase>
	<testcase name="TimesOut" classname="TimesOut" time="1" status="fail">
		<failure message="Timeout"/>
	</testcase>
	<testcase name="NoRig" classname="NoRig" time="0.1" status="notrun">
		<skipped message="SKIP_RETURN_CODE=77"/>
		<system-out>skipped: no ENiGMA½ rig at /x (set ZK_ENIGMA_RIG)&#10;</system-out>
	</testcase>
	<testcase name="Root.Only" classname="Root.Only" time="0" status="notrun">
		<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
		<system-out>[ RUN      ] Root.Only&#10;/src/t.cc:118: Skipped&#10;needs root to run as another user&#10;[  SKIPPED ] Root.Only (0 ms)&#10;</system-out>
	</testcase>
	<testcase name="Off" classname="Off" time="0" status="disabled">
		<system-out>Disabled</system-out>
	</testcase>
	<testcase name="Gone" classname="Gone" time="0" status="notrun">
		<skipped message="Unable to find executable"/>
		<system-out>Unable to find executable: /build/gone</system-out>
	</testcase>
	<testcase name="windows_unit_tests" classname="windows_unit_tests" time="3" status="run">
		<system-out>[ RUN      ] W.Console&#10;C:\w.cc:5: Skipped&#10;no console here&#10;[  SKIPPED ] W.Console (1 ms)&#10;[  SKIPPED ] 1 test, listed below:&#10;[  SKIPPED ] W.Console&#10;</system-out>
	</testcase>
</testsuite>
EOF
cat >"$tmp/two.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="2">
	<testcase name="Passes" classname="Passes" time="0.01" status="run"/>
	<testcase name="NoRig" classname="NoRig" time="0.1" status="notrun">
		<skipped message="SKIP_RETURN_CODE=77"/>
		<system-out>skipped: no ENiGMA½ rig at /x (set ZK_ENIGMA_RIG)&#10;</system-out>
	</testcase>
</testsuite>
EOF

# A run whose whole-program tests left GoogleTest reports in gtest/ beside the
# JUnit file: each case counts, a skip as a skip; a test ctest saw fail though
# its report shows no failed case (a crash after the last one) still fails.
mkdir -p "$tmp/three/gtest"
cat >"$tmp/three/results.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="3" failures="2">
	<testcase name="windows_unit_tests" classname="windows_unit_tests" time="3" status="fail">
		<failure message="Failed"/>
		<system-out>[  FAILED  ] W.Fails (0 ms)</system-out>
	</testcase>
	<testcase name="windows_e2e_tests" classname="windows_e2e_tests" time="9" status="fail">
		<failure message="Failed"/>
		<system-out>wine: Unhandled page fault</system-out>
	</testcase>
	<testcase name="windows_imports" classname="windows_imports" time="0.1" status="run"/>
</testsuite>
EOF
cat >"$tmp/three/gtest/windows_unit_tests.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="4" failures="1" disabled="1" errors="0" name="AllTests">
  <testsuite name="W" tests="4" failures="1" disabled="1" skipped="1" errors="0">
    <testcase name="Passes" status="run" result="completed" time="0" classname="W" />
    <testcase name="Console" status="run" result="skipped" time="0" classname="W">
      <skipped message="C:\w.cc:5&#x0A;no console here"><![CDATA[C:\w.cc:5
no console here]]></skipped>
    </testcase>
    <testcase name="Fails" status="run" result="completed" time="0" classname="W">
      <failure message="C:\w.cc:9&#x0A;Expected equality" type=""><![CDATA[C:\w.cc:9
Expected equality]]></failure>
    </testcase>
    <testcase name="DISABLED_Off" status="notrun" result="suppressed" time="0" classname="W" />
  </testsuite>
</testsuites>
EOF
cat >"$tmp/three/gtest/windows_e2e_tests.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="2" failures="0" disabled="0" errors="0" name="AllTests">
  <testsuite name="Bbs" tests="2" failures="0" disabled="0" skipped="0" errors="0">
    <testcase name="Logon" status="run" result="completed" time="1" classname="Bbs" />
    <testcase name="Logoff" status="run" result="completed" time="1" classname="Bbs" />
  </testsuite>
</testsuites>
EOF
"$results" three="$tmp/three/results.xml" >"$tmp/three.out"
expect "cases of whole programs" "$tmp/three.out" "three: 4 passed, 2 failed, 2 skipped"
expect "a failed case named" "$tmp/three.out" "three: W.Fails failed in windows_unit_tests"
expect "a failure outside the cases" "$tmp/three.out" \
  "three: windows_e2e_tests failed, though none of its cases did"
expect "a skipped case and its reason" "$tmp/three.out" \
  "skipped in three: W.Console in windows_unit_tests: no console here"
expect "a disabled case" "$tmp/three.out" \
  "skipped in three: W.DISABLED_Off in windows_unit_tests: disabled"

"$results" one="$tmp/one.xml" >"$tmp/run.out"
expect "one run's counts" "$tmp/run.out" "one: 2 passed, 3 failed, 4 skipped"
expect "a test that could not start" "$tmp/run.out" "one: Gone did not run: Unable to find executable: /build/gone"
expect "a skip by exit code" "$tmp/run.out" \
  "skipped in one: NoRig: no ENiGMA½ rig at /x (set ZK_ENIGMA_RIG)"
expect "a GoogleTest skip" "$tmp/run.out" "skipped in one: Root.Only: needs root to run as another user"
expect "a disabled test" "$tmp/run.out" "skipped in one: Off: disabled"
expect "a skip inside a whole program" "$tmp/run.out" \
  "skipped in one: W.Console in windows_unit_tests: no console here"

rc=0
"$results" --total one="$tmp/one.xml" two="$tmp/two.xml" >"$tmp/total.out" || rc=$?
[ "$rc" -eq 1 ] || { echo "FAILED: --total with failures exits $rc, not 1"; failures=$((failures + 1)); }
expect "a skip in two runs, one line" "$tmp/total.out" \
  "skipped in one, two: NoRig: no ENiGMA½ rig at /x (set ZK_ENIGMA_RIG)"
expect "the closing line" "$tmp/total.out" \
  "tests: 3 passed, 3 failed, 5 skipped (NoRig, Off, Root.Only, W.Console in windows_unit_tests)"
[ "$(tail -n 1 "$tmp/total.out")" = "tests: 3 passed, 3 failed, 5 skipped (NoRig, Off, Root.Only, W.Console in windows_unit_tests)" ] ||
  { echo "FAILED: the closing line is not the last"; failures=$((failures + 1)); }

rc=0
"$results" --total two="$tmp/two.xml" >"$tmp/clean.out" || rc=$?
[ "$rc" -eq 0 ] || { echo "FAILED: --total without failures exits $rc"; failures=$((failures + 1)); }
expect "a run with skips only" "$tmp/clean.out" "tests: 1 passed, 0 failed, 1 skipped (NoRig)"

rc=0
"$results" --total missing="$tmp/none.xml" >"$tmp/missing.out" || rc=$?
[ "$rc" -eq 1 ] || { echo "FAILED: a run without results exits $rc, not 1"; failures=$((failures + 1)); }
expect "a run without results" "$tmp/missing.out" "tests: 0 passed, 1 failed, 0 skipped"

# ctest's own output through --filter: its summary line, which counts a skip
# as a pass, is gone; the tests' lines and the rest are kept.
mkdir "$tmp/ctest"
cat >"$tmp/ctest/CTestTestfile.cmake" <<'EOF'
add_test(passes "true")
add_test(skips "sh" "-c" "exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
EOF
ctest --test-dir "$tmp/ctest" 2>&1 | "$results" --filter >"$tmp/filtered.out"
if grep -q 'tests passed' "$tmp/filtered.out"; then
  echo "FAILED: ctest's summary is still there:"; cat "$tmp/filtered.out"; failures=$((failures + 1))
fi
grep -q 'Test #1: passes .* Passed' "$tmp/filtered.out" && grep -q 'Total Test time' "$tmp/filtered.out" ||
  { echo "FAILED: the filter dropped ctest's other lines:"; cat "$tmp/filtered.out"; failures=$((failures + 1)); }

((failures == 0)) || exit 1
echo "ok: counts, reasons and exit codes of ctest's results"
