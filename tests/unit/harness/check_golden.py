"""Runs the sample program with the given arguments and compares its standard output and exit
status with a golden file, after masking durations. It only ever compares: a difference fails.

With --update first it rewrites the golden file instead, prints what it changed, and exits 0;
that is a separate command (scripts/update-golden runs it for every golden test CTest knows),
never what CTest runs.

usage: check_golden.py [--update] GOLDEN_FILE PROGRAM [ARGUMENT...]
"""
import difflib
import os
import re
import subprocess
import sys

DURATION_PATTERNS = [
    (re.compile(rb"\(\d+\.\d\ds\)"), b"(T.TTs)"),
    (re.compile(rb"finished in \d+\.\d\ds"), b"finished in T.TTs"),
    (re.compile(rb'"duration_s":[-+0-9.eE]+'), b'"duration_s":0'),
    (re.compile(rb'time="\d+\.\d{3}"'), b'time="T.TTT"'),
]


def masked_run(program, arguments):
    environment = {key: value for key, value in os.environ.items() if key != "NO_COLOR"}
    run = subprocess.run([program, *arguments], capture_output=True, timeout=120, env=environment)
    output = run.stdout
    for pattern, mask in DURATION_PATTERNS:
        output = pattern.sub(mask, output)
    return output + b"exit status: %d\n" % run.returncode


def read_golden(golden_file):
    try:
        with open(golden_file, "rb") as golden:
            return golden.read()
    except FileNotFoundError:
        return None


def difference(golden_file, expected, observed):
    lines = difflib.unified_diff(
        (expected or b"").decode("utf-8", "replace").splitlines(keepends=True),
        observed.decode("utf-8", "replace").splitlines(keepends=True),
        fromfile=golden_file + " (golden)", tofile="observed")
    return "".join(lines)


def update(golden_file, expected, observed):
    if observed == expected:
        print("unchanged: %s" % golden_file)
        return 0
    with open(golden_file, "wb") as golden:
        golden.write(observed)
    print("updated: %s" % golden_file)
    sys.stdout.write(difference(golden_file, expected, observed))
    return 0


def main():
    arguments = sys.argv[1:]
    updating = bool(arguments) and arguments[0] == "--update"
    if updating:
        arguments = arguments[1:]
    if len(arguments) < 2:
        sys.stderr.write(__doc__)
        return 2
    golden_file, program, program_arguments = arguments[0], arguments[1], arguments[2:]
    observed = masked_run(program, program_arguments)
    expected = read_golden(golden_file)
    if updating:
        return update(golden_file, expected, observed)
    if expected is None:
        print("no golden file %s; make it with scripts/update-golden" % golden_file)
        return 1
    if observed != expected:
        print("output differs from %s (scripts/update-golden takes the observed output):" %
              golden_file)
        sys.stdout.write(difference(golden_file, expected, observed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
