"""Starts the sample's case that waits on a long-running child, sends the harness SIGINT or
SIGTERM once the child runs, and expects exit status 130 or 143, the case reported interrupted,
and the child gone. Wall-clock bounds are generous: the point is that nothing waits for the
child's 60 seconds.

usage: check_interrupt.py PROGRAM SIGINT|SIGTERM
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

EXPECTED_STATUS = {"SIGINT": 130, "SIGTERM": 143}


def wait_for_pid(pid_file, deadline):
    while time.monotonic() < deadline:
        if os.path.exists(pid_file):
            with open(pid_file) as written:
                content = written.read().strip()
            if content:
                return int(content)
        time.sleep(0.05)
    return None


def process_exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def main():
    program, signal_name = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as directory:
        pid_file = os.path.join(directory, "child.pid")
        environment = dict(os.environ, HARNESS_SAMPLE_PID_FILE=pid_file)
        harness = subprocess.Popen(
            [program, "--ignored", "--exact", "sleeps_until_interrupted"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
        child = wait_for_pid(pid_file, time.monotonic() + 20)
        if child is None:
            harness.kill()
            print("the case never started its child")
            return 1
        started = time.monotonic()
        harness.send_signal(getattr(signal, signal_name))
        try:
            output, errors = harness.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            harness.kill()
            os.kill(child, signal.SIGKILL)
            print("the harness did not end after %s" % signal_name)
            return 1
    elapsed = time.monotonic() - started
    text = output.decode("utf-8", "replace")
    checks = [
        (harness.returncode == EXPECTED_STATUS[signal_name],
         "exit status %d" % harness.returncode),
        ("test sleeps_until_interrupted ... interrupted\n" in text, "no interrupted line"),
        ("test result: interrupted." in text, "no interrupted summary"),
        (not process_exists(child), "the child %d still runs" % child),
        (elapsed < 30, "took %.1fs" % elapsed),
    ]
    failed = [what for holds, what in checks if not holds]
    for what in failed:
        print("unexpected: " + what)
    if failed:
        print("stdout:\n" + text + "\nstderr:\n" + errors.decode("utf-8", "replace"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
