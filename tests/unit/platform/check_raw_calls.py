"""Lists what the objects of the child's, the keeper's and the guardian's code call outside themselves (nm -u) and
fails on anything but the calls they may make: glibc's clone and errno, each other's entry points,
and what a coverage build adds.

usage: check_raw_calls.py OBJECT...
"""
import re
import subprocess
import sys

ALLOWED = re.compile(r"^(__clone|__errno_location|_GLOBAL_OFFSET_TABLE_|"
                     r"_ZN8platform6detail\d+\w+|__gcov_\w+|__llvm_gcov\w+)$")


def main():
    listed = subprocess.run(["nm", "-u", "--format=just-symbols", *sys.argv[1:]],
                            capture_output=True, text=True, check=True).stdout.split()
    called = sorted({name for name in listed if not name.endswith(":")})
    foreign = [name for name in called if not ALLOWED.match(name)]
    for name in foreign:
        print("the child's, the keeper's or the guardian's code calls " + name)
    return 1 if foreign or not called else 0


if __name__ == "__main__":
    sys.exit(main())
