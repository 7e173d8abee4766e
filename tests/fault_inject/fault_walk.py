#!/usr/bin/env python3
"""Fails every file-system call of trell's runs in turn and checks that no drop is lost or doubled.

For each run below, a clean run under the preload library (libfault_inject) first counts the calls
of each class (write, sync, rename, unlink, open for writing, truncate, mkdir) and logs them in
order. Then, for every call of every class and for EIO and ENOSPC, a fresh sandbox gets the run's
drops, a run is made with that one call failing, and a clean run follows. Every write and sync is
also failed once more as one that landed: the call is made, only its answer is EIO, and every
later call of its class fails, as on a device gone bad after taking the data (so a spool row or a
section whose commit "failed" can be there after all). And every call is made once more the point
at which the run is killed (SIGKILL; a write is made halfway first, so that its file is left torn).
The conditions:

- in the clean run, each drop's claim (its rename) comes first, then a sync of the drop
  directory, and only then the first write to the spool or the context;
- no run crashes (ends by a signal other than the kill it was given) or hangs (a run has
  RUN_LIMIT seconds);
- a run that succeeds has already delivered every drop, once, in the order of its kind
  (communes first), into a spool that has its index, and left no drop or claim behind;
- a run that fails says why in one line on standard error ("trell: ...") and exits non-zero, it
  has delivered no drop twice, a claim it says it left is there, and it leaves no temporary file
  that was not there before (unless the removal of one was the call that failed); when its
  failed call (found in its log) came before it delivered anything (before the first write to a
  destination after the sync of the drop directory, and before it removed a claim), the drop
  directory is as it found it;
- no run gives back under its own name a drop that was there only as a claim before the run;
- after the clean run every drop is delivered exactly once (spool rows, context sections and keys)
  and the drop directory is empty; after a live start the registry holds the agent once;
- what a context held before a run is never changed, and after the clean run it is followed by
  whole sections only, one per drop (a part of a section left by a killed or failed append is
  gone);
- a run killed at any call leaves what the clean run needs to deliver every drop exactly once.

What a killed run leaves for the runs after it is walked by fault_sequences.py, with these checks.

It is a script rather than a C++ test because it streams a live session's standard error and
signals it once the session is up, which the test side's child runner does not offer. The places
it inspects are trell's documented files (README, "Files"), written once in `AgentFiles`.

Usage: fault_walk.py --trell PATH --preload PATH [--jobs N] [--only NAME]
"""

import argparse
import concurrent.futures
import dataclasses
import json
import os
import pathlib
import re
import selectors
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

CLASSES = ("write", "sync", "rename", "unlink", "open", "truncate", "mkdir")
ERRNOS = ("EIO", "ENOSPC")
LANDED_CLASSES = ("write", "sync")  # failed once more as calls that landed
LANDED = "EIO landed"  # a fault point's error when its call landed
KILLED = "SIGKILL"  # a fault point's error when the run is killed at its call
LEFT_CLAIM = re.compile(r"cannot remove the claim of a delivered drop, (.+?), which")
RUN_LIMIT = 10.0
AGENT = "walk"
LIVE_STARTED = "live session of"
EMPTY_REGISTRY = '{"ids":[],"last_used":""}'


@dataclasses.dataclass(frozen=True)
class Scenario:
    """One run of trell to walk: its drops, its arguments and where its drops go."""

    name: str  # shown in every report line
    kinds: tuple  # the drops left before the run, in this order
    arguments: tuple  # trell's command line after the program
    destination: str  # "spool" or "context"
    live: bool = False  # a live start: ended with SIGTERM once it is up
    context: str = None  # the context the agent has before the run, or None for none yet
    torn: str = None  # the part of a section that a killed append left after the context, with
    #                   its undo record naming the context's length
    spool: str = None  # SQL that makes the spool an older trell left (no index), or None for none


SCENARIOS = (
    Scenario("listener_commune", ("commune",),
             ("poll", AGENT, "listen", "--setup", "--timeout", "800", "--pulse-interval", "3"),
             "spool"),
    Scenario("listener_signoff", ("signoff",),
             ("poll", AGENT, "listen", "--setup", "--timeout", "800"), "spool"),
    Scenario("listener_both", ("commune", "signoff"),
             ("poll", AGENT, "listen", "--setup", "--timeout", "800"), "spool"),
    Scenario("listener_older_spool", ("commune",),
             ("poll", AGENT, "listen", "--setup", "--timeout", "800", "--pulse-interval", "3"),
             "spool", spool="CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                            " body TEXT NOT NULL, delivered INTEGER NOT NULL DEFAULT 0,"
                            " claim_key TEXT UNIQUE, created_at TEXT NOT NULL);"
                            " INSERT INTO messages (body, delivered, created_at)"
                            " VALUES ('an earlier message', 1, '2026-01-01T00:00:00Z');"),
    Scenario("download_both", ("commune", "signoff"), ("live", "psyche-download", AGENT),
             "context"),
    Scenario("download_into_context", ("commune", "signoff"), ("live", "psyche-download", AGENT),
             "context", context=f"# Live context of {AGENT}\n\nearlier text, no line end"),
    Scenario("download_after_torn_append", ("commune", "signoff"),
             ("live", "psyche-download", AGENT), "context",
             context=f"# Live context of {AGENT}\n\nearlier text\n",
             torn="\n## Pending Commune (written 2026-01-01T00:00:00Z)\n"
                  f"<!-- trell drop .{AGENT}-commune.md.context-claim.torn -->\nwalked comm"),
    Scenario("live_start_stale_signoff", ("signoff",), ("live", "start", AGENT, "--period", "60"),
             "context", live=True),
)


class AgentFiles:
    """The files of the agent in one sandbox, as the README documents them."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.home = self.root / "home"
        self.work = self.home / "work"
        self.drop_dir = self.work / ".claude"
        self.data_home = self.home / ".qel"
        self.spool = self.data_home / "trellery" / f"{AGENT}-psyche" / "spool.db"
        self.context = self.data_home / "psyches" / "tracked" / "agents" / AGENT / "live_context.md"
        self.context_undo = self.context.parent / ".live_context.append"
        self.registry = self.home / ".claude" / "LIVE_AGENT_IDS.json"

    def drop(self, kind):
        return self.drop_dir / f"{AGENT}-{kind}.md"


def body_of(kind):
    return f"walked {kind} drop"


@dataclasses.dataclass
class Outcome:
    """What one run did."""

    status: object  # the exit status, negative for a signal, None when it hung
    stderr: str  # everything it wrote to standard error
    counts: dict  # the calls of each class, and "injected"
    started: bool = False  # a live start reported that its session is up
    calls: tuple = ()  # the logged calls in order, (class, function, file), when asked for


def environment(files, preload, counts, fault, log):
    env = dict(os.environ)
    env.update(HOME=str(files.home), QEL_HOME=str(files.data_home), QEL_TRAMPOLINE_GUARD="1",
               LD_PRELOAD=preload, FAULT_INJECT_COUNTS=str(counts))
    for key in ("FAULT_INJECT_CLASS", "FAULT_INJECT_NTH", "FAULT_INJECT_ERRNO",
                "FAULT_INJECT_LANDED", "FAULT_INJECT_LOG"):
        env.pop(key, None)
    if fault:
        name, nth, error = fault
        env.update(FAULT_INJECT_CLASS=name, FAULT_INJECT_NTH=str(nth),
                   FAULT_INJECT_ERRNO=error.split()[0])
        if error == LANDED:
            env.update(FAULT_INJECT_LANDED="1")
        if error == KILLED:
            env.update(FAULT_INJECT_KILLED="1")
    if log:
        env.update(FAULT_INJECT_LOG=str(log))
    return env


def read_counts(path):
    counts = {}
    if path.exists():
        for line in path.read_text().splitlines():
            name, number = line.split()
            counts[name] = int(number)
    return counts


def wait_live(process):
    """Reads a live start's standard error until it is up or ends, then stops it with SIGTERM."""
    deadline = time.monotonic() + RUN_LIMIT
    text, started = b"", False
    with selectors.DefaultSelector() as selector:
        selector.register(process.stderr, selectors.EVENT_READ)
        while not started and time.monotonic() < deadline:
            if not selector.select(timeout=max(0.0, deadline - time.monotonic())):
                continue
            chunk = os.read(process.stderr.fileno(), 65536)
            if not chunk:
                break
            text += chunk
            started = LIVE_STARTED.encode() in text
    if started:
        process.send_signal(signal.SIGTERM)
    try:
        rest = process.communicate(timeout=max(0.1, deadline - time.monotonic()))[1]
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        return None, text, started
    return process.returncode, text + rest, started


def read_log(path):
    if not path.exists():
        return ()
    return tuple(tuple(line.split(" ", 2)) for line in path.read_text().splitlines())


def run(trell, preload, scenario, files, fault, label, log=False):
    counts_file = files.root / f"counts-{label}"
    log_file = files.root / f"log-{label}" if log else None
    command = [trell, *scenario.arguments]
    env = environment(files, preload, counts_file, fault, log_file)
    with subprocess.Popen(command, cwd=files.work, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) as process:
        if scenario.live:
            status, stderr, started = wait_live(process)
        else:
            started = False
            try:
                stderr = process.communicate(timeout=RUN_LIMIT)[1]
                status = process.returncode
            except subprocess.TimeoutExpired:
                process.kill()
                stderr = process.communicate()[1]
                status = None
    return Outcome(status, stderr.decode(errors="replace"), read_counts(counts_file), started,
                   read_log(log_file) if log else ())


def make_sandbox(scenario):
    files = AgentFiles(tempfile.mkdtemp(prefix="trell-walk."))
    files.drop_dir.mkdir(parents=True)
    files.registry.parent.mkdir(parents=True, exist_ok=True)
    files.registry.write_text(EMPTY_REGISTRY)
    for kind in scenario.kinds:
        files.drop(kind).write_text(body_of(kind))
    if scenario.context is not None:
        files.context.parent.mkdir(parents=True)
        files.context.write_text(scenario.context + (scenario.torn or ""))
    if scenario.torn is not None:
        files.context_undo.write_text(f"{len(scenario.context.encode())}\n")
    if scenario.spool is not None:
        files.spool.parent.mkdir(parents=True)
        connection = sqlite3.connect(files.spool)
        try:
            connection.executescript(scenario.spool)
        finally:
            connection.close()
    return files


def drop_dir_listing(files):
    """The drop directory's names with their contents: what a run that gives back leaves."""
    return {path.name: path.read_bytes() for path in files.drop_dir.iterdir()}


def held_as_claims(scenario, files, listing):
    """The kinds that `listing` holds only under claim names, none under the drop's own name."""
    return [kind for kind in scenario.kinds if files.drop(kind).name not in listing and any(
        name.startswith(f".{files.drop(kind).name}.") for name in listing)]


@dataclasses.dataclass
class Arrived:
    """What of the drops has arrived at the scenario's destination."""

    found: dict  # how often each drop's body is there, by kind
    keys: int  # how many delivery keys are there
    order: list  # the kinds in the order they arrived (each arrival once)
    indexed: bool = True  # the spool has its index of the undelivered rows (a context: True)


def spool_rows(files):
    """The spool's bodies and keys in id order, and whether it has its index; nothing when there
    is no spool or no table yet."""
    if not files.spool.exists():
        return None
    # A copy is read, so that the reader neither recovers nor checkpoints trell's own journal.
    copy = files.root / "spool-copy.db"
    for suffix in ("", "-wal"):
        if pathlib.Path(f"{files.spool}{suffix}").exists():
            shutil.copyfile(f"{files.spool}{suffix}", f"{copy}{suffix}")
    connection = sqlite3.connect(copy)
    try:
        names = {row[0] for row in connection.execute("SELECT name FROM sqlite_master")}
        if "messages" not in names:
            return None
        rows = connection.execute("SELECT body, claim_key FROM messages ORDER BY id").fetchall()
        return rows, "messages_undelivered" in names
    finally:
        connection.close()
        for suffix in ("", "-wal", "-shm", "-journal"):
            pathlib.Path(f"{copy}{suffix}").unlink(missing_ok=True)


def deliveries(scenario, files):
    """What of the scenario's drops has arrived at its destination."""
    if scenario.destination == "context":
        text = files.context.read_text() if files.context.exists() else ""
        places = sorted((match.start(), kind) for kind in scenario.kinds
                        for match in re.finditer(re.escape(body_of(kind)), text))
        return Arrived({kind: text.count(body_of(kind)) for kind in scenario.kinds},
                       text.count("<!-- trell drop "), [kind for _, kind in places])
    spool = spool_rows(files)
    if spool is None:
        return Arrived({kind: 0 for kind in scenario.kinds}, 0, [], False)
    rows, indexed = spool
    order = [kind for body, _ in rows for kind in scenario.kinds if body_of(kind) in body]
    return Arrived({kind: order.count(kind) for kind in scenario.kinds},
                   sum(key is not None for _, key in rows), order, indexed)


def succeeded(scenario, outcome):
    if scenario.live:
        return outcome.started and outcome.status == 128 + signal.SIGTERM
    return outcome.status == 0


def error_lines(outcome):
    return [line for line in outcome.stderr.splitlines() if LIVE_STARTED not in line]


def temporary_files(files):
    return sorted(str(path.relative_to(files.home)) for path in files.home.rglob("*.tmp"))


# A whole section of one of the walk's drops, as the context holds it.
WHOLE_SECTION = (r"\n## Pending (?:Commune|Signoff) \(written [0-9T:Z-]+\)\n<!-- trell drop \S+ -->\n"
                 rf"(?:{body_of('commune')}\n|<trell_pending_signoff id=\"{AGENT}\">\n"
                 rf"{body_of('signoff')}\n</trell_pending_signoff>\n)")


def section_problems(scenario, text):
    """After a run that succeeded, the context is what it was (or a new title line) followed by
    one whole section per drop and nothing else."""
    before = scenario.context if scenario.context is not None else text[:text.find("\n") + 1]
    rest = text[len(before):] if text.startswith(before) else text
    if not before.endswith("\n") and rest.startswith("\n"):
        rest = rest[1:]
    if not re.fullmatch(f"(?:{WHOLE_SECTION}){{{len(scenario.kinds)}}}", rest):
        return [f"the context is not what it was plus whole sections: {rest!r}"]
    return []


def killed_as_asked(outcome, fault):
    return fault is not None and fault[2] == KILLED and outcome.status == -signal.SIGKILL


def check_run(scenario, files, outcome, after_clean, fault=None, temporaries_before=()):
    """The problems with one run's outcome and what it left; `fault` is the one it was given, and
    `temporaries_before` the temporary files an earlier, killed run left."""
    if outcome.status is None:
        return [f"hung past {RUN_LIMIT:.0f} s"]
    killed = killed_as_asked(outcome, fault)
    if outcome.status < 0 and not killed:
        return [f"crashed with signal {-outcome.status}"]
    problems = []
    try:
        arrived = deliveries(scenario, files)
    except sqlite3.Error as error:
        return [f"the spool cannot be read: {error}"]
    found = arrived.found
    delivered_all = all(count == 1 for count in found.values())
    if any(count > 1 for count in found.values()):
        problems.append(f"a drop was delivered twice: {found}")
    if succeeded(scenario, outcome):
        if not delivered_all or arrived.keys != len(scenario.kinds):
            problems.append(f"succeeded but delivered {found} with {arrived.keys} keys")
        if delivered_all and arrived.order != list(scenario.kinds):
            problems.append(f"succeeded but the drops arrived in the order {arrived.order}")
        if not arrived.indexed:
            problems.append("succeeded but the spool has no index of the undelivered rows")
        left = sorted(path.name for path in files.drop_dir.iterdir())
        if left:
            problems.append(f"succeeded but left {left}")
        if scenario.destination == "context":
            problems += section_problems(scenario, files.context.read_text())
    elif after_clean:
        problems.append(f"the clean run failed with {outcome.status}: {outcome.stderr!r}")
    elif not killed:
        lines = error_lines(outcome)
        if len(lines) != 1 or not lines[0].startswith("trell: ") or outcome.status == 0:
            problems.append(f"failed with {outcome.status} but said {outcome.stderr!r}")
        for claim in LEFT_CLAIM.findall(outcome.stderr):
            if not os.path.lexists(claim):
                problems.append(f"said it left {claim}, which is gone")
        left = sorted(set(temporary_files(files)) - set(temporaries_before))
        if fault and fault[0] != "unlink" and left:
            problems.append(f"failed but left {left}")
    if scenario.context is not None and not (
            files.context.exists() and files.context.read_text().startswith(scenario.context)):
        problems.append("the context the agent had before the run was changed")
    problems += check_registry(scenario, files, after_clean)
    return problems


def given_back_problems(files, before):
    """A run that failed before it wrote anything of a drop to its destination leaves the drop
    directory as it found it, `before`: each drop it claimed given back under its own name, and
    each claim an earlier run left still there."""
    left = drop_dir_listing(files)
    if left != before:
        return [f"failed before writing but left {sorted(left)}, not {sorted(before)} as they were"]
    return []


def kept_claim_problems(scenario, files, before):
    """A drop that an earlier run left only as a claim may have arrived: no run gives it back
    under its own name, where the next run would take it again under a new key."""
    given_back = [kind for kind in held_as_claims(scenario, files, before)
                  if files.drop(kind).exists()]
    if given_back:
        return [f"gave back the {given_back} claim an earlier run left"]
    return []


def check_registry(scenario, files, after_clean):
    try:
        registry = json.loads(files.registry.read_text())
    except (OSError, ValueError) as error:
        return [f"the registry is unreadable: {error}"]
    if after_clean and scenario.live and (registry.get("ids") != [AGENT]
                                          or registry.get("last_used") != AGENT):
        return [f"the registry is {registry} after the clean run"]
    return []


def faulted_run(trell, preload, scenario, files, fault, label="faulted"):
    """Runs the scenario on `files` with `fault`; gives the run's problems and whether the fault
    was reached."""
    before, temporaries = drop_dir_listing(files), temporary_files(files)
    faulted = run(trell, preload, scenario, files, fault, label, log=True)
    problems = check_run(scenario, files, faulted, False, fault, temporaries)
    problems += kept_claim_problems(scenario, files, before)
    killed = killed_as_asked(faulted, fault)
    if not succeeded(scenario, faulted) and not killed and failed_before_writing(
            files, faulted.calls, fault):
        problems += given_back_problems(files, before)
    # A killed run writes no counts: its kill is what shows the fault was reached.
    return problems, killed or faulted.counts.get("injected") == 1


def clean_run(trell, preload, scenario, files):
    """Runs the scenario on `files` without a fault; gives the run's problems."""
    before = drop_dir_listing(files)
    clean = run(trell, preload, scenario, files, None, "clean")
    return check_run(scenario, files, clean, True) + kept_claim_problems(scenario, files, before)


def faulted_and_clean(trell, preload, scenario, files, fault):
    """Runs the scenario on `files` with `fault`, then clean; gives the problems of both runs and
    whether the fault was reached."""
    problems, reached = faulted_run(trell, preload, scenario, files, fault)
    problems = [f"faulted run: {p}" for p in problems]
    problems += [f"clean run: {p}" for p in clean_run(trell, preload, scenario, files)]
    return problems, reached


def walk_point(trell, preload, scenario, fault):
    """Runs one fault point and its clean run; gives its problems and whether the fault landed."""
    files = make_sandbox(scenario)
    try:
        return faulted_and_clean(trell, preload, scenario, files, fault)
    finally:
        shutil.rmtree(files.root, ignore_errors=True)


def claim_renames(files, calls):
    """Where in `calls` a drop is renamed to its claim."""
    drop_dir = str(files.drop_dir)
    return [i for i, (name, _, file) in enumerate(calls)
            if name == "rename" and file.startswith(f"{drop_dir}/{AGENT}-") and "-claim." in file]


def destination_writes(files, calls, after):
    """Where in `calls` the drops' destinations (the spool's directory or the context) are
    written after the index `after`."""
    destinations = (str(files.spool.parent), str(files.context))
    return [i for i, (name, _, file) in enumerate(calls)
            if name == "write" and i > after and file.startswith(destinations)]


def failed_before_writing(files, calls, fault):
    """True when the fault's call came before the run delivered anything: before the first write
    after the drops were taken (the sync of the drop directory that makes the claims durable comes
    first, whether the claims are this run's or an earlier one's), and before it removed a claim
    (one an earlier run delivered needs no write)."""
    name, nth, _ = fault
    of_class = [i for i, call in enumerate(calls) if call[0] == name]
    taken = [i for i, (call, _, file) in enumerate(calls)
             if call == "sync" and file == str(files.drop_dir)]
    delivered = destination_writes(files, calls, taken[0]) if taken else []
    delivered += [i for i, (call, _, file) in enumerate(calls)
                  if call == "unlink" and file.startswith(f"{files.drop_dir}/")]
    return len(of_class) >= nth and (not delivered or of_class[nth - 1] < min(delivered))


def order_problems(scenario, files, calls):
    """What is out of order in a clean run's calls: each claim of a drop must be made durable, by
    a sync of the drop directory, before the first write to the drops' destination."""
    drop_dir = str(files.drop_dir)
    destination = str(files.spool.parent if scenario.destination == "spool" else files.context)
    claims = claim_renames(files, calls)
    if len(claims) != len(scenario.kinds):
        return [f"{len(claims)} claims for {len(scenario.kinds)} drops in {calls}"]
    writes = [i for i in destination_writes(files, calls, claims[0])
              if calls[i][2].startswith(destination)]
    if not writes:
        return [f"no write to {destination} after the claims"]
    synced = any(name == "sync" and file == drop_dir
                 for name, _, file in calls[claims[-1] + 1:writes[0]])
    if writes[0] < claims[-1] or not synced:
        return [f"the claims were not synced before the first write to {destination}: "
                f"{calls[claims[0]:writes[0] + 1]}"]
    return []


def count_calls(trell, preload, scenario):
    files = make_sandbox(scenario)
    try:
        outcome = run(trell, preload, scenario, files, None, "count", log=True)
        problems = check_run(scenario, files, outcome, True)
        problems += order_problems(scenario, files, outcome.calls)
        if problems:
            raise SystemExit(f"{scenario.name}: the counting run failed: {problems}")
        return {name: outcome.counts.get(name, 0) for name in CLASSES}
    finally:
        shutil.rmtree(files.root, ignore_errors=True)


def fault_points(counts):
    """Every fault point of a run with these call counts: (class, nth, error)."""
    return [(name, nth, error) for name in CLASSES for nth in range(1, counts[name] + 1)
            for error in ERRNOS + ((LANDED,) if name in LANDED_CLASSES else ()) + (KILLED,)]


def walk(trell, preload, scenario, jobs):
    started = time.monotonic()
    counts = count_calls(trell, preload, scenario)
    points = fault_points(counts)
    failures, landed = [], 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        results = pool.map(lambda point: walk_point(trell, preload, scenario, point), points)
        for point, (problems, injected) in zip(points, results):
            landed += injected
            failures += [f"{scenario.name} {point[0]} #{point[1]} {point[2]}: {p}" for p in problems]
    calls = " ".join(f"{name} {counts[name]}" for name in CLASSES)
    print(f"{scenario.name}: {len(points)} fault points ({calls}; each with {' and '.join(ERRNOS)},"
          f" {' and '.join(LANDED_CLASSES)} also as {LANDED}, every call also as {KILLED}),"
          f" {landed} landed, {len(failures)} problems, {time.monotonic() - started:.1f} s",
          flush=True)
    if landed != len(points):
        failures.append(f"{scenario.name}: only {landed} of {len(points)} faults were reached")
    return len(points), failures


def walk_parser(description):
    """The command line the walks share: trell, the preload library, the workers, one scenario."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--trell", required=True)
    parser.add_argument("--preload", required=True)
    parser.add_argument("--jobs", type=int, default=min(6, len(os.sched_getaffinity(0))))
    parser.add_argument("--only", help="walk only the scenario of this name")
    return parser


def resolved(options):
    """The absolute paths of trell and the preload library."""
    return (str(pathlib.Path(path).resolve()) for path in (options.trell, options.preload))


def main():
    options = walk_parser(__doc__.splitlines()[0]).parse_args()
    trell, preload = resolved(options)
    started = time.monotonic()
    total, failures = 0, []
    for scenario in SCENARIOS:
        if options.only in (None, scenario.name):
            points, problems = walk(trell, preload, scenario, options.jobs)
            total += points
            failures += problems
    for failure in failures:
        print(failure)
    print(f"{total} fault points, {len(failures)} problems, {time.monotonic() - started:.1f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
