#!/usr/bin/env python3
"""Times whole commands in interleaved rounds, so that every command of a comparison sees the
same load: round after round, each command once, in an order shuffled anew each round, so that
no command always runs first (after the last round's teardown) or last (behind the others').

  bench/interleaved.py --runs N --out FILE.json [--warmup W] NAME=COMMAND...

COMMAND is split as a shell would split it (no shell runs it). Each run's wall time and CPU time
(user + system, of the command and every descendant it waited for) go to FILE.json as
{"NAME": {"command": [...], "wall_s": [...], "cpu_s": [...]}, ...}. A command that exits with
a status other than 0 stops the measurement with status 1, naming it: a comparison with a
failing peer means nothing."""

import argparse
import json
import os
import random
import shlex
import subprocess
import sys
import time


def timed_run(argv):
    """The wall and CPU seconds of one run of argv, and its exit status."""
    started = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - started
    child.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
    return wall, usage.ru_utime + usage.ru_stime, child.returncode


def parse_commands(specs):
    commands = {}
    for spec in specs:
        name, separator, command = spec.partition("=")
        if not separator or not name or not command:
            sys.exit(f"interleaved.py: expected NAME=COMMAND, got {spec!r}")
        commands[name] = shlex.split(command)
    return commands


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, required=True)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--out", required=True)
    parser.add_argument("commands", nargs="+", metavar="NAME=COMMAND")
    options = parser.parse_args()
    commands = parse_commands(options.commands)
    results = {name: {"command": argv, "wall_s": [], "cpu_s": []}
               for name, argv in commands.items()}
    order = list(commands)
    for round_number in range(options.warmup + options.runs):
        random.shuffle(order)
        for name in order:
            argv = commands[name]
            wall, cpu, status = timed_run(argv)
            if status != 0:
                print(f"interleaved.py: {name} exited with {status}: {shlex.join(argv)}",
                      file=sys.stderr)
                return 1
            if round_number >= options.warmup:
                results[name]["wall_s"].append(wall)
                results[name]["cpu_s"].append(cpu)
    with open(options.out, "w") as out:
        json.dump(results, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
