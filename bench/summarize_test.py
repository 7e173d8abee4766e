#!/usr/bin/env python3
"""Checks that bench/summarize.py holds each figure to its goal on both sides of it, takes the
median of per-round ratios rather than a ratio of medians, shows their spread and each step's
load, shows the optional peers only when they were measured, and exits with status 1 naming the
figure when a goal is missed."""

import contextlib
import io
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import summarize  # noqa: E402

# Figures that meet every goal; each case below changes one of them.
MET = {"program_s": 3.0, "short_s": 0.05, "shell_s": 0.1, "driver_s": 0.05, "case_s": 0.05,
       "namespace_ms": 1.0, "limit_late_ms": 1.0, "grace_late_ms": 1.0, "download_ratio": 1.0,
       "poll_ratio": 1.0}
FLOOR_S = 3.0  # the floor each whole-program run is measured beside
RUNNER_S = 0.001  # the runner's time in every round
STEPS = ["program_all_cores", "program_two_cores", "peers", "case_scan_emits_file_drop_event",
         "runner_bench", "trell_history_bench"]


def rounds(seconds, spread):
    # A spread figure beside steady peers: only its median round meets the goals.
    runs = [seconds * 2, seconds, seconds / 2] if spread else [seconds] * 3
    return {"command": [], "wall_s": runs, "cpu_s": runs}


def write_results(directory, figures, tools=(), runner_rounds=None, no_namespaces=False):
    """The files scripts/bench leaves, holding the given figures; runner_rounds, when given,
    replaces the runner's rounds file."""
    def dump(name, value):
        with open(os.path.join(directory, name), "w") as out:
            json.dump(value, out)

    for name in ["program_all_cores.json", "program_two_cores.json"]:
        dump(name, {"program": rounds(figures["program_s"], True),
                    "floor": rounds(FLOOR_S, False)})
    peers = {"program": rounds(figures["short_s"], True),
             "shell": rounds(figures["shell_s"], False),
             "driver": rounds(figures["driver_s"], False)}
    if no_namespaces:
        peers["no_namespaces"] = rounds(figures["short_s"] / 1.2, False)
    dump("peers.json", peers)
    dump("case_scan_emits_file_drop_event.json",
         {"results": [{"times": [figures["case_s"] / 2, figures["case_s"], 1.0]}]})
    runner = {"runner": rounds(RUNNER_S, False),
              "namespace": rounds(RUNNER_S / figures["namespace_ms"], False),
              "bare": rounds(RUNNER_S / 1.3, False)}
    for tool in tools:
        runner[tool] = rounds(RUNNER_S * 4, False)
    dump("runner_beside_peers.json", runner_rounds or runner)
    dump("runner_bench.json", {"benchmarks": [
        {"run_name": "return_after_time_limit/iterations:10", "aggregate_name": "median",
         "late_ms": figures["limit_late_ms"], "allowance_ms": 200.0},
        {"run_name": "return_after_descendant_holds_pipes/iterations:3",
         "aggregate_name": "median", "late_ms": figures["grace_late_ms"],
         "allowance_ms": 1000.0},
    ]})
    for name, ratio in [("download_after_earlier_drops", figures["download_ratio"]),
                        ("poll_over_delivered_rows", figures["poll_ratio"])]:
        dump(f"{name}.json", {"one": rounds(0.003, False), "many": rounds(0.003 * ratio, True)})
    with open(os.path.join(directory, "load.txt"), "w") as loads:
        loads.writelines(f"{step} 2.50 {index}.00\n" for index, step in enumerate(STEPS))


def summarize_figures(figures, **files):
    """summarize.main's status, the table it printed, and what it wrote to standard error."""
    with tempfile.TemporaryDirectory() as directory:
        write_results(directory, figures, **files)
        table, errors = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(table), contextlib.redirect_stderr(errors):
            status = summarize.main(directory)
    return status, table.getvalue(), errors.getvalue()


def row_of(table, figure):
    """The cells of the table's row that starts with figure."""
    rows = [line for line in table.splitlines() if line.startswith(f"| {figure}")]
    assert len(rows) == 1, f"one row for {figure!r} in:\n{table}"
    return [cell.strip() for cell in rows[0].strip("|").split("|")]


class SummarizeTest(unittest.TestCase):
    def test_every_goal_met_exits_zero(self):
        status, _, errors = summarize_figures(MET)
        self.assertEqual((status, errors), (0, ""))

    def test_each_goal_on_both_sides_of_its_bound(self):
        # (figure changed, value just within the goal, value just past it, the missed row's name)
        cases = [
            ("program_s", 3.0149, 3.0151, "whole program / its floor (`sleep 3`), every core"),
            ("shell_s", 0.05 / 0.5499, 0.05 / 0.5501, "one short case / a bare POSIX shell script"),
            ("driver_s", 0.05 / 1.0499, 0.05 / 1.0501, "one short case / a GoogleTest driver"),
            ("case_s", 0.0999, 0.1, "`--exact scan_emits_file_drop_event`"),
            ("namespace_ms", 1.0299, 1.0301, "runner / the smallest design with its guarantee"),
            ("limit_late_ms", 19.9, 20.0, "return after the time limit"),
            ("grace_late_ms", 19.9, 20.0, "return when a descendant holds the pipes"),
            ("download_ratio", 1.2999, 1.3001, "`trell live psyche-download` after 10 000"),
            ("poll_ratio", 1.0999, 1.1001, "`trell poll ID listen` over 10 000"),
        ]
        for figure, within, past, row in cases:
            with self.subTest(figure=figure):
                status, _, errors = summarize_figures({**MET, figure: within})
                self.assertEqual((status, errors), (0, ""))
                status, _, errors = summarize_figures({**MET, figure: past})
                self.assertEqual(status, 1)
                self.assertIn(f"missed: {row}", errors)

    def test_ratio_is_taken_round_by_round(self):
        # The load moves between rounds, and both sides with it: the medians of each side are
        # three times apart, yet in every round but one the runner is level with its peer.
        pairs = [(1.0, 1.0), (1.0, 1.0), (3.0, 1.0), (3.0, 3.0), (3.0, 3.0)]
        runner_rounds = {arm: {"wall_s": [pair[side] / 1000 for pair in pairs]}
                         for side, arm in enumerate(["runner", "namespace"])}
        runner_rounds["bare"] = runner_rounds["namespace"]
        status, table, errors = summarize_figures(MET, runner_rounds=runner_rounds)
        self.assertEqual((status, errors), (0, ""))
        figure, median, spread, medians, load, goal, met = row_of(
            table, "runner / the smallest design")
        self.assertEqual((median, spread, medians),
                         ("1.0000", "1.0000–2.2000", "3.00 ms / 1.00 ms"))
        self.assertEqual((load, goal, met), ("2.50–4.00", "at most 1.03", "yes"))
        self.assertIn("at a 1-minute load average of 2.50 at the start and 5.00 at the end", table)

    def test_runner_goal_not_judged_without_namespaces(self):
        runner_rounds = {"runner": rounds(RUNNER_S, False), "bare": rounds(RUNNER_S, False)}
        status, table, errors = summarize_figures(MET, runner_rounds=runner_rounds)
        self.assertEqual((status, errors), (0, ""))
        cells = row_of(table, "runner / the smallest design")
        self.assertEqual((cells[1], cells[6]), ("not measured", "—"))
        self.assertNotIn("smallest design / bare", table)

    def test_short_case_without_namespaces_shown_only_when_measured_and_held_to_nothing(self):
        _, table, _ = summarize_figures(MET)
        self.assertNotIn("refused namespaces", table)
        status, table, errors = summarize_figures(MET, no_namespaces=True)
        self.assertEqual((status, errors), (0, ""))
        cells = row_of(table, "one short case / the same with its runs refused namespaces")
        self.assertEqual((cells[1], cells[5], cells[6]), ("1.200", "—", "—"))

    def test_external_tools_shown_only_when_measured_and_held_to_nothing(self):
        _, table, _ = summarize_figures(MET)
        self.assertNotIn("unshare", table)
        self.assertNotIn("bwrap", table)
        status, table, errors = summarize_figures(MET, tools=("unshare", "bwrap"))
        self.assertEqual((status, errors), (0, ""))
        for command in ["unshare --pid --fork --kill-child",
                        "bwrap --unshare-pid --die-with-parent --dev-bind / /"]:
            with self.subTest(command=command):
                cells = row_of(table, f"runner / `{command}`")
                self.assertEqual((cells[1], cells[5], cells[6]), ("0.250", "—", "—"))


if __name__ == "__main__":
    unittest.main()
