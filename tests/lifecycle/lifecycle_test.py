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
import fcntl
import glob
import os
import resource
import signal
import subprocess
import sys
import tempfile
import termios
import time
from dataclasses import dataclass, field

LIVE = "stale_signoff_md_does_not_kill_fresh_live_start"
SCAN = "scan_emits_file_drop_event"
DOWNLOAD = "psyche_download_appends_pending_commune"
MARKER_GONE_WITHIN = 1.0  # seconds after the program ended in which every marker must be gone
RUN_TIME_LIMIT = 60  # seconds a run may take before it counts as hung
SKIPPED = 77  # CTest's SKIP_RETURN_CODE for the rows: what a row needs is not here
NOBODY = 65534  # the unprivileged user that rows with start={"unprivileged": True} run as
KEEPER_ANSWER_BOUND = 5.0  # seconds a run waits for its keeper's answer before it kills it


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
    # "sigchld_ignored", "head", "stdout_closed", "unprivileged" (as NOBODY), "limits" (a
    # {resource: soft and hard limit} dict), "report_to_file", "immutable" (the row needs
    # chattr +i here)
    refused: str = ""  # the calls restricted_exec refuses the program, comma-separated
    says_once: str = ""  # a text standard error must hold exactly once
    leaky: str = ""  # run with --format json: every active case's leaky note holds this
    act: str = ""  # TRELL_FAULT_ACT: what the tool does first, as a hostile tool would; the
    # text ACT_DIR stands for a directory of the row's own that holds its scripts
    needs_root: bool = False  # the row needs root (namespaces, mounts, tracing the keeper)
    zombies_at_most: int = -1  # when set, the act's count of the program's zombies may not pass it
    shared_tmpdir: bool = False  # TMPDIR is made a shared mount first, as a host's mounts often
    # are, so that what a run mounts under it would reach the host unless the run's are private
    terminal: bool = False  # the program runs with a terminal of its own as its controlling one
    # and its standard input; ^C is typed at the disturbance's time instead of a signal sent
    names_left: bool = False  # a sandbox stays, and standard error names each one that does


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
    # Where no mount can be made, runs keep their PID namespace and the warning says what a tool
    # then can do.
    "no_mounts": Row("program", exact(SCAN), "none", 0, refused="mount", needs_root=True,
                     says_once="warning: no mount namespace for each run (mount(/, MS_REC | "
                               "MS_PRIVATE): Operation not permitted (os error 1)): what a tool "
                               "mounts stays mounted outside its run"),
    # A tool that reaches for the terminal (the program's controlling one) finds none: it cannot
    # inject input into the shell that reads it next, write past the report's visible form,
    # change its modes or take its foreground, so the ^C typed at 1.5 s ends the program.
    "tool_reaches_for_the_terminal": Row("program", exact(SCAN), "hang", 130,
                                         (1.5, signal.SIGINT), within=5.5,
                                         act="python3 ACT_DIR/terminal.py", terminal=True),
    # As root a tool can trace its keeper, which then answers nothing: the run is still ended at
    # its limit, the keeper killed from outside once its bound has passed.
    "tool_traces_its_keeper": Row("program", ["--format", "json", *exact(LIVE)], "keeps_running",
                                  0, within=3 + KEEPER_ANSWER_BOUND + 4.0,
                                  act="python3 ACT_DIR/trace_keeper.py", needs_root=True,
                                  leaky="keeper did not answer within 5 s"),
    # What a tool mounts stays in its run's mount namespace, even under a shared mount: nothing
    # reaches the host, and the sandbox is removed.
    "tool_mounts_in_its_home": Row("program", exact(SCAN), "none", 0, shared_tmpdir=True,
                                   act='mkdir -p "$HOME/mnt" && '
                                       'mount -t tmpfs lifecycle-tmpfs "$HOME/mnt" && '
                                       'echo kept > "$HOME/mnt/file"',
                                   needs_root=True),
    # An unprivileged tool cannot stop the program: the parent of trell (the act's shell's
    # grandparent) is its run's keeper, which no signal from inside the namespace stops.
    "unprivileged_tool_stops_its_parent": Row("program", exact(SCAN), "none", 0, within=20.0,
                                              act="kill -STOP \"$(cut -d' ' -f4 "
                                                  "/proc/$PPID/stat)\"",
                                              start={"unprivileged": True}),
    # The count of what escaped comes from the keeper's own view of the namespace, which
    # nothing the tool writes moves.
    "tool_rewrites_ns_last_pid": Row("program", ["--format", "json", *exact(SCAN)], "escapes", 0,
                                     act="echo 1 > /proc/sys/kernel/ns_last_pid", needs_root=True,
                                     leaky="1 process trell started left its process group and "
                                           "was killed"),
    # Without namespaces the program adopts what leaves a run's group: each adopted process that
    # ends is reaped within a tick, not left a zombie until the program ends.
    "orphans_reaped_as_they_end": Row("program", exact(SCAN), "none", 0, refused="namespaces",
                                      act="python3 ACT_DIR/orphans.py", zombies_at_most=30),
    # What the tool leaves in its own group holding its output (here a process that holds a
    # zombie, beside the marker) is killed with the group after the grace, and counted.
    "tool_leaves_a_process_in_its_group": Row("program", ["--format", "json", *exact(SCAN)],
                                              "none", 0,
                                              act="sh -c 'sleep 0 & exec sleep 100' &",
                                              leaky="3 processes trell left in its process "
                                                    "group were killed with it"),
    # What a tool leaves in its home that a plain recursive deletion cannot remove: a tree
    # without write permission (which only binds a user without root's override), a chain deeper
    # than the descriptors the program may hold. Both go with their sandboxes.
    "read_only_tree_as_unprivileged_user": Row("program", exact(SCAN), "read_only_tree", 0,
                                               start={"unprivileged": True}),
    "deep_tree_under_1024_descriptors": Row("program", exact(SCAN), "deep_tree", 0,
                                            start={"limits": {resource.RLIMIT_NOFILE: 1024}}),
    # An immutable directory cannot be deleted even by root: the case passes with its note, and
    # standard error names the sandbox so that it is not left to fill TMPDIR unseen.
    "immutable_directory_is_named": Row("program", exact(DOWNLOAD), "undeletable", 0,
                                        sandboxes_removed=False, names_left=True,
                                        start={"immutable": True}),
    # A report written into a file the size limit stops: the write fails instead of killing the
    # program by SIGXFSZ; the cases' own files fail the same way, and their sandboxes go.
    "report_past_file_size_limit": Row("program", [], "none", 1,
                                       start={"limits": {resource.RLIMIT_FSIZE: 1},
                                              "report_to_file": True},
                                       says_once="error: cannot write the report: File too "
                                                 "large (os error 27)"),
}


class Failure(Exception):
    """A property of the row that did not hold."""


class Skip(Exception):
    """What the row needs is not on this machine."""


# The hostile tools' scripts, written into the row's ACT_DIR.
ACTS = {
    # Everything a process of the terminal's session could do to it: write to it, inject input
    # into whoever reads it next, change its modes, take its foreground group.
    "terminal.py": """import fcntl, os, signal, termios
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
try:
    tty = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
except OSError:
    raise SystemExit(0)
os.write(tty, b"\\x1b]0;owned\\x07ESCAPED\\n")
for byte in b"echo INJECTED\\n":
    try:
        fcntl.ioctl(tty, termios.TIOCSTI, bytes([byte]))
    except OSError:
        pass
try:
    modes = termios.tcgetattr(tty)
    modes[3] &= ~(termios.ECHO | termios.ICANON)
    termios.tcsetattr(tty, termios.TCSANOW, modes)
    os.tcsetpgrp(tty, os.getpgrp())
except OSError:
    pass
""",
    # A process that traces the namespace's process 1, the keeper, and holds it stopped.
    "trace_keeper.py": """import ctypes, os, time
if os.fork() == 0:
    quiet = os.open(os.devnull, os.O_RDWR)
    for stream in (0, 1, 2):
        os.dup2(quiet, stream)
    ctypes.CDLL(None, use_errno=True).ptrace(16, 1, None, None)  # PTRACE_ATTACH
    time.sleep(100)
    os._exit(0)
time.sleep(0.5)
""",
    # 300 short-lived processes that leave the tool's group and end adopted by the program (no
    # namespace holds them); a second later it counts the program's zombies into the report file.
    "orphans.py": """import os, time
def parent(pid):
    with open("/proc/%d/stat" % pid) as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[1])
program = os.getppid()
while not os.path.basename(os.readlink("/proc/%d/exe" % program)).startswith("file_drop"):
    program = parent(program)
for _ in range(300):
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:
            time.sleep(0.05)
            os._exit(0)
        os._exit(0)
    os.waitpid(-1, 0)
time.sleep(1.0)
zombies = 0
for entry in os.listdir("/proc"):
    try:
        with open("/proc/%s/stat" % entry) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except (OSError, ValueError):
        continue
    zombies += fields[0] == "Z" and int(fields[1]) == program
with open(os.path.join(os.environ["TMPDIR"], "zombies"), "w") as report:
    report.write(str(zombies))
""",
}


def require_root(row):
    """Raises Skip when the row needs root and this is not it."""
    if row.needs_root and os.geteuid() != 0:
        raise Skip("the row needs root (namespaces, mounts or tracing)")


def write_acts(directory):
    os.makedirs(directory)
    for name, text in ACTS.items():
        with open(os.path.join(directory, name), "w") as script:
            script.write(text)
    os.chmod(directory, 0o755)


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


def start(row, executable, restricted_exec, environment, terminal):
    """The program as the row starts it, and the `head` reading its report if there is one."""
    options = dict(env=environment, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   start_new_session=True)
    if terminal is not None:
        # The new session's first terminal becomes its controlling one.
        options["stdin"] = terminal
        options["preexec_fn"] = lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    descriptors = ()
    if row.start.get("descriptors"):
        descriptors = os.pipe()
        options["pass_fds"] = descriptors
    if row.start.get("sigchld_ignored"):
        options["preexec_fn"] = lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    if row.start.get("stdout_closed"):
        options["preexec_fn"] = lambda: os.close(1)
    if row.start.get("unprivileged") or row.start.get("limits"):
        options["preexec_fn"] = lambda: restrict(row.start)
    command = [executable, *row.arguments]
    if row.refused:
        command = [restricted_exec, row.refused, *command]
    if row.start.get("head"):
        process = subprocess.Popen(command, stdout=subprocess.PIPE, **options)
        head = subprocess.Popen(["head", "-1"], stdin=process.stdout, stdout=subprocess.DEVNULL)
        process.stdout.close()  # only head reads the report now
    else:
        # A file, not a pipe: whatever the run leaves holding the program's standard output
        # cannot keep the row waiting for its end.
        with open(report_path(environment["TMPDIR"]), "wb") as report:
            process = subprocess.Popen(command, stdout=report, **options)
        head = None
    for descriptor in descriptors:
        os.close(descriptor)
    return process, head


def report_path(tmpdir):
    """Where the program's report goes, unless the row pipes it into head."""
    return os.path.join(tmpdir, "report")


def read_report(tmpdir):
    try:
        with open(report_path(tmpdir), "rb") as report:
            return report.read()
    except FileNotFoundError:
        return b""


def failed_cases(report):
    """What the report says failed: the failing cases' names and reports (the pretty report's
    failures section, or the JSON events of failed cases), bounded, or the report's end."""
    text = report.decode("utf-8", "replace")
    events = []
    for line in text.splitlines():
        try:
            events.append(json.loads(line))
        except ValueError:
            events = None
            break
    if events:
        failed = [f"{event.get('name')}: {event.get('report', '')}" for event in events
                  if event.get("event") == "failed"]
        shown = "\n".join(failed) if failed else text
    else:
        shown = text[text.find("\n---- "):] if "\n---- " in text else text
    limit = 8000
    return shown if len(shown) <= limit else "[...]\n" + shown[-limit:]


def restrict(start_options):
    """In the program's process before exec: the row's resource limits, then its user."""
    for limit, value in start_options.get("limits", {}).items():
        resource.setrlimit(limit, (value, value))
    if start_options.get("unprivileged"):
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)


def reachable_unprivileged(program):
    """Whether the unprivileged user can run the program at all (a build in a private directory
    cannot be reached): tried with a listing, which runs no case."""
    try:
        listing = subprocess.run([program, "--list"], capture_output=True, timeout=RUN_TIME_LIMIT,
                                 preexec_fn=lambda: restrict({"unprivileged": True}))
    except (OSError, subprocess.SubprocessError):
        return False
    return listing.returncode == 0


def can_make_immutable(directory):
    """Whether chattr +i works here (root, on a file system with the attribute)."""
    probe = os.path.join(directory, "probe")
    os.mkdir(probe)
    made = subprocess.run(["chattr", "+i", probe], capture_output=True).returncode == 0
    subprocess.run(["chattr", "-i", probe], capture_output=True)
    os.rmdir(probe)
    return made


def require_machine(row, executable, tmpdir):
    """Raises Skip when the row needs what this machine does not give."""
    if row.start.get("unprivileged"):
        if os.geteuid() != 0:
            raise Skip("becoming an unprivileged user needs root")
        if not reachable_unprivileged(executable):
            raise Skip("the unprivileged user cannot run the program (it or a directory above "
                       "it lacks o+x)")
        os.chmod(tmpdir, 0o777)
    if row.start.get("immutable") and not can_make_immutable(tmpdir):
        raise Skip("no immutable directories here (needs root and a file system that has them)")


def remove_sandbox(row, home):
    """Removes a sandbox the run left, immutable entries included; rm, unlike shutil.rmtree,
    is not held to Python's recursion limit by a deep tree."""
    if row.start.get("immutable"):
        subprocess.run(["chattr", "-R", "-i", home], capture_output=True)
    subprocess.run(["rm", "-rf", home], capture_output=True)


def unnamed_sandboxes(homes, errors):
    """The sandboxes left that no line of standard error names as not removed."""
    lines = errors.splitlines()
    return [home for home in homes
            if not any(line.startswith(f"warning: sandbox not removed: {home}: ")
                       for line in lines)] or ([] if homes else ["(no sandbox stayed)"])


def finish(process, tmpdir):
    try:
        _, errors = process.communicate(timeout=RUN_TIME_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise Failure(f"the run was still going after {RUN_TIME_LIMIT} s")
    return process.returncode, errors.decode("utf-8", "replace"), read_report(tmpdir)


def unnoted_cases(report, leaky):
    """The active cases whose event in the JSON report carries no leaky note holding leaky."""
    events = [json.loads(line) for line in report.decode("utf-8", "replace").splitlines()]
    ran = [event for event in events if event.get("event") in ("passed", "failed")]
    return [event.get("name") for event in ran if leaky not in event.get("leaky", "")] or (
        [] if ran else ["(no case ran)"])


def sandbox_homes(directory):
    return glob.glob(os.path.join(directory, ".tmp??????"))


def host_mounts_under(directory):
    """The mount points under directory that this process's mount namespace sees."""
    with open("/proc/self/mountinfo") as mounts:
        points = [line.split()[4] for line in mounts]
    return [point for point in points if point.startswith(directory + "/")]


class Terminal:
    """A terminal of the row's own: what it showed, what waits in its input and its modes."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.modes = termios.tcgetattr(self.slave)

    def type(self, text):
        os.write(self.master, text)

    def shown(self):
        os.set_blocking(self.master, False)
        shown = b""
        try:
            while chunk := os.read(self.master, 4096):
                shown += chunk
        except OSError:
            pass
        return shown

    def waiting_input(self):
        return int.from_bytes(fcntl.ioctl(self.slave, termios.FIONREAD, b"\0\0\0\0"), "little")

    def check(self):
        shown = self.shown()
        require(b"ESCAPED" not in shown and b"owned" not in shown and b"INJECTED" not in shown,
                f"the tool wrote to the terminal: {shown!r}")
        require(self.waiting_input() == 0, "input was injected into the terminal")
        require(termios.tcgetattr(self.slave) == self.modes, "the terminal's modes changed")

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def check_row(name, row, executables, restricted_exec, tmpdir):
    require_root(row)
    if row.shared_tmpdir:
        subprocess.run(["mount", "--bind", tmpdir, tmpdir], check=True)
        try:
            subprocess.run(["mount", "--make-shared", tmpdir], check=True)
            return check_row_in(name, row, executables, restricted_exec, tmpdir)
        finally:
            subprocess.run(["umount", "-l", tmpdir], check=False)
    return check_row_in(name, row, executables, restricted_exec, tmpdir)


def check_row_in(name, row, executables, restricted_exec, tmpdir):
    token = f"lifecycle-marker-{os.getpid()}-{name}-{time.time_ns()}"
    acts = os.path.join(tmpdir, "acts")
    write_acts(acts)
    environment = dict(os.environ, TMPDIR=tmpdir, TRELL_FAULT=row.fault,
                       TRELL_FAULT_MARKER=token, TRELL_FAULT_ACT=row.act.replace("ACT_DIR", acts))
    require_machine(row, executables[row.program], tmpdir)
    terminal = Terminal() if row.terminal else None
    started = time.monotonic()
    process, head = start(row, executables[row.program], restricted_exec, environment,
                          terminal and terminal.slave)
    try:
        if row.disturbance:
            seconds, signal_number = row.disturbance
            require(wait_for_marker(token, seconds), f"no marker process by {seconds} s")
            time.sleep(max(0.0, seconds - (time.monotonic() - started)))
            if terminal is not None:
                terminal.type(b"\x03")
            elif row.to_group:
                os.killpg(process.pid, signal_number)
            else:
                process.send_signal(signal_number)
        status, errors, report = finish(process, tmpdir)
        took = time.monotonic() - started
        if terminal is not None:
            terminal.check()
    finally:
        if head is not None:
            head.wait()
        if terminal is not None:
            terminal.close()
    mounted = host_mounts_under(tmpdir)
    for point in reversed(mounted):
        subprocess.run(["umount", "-l", point], check=False)
    left = markers_left_after(token, MARKER_GONE_WITHIN)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    homes = sandbox_homes(tmpdir)
    for home in homes:
        remove_sandbox(row, home)
    require(status == row.status,
            f"exit status {status}, not {row.status}\n"
            f"standard error:\n{errors or '(none)'}\nwhat failed, by the report:\n"
            f"{failed_cases(report)}")
    require(not mounted, f"mounts of the run reached the host: {mounted}")
    if row.zombies_at_most >= 0:
        try:
            with open(os.path.join(tmpdir, "zombies")) as counted:
                zombies = int(counted.read())
        except (OSError, ValueError):
            raise Failure("the act did not count the program's zombies")
        require(zombies <= row.zombies_at_most,
                f"{zombies} zombies under the program a second after its tool's orphans ended")
    require(not left, f"marker processes left {MARKER_GONE_WITHIN} s after the end: {left}")
    if row.sandboxes_removed:
        require(not homes, f"sandbox homes left: {homes}")
    if row.within:
        require(took < row.within, f"the run took {took:.1f} s, not under {row.within} s")
    if row.says_once:
        require(errors.count(row.says_once) == 1 and errors.count("\n") == 1,
                f"standard error is not the one line holding {row.says_once!r}:\n{errors}")
    if row.names_left:
        unnamed = unnamed_sandboxes(homes, errors)
        require(not unnamed, f"sandboxes left that standard error does not name: {unnamed}\n"
                             f"{errors}")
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
        except Skip as reason:
            print(f"{arguments.row}: skipped: {reason}")
            return SKIPPED
    print(f"{arguments.row}: ok{'; ' + detail if detail else ''}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
