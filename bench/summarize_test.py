#!/usr/bin/env python3
"""Checks that bench/summarize.py holds each figure to its goal on both sides of it, takes the
median of interleaved runs, and exits with status 1 naming the figure when a goal is missed."""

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
       "ratio": 1.0, "limit_late_ms": 1.0, "grace_late_ms": 1.0, "download_ratio": 1.0,
       "poll_ratio": 1.0}
FLOOR_S = 3.0  # the floor each whole-program run is measured beside


def write_results(directory, figures):
    """The files scripts/bench leaves, holding the given figures."""
    def dump(name, value):
        with open(os.path.join(directory, name), "w") as out:
            json.dump(value, out)

    def interleaved(seconds, spread):
        # A spread program beside steady peers: only their medians meet the goals.
        runs = [seconds * 2, seconds, seconds / 2] if spread else [seconds] * 3
        return {"command": [], "wall_s": runs, "cpu_s": runs}

    for name in ["program_all_cores.json", "program_two_cores.json"]:
        dump(name, {"program": interleaved(figures["program_s"], True),
                    "floor": interleaved(FLOOR_S, False)})
    dump("peers.json", {"program": interleaved(figures["short_s"], True),
                        "shell": interleaved(figures["shell_s"], False),
                        "driver": interleaved(figures["driver_s"], False)})
    dump("case_scan_emits_file_drop_event.json", {"results": [{"mean": figures["case_s"]}]})
    dump("runner_bench.json", {"benchmarks": [
        {"run_name": "runner_over_bare", "aggregate_name": "median", "ratio": figures["ratio"],
         "runner_ms": figures["ratio"], "bare_ms": 1.0},
        {"run_name": "return_after_time_limit/iterations:10", "aggregate_name": "median",
         "late_ms": figures["limit_late_ms"]},
        {"run_name": "return_after_descendant_holds_pipes/iterations:3",
         "aggregate_name": "median", "late_ms": figures["grace_late_ms"],
         "allowance_ms": 1000.0},
    ]})
    dump("trell_history_bench.json", {"benchmarks": [
        {"run_name": "download_after_earlier_drops", "aggregate_name": "median",
         "ratio": figures["download_ratio"], "many_ms": figures["download_ratio"], "one_ms": 1.0},
        {"run_name": "poll_over_delivered_rows", "aggregate_name": "median",
         "ratio": figures["poll_ratio"], "many_ms": figures["poll_ratio"], "one_ms": 1.0},
    ]})


def summarize_figures(figures):
    """summarize.main's status and what it wrote to standard error."""
    with tempfile.TemporaryDirectory() as directory:
        write_results(directory, figures)
        errors = io.StringIO()
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(errors):
            status = summarize.main(directory)
    return status, errors.getvalue()


class SummarizeTest(unittest.TestCase):
    def test_every_goal_met_exits_zero(self):
        self.assertEqual(summarize_figures(MET), (0, ""))

    def test_each_goal_on_both_sides_of_its_bound(self):
        # (figure changed, value just within the goal, value just past it, the missed row's name)
        cases = [
            ("program_s", 3.0149, 3.0151, "whole program / its floor (`sleep 3`), every core"),
            ("shell_s", 0.05 / 0.5499, 0.05 / 0.5501, "one short case / a bare POSIX shell script"),
            ("driver_s", 0.05 / 1.0499, 0.05 / 1.0501, "one short case / a GoogleTest driver"),
            ("case_s", 0.0999, 0.1, "`--exact scan_emits_file_drop_event`"),
            ("ratio", 1.05, 1.0501, "runner / bare posix_spawn+waitpid"),
            ("limit_late_ms", 19.9, 20.0, "return after the time limit"),
            ("grace_late_ms", 19.9, 20.0, "return when a descendant holds the pipes"),
            ("download_ratio", 1.3, 1.3001, "`trell live psyche-download` after 10 000"),
            ("poll_ratio", 1.1, 1.1001, "`trell poll ID listen` over 10 000"),
        ]
        for figure, within, past, row in cases:
            with self.subTest(figure=figure):
                self.assertEqual(summarize_figures({**MET, figure: within}), (0, ""))
                status, errors = summarize_figures({**MET, figure: past})
                self.assertEqual(status, 1)
                self.assertIn(f"missed: {row}", errors)


if __name__ == "__main__":
    unittest.main()
