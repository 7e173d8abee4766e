"""Runs the sample program with the given arguments and compares its standard output and exit
status with a golden file, after masking durations. UPDATE_GOLDEN=1 rewrites the file instead.

usage: check_golden.py GOLDEN_FILE PROGRAM [ARGUMENT...]
"""
import os
import re
import subprocess
import sys

DURATION_PATTERNS = [
    (re.compile(rb"\(\d+\.\d\ds\)"), b"(T.TTs)"),
    (re.compile(rb"finished in \d+\.\d\ds"), b"finished in T.TTs"),
    (re.compile(rb'"duration_s":[-+0-9.eE]+'), b'"duration_s":0'),
]


def masked_run(program, arguments):
    environment = {key: value for key, value in os.environ.items() if key != "NO_COLOR"}
    run = subprocess.run([program, *arguments], capture_output=True, timeout=120, env=environment)
    output = run.stdout
    for pattern, mask in DURATION_PATTERNS:
        output = pattern.sub(mask, output)
    return output + b"exit status: %d\n" % run.returncode


def main():
    golden_file, program, arguments = sys.argv[1], sys.argv[2], sys.argv[3:]
    observed = masked_run(program, arguments)
    if os.environ.get("UPDATE_GOLDEN") == "1":
        with open(golden_file, "wb") as golden:
            golden.write(observed)
        return 0
    with open(golden_file, "rb") as golden:
        expected = golden.read()
    if observed != expected:
        sys.stdout.write("output differs from %s\n--- expected\n%s\n--- observed\n%s\n" % (
            golden_file, expected.decode("utf-8", "replace"), observed.decode("utf-8", "replace")))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
