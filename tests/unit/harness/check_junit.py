"""Runs the sample program with --junit and reads the report back with junitparser, the JUnit
reader that CI tools written in Python use, so the file is checked as such a consumer sees it and
not only as well-formed XML: the counts, each case's position, the failure's one-line message and
whole text (NUL, ESC and an invalid byte as visible escapes, a carriage return kept, a text that
already read like an escape told apart), notes as properties, and captured output as system-out
and system-err.

usage: check_junit.py PROGRAM
"""
import os
import subprocess
import sys
import tempfile

import junitparser

SAMPLE_FILE = "tests/unit/harness/harness_sample.cpp"

# junitparser reads only the attributes it declares; these two are the ones CI pages link with.
junitparser.TestCase.file = junitparser.Attr("file")
junitparser.TestCase.line = junitparser.IntAttr("line")


def read_report(program):
    with tempfile.TemporaryDirectory() as directory:
        report_path = os.path.join(directory, "report.xml")
        run = subprocess.run([program, "--quiet", "--junit", report_path],
                             capture_output=True, timeout=120,
                             env=dict(os.environ, TMPDIR=directory))
        if run.returncode != 1:
            return None, "expected exit status 1, got %d" % run.returncode
        suites = list(junitparser.JUnitXml.fromfile(report_path))
    if len(suites) != 1:
        return None, "expected one testsuite, got %d" % len(suites)
    return suites[0], None


def only_result(case):
    results = case.result
    return results[0] if len(results) == 1 else None


def checks_of(suite):
    cases = {case.name: case for case in suite}
    control = only_result(cases["reports_control_bytes"])
    noted = cases["fails_with_output_and_note"]
    notes = [(p.name, p.value) for p in noted.child(junitparser.Properties) or []]
    leaky = [(p.name, p.value) for p in cases["leaky_passes"].child(junitparser.Properties) or []]
    return [
        ((suite.tests, suite.failures, suite.errors, suite.skipped) == (11, 6, 0, 2),
         "counts %s" % [suite.tests, suite.failures, suite.errors, suite.skipped]),
        ([(p.name, p.value) for p in suite.properties()] == [("filtered_out", "0")],
         "suite properties %s" % [(p.name, p.value) for p in suite.properties()]),
        (all(case.file == SAMPLE_FILE and case.line > 0 for case in suite), "file and line"),
        (cases["fails_condition"].line < cases["fails_exit_code"].line, "lines in source order"),
        (isinstance(control, junitparser.Failure), "reports_control_bytes has one failure"),
        (control.message == "got: a\\u{0}b \\u{1b}[31m \ufffd <tag> & end\r",
         "failure message %r" % control.message),
        (control.text == "got: a\\u{0}b \\u{1b}[31m \ufffd <tag> & end\r\nliteral \\\\u{1b}",
         "failure text %r" % control.text),
        (only_result(cases["fails_exit_code"]).message ==
         "assertion `left == right` failed: listener exited non-zero: got code=1 stderr=boom",
         "a multi-line report's message is its first line"),
        (noted.system_out == "listener started\n", "system-out %r" % noted.system_out),
        (noted.system_err == "warning: slow disk\nretrying", "system-err %r" % noted.system_err),
        (notes == [("note", "stopped at its 15 s limit")], "notes %s" % notes),
        (leaky == [("leaky", "killed 1 leftover process group")], "leaky %s" % leaky),
        (cases["passes_with_output"].system_out is None, "a passing case's output is dropped"),
        (only_result(cases["setup_error"]).text == "No such file or directory (os error 2)",
         "setup_error's failure text"),
        (isinstance(only_result(cases["ignored_gap"]), junitparser.Skipped) and
         only_result(cases["ignored_gap"]).message ==
         "HARNESS GAP: needs a stub; covered by unit tests", "ignored_gap's skipped message"),
        (cases["passes"].is_passed, "passes passed"),
    ]


def main():
    suite, error = read_report(sys.argv[1])
    if error:
        print(error)
        return 1
    failed = [what for holds, what in checks_of(suite) if not holds]
    for what in failed:
        print("unexpected: " + what)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
