"""Ends a run of the lifecycle sample in one of the ways a run can end, and checks what the
program promises for it: the exit status (or the signal it died of), the report or the crash
line, and that the tool it ran, with the tool's background grandchild, and the case's sandbox are
gone within the stated time.

usage: check_interrupt.py PROGRAM SCENARIO
SCENARIO: SIGINT SIGTERM SIGHUP SIGQUIT SIGKILL stuck stuck_second_signal crash overflow
          careless_parent (not an ending: the program started with SIGCHLD and SIGPIPE ignored,
          other signals blocked and descriptors open still gives its tool a clean start)
          broken_pipe full_disk (the report's stream fails)
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

# How long a promise may be late here: far above what an idle machine needs, far below the
# seconds a missed kill or a wait for the stuck case would cost.
MARGIN = 0.8
INTERRUPT_GRACE = 5.0


def read_report_file(path, deadline):
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as written:
                return written.read().split()
        time.sleep(0.02)
    return None


def has_ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            line = stat.read()
    except FileNotFoundError:
        return True
    return line[line.rindex(")") + 2] == "Z"


def ends_within(pids, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if all(has_ended(pid) for pid in pids):
            return True
        time.sleep(0.02)
    return all(has_ended(pid) for pid in pids)


# scenario: (case, signals sent with the pause before each, expected status, elapsed bounds)
SIGNAL_SCENARIOS = {
    "SIGINT": ("sleeps_until_interrupted", [(0, signal.SIGINT)], 130, (0, MARGIN)),
    "SIGTERM": ("sleeps_until_interrupted", [(0, signal.SIGTERM)], 143, (0, MARGIN)),
    "SIGHUP": ("sleeps_until_interrupted", [(0, signal.SIGHUP)], 129, (0, MARGIN)),
    "SIGQUIT": ("sleeps_until_interrupted", [(0, signal.SIGQUIT)], 131, (0, MARGIN)),
    "stuck": ("stuck_in_its_sandbox", [(0, signal.SIGINT)], 130,
              (INTERRUPT_GRACE - 0.1, INTERRUPT_GRACE + MARGIN)),
    "stuck_second_signal": ("stuck_in_its_sandbox",
                            [(0, signal.SIGTERM), (0.3, signal.SIGINT)], 143, (0.3, 0.3 + MARGIN)),
}

CRASH_SCENARIOS = {
    "crash": "crashes_with_a_tool_running",
    "overflow": "overflows_its_stack",
}


def careless_parent():
    """The state some parents leave a program in."""
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR2, signal.SIGALRM, signal.SIGSEGV})


def careless_parent_scenario(program, directory):
    read_end, write_end = os.pipe()
    harness = subprocess.Popen([program, "--exact", "runs_a_tool_in_a_clean_state"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=careless_parent, pass_fds=(read_end, write_end),
                               env=dict(os.environ, TMPDIR=directory))
    os.close(read_end)
    os.close(write_end)
    output, errors = finish(harness, 30)
    failed = [] if harness.returncode == 0 else ["exit status %d" % harness.returncode]
    return failed, output + errors


def broken_pipe_scenario(program, directory):
    """The report's reader goes away while a tool runs; the next report line ends the run."""
    report_file = os.path.join(directory, "started")
    harness = subprocess.Popen(
        [program, "--test-threads", "2", "--exact", "passes_after_a_moment",
         "sleeps_until_interrupted"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=dict(os.environ, HARNESS_SAMPLE_PID_FILE=report_file, TMPDIR=directory))
    started = read_report_file(report_file, time.monotonic() + 20)
    harness.stdout.close()
    try:
        errors = harness.stderr.read()
        harness.wait(timeout=30)
    except subprocess.TimeoutExpired:
        harness.kill()
        harness.wait()
    pids = [int(word) for word in started or []]
    checks = [
        (started is not None, "the tool never started"),
        (harness.returncode == 141, "exit status %d" % harness.returncode),
        (ends_within(pids, 0.5), "a started process runs on"),
    ]
    return [what for holds, what in checks if not holds], errors.decode("utf-8", "replace")


def full_disk_scenario(program, directory):
    with open("/dev/full", "w") as full:
        harness = subprocess.run([program, "--exact", "runs_a_tool_in_a_clean_state"],
                                 stdout=full, stderr=subprocess.PIPE, timeout=30,
                                 env=dict(os.environ, TMPDIR=directory))
    errors = harness.stderr.decode("utf-8", "replace")
    line = "error: cannot write the report: No space left on device (os error 28)\n"
    checks = [
        (harness.returncode == 1, "exit status %d" % harness.returncode),
        (errors == line, "not the one line on standard error"),
    ]
    return [what for holds, what in checks if not holds], errors


def start(program, case, directory):
    report_file = os.path.join(directory, "started")
    # ThreadSanitizer otherwise waits a second at exit for threads still running, which an
    # abandoned run has by design.
    sanitizer_options = (os.environ.get("TSAN_OPTIONS", "") + " atexit_sleep_ms=0").strip()
    environment = dict(os.environ, HARNESS_SAMPLE_PID_FILE=report_file, TMPDIR=directory,
                       TSAN_OPTIONS=sanitizer_options)
    harness = subprocess.Popen([program, "--exact", case], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=environment)
    return harness, report_file


def finish(harness, timeout):
    try:
        output, errors = harness.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        harness.kill()
        output, errors = harness.communicate()
    return output.decode("utf-8", "replace"), errors.decode("utf-8", "replace")


def signal_scenario(program, scenario, directory):
    case, signals, status, (earliest, latest) = SIGNAL_SCENARIOS[scenario]
    harness, report_file = start(program, case, directory)
    started = read_report_file(report_file, time.monotonic() + 20)
    if started is None:
        harness.kill()
        return ["the case never started"], ""
    began = time.monotonic()
    for pause, number in signals:
        time.sleep(pause)
        harness.send_signal(number)
    output, errors = finish(harness, 30)
    elapsed = time.monotonic() - began
    pids = [int(word) for word in started if word.isdigit()]
    sandboxes = [word for word in started if not word.isdigit()]
    checks = [
        (harness.returncode == status, "exit status %d, not %d" % (harness.returncode, status)),
        ("test %s ... interrupted\n" % case in output, "no interrupted line"),
        ("test result: interrupted." in output, "no interrupted summary"),
        (earliest <= elapsed <= latest, "ended after %.2fs" % elapsed),
        (ends_within(pids, 0.5), "a started process runs on"),
        (not any(os.path.exists(path) for path in sandboxes), "the sandbox stayed"),
    ]
    return [what for holds, what in checks if not holds], output + errors


def kill_scenario(program, directory):
    harness, report_file = start(program, "sleeps_until_interrupted", directory)
    started = read_report_file(report_file, time.monotonic() + 20)
    if started is None:
        harness.kill()
        return ["the case never started"], ""
    harness.kill()
    harness.wait()
    pids = [int(word) for word in started]
    return ([] if ends_within(pids, 1.0) else ["a tool process outlived the SIGKILL by 1 s"]), ""


def crash_scenario(program, scenario, directory):
    case = CRASH_SCENARIOS[scenario]
    harness, report_file = start(program, case, directory)
    output, errors = finish(harness, 30)
    started = read_report_file(report_file, time.monotonic()) or []
    pids = [int(word) for word in started]
    line = "error: signal 11 (SIGSEGV) while running: %s\n" % case
    checks = [
        (harness.returncode == -signal.SIGSEGV, "ended with %d" % harness.returncode),
        (line in errors, "no crash line naming the case"),
        (ends_within(pids, 1.0), "a tool process outlived the crash by 1 s"),
    ]
    return [what for holds, what in checks if not holds], output + errors


def main():
    program, scenario = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as directory:
        if scenario == "SIGKILL":
            failed, text = kill_scenario(program, directory)
        elif scenario == "broken_pipe":
            failed, text = broken_pipe_scenario(program, directory)
        elif scenario == "full_disk":
            failed, text = full_disk_scenario(program, directory)
        elif scenario == "careless_parent":
            failed, text = careless_parent_scenario(program, directory)
        elif scenario in CRASH_SCENARIOS:
            failed, text = crash_scenario(program, scenario, directory)
        else:
            failed, text = signal_scenario(program, scenario, directory)
    for what in failed:
        print("unexpected: " + what)
    if failed:
        print("output:\n" + text)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
