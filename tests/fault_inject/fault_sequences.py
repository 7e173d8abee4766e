#!/usr/bin/env python3
"""Kills a run of trell at one call, fails one call of the run that takes over, then runs it clean.

The single-fault walk (fault_walk.py) gives every run a sandbox that no earlier run has touched.
What a run leaves when it is killed (claims of drops it may have delivered, the undo record of an
append, a torn context, a temporary file, a spool journal or an index half made) is taken over by
the next run, and that run can fail too. This walk covers such sequences for the scenarios of the
single walk:

1. a fresh sandbox gets the scenario's drops, and a run is killed (SIGKILL) at call N of one
   class; this is done for every call of every class that the scenario's clean run makes;
2. the state it left is copied, a clean run on the copy counts and logs the calls of the run
   that takes over (they depend on what was left), and for each of those calls a fresh copy gets
   a run with that call failed as the single walk fails it: with EIO, with ENOSPC, as a write or
   sync that landed, and as the point where that run is killed too;
3. a clean run follows.

Chains go further: in one sandbox, a run with a fault drawn from the calls a clean run would make
there, then another so, LENGTH of them, then a clean run. The sequences that broke the promise
before (KNOWN) are walked as chains of named faults on every walk.

Every run is checked as in the single walk, and besides: no run gives back under the drop's own
name a drop that an earlier run left only as a claim (it may have arrived, and the next run would
take it again under a new key); a run that fails before it delivers anything leaves the drop
directory as it found it; and after the clean run every drop has arrived exactly once, in the
order of its kind (communes first), whole, with the drop directory empty and the spool indexed.

`--all` walks every kill point with every fault of the run after it, as `scripts/fault-sequences`
does. Without it the walk takes a sample small enough for CI: SAMPLE kill points drawn from all
of them and FAULTS faults of the next run drawn for each. The draws (and the chains') come from
`--seed`, so that every run walks the same sequences.

Usage: fault_sequences.py --trell PATH --preload PATH [--jobs N] [--only NAME]
                          [--all | [--sample N] [--faults K]] [--chains N] [--length L] [--seed S]
"""

import concurrent.futures
import dataclasses
import random
import shutil
import sys
import tempfile
import time

import fault_walk as walk

# Sequences that broke the promise before, as a scenario and the faults of its runs one after
# the other, each call named by its class and the first call of that class on a file starting so
# in the sandbox home (a clean run follows):
KNOWN = (
    # A run killed at the removal of its first claim left it with the drop delivered, and the next
    # run, failing at the sync of the drop directory, gave that claim back under the drop's own
    # name: the clean run delivered the drop a second time under a new key.
    ("download_both", (("unlink", "work/.claude/.walk-commune.md.context-claim.", walk.KILLED),
                       ("sync", "work/.claude", "EIO"))),
    ("listener_commune", (("unlink", "work/.claude/.walk-commune.md.spool-claim.", walk.KILLED),
                          ("sync", "work/.claude", "EIO"))),
    # SQLite falls back to reading a spool whose file, or (once it is a WAL one) whose journal,
    # it cannot open for writing, and said so only at the insert: the drop it had claimed was
    # kept as a claim, not given back, though nothing had been written.
    ("listener_older_spool", (("rename", "work/.claude/walk-commune.md", walk.KILLED),
                              ("open", ".qel/trellery/walk-psyche/spool.db-wal", "ENOSPC"))),
    ("listener_commune", (("rename", "work/.claude/walk-commune.md", "EIO"),
                          ("open", ".qel/trellery/walk-psyche/spool.db", "EIO"))),
)
SAMPLE = 120  # kill points drawn for CI
FAULTS = 4  # faults of the next run drawn for each of them
CHAINS = 40  # chains of faults drawn, in CI and in the full walk
LENGTH = 4  # the faulted runs of each chain before its clean run
SEED = 28


@dataclasses.dataclass
class Taken:
    """What a run killed at one call left, ready for the runs that take it over."""

    scenario: walk.Scenario  # the scenario both runs run
    kill: tuple  # where the first run was killed: (class, nth)
    files: walk.AgentFiles  # the sandbox it left, copied for each run that takes it over
    counts: dict  # the calls of each class of a clean run that takes it over
    calls: tuple  # that run's calls in order, (class, file in the sandbox home)
    problems: list  # what was wrong with the killed run or with that clean run


def copy_sandbox(files):
    copy = walk.AgentFiles(tempfile.mkdtemp(prefix="trell-sequence."))
    shutil.copytree(files.home, copy.home, symlinks=True)
    return copy


def home_calls(files, calls):
    """`calls` as (class, file in the sandbox home), so that runs in two sandboxes compare."""
    home = f"{files.home}/"
    return tuple((name, file.split(" -> ")[0].removeprefix(home)) for name, _, file in calls)


def nth_call(calls, name, file_start):
    """Which call of class `name` is the first on a file starting with `file_start`."""
    of_class = [file for call, file in calls if call == name]
    return 1 + next(i for i, file in enumerate(of_class) if file.startswith(file_start))


def kill_fault(kill):
    return (*kill, walk.KILLED)


def count_next(trell, preload, scenario, files):
    """Counts and logs a clean run that takes over what `files` holds, on a copy of it; gives the
    counts, the calls and the problems of that run."""
    counting = copy_sandbox(files)
    try:
        before = walk.drop_dir_listing(counting)
        clean = walk.run(trell, preload, scenario, counting, None, "count", log=True)
        problems = walk.check_run(scenario, counting, clean, True)
        problems += walk.kept_claim_problems(scenario, counting, before)
        counts = {name: clean.counts.get(name, 0) for name in walk.CLASSES}
        return counts, home_calls(counting, clean.calls), problems
    finally:
        shutil.rmtree(counting.root, ignore_errors=True)


def take_over(trell, preload, scenario, kill):
    """Kills a run of `scenario` at `kill`, then counts a clean run that takes over on a copy."""
    files = walk.make_sandbox(scenario)
    problems, reached = walk.faulted_run(trell, preload, scenario, files, kill_fault(kill))
    problems = [f"killed run: {p}" for p in problems]
    if not reached:
        problems.append(f"the run was not killed at {kill}")
    counts, calls, next_problems = count_next(trell, preload, scenario, files)
    problems += [f"taking-over run: {p}" for p in next_problems]
    return Taken(scenario, kill, files, counts, calls, problems)


def kill_points(counts):
    return [(name, nth) for name in walk.CLASSES for nth in range(1, counts[name] + 1)]


def walk_sequence(trell, preload, taken, fault):
    """Runs `fault` on a copy of what `taken` left, then a clean run."""
    files = copy_sandbox(taken.files)
    try:
        return walk.faulted_and_clean(trell, preload, taken.scenario, files, fault)
    finally:
        shutil.rmtree(files.root, ignore_errors=True)


def label(taken, fault):
    kill = f"{taken.kill[0]} #{taken.kill[1]}"
    return f"{taken.scenario.name} killed at {kill}, then {fault[0]} #{fault[1]} {fault[2]}"


def chosen_kills(trell, preload, scenarios, options, rng):
    """The kill points to walk, by scenario name: all of them, or `--sample` drawn from all."""
    every_kill = [(scenario.name, kill) for scenario in scenarios
                  for kill in kill_points(walk.count_calls(trell, preload, scenario))]
    if not options.all:
        every_kill = sorted(rng.sample(every_kill, min(options.sample, len(every_kill))))
    kills = {scenario.name: [] for scenario in scenarios}
    for name, kill in every_kill:
        kills[name].append(kill)
    return kills


def chosen_faults(options, taken, rng):
    """The faults of the run taking over `taken` to walk: all of them, or `--faults` drawn."""
    points = walk.fault_points(taken.counts)
    return points if options.all else rng.sample(points, min(options.faults, len(points)))


def print_failures(failures):
    """Prints the problems a part of the walk found as soon as it is done: the full walk is long."""
    for failure in failures:
        print(f"  {failure}", flush=True)


def walk_scenario(pool, trell, preload, scenario, kills, options, rng):
    """Walks the sequences of one scenario that start at `kills`; gives how many there were and
    the problems found."""
    started = time.monotonic()
    taken_by_kill = dict(zip(kills, pool.map(
        lambda kill: take_over(trell, preload, scenario, kill), kills)))
    try:
        sequences = [(taken, fault) for taken in taken_by_kill.values()
                     for fault in chosen_faults(options, taken, rng)]
        failures = [f"{scenario.name} killed at {taken.kill}: {p}"
                    for taken in taken_by_kill.values() for p in taken.problems]
        results = pool.map(lambda sequence: walk_sequence(trell, preload, *sequence), sequences)
        for (taken, fault), (problems, reached) in zip(sequences, results):
            failures += [f"{label(taken, fault)}: {p}" for p in problems]
            if not reached:
                failures.append(f"{label(taken, fault)}: the fault was not reached")
    finally:
        for taken in taken_by_kill.values():
            shutil.rmtree(taken.files.root, ignore_errors=True)
    print(f"{scenario.name}: {len(sequences)} sequences after {len(kills)} kill points,"
          f" {len(failures)} problems, {time.monotonic() - started:.1f} s", flush=True)
    print_failures(failures)
    return len(kills), len(sequences), failures


def drawn_faults(length, seed):
    """Chooses each of `length` faults at random from the calls a clean run would make."""
    rng = random.Random(seed)
    return [lambda counts, _: rng.choice(walk.fault_points(counts))] * length


def named_faults(faults):
    """Chooses each fault as KNOWN names it: (class, file start, error)."""
    return [lambda _, calls, fault=fault: (fault[0], nth_call(calls, fault[0], fault[1]), fault[2])
            for fault in faults]


def walk_chain(trell, preload, scenario, choices):
    """Runs `scenario` once for each of `choices` in one sandbox, each run with the fault that
    choice makes of the calls a clean run would make there (so that each run takes over what the
    one before left), then clean; gives the chain's label and its problems."""
    files = walk.make_sandbox(scenario)
    steps, problems = [], []
    try:
        for step, choose in enumerate(choices):
            counts, calls, next_problems = count_next(trell, preload, scenario, files)
            problems += [f"after {len(steps)} faults, a clean run: {p}" for p in next_problems]
            fault = choose(counts, calls)
            steps.append(f"{fault[0]} #{fault[1]} {fault[2]}")
            run_problems, reached = walk.faulted_run(trell, preload, scenario, files, fault,
                                                     f"faulted-{step}")
            problems += [f"faulted run {step + 1}: {p}" for p in run_problems]
            if not reached:
                problems.append(f"faulted run {step + 1}: the fault was not reached")
        problems += [f"clean run: {p}" for p in walk.clean_run(trell, preload, scenario, files)]
    finally:
        shutil.rmtree(files.root, ignore_errors=True)
    return f"{scenario.name} chain {', '.join(steps)}", problems


def walk_chains(pool, trell, preload, scenarios, options, rng):
    """Walks the KNOWN chains and `--chains` chains of `--length` faults, each of a scenario drawn
    with `rng`."""
    started = time.monotonic()
    by_name = {scenario.name: scenario for scenario in scenarios}
    chains = [(by_name[name], named_faults(faults)) for name, faults in KNOWN if name in by_name]
    chains += [(rng.choice(scenarios), drawn_faults(options.length, rng.randrange(2**32)))
               for _ in range(options.chains)]
    failures = []
    for name, problems in pool.map(lambda chain: walk_chain(trell, preload, *chain), chains):
        failures += [f"{name}: {p}" for p in problems]
    print(f"chains: {len(chains)} chains ({len(chains) - options.chains} known, the others of"
          f" {options.length} faults), {len(failures)} problems,"
          f" {time.monotonic() - started:.1f} s", flush=True)
    print_failures(failures)
    return failures


def walk_all(trell, preload, scenarios, options):
    """Walks the chosen sequences of every scenario; gives how many kill points and sequences
    there were and the problems found."""
    rng = random.Random(options.seed)
    kills = chosen_kills(trell, preload, scenarios, options, rng)
    totals, failures = [0, 0], []
    with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
        for scenario in scenarios:
            killed, walked, problems = walk_scenario(pool, trell, preload, scenario,
                                                     kills[scenario.name], options, rng)
            totals[0] += killed
            totals[1] += walked
            failures += problems
        failures += walk_chains(pool, trell, preload, scenarios, options, rng)
    return totals[0], totals[1], failures


def main():
    parser = walk.walk_parser(__doc__.splitlines()[0])
    parser.add_argument("--all", action="store_true", help="walk every sequence")
    parser.add_argument("--sample", type=int, default=SAMPLE,
                        help=f"how many kill points to draw (default {SAMPLE})")
    parser.add_argument("--faults", type=int, default=FAULTS,
                        help=f"how many faults of the next run to draw for each (default {FAULTS})")
    parser.add_argument("--chains", type=int, default=CHAINS,
                        help=f"how many chains of faults to draw (default {CHAINS})")
    parser.add_argument("--length", type=int, default=LENGTH,
                        help=f"how many faulted runs a chain has (default {LENGTH})")
    parser.add_argument("--seed", type=int, default=SEED, help=f"the draw's seed (default {SEED})")
    options = parser.parse_args()
    trell, preload = walk.resolved(options)
    scenarios = [s for s in walk.SCENARIOS if options.only in (None, s.name)]
    started = time.monotonic()
    kills, sequences, failures = walk_all(trell, preload, scenarios, options)
    print(f"{sequences} sequences after {kills} kill points"
          f" ({'all' if options.all else f'seed {options.seed}'}) and {options.chains} chains of"
          f" {options.length} faults, {len(failures)} problems,"
          f" {time.monotonic() - started:.1f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
