#!/usr/bin/env python3
"""Counts the results of ctest runs from their JUnit files (ctest --output-junit)
and names every skipped test with the reason it gave.

  scripts/ctest-results.py LABEL=FILE...          one line of counts a run, and its skips
  scripts/ctest-results.py --total LABEL=FILE...  the skips of all runs, then the closing
                                                  line: "tests: N passed, N failed, N skipped";
                                                  exit code 1 when a test failed
  ctest ... | scripts/ctest-results.py --filter   ctest's output as it comes, without its own
                                                  summary ("100% tests passed, ..."), which
                                                  counts a skipped test as passed

A test is skipped when it skipped itself (GTEST_SKIP, or the return code a test
declares for a skip) or is disabled; one that ctest could not start failed.
A test that runs a whole GoogleTest program (the Windows tests) and leaves its
report in gtest/TEST.xml beside the JUnit file (--gtest_output=xml) counts as
its cases do, each passed, failed or skipped; without the report, as one test,
each case it skipped named from its output. The reason is what the test
printed: the text after GoogleTest's "Skipped" line, or a line of its own that
starts with "skipped: ".
"""
import os
import re
import sys
import xml.etree.ElementTree as ElementTree


def reason_from(output, fallback):
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if re.search(r": Skipped$", line):
            text = []
            for follow in lines[i + 1:]:
                if follow.startswith("["):
                    break
                text.append(follow.strip())
            if any(text):
                return " ".join(t for t in text if t)
    for line in lines:
        if line.lower().startswith("skipped: "):
            return line[len("skipped: "):].strip()
    last = [line.strip() for line in lines if line.strip()]
    return last[-1] if last else fallback or "no reason given"


def inner_skips(output):
    """The GoogleTest cases a whole-program test skipped, each with its reason."""
    skips = []
    reason = None
    for line in output.splitlines():
        if re.search(r": Skipped$", line):
            reason = ""
        elif reason == "" and not line.startswith("["):
            reason = line.strip()
        m = re.match(r"\[  SKIPPED \] (\S+) \(\d+ ms\)$", line)
        if m:
            skips.append((m.group(1), reason or "no reason given"))
            reason = None
    return skips


def gtest_report(path):
    """The cases of a GoogleTest XML report as (passed, failed names, skipped
    as (name, reason)), or None when there is no readable report."""
    try:
        suites = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError):
        return None
    passed, failed, skipped = 0, [], []
    for case in suites.iter("testcase"):
        name = "%s.%s" % (case.get("classname"), case.get("name"))
        skip = case.find("skipped")
        if case.find("failure") is not None:
            failed.append(name)
        elif skip is not None or case.get("result") == "skipped":
            # The message is "FILE:LINE" and the text GTEST_SKIP gave, on the lines after.
            message = (skip.get("message", "") if skip is not None else "").split("\n", 1)
            reason = message[1].strip() if len(message) > 1 else ""
            skipped.append((name, reason or "no reason given"))
        elif case.get("status") == "notrun" or case.get("result") == "suppressed":
            skipped.append((name, "disabled"))
        else:
            passed += 1
    return passed, failed, skipped


def read(label, path):
    """Answers (passed, failed, skipped) for one run; skipped as (name, reason)."""
    passed, failed, skipped = 0, 0, []
    try:
        suite = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError) as e:
        return 0, 1, [], ["%s: no results in %s (%s)" % (label, path, e)]
    for case in suite.iter("testcase"):
        name = case.get("name")
        output = "".join(e.text or "" for e in case.iter("system-out"))
        skip = case.find("skipped")
        why_not_run = skip.get("message", "") if skip is not None else ""
        if case.get("status") == "disabled":
            skipped.append((name, "disabled"))
        elif why_not_run.startswith(("SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION")):
            skipped.append((name, reason_from(output, why_not_run)))
        elif case.get("status") not in ("run", "fail"):
            # ctest counts a test it could not start (no executable, a failed
            # fixture) as failed, and so do we.
            failed += 1
            print("%s: %s did not run: %s" % (label, name, output.strip() or why_not_run))
        else:
            report = gtest_report(os.path.join(os.path.dirname(path), "gtest", name + ".xml"))
            ctest_failed = case.get("status") != "run" or case.find("failure") is not None
            if report is None:
                if ctest_failed:
                    failed += 1
                else:
                    passed += 1
                skipped.extend(("%s in %s" % (inner, name), why) for inner, why in inner_skips(output))
                continue
            p, f, s = report
            passed += p
            failed += len(f)
            skipped.extend(("%s in %s" % (inner, name), why) for inner, why in s)
            for inner in f:
                print("%s: %s failed in %s" % (label, inner, name))
            if ctest_failed and not f:
                # A crash after the last case, a time-out, a leak report.
                failed += 1
                print("%s: %s failed, though none of its cases did" % (label, name))
    return passed, failed, skipped, []


CTEST_SUMMARY = re.compile(r"\d+% tests passed, \d+ tests? failed out of \d+$")


def filter_ctest(source, sink):
    """Copies ctest's output line by line, as it comes, but for its summary line."""
    for line in iter(source.readline, ""):
        if not CTEST_SUMMARY.match(line.rstrip("\r\n")):
            sink.write(line)
            sink.flush()
    return 0


def main(argv):
    if argv == ["--filter"]:
        return filter_ctest(sys.stdin, sys.stdout)
    total = argv[:1] == ["--total"]
    runs = [a.split("=", 1) for a in argv[1 if total else 0:]]
    if not runs or any(len(r) != 2 for r in runs):
        print("\n".join(__doc__.strip().splitlines()[3:10]), file=sys.stderr)
        return 2
    passed = failed = 0
    skipped = []  # (name, label, reason)
    for label, path in runs:
        p, f, s, problems = read(label, path)
        for problem in problems:
            print(problem)
        passed, failed = passed + p, failed + f
        skipped += [(name, label, reason) for name, reason in s]
        if not total:
            print("%s: %d passed, %d failed, %d skipped" % (label, p, f, len(s)))
    if not total:
        for name, label, reason in skipped:
            print("skipped in %s: %s: %s" % (label, name, reason))
        return 0
    # One line a skipped test and reason, the runs it was skipped in together.
    grouped = {}
    for name, label, reason in skipped:
        grouped.setdefault((name, reason), []).append(label)
    for (name, reason), labels in grouped.items():
        print("skipped in %s: %s: %s" % (", ".join(labels), name, reason))
    names = sorted({name for name, _ in grouped})
    line = "tests: %d passed, %d failed, %d skipped" % (passed, failed, len(skipped))
    print(line + (" (%s)" % ", ".join(names) if names else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
