#!/usr/bin/env python3
"""Stress and fault runs of file_drop_integration and trell.

Five phases, each bounded in count and time, each run under a private TMPDIR that is removed
afterwards:
  consecutive    the whole program many times in a row;
  concurrent     several whole programs at once while every CPU is kept busy;
  signals        SIGINT or SIGTERM at a random moment of a whole-program run, from when the
                 program blocks them (its first step): the status must be 130 or 143, or 0 when
                 the run had already finished and passed;
  kills          trell itself SIGKILLed at random instants of listener and download runs, many
                 times over the same drops, then run once more: every drop must end up exactly
                 once in the spool or the context, and no drop or claim file may stay behind;
  program_kills  the whole program SIGKILLed at random instants: within 1 s no trell process may
                 be left. A program killed so cannot remove its sandbox homes: they are counted,
                 and removed here.
After every run (but a SIGKILLed program's): no sandbox home (.tmp??????) left in the TMPDIR and
no trell process left. The signals, kills and program_kills phases fail unless a third of their
runs (of their rounds, for kills) were hit by a signal or a kill while still going, so that a
phase cannot pass by missing every run. Nothing here touches the network. Exit status 0 when
every phase passed, 1 otherwise. The kills phase lays out sandbox homes of its own;
sandbox_layout, built from the test side's fixtures module, tells it where everything lies, so
that nothing here restates the layout.
"""

import argparse
import glob
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

PROGRAM_TIME_LIMIT = 60  # seconds a whole-program run may take before it counts as hung
TOOL_TIME_LIMIT = 30  # seconds one trell run may take before it counts as hung
# The share of runs a phase must hit while they are still going: of the whole-program runs that
# get a signal or a SIGKILL, and of the kill rounds (a round is hit when one of its kills lands
# mid-run; later runs of a round often have nothing left to do and end before their kill).
MID_RUN_SHARE = 1 / 3
GONE_AFTER_PROGRAM_KILL = 1.0  # seconds in which a SIGKILLed program's tools must be gone


@dataclass(frozen=True)
class Sizes:
    consecutive: int
    concurrent_rounds: int
    concurrent_programs: int
    signals: int
    kill_rounds: int
    kills_per_round: int
    program_kills: int


SHORT = Sizes(consecutive=4, concurrent_rounds=2, concurrent_programs=3, signals=6,
              kill_rounds=12, kills_per_round=4, program_kills=6)
LONG = Sizes(consecutive=40, concurrent_rounds=10, concurrent_programs=8, signals=60,
             kill_rounds=120, kills_per_round=8, program_kills=60)


class Failure(Exception):
    """A property of a run that did not hold."""


def require(holds, what):
    if not holds:
        raise Failure(what)


# ---- what a run leaves behind ----

def running_processes_of(executable, tmpdir):
    """Pids of live processes of the given executable that this run started: each has the
    run's private TMPDIR in its environment (zombies have no executable and are not counted)."""
    target = os.path.realpath(executable)
    marker = f"TMPDIR={tmpdir}".encode()
    pids = []
    for entry in glob.glob("/proc/[0-9]*"):
        try:
            if os.readlink(f"{entry}/exe") != target:
                continue
            with open(f"{entry}/environ", "rb") as environ:
                if marker in environ.read().split(b"\0"):
                    pids.append(int(entry.rsplit("/", 1)[1]))
        except OSError:
            continue
    return pids


def wait_until_gone(executable, tmpdir, seconds=2.0):
    """The trell processes still running after a short settling time (killed ones need a moment
    to be reaped by init)."""
    deadline = time.monotonic() + seconds
    while True:
        left = running_processes_of(executable, tmpdir)
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.05)


def sandbox_homes_in(directory):
    return glob.glob(os.path.join(directory, ".tmp??????"))


def require_enough_mid_run(landed, sent, what):
    require(landed >= MID_RUN_SHARE * sent,
            f"only {landed} of {sent} {what} hit a run while it was going; too few to tell")


def require_nothing_left(tmpdir, trell):
    left = wait_until_gone(trell, tmpdir)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    require(not left, f"trell processes left behind: {left}")
    homes = sandbox_homes_in(tmpdir)
    require(not homes, f"sandbox homes left behind: {homes}")


# ---- the whole program ----

def start_program(program, tmpdir, arguments=()):
    environment = dict(os.environ, TMPDIR=tmpdir)
    return subprocess.Popen([program, *arguments], env=environment, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)


def finish(process, seconds):
    """The run's status and what it wrote; a run that outlives its time is killed and reported."""
    try:
        output, errors = process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise Failure(f"run still going after {seconds} s")
    return process.returncode, ((output or b"") + (errors or b"")).decode("utf-8", "replace")


def failure_of(process, what):
    """The report of a whole-program run that did not pass, or None."""
    status, output = finish(process, PROGRAM_TIME_LIMIT)
    return None if status == 0 else f"{what}: exit status {status}\n{output}"


def require_all_passed(failures, runs):
    """Runs go on after a failure, so the report says how often a fault shows, then the first."""
    failed = [failure for failure in failures if failure]
    require(not failed,
            f"{len(failed)} of {runs} runs failed; the first: {failed[0] if failed else ''}")


def phase_consecutive(paths, sizes, tmpdir):
    failures = []
    for run in range(sizes.consecutive):
        failures.append(failure_of(start_program(paths.program, tmpdir), f"run {run + 1}"))
        require_nothing_left(tmpdir, paths.trell)
    require_all_passed(failures, sizes.consecutive)


class BusyCpus:
    """One busy-looping child per CPU this process may run on (its affinity mask, which
    os.cpu_count() ignores), for as long as the object is in use."""

    def __enter__(self):
        loop = "while :; do :; done"
        self.children = [subprocess.Popen(["/bin/sh", "-c", loop], start_new_session=True)
                         for _ in range(len(os.sched_getaffinity(0)))]
        return self

    def __exit__(self, *_):
        for child in self.children:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()


def phase_concurrent(paths, sizes, tmpdir):
    failures = []
    with BusyCpus():
        for round_number in range(sizes.concurrent_rounds):
            runs = [start_program(paths.program, tmpdir)
                    for _ in range(sizes.concurrent_programs)]
            failures += [failure_of(process, f"round {round_number + 1}, program {index + 1}")
                         for index, process in enumerate(runs)]
            require_nothing_left(tmpdir, paths.trell)
    require_all_passed(failures, sizes.concurrent_rounds * sizes.concurrent_programs)


EXPECTED_STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143}


def wait_until_signals_are_taken(process, seconds):
    """Waits until the program's main thread blocks SIGINT and SIGTERM, which it does first
    thing, so that a signal is its to take: one that lands during exec or the dynamic loader's
    work ends any program by its default action. Also ends when the program has exited."""
    wanted = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with open(f"/proc/{process.pid}/status") as status:
                blocked = next(int(line.split()[1], 16) for line in status
                               if line.startswith("SigBlk:"))
        except (OSError, StopIteration, ValueError):
            return
        if blocked & wanted == wanted:
            return
        time.sleep(0.0005)


def phase_signals(paths, sizes, tmpdir, rng):
    interrupted = 0
    for run in range(sizes.signals):
        signal_number = rng.choice([signal.SIGINT, signal.SIGTERM])
        delay = rng.uniform(0.0, 3.5)
        process = start_program(paths.program, tmpdir)
        wait_until_signals_are_taken(process, PROGRAM_TIME_LIMIT)
        time.sleep(delay)
        process.send_signal(signal_number)
        status, output = finish(process, PROGRAM_TIME_LIMIT)
        allowed = {EXPECTED_STATUS[signal_number], 0}  # 1 would be a case that really failed
        require(status in allowed,
                f"run {run + 1}: {signal_number.name} after {delay:.3f} s gave status "
                f"{status}, not one of {sorted(allowed)}\n{output}")
        interrupted += status == EXPECTED_STATUS[signal_number]
        require_nothing_left(tmpdir, paths.trell)
    require_enough_mid_run(interrupted, sizes.signals, "signals")
    return f"{interrupted} of {sizes.signals} runs interrupted before they finished"


# ---- trell killed at random instants ----

@dataclass(frozen=True)
class Sandbox:
    """A sandbox home of the kills phase, laid out as the end-to-end program lays out its own:
    the paths come from sandbox_layout, which takes them from the test side's fixtures module, so
    this driver restates none of them."""
    layout: dict
    agent: str

    @property
    def home(self):
        return self.layout["home"]

    @property
    def work(self):
        return self.layout["work"]

    @property
    def drops(self):
        return self.layout["drops"]

    @property
    def spool(self):
        return self.layout["spool"]

    @property
    def context(self):
        return self.layout["context"]

    @property
    def environment(self):
        return self.layout["environment"]

    def drop(self, kind):
        return self.layout[f"{kind}_drop"]


def make_sandbox(layout_tool, tmpdir, agent):
    home = tempfile.mkdtemp(prefix=".tmp", dir=tmpdir)
    printed = subprocess.run([layout_tool, home, agent], check=True, capture_output=True)
    sandbox = Sandbox(json.loads(printed.stdout), agent)
    os.makedirs(sandbox.drops)
    return sandbox


def leave_drop(sandbox, kind, token):
    with open(sandbox.drop(kind), "w", encoding="utf-8") as drop:
        drop.write(f"stress drop {token}\nkind=\"{kind}\"\n")


def start_tool(trell, sandbox, arguments):
    environment = dict(os.environ, TMPDIR=os.path.dirname(sandbox.home), **sandbox.environment)
    return subprocess.Popen([trell, *arguments], cwd=sandbox.work, env=environment,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)


def kill_at_random_instant(process, window, rng):
    """Kills the run's whole group at a random instant of the window; true when the run was
    still going."""
    time.sleep(rng.uniform(0.0, window))
    still_going = process.poll() is None  # an unreaped child keeps its group, even as a zombie
    if still_going:
        os.killpg(process.pid, signal.SIGKILL)
    process.communicate()
    return still_going


def spool_bodies(sandbox):
    if not os.path.exists(sandbox.spool):
        return []
    connection = sqlite3.connect(f"file:{sandbox.spool}?mode=ro", uri=True, timeout=5)
    try:
        return [row[0] for row in connection.execute("SELECT body FROM messages ORDER BY id")]
    finally:
        connection.close()


def context_text(sandbox):
    if not os.path.exists(sandbox.context):
        return ""
    with open(sandbox.context, encoding="utf-8") as context:
        return context.read()


def occurrences(sandbox, token):
    in_spool = sum(str(body).count(token) for body in spool_bodies(sandbox))
    return in_spool + context_text(sandbox).count(token)


LISTENER = ["listen", "--setup", "--timeout", "5", "--pulse-interval", "1"]


def listener_arguments(agent):
    return ["poll", agent, *LISTENER]


def download_arguments(agent):
    return ["live", "psyche-download", agent]


@dataclass(frozen=True)
class Round:
    sandbox: Sandbox
    tokens: dict  # drop kind -> the unique text in that drop
    arguments: list  # the trell command line of every run of the round

    def describe(self):
        return f"{' '.join(self.arguments[:3])} with {'+'.join(self.tokens)}"


def prepare_round(paths, tmpdir, rng, number, listening):
    """A sandbox with fresh drops: one of either kind for a listener, both for a download."""
    agent = f"stress{number}-{os.getpid()}"
    sandbox = make_sandbox(paths.layout, tmpdir, agent)
    kinds = [rng.choice(["commune", "signoff"])] if listening else ["commune", "signoff"]
    tokens = {kind: f"{kind}-token-{number}-{rng.getrandbits(64):016x}" for kind in kinds}
    for kind, token in tokens.items():
        leave_drop(sandbox, kind, token)
    arguments = listener_arguments(agent) if listening else download_arguments(agent)
    return Round(sandbox, tokens, arguments)


def run_to_end(trell, round_, what):
    status, output = finish(start_tool(trell, round_.sandbox, round_.arguments), TOOL_TIME_LIMIT)
    require(status == 0, f"{what}: exit status {status}: {output}")


def require_each_drop_once(round_, what):
    for kind, token in round_.tokens.items():
        count = occurrences(round_.sandbox, token)
        require(count == 1, f"{what}: the {kind} drop is there {count} times, not once")
    left = os.listdir(round_.sandbox.drops)
    require(not left, f"{what}: files left in .claude: {left}")


def clean_run_seconds(paths, tmpdir, rng, listening):
    """How long one whole run of the command takes here, so kills can land across all of it."""
    round_ = prepare_round(paths, tmpdir, rng, "calibration", listening)
    try:
        started = time.monotonic()
        run_to_end(paths.trell, round_, f"a clean run ({round_.describe()})")
        return time.monotonic() - started
    finally:
        shutil.rmtree(round_.sandbox.home, ignore_errors=True)


def kill_round(paths, sizes, tmpdir, rng, number, windows):
    """One sandbox, its drops, several killed runs of one command, then a run to its end; gives
    how many kills landed while a run was still going."""
    listening = number % 2 == 0
    round_ = prepare_round(paths, tmpdir, rng, number, listening)
    try:
        mid_run = sum(
            kill_at_random_instant(start_tool(paths.trell, round_.sandbox, round_.arguments),
                                   windows[listening], rng)
            for _ in range(sizes.kills_per_round))
        what = f"round {number} ({round_.describe()})"
        run_to_end(paths.trell, round_, f"{what}, the run after the kills")
        require_each_drop_once(round_, what)
        return mid_run
    finally:
        shutil.rmtree(round_.sandbox.home, ignore_errors=True)


def phase_kills(paths, sizes, tmpdir, rng):
    # A little past a whole run, so that some kills come after the end too.
    windows = {listening: 1.2 * clean_run_seconds(paths, tmpdir, rng, listening)
               for listening in (True, False)}
    mid_run = 0
    rounds_hit = 0
    for number in range(sizes.kill_rounds):
        landed = kill_round(paths, sizes, tmpdir, rng, number, windows)
        mid_run += landed
        rounds_hit += landed > 0
        require_nothing_left(tmpdir, paths.trell)
    require_enough_mid_run(rounds_hit, sizes.kill_rounds, "kill rounds")
    return (f"{mid_run} of {sizes.kill_rounds * sizes.kills_per_round} kills landed mid-run, "
            f"in {rounds_hit} of {sizes.kill_rounds} rounds; "
            f"windows {windows[True] * 1000:.0f} ms (listener), "
            f"{windows[False] * 1000:.0f} ms (download)")


# ---- the whole program SIGKILLed ----

def phase_program_kills(paths, sizes, tmpdir, rng):
    """SIGKILL cannot be caught, so the program gets no chance to clean up: its tools must still
    be gone within a second (they die with their parent), while its sandbox homes stay behind."""
    mid_run = 0
    homes_left = 0
    for run in range(sizes.program_kills):
        delay = rng.uniform(0.0, 3.5)
        process = start_program(paths.program, tmpdir)
        time.sleep(delay)
        still_going = process.poll() is None
        if still_going:
            process.kill()
        process.communicate()
        mid_run += still_going
        left = wait_until_gone(paths.trell, tmpdir, GONE_AFTER_PROGRAM_KILL)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        require(not left, f"run {run + 1}: SIGKILL after {delay:.3f} s left trell processes "
                          f"{left} past {GONE_AFTER_PROGRAM_KILL} s")
        homes = sandbox_homes_in(tmpdir)
        homes_left += len(homes)
        for home in homes:
            shutil.rmtree(home, ignore_errors=True)
    require_enough_mid_run(mid_run, sizes.program_kills, "program kills")
    return (f"{mid_run} of {sizes.program_kills} kills landed mid-run; {homes_left} sandbox homes "
            f"were left by killed programs and removed here")


# ---- driver ----

@dataclass(frozen=True)
class Paths:
    program: str
    trell: str
    layout: str  # sandbox_layout, which prints where a sandbox home keeps what


PHASES = {
    "consecutive": lambda paths, sizes, tmpdir, rng: phase_consecutive(paths, sizes, tmpdir),
    "concurrent": lambda paths, sizes, tmpdir, rng: phase_concurrent(paths, sizes, tmpdir),
    "signals": phase_signals,
    "kills": phase_kills,
    "program_kills": phase_program_kills,
}


def run_phase(name, paths, sizes, seed):
    rng = random.Random(f"{seed}-{name}")
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="trell-stress-") as tmpdir:
        try:
            detail = PHASES[name](paths, sizes, tmpdir, rng)
            outcome = f"ok{'; ' + detail if detail else ''}"
        except Failure as failure:
            outcome = f"FAILED: {failure}"
    print(f"{name}: {outcome} ({time.monotonic() - started:.1f} s)", flush=True)
    return outcome.startswith("ok")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="file_drop_integration to run")
    parser.add_argument("--trell", required=True, help="the trell that program runs")
    parser.add_argument("--layout", required=True, help="sandbox_layout of the same build")
    parser.add_argument("--long", action="store_true", help="ten times as many runs")
    parser.add_argument("--seed", default=str(time.time_ns()), help="seed for the random moments")
    parser.add_argument("phases", nargs="*", metavar="PHASE",
                        help=f"phases to run, of {', '.join(PHASES)} (default: all)")
    arguments = parser.parse_args()
    unknown = [name for name in arguments.phases if name not in PHASES]
    if unknown:
        parser.error(f"unknown phase {unknown[0]!r}")
    return arguments


def main():
    # Ending by SIGTERM unwinds like Ctrl-C does, so the busy loops and temporary trees go too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    arguments = parse_arguments()
    paths = Paths(os.path.abspath(arguments.program), os.path.abspath(arguments.trell),
                  os.path.abspath(arguments.layout))
    sizes = LONG if arguments.long else SHORT
    print(f"seed {arguments.seed}", flush=True)
    results = [run_phase(name, paths, sizes, arguments.seed)
               for name in (arguments.phases or list(PHASES))]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
