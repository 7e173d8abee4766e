"""Runs the sample's cases whose reports and output hold control characters with standard output
on a real terminal (a pseudo-terminal), and checks that nothing in what the harness wrote there
can drive it: the controls stand as visible \\u{hex} escapes. The exact texts are pinned by
harness_tests; this checks that a terminal is what turns the escaping on.

usage: check_terminal.py PROGRAM
"""
import os
import pty
import subprocess
import sys


def run_on_terminal(program, arguments):
    controller, terminal = pty.openpty()
    child = subprocess.Popen([program, *arguments], stdout=terminal, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL)
    os.close(terminal)
    output = b""
    while True:
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # the terminal's other side closed: the program has ended
            break
        if not chunk:
            break
        output += chunk
    os.close(controller)
    return child.wait(timeout=60), output


def main():
    status, output = run_on_terminal(
        sys.argv[1], ["--exact", "reports_control_bytes", "fails_with_output_and_note",
                      "--test-threads", "1", "--color", "never"])
    # The terminal itself ends each line with CR LF; any other CR came from a case.
    text = output.replace(b"\r\n", b"\n")
    checks = [
        (status == 1, "exit status %d" % status),
        (b"got: a\\u{0}b \\u{1b}[31m \xef\xbf\xbd <tag> & end\\u{d}\nliteral \\\\u{1b}\n" in text,
         "the control characters are not shown as escapes"),
        (not any(byte in text for byte in (b"\x00", b"\x1b", b"\r")),
         "a raw control character reached the terminal"),
    ]
    failed = [what for holds, what in checks if not holds]
    for what in failed:
        print("unexpected: " + what)
    if failed:
        print(repr(output))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
