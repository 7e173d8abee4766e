"""Runs the sample's failing case that owns a sandbox, under a TMPDIR of its own, with and without
--keep-sandboxes. With it, the sandbox stays, with what the case wrote into it, and its path
stands beside the failure (on the case's line and under the failure's heading); without it,
nothing is left and nothing is named.

usage: check_kept_sandbox.py PROGRAM
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

CASE = "keeps_sandbox_when_failing"
KEPT = re.compile(r"^note: sandbox kept: (\S+)$", re.MULTILINE)


def run(program, tmpdir, *options):
    return subprocess.run([program, "--exact", CASE, "--color", "never", *options],
                          capture_output=True, timeout=120, text=True,
                          env=dict(os.environ, TMPDIR=tmpdir))


def kept_run_checks(program, tmpdir):
    kept = run(program, tmpdir, "--keep-sandboxes")
    named = KEPT.findall(kept.stdout)
    path = named[0] if len(named) == 1 else ""
    heading = "---- %s at tests/unit/harness/harness_sample.cpp:" % CASE
    section = kept.stdout[kept.stdout.find(heading):]
    checks = [
        (kept.returncode == 1, "kept run exit status %d" % kept.returncode),
        (len(named) == 1, "kept run names %d sandboxes" % len(named)),
        (os.path.dirname(path) == tmpdir, "kept sandbox %r is not in TMPDIR" % path),
        (os.listdir(tmpdir) == [os.path.basename(path)], "TMPDIR holds %s" % os.listdir(tmpdir)),
        ("test %s ... FAILED" % CASE in kept.stdout and "[sandbox kept: %s]" % path in kept.stdout,
         "the case's line does not name the sandbox"),
        (section.split("\n")[1:3] == ["note: sandbox kept: " + path, "spool has no commune event"],
         "the failure section does not start with the note and the report"),
    ]
    spool = os.path.join(path, "spool.db")
    if os.path.isfile(spool):
        with open(spool) as kept_file:
            checks.append((kept_file.read() == "evidence", "the kept spool lost its content"))
    else:
        checks.append((False, "the kept sandbox lost the case's file"))
    return checks, kept.stdout


def removed_run_checks(program, tmpdir):
    removed = run(program, tmpdir)
    return [
        (removed.returncode == 1, "plain run exit status %d" % removed.returncode),
        ("sandbox kept" not in removed.stdout and "sandbox not removed" not in removed.stdout,
         "a plain run names a sandbox"),
        (os.listdir(tmpdir) == [], "a plain run left %s" % os.listdir(tmpdir)),
    ], removed.stdout


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory() as root:
        kept_dir = os.path.join(root, "kept")
        plain_dir = os.path.join(root, "plain")
        os.mkdir(kept_dir)
        os.mkdir(plain_dir)
        kept_checks, kept_output = kept_run_checks(program, kept_dir)
        removed_checks, removed_output = removed_run_checks(program, plain_dir)
        shutil.rmtree(kept_dir)
    failed = [what for holds, what in kept_checks + removed_checks if not holds]
    for what in failed:
        print("unexpected: " + what)
    if failed:
        print("kept run:\n" + kept_output + "\nplain run:\n" + removed_output)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
