"""Ends a run of the lifecycle sample in one of the ways a run can end, and checks what the
program promises for it: the exit status (or the signal it died of), the report or the crash
line, and that the tool it ran, with the tool's background grandchild, and the case's sandbox are
gone within the stated time.

Every run that a signal ends is also given --junit, and its report (pretty, or JSON for
SIGINT_json) and JUnit file must count the interrupted case and nothing else.

usage: check_interrupt.py PROGRAM SCENARIO
SCENARIO: SIGINT SIGINT_json SIGTERM SIGHUP SIGQUIT SIGKILL stuck stuck_second_signal
          abandoned_while_tool_killed (a case that comes back while its abandoned run ends)
          stalled_reader stalled_reader_second_signal (the report goes into a full pipe that
          nobody reads) crash overflow
          careless_parent (not an ending: the program started with SIGCHLD and SIGPIPE ignored,
          other signals blocked and descriptors open still gives its tool a clean start)
          broken_pipe full_disk (the report's stream fails)
"""
import fcntl
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

# How long a promise may be late here: far above what an idle machine needs, far below the
# seconds a missed kill or a wait for the stuck case would cost.
MARGIN = 0.8
INTERRUPT_GRACE = 5.0
# What an ending run still gives a reader that does not read, to take what is queued.
FINAL_FLUSH = 0.25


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
    except (FileNotFoundError, ProcessLookupError):
        # Gone before the open, or reaped between the open and the read.
        return True
    return line[line.rindex(")") + 2] == "Z"


def tool_pids(program, report_file):
    """This side's ids of the live processes the sample's tools started: every process whose
    environment carries the report file's entry, which the tools inherit from the program, and
    whose executable is not the program's (the program itself, its guardian and its keepers).
    A tool cannot say its own id here: in a run's namespace, its /proc is the namespace's."""
    marker = ("HARNESS_SAMPLE_PID_FILE=%s\0" % report_file).encode()
    program = os.path.realpath(program)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as environment:
                if marker not in environment.read():
                    continue
            if os.path.realpath("/proc/%s/exe" % entry) != program:
                found.append(int(entry))
        except OSError:
            continue
    return found


def ends_within(pids, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if all(has_ended(pid) for pid in pids):
            return True
        time.sleep(0.02)
    return all(has_ended(pid) for pid in pids)


# scenario: (case, signals sent with the pause before each, expected status, elapsed bounds,
#            how the report is taken: "pretty", "json", or "stalled" into a full pipe)
SLEEPER = "sleeps_until_interrupted"
SIGNAL_SCENARIOS = {
    "SIGINT": (SLEEPER, [(0, signal.SIGINT)], 130, (0, MARGIN), "pretty"),
    "SIGINT_json": (SLEEPER, [(0, signal.SIGINT)], 130, (0, MARGIN), "json"),
    "SIGTERM": (SLEEPER, [(0, signal.SIGTERM)], 143, (0, MARGIN), "pretty"),
    "SIGHUP": (SLEEPER, [(0, signal.SIGHUP)], 129, (0, MARGIN), "pretty"),
    "SIGQUIT": (SLEEPER, [(0, signal.SIGQUIT)], 131, (0, MARGIN), "pretty"),
    "stuck": ("stuck_in_its_sandbox", [(0, signal.SIGINT)], 130,
              (INTERRUPT_GRACE - 0.1, INTERRUPT_GRACE + MARGIN), "pretty"),
    "stuck_second_signal": ("stuck_in_its_sandbox",
                            [(0, signal.SIGTERM), (0.3, signal.SIGINT)], 143, (0.3, 0.3 + MARGIN),
                            "pretty"),
    # The report stalls too, so the ending run gives its reader a last moment, in which the
    # case, its sandbox removed, comes back into the run: whatever it touches must still be
    # there (under a sanitizer, a use after its end is an error).
    "abandoned_while_tool_killed": ("returns_once_its_sandbox_is_gone",
                                    [(0, signal.SIGINT), (0.3, signal.SIGINT)], 130,
                                    (0.3, 0.3 + FINAL_FLUSH + MARGIN), "stalled"),
    # A reader that never reads holds the report, not the run: the run ends when the grace is
    # over, or at once on a second signal, and its tools end at once either way.
    "stalled_reader": (SLEEPER, [(0, signal.SIGTERM)], 143,
                       (INTERRUPT_GRACE - 0.1, INTERRUPT_GRACE + FINAL_FLUSH + MARGIN),
                       "stalled"),
    "stalled_reader_second_signal": (SLEEPER, [(0, signal.SIGTERM), (0.3, signal.SIGTERM)], 143,
                                     (0.3, 0.3 + FINAL_FLUSH + MARGIN), "stalled"),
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
    closed = time.monotonic()
    try:
        errors = harness.stderr.read()
        harness.wait(timeout=30)
    except subprocess.TimeoutExpired:
        harness.kill()
        harness.wait()
    # The reader's going is noticed at once, or at the latest by the next report line, half a
    # second in: either way long before the grace a signal would allow.
    elapsed = time.monotonic() - closed
    pids = tool_pids(program, report_file)
    checks = [
        (started is not None, "the tool never started"),
        (harness.returncode == 141, "exit status %d" % harness.returncode),
        (elapsed <= 0.5 + MARGIN, "ended %.2fs after its reader went away" % elapsed),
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


def full_pipe():
    """A pipe of one page that is already full, so that every write to it blocks."""
    read_end, write_end = os.pipe()
    size = fcntl.fcntl(write_end, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
    os.write(write_end, b"x" * size)
    return read_end, write_end


def start(program, case, directory, arguments=(), stdout=subprocess.PIPE):
    report_file = os.path.join(directory, "started")
    # ThreadSanitizer otherwise waits a second at exit for threads still running, which an
    # abandoned run has by design.
    sanitizer_options = (os.environ.get("TSAN_OPTIONS", "") + " atexit_sleep_ms=0").strip()
    environment = dict(os.environ, HARNESS_SAMPLE_PID_FILE=report_file, TMPDIR=directory,
                       TSAN_OPTIONS=sanitizer_options)
    harness = subprocess.Popen([program, "--exact", case, *arguments], stdout=stdout,
                               stderr=subprocess.PIPE, env=environment)
    return harness, report_file


def finish(harness, timeout):
    try:
        output, errors = harness.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        harness.kill()
        output, errors = harness.communicate()
    return (output or b"").decode("utf-8", "replace"), errors.decode("utf-8", "replace")


PRETTY_SUMMARY = re.compile(r"\ntest result: interrupted\. 0 passed; 0 failed; 0 ignored; "
                            r"1 interrupted; \d+ filtered out; finished in \d+\.\d\ds\n")


def report_checks(case, output, report):
    """What the report says of a run a signal ended: the case, interrupted, with no note of the
    harness's own kill, and exactly one interrupted case counted."""
    if report == "json":
        events = [json.loads(line) for line in output.splitlines()]
        ended = [event for event in events if event["event"] not in ("run_started", "started")]
        counts = {key: ended[-1].get(key) for key in ("passed", "failed", "ignored", "interrupted")}
        first = ended[0] if ended else {}
        return [
            (len(ended) == 2 and first.get("event") == "interrupted" and first.get("name") == case
             and "notes" not in first and "leaky" not in first, "not one plain interrupted event"),
            (counts == {"passed": 0, "failed": 0, "ignored": 0, "interrupted": 1},
             "summary counts %s" % counts),
        ]
    if report == "pretty":
        return [
            (re.search(r"(^|\n)test %s \.\.\. interrupted\n" % case, output) is not None,
             "no plain interrupted line"),
            (PRETTY_SUMMARY.search(output) is not None, "not the interrupted summary"),
        ]
    return []


def junit_checks(case, junit_file):
    """The JUnit file of a run a signal ended: written, counting one error and no failure."""
    try:
        suite = ElementTree.parse(junit_file).getroot().find("testsuite")
    except (OSError, ElementTree.ParseError) as error:
        return [(False, "no JUnit report: %s" % error)]
    counts = {key: suite.get(key) for key in ("tests", "failures", "errors", "skipped")}
    cases = suite.findall("testcase")
    return [
        (counts == {"tests": "1", "failures": "0", "errors": "1", "skipped": "0"},
         "JUnit counts %s" % counts),
        (len(cases) == 1 and cases[0].get("name") == case and
         cases[0].find("error") is not None and cases[0].find("error").get("message") ==
         "interrupted", "the JUnit testcase is not the interrupted case"),
    ]


def read_until(stream, text, seconds):
    """What the stream gives until it holds text, the time is up or it ends; the stream stays
    open for the rest."""
    got = b""
    deadline = time.monotonic() + seconds
    while text not in got:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            break
        chunk = os.read(stream.fileno(), 65536)
        if not chunk:
            break
        got += chunk
    return got


def signal_scenario(program, scenario, directory):
    case, signals, status, (earliest, latest), report = SIGNAL_SCENARIOS[scenario]
    junit_file = os.path.join(directory, "report.xml")
    arguments = ["--junit", junit_file] + (["--format", "json"] if report == "json" else [])
    reader, stdout = full_pipe() if report == "stalled" else (None, subprocess.PIPE)
    harness, report_file = start(program, case, directory, arguments, stdout)
    started = read_report_file(report_file, time.monotonic() + 20)
    if started is None:
        harness.kill()
        return ["the case never started"], ""
    pids = tool_pids(program, report_file)
    sandboxes = [word for word in started if not word.isdigit()]
    # A reader of the JSON report learns which case runs while it runs (a progress view, a
    # watchdog naming the case that hangs), not with its end: the case here never ends by itself.
    early = read_until(harness.stdout, b'"event":"started"', 5.0) if report == "json" else b""
    began = time.monotonic()
    tools_ended = None
    for pause, number in signals:
        time.sleep(pause)
        harness.send_signal(number)
        # The tools end at once at the first signal, whatever the run then waits for.
        if tools_ended is None:
            tools_ended = ends_within(pids, MARGIN)
    output, errors = finish(harness, 30)
    output = early.decode("utf-8", "replace") + output
    elapsed = time.monotonic() - began
    if reader is not None:
        os.close(reader)
        os.close(stdout)
    checks = [
        (harness.returncode == status, "exit status %d, not %d" % (harness.returncode, status)),
        (earliest <= elapsed <= latest, "ended after %.2fs" % elapsed),
        (tools_ended, "a tool outlived the first signal by %.1fs" % MARGIN),
        (ends_within(pids, 0.5), "a started process runs on"),
        (not any(os.path.exists(path) for path in sandboxes), "the sandbox stayed"),
        ("Sanitizer" not in errors, "a sanitizer spoke"),
        (report != "json" or b'"event":"started"' in early,
         "the started event had not reached the reader 5 s into its case"),
    ] + report_checks(case, output, report) + junit_checks(case, junit_file)
    return [what for holds, what in checks if not holds], output + errors


def kill_scenario(program, directory):
    harness, report_file = start(program, "sleeps_until_interrupted", directory)
    started = read_report_file(report_file, time.monotonic() + 20)
    if started is None:
        harness.kill()
        return ["the case never started"], ""
    harness.kill()
    harness.wait()
    pids = tool_pids(program, report_file)
    return ([] if ends_within(pids, 1.0) else ["a tool process outlived the SIGKILL by 1 s"]), ""


def crash_scenario(program, scenario, directory):
    case = CRASH_SCENARIOS[scenario]
    harness, report_file = start(program, case, directory)
    output, errors = finish(harness, 30)
    started = read_report_file(report_file, time.monotonic()) or []
    pids = tool_pids(program, report_file)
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
