"""Runs the harness sample short of what the program itself needs, and checks that each shortage
ends the run cleanly: either the run goes through with its usual report, or it ends with exit
status 1 and exactly one "error:" line on standard error; never a crash, an abort ("terminate
called"), or a sandbox left behind.

usage: check_limits.py PROGRAM SCENARIO
SCENARIO: few_tasks (a user with only a few tasks left, as under a pids cgroup; needs root to
          become that user, and skips elsewhere and under a sanitizer, which needs tasks too)
          small_address_space (ulimit -v; skips under a sanitizer, which needs terabytes of it)
          small_stack (ulimit -s 128: the harness keeps no large buffer on a thread's stack)
          list_full (--list into /dev/full)
          no_guardian RESTRICTED_EXEC (no namespaces and no fork: the run goes on without its
          guardian and says so)
"""
import glob
import os
import resource
import subprocess
import sys
import tempfile

SKIPPED = 77  # CTest's SKIP_RETURN_CODE for these tests
NOBODY = 65534
# Cases that pass, fail and keep nothing: a run that goes through ends 1 with its summary.
CASES = ["--exact", "passes", "leaky_passes", "keeps_sandbox_when_failing", "fails_condition"]
SUMMARY = b"test result: FAILED. 2 passed; 2 failed; 0 ignored;"


def tasks_of(uid):
    """How many tasks (threads included) the user has now: what RLIMIT_NPROC counts."""
    count = 0
    for status_file in glob.glob("/proc/[0-9]*/status"):
        try:
            with open(status_file) as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
        except OSError:
            continue
        if int(fields.get("Uid", "-1").split()[0]) == uid:
            count += int(fields.get("Threads", "1"))
    return count


def run_short_of(program, directory, limit, user=None, arguments=CASES):
    def shortage():
        if user is not None:
            os.setgid(user)
            os.setuid(user)
        # Threads take their stacks' size from this: the same everywhere, whatever the caller's.
        resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, 8 << 20))
        resource.setrlimit(limit[0], (limit[1], limit[1]))

    return subprocess.run([program, "--test-threads", "4", *arguments], capture_output=True,
                          timeout=60, preexec_fn=shortage, env=dict(os.environ, TMPDIR=directory))


# What the dynamic loader says when the limit leaves no room to start the program at all.
NOT_STARTED = "error while loading shared libraries"


def clean_end(run, directory):
    """What is wrong with how one short run ended; empty when it ended cleanly. Also says whether
    the run went through (True), ended with its one error line (False), or never started
    (None)."""
    errors = run.stderr.decode("utf-8", "replace")
    if run.returncode == 127 and NOT_STARTED in errors:
        return [], None
    # A user who may not make PID namespaces is told once what containment cannot promise.
    lines = [line for line in errors.splitlines() if not line.startswith("warning: ")]
    went_through = run.returncode == 1 and SUMMARY in run.stdout and not lines
    one_error_line = run.returncode == 1 and len(lines) == 1 and lines[0].startswith("error: ")
    wrong = []
    if not (went_through or one_error_line):
        wrong.append("exit status %d, standard error %r" % (run.returncode, errors))
    if "terminate called" in errors:
        wrong.append("an abort")
    left = glob.glob(os.path.join(directory, ".tmp??????"))
    if left:
        wrong.append("sandboxes left: %s" % left)
    return wrong, went_through


def shortage_table(program, limits, user=None):
    """Runs the sample under each limit; every run must end cleanly, and the table must span
    both ends, so that the error path is really taken."""
    failed, ends = [], set()
    for limit in limits:
        with tempfile.TemporaryDirectory() as directory:
            if user is not None:
                os.chmod(directory, 0o777)
            run = run_short_of(program, directory, limit, user)
            wrong, went_through = clean_end(run, directory)
        failed += ["limit %d: %s" % (limit[1], what) for what in wrong]
        ends.add(went_through)
    if not {True, False} <= ends:
        failed.append("the limits did not span a run that goes through and one that cannot")
    return failed


def executable_by_others(program):
    """Whether a user with no rights of its own can run the program: the file and every
    directory above it must grant others execute (search) permission."""
    path = os.path.realpath(program)
    while True:
        if os.stat(path).st_mode & 0o001 == 0:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def few_tasks(program):
    if os.environ.get("HARNESS_SANITIZED") == "1":
        print("skipped: a sanitizer needs tasks of its own (LeakSanitizer's at exit, say)")
        return None
    if os.environ.get("HARNESS_COVERAGE") == "1":
        print("skipped: the other user cannot write the coverage build's counts")
        return None
    if os.geteuid() != 0:
        print("skipped: becoming a user with few tasks left needs root")
        return None
    if not executable_by_others(program):
        print("skipped: the program is not executable by other users (it or a directory above "
              "it lacks o+x, as in a private mktemp -d)")
        return None
    # The guardian, the report's writer and the workers each take one task, so
    # each step of the table refuses a later one; the last is plenty.
    base = tasks_of(NOBODY)
    limits = [(resource.RLIMIT_NPROC, base + extra) for extra in range(1, 9)] + \
             [(resource.RLIMIT_NPROC, base + 64)]
    return shortage_table(program, limits, user=NOBODY)


def small_address_space(program):
    if os.environ.get("HARNESS_SANITIZED") == "1":
        print("skipped: a sanitizer reserves more address space than any limit here allows")
        return None
    mebibyte = 1 << 20
    limits = [(resource.RLIMIT_AS, size * mebibyte) for size in [*range(8, 129, 4), 400]]
    return shortage_table(program, limits)


def small_stack(program):
    with tempfile.TemporaryDirectory() as directory:
        run = run_short_of(program, directory, (resource.RLIMIT_STACK, 128 * 1024))
        wrong, went_through = clean_end(run, directory)
    return wrong + ([] if went_through is True else ["the run did not go through"])


def list_full(program):
    with open("/dev/full", "w") as full:
        run = subprocess.run([program, "--list"], stdout=full, stderr=subprocess.PIPE,
                             timeout=60)
    errors = run.stderr.decode("utf-8", "replace")
    line = "error: cannot write the list: No space left on device (os error 28)\n"
    return ([] if run.returncode == 1 else ["exit status %d" % run.returncode]) + \
           ([] if errors == line else ["standard error %r" % errors])


# What a run without namespaces and without fork says, in this order.
NO_GUARDIAN_WARNINGS = [
    "warning: no PID namespace for each run (clone(CLONE_NEWPID): Operation not permitted (os "
    "error 1)): a process a tool moves out of its process group is ended only when the program "
    "ends; a tool can signal or stop the program",
    "warning: no guardian (clone: Resource temporarily unavailable (os error 11)): if the program "
    "is killed, the process groups of the tools it was running live on",
]


def no_guardian(program, restricted_exec):
    with tempfile.TemporaryDirectory() as directory:
        run = subprocess.run([restricted_exec, "namespaces,fork", program, *CASES],
                             capture_output=True, timeout=60,
                             env=dict(os.environ, TMPDIR=directory))
        wrong, went_through = clean_end(run, directory)
    errors = run.stderr.decode("utf-8", "replace").splitlines()
    if errors != NO_GUARDIAN_WARNINGS:
        wrong.append("standard error %r" % errors)
    return wrong + ([] if went_through is True else ["the run did not go through"])


SCENARIOS = {
    "few_tasks": few_tasks,
    "small_address_space": small_address_space,
    "small_stack": small_stack,
    "list_full": list_full,
    "no_guardian": no_guardian,
}


def main():
    program, scenario = sys.argv[1], sys.argv[2]
    failed = SCENARIOS[scenario](program, *sys.argv[3:])
    if failed is None:
        return SKIPPED
    for what in failed:
        print("unexpected: " + what)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
