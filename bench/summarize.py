#!/usr/bin/env python3
"""Turns the raw results of scripts/bench (hyperfine and Google Benchmark JSON) into the
Markdown table of the README: each figure, its goal, and whether this machine met it. Exits with
status 1, naming each figure, when any goal was missed."""

import json
import os
import sys

LIVE_START_FLOOR_S = 3.0  # the live-start case stops its tool at three seconds


def hyperfine_mean(path):
    with open(path) as results:
        return json.load(results)["results"][0]["mean"]


def benchmark_medians(path):
    """Counters and real time of each benchmark's median over its repetitions."""
    with open(path) as results:
        rows = json.load(results)["benchmarks"]
    return {row["run_name"].split("/")[0]: row for row in rows
            if row.get("aggregate_name") == "median"}


def rows_for_program(results):
    rows = []
    for label, file in [("every core", "program_all_cores.json"),
                        ("two cores", "program_two_cores.json")]:
        mean = hyperfine_mean(os.path.join(results, file))
        over = (mean / LIVE_START_FLOOR_S - 1) * 100
        rows.append((f"whole program, {label}", f"{mean:.3f} s ({over:+.1f} % over the 3 s floor)",
                     "within 5 % of 3 s", mean <= LIVE_START_FLOOR_S * 1.05))
    return rows


def rows_for_cases(results):
    rows = []
    for file in sorted(os.listdir(results)):
        if file.startswith("case_"):
            mean_ms = hyperfine_mean(os.path.join(results, file)) * 1000
            name = file[len("case_"):-len(".json")]
            rows.append((f"`--exact {name}`", f"{mean_ms:.1f} ms", "well under 100 ms",
                         mean_ms < 100))
    return rows


def rows_for_runner(results):
    medians = benchmark_medians(os.path.join(results, "runner_bench.json"))
    over = medians["runner_over_bare"]
    limit = medians["return_after_time_limit"]
    grace = medians["return_after_descendant_holds_pipes"]
    return [
        ("runner / bare posix_spawn+waitpid (/bin/true)",
         f"{over['ratio']:.3f} ({over['runner_ms']:.3f} ms / {over['bare_ms']:.3f} ms)",
         "at most 1.10", over["ratio"] <= 1.10),
        ("return after the time limit", f"{limit['late_ms']:.1f} ms late", "under 20 ms",
         limit["late_ms"] < 20),
        ("return when a descendant holds the pipes",
         f"{grace['late_ms']:.1f} ms past the {grace['allowance_ms']:.0f} ms grace",
         "under grace + 20 ms", grace["late_ms"] < 20),
    ]


def main(results):
    rows = rows_for_program(results) + rows_for_cases(results) + rows_for_runner(results)
    print(f"Measured with {os.cpu_count()} CPUs (nproc {len(os.sched_getaffinity(0))}).\n")
    print("| figure | measured | goal | met |")
    print("|---|---|---|---|")
    for figure, measured, goal, met in rows:
        print(f"| {figure} | {measured} | {goal} | {'yes' if met else 'no'} |")
    missed = [f"{figure}: {measured}, goal {goal}" for figure, measured, goal, met in rows
              if not met]
    for line in missed:
        print(f"missed: {line}", file=sys.stderr)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "build-bench/results"))
