#!/usr/bin/env python3
"""Turns the raw results of scripts/bench (bench/interleaved.py, hyperfine and Google Benchmark
JSON) into the Markdown table of docs/benchmarks.md: each figure as a ratio to its peer measured
in the same run, its goal, and whether this machine met it. Exits with status 1, naming each
figure, when any goal was missed."""

import json
import os
import statistics
import sys

# The goals, each a bound on a ratio of medians measured in one run, side by side.
PROGRAM_OVER_FLOOR = 1.005  # the whole program / `sleep 3`, the live start's stop
CASE_OVER_SHELL = 0.55  # one short case / the same steps as a bare shell script, wall time
CASE_OVER_DRIVER = 1.05  # the same / a small GoogleTest driver calling posix_spawn
RUNNER_OVER_BARE = 1.05  # the runner / a bare posix_spawn + waitpid of /bin/true
DOWNLOAD_OVER_HISTORY = 1.3  # a download after 10 000 earlier drops / after one
POLL_OVER_HISTORY = 1.1  # a listener over 10 000 delivered messages / over one


def hyperfine_mean(path):
    with open(path) as results:
        return json.load(results)["results"][0]["mean"]


def interleaved_medians(path):
    """Each command's median wall and CPU seconds from a bench/interleaved.py result."""
    with open(path) as results:
        return {name: (statistics.median(runs["wall_s"]), statistics.median(runs["cpu_s"]))
                for name, runs in json.load(results).items()}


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
        medians = interleaved_medians(os.path.join(results, file))
        program, floor = medians["program"][0], medians["floor"][0]
        ratio = program / floor
        rows.append((f"whole program / its floor (`sleep 3`), {label}",
                     f"{ratio:.4f} ({program:.3f} s / {floor:.3f} s)",
                     f"at most {PROGRAM_OVER_FLOOR}", ratio <= PROGRAM_OVER_FLOOR))
    return rows


def rows_for_peers(results):
    medians = interleaved_medians(os.path.join(results, "peers.json"))
    program_wall, program_cpu = medians["program"]
    rows = []
    for peer, label, goal in [("shell", "a bare POSIX shell script", CASE_OVER_SHELL),
                              ("driver", "a GoogleTest driver with posix_spawn",
                               CASE_OVER_DRIVER)]:
        peer_wall, peer_cpu = medians[peer]
        ratio = program_wall / peer_wall
        rows.append((f"one short case / {label}, wall",
                     f"{ratio:.2f} ({program_wall * 1000:.1f} ms / {peer_wall * 1000:.1f} ms;"
                     f" CPU {program_cpu / peer_cpu:.2f})",
                     f"at most {goal}", ratio <= goal))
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
         f"{over['ratio']:.4f} ({over['runner_ms']:.3f} ms / {over['bare_ms']:.3f} ms)",
         f"at most {RUNNER_OVER_BARE}", over["ratio"] <= RUNNER_OVER_BARE),
        ("return after the time limit", f"{limit['late_ms']:.1f} ms late", "under 20 ms",
         limit["late_ms"] < 20),
        ("return when a descendant holds the pipes",
         f"{grace['late_ms']:.1f} ms past the {grace['allowance_ms']:.0f} ms grace",
         "under grace + 20 ms", grace["late_ms"] < 20),
    ]


def rows_for_history(results):
    medians = benchmark_medians(os.path.join(results, "trell_history_bench.json"))
    rows = []
    for benchmark, label, goal in [
            ("download_after_earlier_drops",
             "`trell live psyche-download` after 10 000 earlier drops / after 1",
             DOWNLOAD_OVER_HISTORY),
            ("poll_over_delivered_rows",
             "`trell poll ID listen` over 10 000 delivered messages / over 1", POLL_OVER_HISTORY)]:
        row = medians[benchmark]
        measured = f"{row['ratio']:.3f} ({row['many_ms']:.2f} ms / {row['one_ms']:.2f} ms)"
        rows.append((label, measured, f"at most {goal}", row["ratio"] <= goal))
    return rows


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
    rows = (rows_for_program(results) + rows_for_peers(results) + rows_for_cases(results) +
            rows_for_runner(results) + rows_for_history(results))
    print(f"Measured on {machine()}.\n")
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
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "build-release/results"))
