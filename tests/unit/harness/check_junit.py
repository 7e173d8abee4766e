"""Runs the sample program with --junit and parses the report back with a strict XML parser: it
must be well-formed although a failure report carries NUL, ESC and an invalid byte, and those must
show as visible escapes.

usage: check_junit.py PROGRAM
"""
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory() as directory:
        report_path = os.path.join(directory, "report.xml")
        run = subprocess.run([program, "--quiet", "--junit", report_path],
                             capture_output=True, timeout=120)
        if run.returncode != 1:
            print("expected exit status 1, got %d" % run.returncode)
            return 1
        suite = ElementTree.parse(report_path).getroot().find("testsuite")
    cases = {case.get("name"): case for case in suite.findall("testcase")}
    failure = cases["reports_control_bytes"].find("failure").text
    expected = "got: a\\u{0}b \\u{1b}[31m \ufffd <tag> & end"
    checks = [
        (suite.get("tests") == "8", "tests=%s" % suite.get("tests")),
        (suite.get("failures") == "4", "failures=%s" % suite.get("failures")),
        (failure == expected, "failure text %r" % failure),
        (cases["setup_error"].find("failure").text ==
         "No such file or directory (os error 2)", "setup_error's failure text"),
        (cases["ignored_gap"].find("skipped").get("message") ==
         "HARNESS GAP: needs a stub; covered by unit tests", "ignored_gap's skipped message"),
        (cases["passes"].find("failure") is None, "passes has no failure"),
    ]
    failed = [what for holds, what in checks if not holds]
    for what in failed:
        print("unexpected: " + what)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
