#!/usr/bin/env python3
"""Nothing a run of the end-to-end program starts outlives it, however the run ends.

Each row is one way a run can end or be disturbed, or one environment it must cope with (a
kernel or container that refuses a call, simulated by restricted_exec's seccomp filter). It runs
the program (built against trell_fault) or, for a crash, crash_sample, with TRELL_FAULT_MARKER
set to a name of its own:
every tool run then leaves a marker process carrying that name. The row checks the program's
exit status, that no marker process is left within the stated time, and that no sandbox home is
left where the row promises it. After SIGKILL or a crash the program cannot remove its sandboxes:
those rows count them and remove them here.

This is a script rather than a C++ test because its rows are about how the operating system
treats the program as a whole (signals from outside, a closed pipe, inherited descriptors and
signal dispositions), which a parent process sets up most plainly.

usage: lifecycle_test.py --list
       lifecycle_test.py --row NAME --program PROGRAM --crash-sample CRASH_SAMPLE
                         --restricted-exec RESTRICTED_EXEC
"""

import json

import argparse
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

LIVE = "stale_signoff_md_does_not_kill_fresh_live_start"
SCAN = "scan_emits_file_drop_event"
MARKER_GONE_WITHIN = 1.0  # seconds after the program ended in which every marker must be gone
RUN_TIME_LIMIT = 60  # seconds a run may take before it counts as hung


@dataclass(frozen=True)
class Row:
    program: str  # "program" or "crash_sample"
    arguments: list  # the command line after the program
    fault: str  # TRELL_FAULT
    status: int  # the expected exit status (negative: killed by that signal)
    disturbance: tuple = ()  # (seconds, signal) sent to the program, or () for none
    to_group: bool = False  # the disturbance goes to the program's whole process group
    sandboxes_removed: bool = True  # whether the row promises that no sandbox home is left
    within: float = 0.0  # when set, the run must end within this many seconds
    start: dict = field(default_factory=dict)  # how the program is started: "descriptors",
    # "sigchld_ignored", "head", "stdout_closed"
    refused: str = ""  # the calls restricted_exec refuses the program, comma-separated
    says_once: str = ""  # a text standard error must hold exactly once
    leaky: str = ""  # run with --format json: every active case's leaky note holds this


def exact(case):
    return ["--exact", case]


ROWS = {
    "sigkill_at_0_3s": Row("program", exact(LIVE), "keeps_running", -signal.SIGKILL,
                           (0.3, signal.SIGKILL), sandboxes_removed=False),
    "sigkill_at_1s": Row("program", exact(LIVE), "keeps_running", -signal.SIGKILL,
                         (1.0, signal.SIGKILL), sandboxes_removed=False),
    "sigkill_at_2s": Row("program", exact(LIVE), "keeps_running", -signal.SIGKILL,
                         (2.0, signal.SIGKILL), sandboxes_removed=False),
    # A signal ends the tools at once, so the run ends well before the 5 s grace after it would.
    # Without namespaces each tool dies by its own parent-death signal, and what stays in its
    # group (the marker) is the guardian's to kill: the guardian outlives the program, also when
    # the program's whole process group is killed, as a CI job's cancellation does.
    "sigkill_at_1s_no_namespaces": Row("program", exact(LIVE), "keeps_running", -signal.SIGKILL,
                                       (1.0, signal.SIGKILL), sandboxes_removed=False,
                                       refused="namespaces"),
    "sigkill_of_its_group_no_namespaces": Row("program", exact(LIVE), "keeps_running",
                                              -signal.SIGKILL, (1.0, signal.SIGKILL),
                                              to_group=True, sandboxes_removed=False,
                                              refused="namespaces"),
    "sighup_at_1s": Row("program", [], "hang", 129, (1.0, signal.SIGHUP), within=4.0),
    "sigquit_at_1s": Row("program", [], "hang", 131, (1.0, signal.SIGQUIT), within=4.0),
    # head takes the first line and goes; the run notices at once, not after the 5 s grace a
    # signal would allow (4 s leaves room for a loaded machine's start-up), nor when its next
    # line comes: on two threads both hanging cases wait for their limits first.
    "report_piped_into_head": Row("program", ["--test-threads", "2"], "hang", 141, within=4.0,
                                  start={"head": True}),
    "tool_escapes_holding_pipes": Row("program", exact(SCAN), "escapes", 0),
    "tool_escapes_closing_pipes": Row("program", exact(SCAN), "escapes_closing_pipes", 0),
    "extra_descriptors_open": Row("program", exact(SCAN), "descriptors", 0,
                                  start={"descriptors": True}),
    "sigchld_ignored": Row("program", exact(SCAN), "none", 0, start={"sigchld_ignored": True}),
    "case_body_crashes": Row("crash_sample", [], "none", -signal.SIGABRT,
                             sandboxes_removed=False),
    # Cases run in parallel, each tool leaving a process in a session of its own: each run ends
    # its own and says so, and nothing is left for the end of the program. The process holds
    # the pipes, so that it has surely left the group when the grace ends its run.
    "tool_escapes_in_parallel_runs": Row("program", ["--format", "json"], "escapes", 0,
                                         leaky="left its process group and was killed"),
    "standard_output_closed": Row("program", exact(SCAN), "none", 1,
                                  start={"stdout_closed": True},
                                  says_once="error: cannot write the report: Bad file descriptor "
                                            "(os error 9)"),
    "no_close_range": Row("program", exact(SCAN), "descriptors", 0, refused="close_range",
                          start={"descriptors": True}),
    "no_close_range_no_namespaces": Row("program", exact(SCAN), "descriptors", 0,
                                        refused="namespaces,close_range_eperm",
                                        start={"descriptors": True}),
    # Only what cannot be promised is said: the end of the program finds nothing a tool left,
    # and takes the guardian for no leftover.
    "no_namespaces": Row("program", exact(SCAN), "none", 0, refused="namespaces",
                         says_once="clone(CLONE_NEWPID): Operation not permitted (os error 1)): a "
                                   "process a tool moves out of its process group is ended only "
                                   "when the program ends"),
    "no_namespaces_no_subreaper": Row("program", exact(SCAN), "none", 0,
                                      refused="namespaces,subreaper",
                                      says_once="prctl(PR_SET_CHILD_SUBREAPER): Operation not "
                                                "permitted (os error 1)): a process a tool moves "
                                                "out of its process group is not ended"),
}


class Failure(Exception):
    """A property of the row that did not hold."""


def require(holds, what):
    if not holds:
        raise Failure(what)


def markers(token):
    """Pids of live processes the run started: the marker processes, whose command line carries
    the token, and the tools, which have it in their environment (zombies have neither)."""
    found = []
    for entry in glob.glob("/proc/[0-9]*"):
        try:
            with open(f"{entry}/cmdline", "rb") as cmdline, open(f"{entry}/environ", "rb") as env:
                if token.encode() in cmdline.read() or token.encode() in env.read():
                    found.append(int(entry.rsplit("/", 1)[1]))
        except OSError:
            continue
    return [pid for pid in found if pid != os.getpid()]


def markers_left_after(token, seconds):
    deadline = time.monotonic() + seconds
    while True:
        left = markers(token)
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.02)


def wait_for_marker(token, seconds):
    deadline = time.monotonic() + seconds
    while not markers(token):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def start(row, executable, restricted_exec, environment):
    """The program as the row starts it, and the `head` reading its report if there is one."""
    options = dict(env=environment, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   start_new_session=True)
    descriptors = ()
    if row.start.get("descriptors"):
        descriptors = os.pipe()
        options["pass_fds"] = descriptors
    if row.start.get("sigchld_ignored"):
        options["preexec_fn"] = lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    if row.start.get("stdout_closed"):
        options["preexec_fn"] = lambda: os.close(1)
    command = [executable, *row.arguments]
    if row.refused:
        command = [restricted_exec, row.refused, *command]
    if row.start.get("head"):
        process = subprocess.Popen(command, stdout=subprocess.PIPE, **options)
        head = subprocess.Popen(["head", "-1"], stdin=process.stdout, stdout=subprocess.DEVNULL)
        process.stdout.close()  # only head reads the report now
    else:
        report = subprocess.PIPE if row.leaky else subprocess.DEVNULL
        process = subprocess.Popen(command, stdout=report, **options)
        head = None
    for descriptor in descriptors:
        os.close(descriptor)
    return process, head


def finish(process):
    try:
        report, errors = process.communicate(timeout=RUN_TIME_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise Failure(f"the run was still going after {RUN_TIME_LIMIT} s")
    return process.returncode, errors.decode("utf-8", "replace"), report or b""


def unnoted_cases(report, leaky):
    """The active cases whose event in the JSON report carries no leaky note holding leaky."""
    events = [json.loads(line) for line in report.decode("utf-8", "replace").splitlines()]
    ran = [event for event in events if event.get("event") in ("passed", "failed")]
    return [event.get("name") for event in ran if leaky not in event.get("leaky", "")] or (
        [] if ran else ["(no case ran)"])


def sandbox_homes(directory):
    return glob.glob(os.path.join(directory, ".tmp??????"))


def check_row(name, row, executables, restricted_exec, tmpdir):
    token = f"lifecycle-marker-{os.getpid()}-{name}-{time.time_ns()}"
    environment = dict(os.environ, TMPDIR=tmpdir, TRELL_FAULT=row.fault,
                       TRELL_FAULT_MARKER=token)
    started = time.monotonic()
    process, head = start(row, executables[row.program], restricted_exec, environment)
    try:
        if row.disturbance:
            seconds, signal_number = row.disturbance
            require(wait_for_marker(token, seconds), f"no marker process by {seconds} s")
            time.sleep(max(0.0, seconds - (time.monotonic() - started)))
            if row.to_group:
                os.killpg(process.pid, signal_number)
            else:
                process.send_signal(signal_number)
        status, errors, report = finish(process)
        took = time.monotonic() - started
    finally:
        if head is not None:
            head.wait()
    left = markers_left_after(token, MARKER_GONE_WITHIN)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    homes = sandbox_homes(tmpdir)
    for home in homes:
        shutil.rmtree(home, ignore_errors=True)
    require(status == row.status, f"exit status {status}, not {row.status}\n{errors}")
    require(not left, f"marker processes left {MARKER_GONE_WITHIN} s after the end: {left}")
    if row.sandboxes_removed:
        require(not homes, f"sandbox homes left: {homes}")
    if row.within:
        require(took < row.within, f"the run took {took:.1f} s, not under {row.within} s")
    if row.says_once:
        require(errors.count(row.says_once) == 1 and errors.count("\n") == 1,
                f"standard error is not the one line holding {row.says_once!r}:\n{errors}")
    if row.leaky:
        unnoted = unnoted_cases(report, row.leaky)
        require(not unnoted, f"cases without the leaky note {row.leaky!r}: {unnoted}")
    if row.program == "crash_sample":
        require("SIGABRT" in errors and "crashes" in errors and "runs_tool" in errors,
                f"no line naming SIGABRT and the running cases on standard error:\n{errors}")
    return f"{len(homes)} sandbox homes left and removed here" if homes else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--list", action="store_true", help="print the rows' names")
    parser.add_argument("--row", choices=sorted(ROWS))
    parser.add_argument("--program", help="file_drop_integration built against trell_fault")
    parser.add_argument("--crash-sample", help="crash_sample")
    parser.add_argument("--restricted-exec", help="platform_restricted_exec")
    arguments = parser.parse_args()
    if arguments.list:
        print(";".join(ROWS), end="")
        return 0
    if not (arguments.row and arguments.program and arguments.crash_sample and
            arguments.restricted_exec):
        parser.error("--row, --program, --crash-sample and --restricted-exec go together")
    executables = {"program": arguments.program, "crash_sample": arguments.crash_sample}
    with tempfile.TemporaryDirectory(prefix="lifecycle-") as tmpdir:
        try:
            detail = check_row(arguments.row, ROWS[arguments.row], executables,
                               arguments.restricted_exec, tmpdir)
        except Failure as failure:
            print(f"{arguments.row}: FAILED: {failure}")
            return 1
    print(f"{arguments.row}: ok{'; ' + detail if detail else ''}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
