#!/usr/bin/env python3
"""The results of the test script's runs, per build folder.

  test-results.py check <build folder>
      Fails (status 1), saying why, when the build ran no test, when a suite
      process left no GoogleTest report or a report shows no test run, or
      when a test did not run (skipped, disabled) and its message names no
      allowing variable (ONDARA_NO_...) that is set.
  test-results.py list <build folder>...
      Lists per build the tests that did not run and why.

A build folder holds ctest's JUnit results (ctest-results.xml), the tests
ctest knew with their commands (ctest-tests.json, from
`ctest --show-only=json-v1`), and the suites' GoogleTest reports
(gtest-results/*.xml).
"""
import glob
import json
import os
import re
import sys
import xml.etree.ElementTree as ET

ALLOWING = re.compile(r"\bONDARA_NO_[A-Z0-9_]+\b")


def flag_set(name):
    value = os.environ.get(name, "")
    return value not in ("", "0")


def allowed(reason):
    """The set variable the reason names that allows the test not to run, or None."""
    return next((name for name in ALLOWING.findall(reason) if flag_set(name)), None)


def ctest_cases(folder):
    """ctest's test cases of the last run, or None when there are no results."""
    try:
        return list(ET.parse(os.path.join(folder, "ctest-results.xml")).getroot().iter("testcase"))
    except (OSError, ET.ParseError):
        return None


def report_paths(folder, names):
    """The GoogleTest reports the ctest tests of those names write."""
    try:
        with open(os.path.join(folder, "ctest-tests.json")) as listing:
            tests = json.load(listing).get("tests", [])
    except (OSError, ValueError):
        return None
    paths = []
    for test in tests:
        if test.get("name") not in names:
            continue
        for argument in test.get("command", []):
            if argument.startswith("--gtest_output=xml:"):
                paths.append(argument[len("--gtest_output=xml:"):])
    return paths


def not_run(folder):
    """(name, reason) of every test that did not run, and the reports' problems."""
    missing, problems = [], []
    cases = ctest_cases(folder) or []
    # Whole ctest tests (suites, corpus replays) that did not run.
    for case in cases:
        if case.get("status") not in ("run", "fail"):
            skipped = case.find("skipped")
            reason = skipped.get("message", "") if skipped is not None else case.get("status", "")
            missing.append((case.get("name"), reason))
    # Single tests a suite skipped (GTEST_SKIP) or did not run (disabled).
    for report in sorted(glob.glob(os.path.join(folder, "gtest-results", "*.xml"))):
        try:
            tests = list(ET.parse(report).getroot().iter("testcase"))
        except ET.ParseError:
            problems.append(f"{os.path.basename(report)}: unreadable report")
            continue
        if not tests:
            problems.append(f"{os.path.basename(report)}: ran no test")
        for case in tests:
            if case.find("failure") is not None:
                continue
            if case.get("status") == "run" and case.get("result", "completed") == "completed":
                continue
            skipped = case.find("skipped")
            reason = skipped.get("message", "") if skipped is not None else case.get("result", case.get("status", ""))
            missing.append((f"{case.get('classname')}.{case.get('name')}", " ".join(reason.split())))
    return missing, problems


def check(folder):
    build = os.path.basename(os.path.abspath(folder))
    problems = []
    cases = ctest_cases(folder)
    if cases is None:
        problems.append("no ctest results")
    elif not cases:
        problems.append("ctest ran no test")
    else:
        paths = report_paths(folder, {case.get("name") for case in cases})
        if paths is None:
            problems.append("no listing of the ctest tests (ctest-tests.json)")
            paths = []
        for path in paths:
            if not os.path.isfile(path):
                problems.append(f"{path}: no GoogleTest report")
    missing, report_problems = not_run(folder)
    problems += report_problems
    for name, reason in missing:
        if not allowed(reason):
            problems.append(f"{name} did not run and nothing allows it: {reason[:400]}")
    if problems:
        print(f"{build}: the test results are not complete:")
        for problem in problems:
            print(f"  {problem}")
        return 1
    return 0


def list_not_run(folders):
    print("Tests that did not run, per build:")
    for folder in folders:
        build = os.path.basename(os.path.abspath(folder))
        if ctest_cases(folder) is None:
            print(f"{build}: no test results")
            continue
        missing, problems = not_run(folder)
        for problem in problems:
            print(f"{build}: {problem}")
        if not missing:
            print(f"{build}: no test was skipped")
            continue
        print(f"{build}: {len(missing)} test(s) did not run:")
        for name, reason in missing:
            variable = allowed(reason)
            note = f" [allowed: {variable} is set]" if variable else ""
            print(f"  {name}: {reason[:400]}{note}")


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "check":
        return check(arguments[1])
    if len(arguments) >= 1 and arguments[0] == "list":
        list_not_run(arguments[1:])
        return 0
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
