"""Asks CTest which tests harness_discover_cases registered for the discovery sample, and checks
each case became one test with the right command line, and that the ignored one is disabled.

usage: check_discovery.py CTEST BUILD_DIRECTORY PROGRAM
"""
import json
import subprocess
import sys

PREFIX = "harness_discovery_sample."


def main():
    ctest, build_directory, program = sys.argv[1], sys.argv[2], sys.argv[3]
    shown = subprocess.run([ctest, "--test-dir", build_directory, "-R", "^" + PREFIX.replace(".", r"\."),
                            "--show-only=json-v1"], capture_output=True, check=True, timeout=120)
    tests = {test["name"]: test for test in json.loads(shown.stdout)["tests"]}
    expected_names = {PREFIX + name for name in ("ignored_case", "passes",
                                                 "sees_registered_environment")}
    failed = []
    if set(tests) != expected_names:
        failed.append("registered %s" % sorted(tests))
    for name, test in tests.items():
        case = name[len(PREFIX):]
        if test["command"] != [program, "--exact", case, "--test-threads", "1", "--show-controls"]:
            failed.append("%s runs %s" % (name, test["command"]))
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        if properties.get("DISABLED", False) != (case == "ignored_case"):
            failed.append("%s has DISABLED=%s" % (name, properties.get("DISABLED")))
        if properties.get("LABELS") != ["discovered"]:
            failed.append("%s has LABELS=%s" % (name, properties.get("LABELS")))
    for what in failed:
        print("unexpected: " + what)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
