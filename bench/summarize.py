#!/usr/bin/env python3
"""Turns the raw results of scripts/bench (bench/interleaved.py and the benchmarks' rounds files,
hyperfine and Google Benchmark JSON) into the Markdown table of docs/benchmarks.md: each figure as
the median of its per-round ratios to a peer measured in the same rounds, with their spread (the
10th to the 90th percentile), each side's median, the machine's load while it was measured, its
goal, and whether this machine met it. Exits with status 1, naming each figure, when any goal was
missed."""

import json
import os
import statistics
import sys

# The goals, each a bound on the median of per-round ratios of interleaved rounds.
PROGRAM_OVER_FLOOR = 1.005  # the whole program / `sleep 3`, the live start's stop
CASE_OVER_SHELL = 0.55  # one short case / the same steps as a bare shell script, wall time
CASE_OVER_DRIVER = 1.05  # the same / a small GoogleTest driver calling posix_spawn
RUNNER_OVER_NAMESPACE = 1.03  # the runner / the smallest design with its guarantee, /bin/true
DOWNLOAD_OVER_HISTORY = 1.3  # a download after 10 000 earlier drops / after one
POLL_OVER_HISTORY = 1.1  # a listener over 10 000 delivered messages / over one

NO_GOAL = "—"  # the goal and met columns of a figure shown for what it tells, held to nothing


def load_json(results, file):
    with open(os.path.join(results, file)) as data:
        return json.load(data)


def spread(values):
    """The median of values and their 10th and 90th percentiles."""
    if len(values) < 2:
        return values[0], values[0], values[0]
    deciles = statistics.quantiles(values, n=10, method="inclusive")
    return statistics.median(values), deciles[0], deciles[-1]


def per_round_ratio(rounds, figure, peer, key="wall_s"):
    """The median and spread of figure / peer taken round by round, and each side's median."""
    ratios = [mine / theirs for mine, theirs in zip(rounds[figure][key], rounds[peer][key])]
    return (*spread(ratios), statistics.median(rounds[figure][key]),
            statistics.median(rounds[peer][key]))


class Table:
    """The rows of the summary, each figure with the load of the step that measured it."""

    def __init__(self, results):
        self.results = results
        self.loads = {}
        with open(os.path.join(results, "load.txt")) as loads:
            steps = [line.split() for line in loads if line.strip()]
        for step, before, after in steps:
            self.loads[step] = f"{before}–{after}"
        self.whole_run_load = (steps[0][1], steps[-1][2])
        self.rows = []

    def add(self, figure, step, median, spread_text, medians, goal=None, met=None):
        self.rows.append((figure, median, spread_text, medians, self.loads[step],
                          NO_GOAL if goal is None else goal, NO_GOAL if met is None else met))

    def add_ratio(self, figure, step, ratio, unit, goal=None, extra=""):
        """A per-round ratio row: ratio as per_round_ratio gives it, unit "s" or "ms"."""
        median, low, high, mine, theirs = ratio
        scale, digits = (1, 3) if unit == "s" else (1000, 2 if theirs < 0.01 else 1)
        # Enough places to tell a ratio from a goal close to it (1.005, 0.55).
        places = 4 if 0.9 < median < 1.1 else 3
        self.add(figure, step, f"{median:.{places}f}", f"{low:.{places}f}–{high:.{places}f}",
                 f"{mine * scale:.{digits}f} {unit} / {theirs * scale:.{digits}f} {unit}{extra}",
                 None if goal is None else f"at most {goal}",
                 None if goal is None else ("yes" if median <= goal else "no"))


def add_program(table):
    for label, step in [("every core", "program_all_cores"), ("two cores", "program_two_cores")]:
        rounds = load_json(table.results, f"{step}.json")
        table.add_ratio(f"whole program / its floor (`sleep 3`), {label}", step,
                        per_round_ratio(rounds, "program", "floor"), "s", PROGRAM_OVER_FLOOR)


def add_peers(table):
    rounds = load_json(table.results, "peers.json")
    for peer, label, goal in [("shell", "a bare POSIX shell script", CASE_OVER_SHELL),
                              ("driver", "a GoogleTest driver with posix_spawn",
                               CASE_OVER_DRIVER)]:
        cpu = per_round_ratio(rounds, "program", peer, "cpu_s")[0]
        table.add_ratio(f"one short case / {label}, wall", "peers",
                        per_round_ratio(rounds, "program", peer), "ms", goal,
                        f"; CPU ratio {cpu:.2f}")
    if "no_namespaces" in rounds:
        # What the runs' namespaces cost a short case, beside the same program refused them.
        table.add_ratio("one short case / the same with its runs refused namespaces (a seccomp "
                        "filter), wall", "peers",
                        per_round_ratio(rounds, "program", "no_namespaces"), "ms")


def add_cases(table):
    for file in sorted(os.listdir(table.results)):
        if file.startswith("case_"):
            name = file[len("case_"):-len(".json")]
            times = load_json(table.results, file)["results"][0]["times"]
            median, low, high = (seconds * 1000 for seconds in spread(times))
            table.add(f"`--exact {name}` alone", f"case_{name}", f"{median:.1f} ms",
                      f"{low:.1f}–{high:.1f} ms", NO_GOAL, "well under 100 ms",
                      "yes" if median < 100 else "no")


def benchmark_medians(path):
    """Counters and real time of each benchmark's median over its repetitions."""
    with open(path) as results:
        rows = json.load(results)["benchmarks"]
    return {row["run_name"].split("/")[0]: row for row in rows
            if row.get("aggregate_name") == "median"}


def add_runner(table):
    rounds = load_json(table.results, "runner_beside_peers.json")
    design = ("runner / the smallest design with its guarantee (PID, mount, UTS and IPC "
              "namespaces, private mounts, its own /proc, a session per run)")
    if "namespace" in rounds:
        table.add_ratio(design, "runner_bench", per_round_ratio(rounds, "runner", "namespace"),
                        "ms", RUNNER_OVER_NAMESPACE)
    else:
        # Where the kernel refuses PID namespaces the runner does not give the guarantee either.
        table.add(design, "runner_bench", "not measured", NO_GOAL, "no PID namespaces here",
                  f"at most {RUNNER_OVER_NAMESPACE}")
    table.add_ratio("runner / bare `posix_spawn` + `waitpid` (the floor)", "runner_bench",
                    per_round_ratio(rounds, "runner", "bare"), "ms")
    if "namespace" in rounds:
        table.add_ratio("smallest design / bare `posix_spawn` + `waitpid`", "runner_bench",
                        per_round_ratio(rounds, "namespace", "bare"), "ms")
    if "namespace" in rounds and "pid_namespace" in rounds:
        # What a run's isolation beyond its PID namespace costs, in the smallest design.
        table.add_ratio("smallest design / the same with a PID namespace alone", "runner_bench",
                        per_round_ratio(rounds, "namespace", "pid_namespace"), "ms")
    for tool, command in [("unshare", "unshare --pid --fork --kill-child"),
                          ("bwrap", "bwrap --unshare-pid --die-with-parent --dev-bind / /")]:
        if tool in rounds:
            table.add_ratio(f"runner / `{command}`", "runner_bench",
                            per_round_ratio(rounds, "runner", tool), "ms")
    medians = benchmark_medians(os.path.join(table.results, "runner_bench.json"))
    limit = medians["return_after_time_limit"]
    grace = medians["return_after_descendant_holds_pipes"]
    table.add("return after the time limit", "runner_bench", f"{limit['late_ms']:.1f} ms late",
              NO_GOAL, f"of {limit['allowance_ms']:.0f} ms", "under 20 ms",
              "yes" if limit["late_ms"] < 20 else "no")
    table.add("return when a descendant holds the pipes", "runner_bench",
              f"{grace['late_ms']:.1f} ms late", NO_GOAL, f"of the {grace['allowance_ms']:.0f} ms"
              " grace", "under 20 ms", "yes" if grace["late_ms"] < 20 else "no")


def add_history(table):
    for benchmark, label, goal in [
            ("download_after_earlier_drops",
             "`trell live psyche-download` after 10 000 earlier drops / after 1",
             DOWNLOAD_OVER_HISTORY),
            ("poll_over_delivered_rows",
             "`trell poll ID listen` over 10 000 delivered messages / over 1", POLL_OVER_HISTORY)]:
        rounds = load_json(table.results, f"{benchmark}.json")
        table.add_ratio(label, "trell_history_bench", per_round_ratio(rounds, "many", "one"), "ms",
                        goal)


def machine():
    """The processor's model name, as /proc/cpuinfo gives it, and the cores there and in use."""
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            model = next(line.split(":", 1)[1].strip() for line in cpuinfo
                         if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{model}, {os.cpu_count()} CPUs ({len(os.sched_getaffinity(0))} usable)"


def main(results):
    table = Table(results)
    for add in [add_program, add_peers, add_cases, add_runner, add_history]:
        add(table)
    print(f"Measured on {machine()}, at a 1-minute load average of {table.whole_run_load[0]} at"
          f" the start and {table.whole_run_load[1]} at the end. Each ratio is the median of"
          " per-round ratios over shuffled interleaved rounds, with their 10th–90th percentiles;"
          " load is the 1-minute load average before and after the step that measured the"
          " figure.\n")
    print("| figure | median | p10–p90 | medians (figure / peer) | load | goal | met |")
    print("|---|---|---|---|---|---|---|")
    for row in table.rows:
        print("| " + " | ".join(row) + " |")
    missed = [f"{figure}: {median}, goal {goal}"
              for figure, median, _, _, _, goal, met in table.rows if met == "no"]
    for line in missed:
        print(f"missed: {line}", file=sys.stderr)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "build-release/results"))
