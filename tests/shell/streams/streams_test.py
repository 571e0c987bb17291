#!/usr/bin/env python3
"""The order and completeness of the ostrel3 shell's output on files and pipes.

Usage: streams_test.py BINARY

Results written to a file or a pipe are gathered into large writes; these cases check that
every byte still arrives, in order with standard error (both on one pipe), with the trace and
log streams, and in .once and .output files, for results of many megabytes.
"""
import os
import subprocess
import sys
import tempfile

failures = []
checks = [0]


def check(cond, what):
    checks[0] += 1
    if not cond:
        failures.append(what)


def run(binary, work, args, stdin=""):
    """Runs the shell with standard output and standard error on one pipe."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "HOME": work}
    proc = subprocess.run([binary, "-batch"] + args, input=stdin.encode(), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, cwd=work, env=env, timeout=300)
    return proc.returncode, proc.stdout.decode("latin-1")


def counting(n):
    return ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT %d) "
            "SELECT x, x*2 - 500, 'row ' || x FROM c" % n)


def list_rows(n):
    return "".join("%d|%d|row %d\n" % (x, x * 2 - 500, x) for x in range(1, n + 1))


def column_rows(n):
    # Widths from the names and the first row: at least 10, as wide as the name ("'row ' || x"
    # has 11 bytes) or the first value.
    return "".join("%-10.10s  %-10.10s  %-11.11s\n" % (x, x * 2 - 500, "row %d" % x)
                   for x in range(1, n + 1))


def main():
    binary = os.path.abspath(sys.argv[1])
    n = 200000
    with tempfile.TemporaryDirectory() as work:
        # Every row of a large result, in both modes that write rows in place.
        rc, out = run(binary, work, ["-list", ":memory:", counting(n) + ";"])
        check(rc == 0 and out == list_rows(n), "list mode: %d bytes, want %d" %
              (len(out), len(list_rows(n))))
        rc, out = run(binary, work, ["-column", ":memory:", counting(n) + ";"])
        check(rc == 0 and out == column_rows(n), "column mode: %d bytes" % len(out))

        # A text with a zero byte inside shows up to that byte, in the modes that write texts
        # by their length too.
        q = "SELECT CAST(x'610062' AS TEXT) AS a, 'zz' AS b, CAST(x'00' AS TEXT) AS c, 'x' AS d;"
        rc, out = run(binary, work, ["-list", ":memory:", q])
        check(rc == 0 and out == "a|zz||x\n", "zero byte in list mode: %r" % out)
        rc, out = run(binary, work, ["-column", ":memory:", q])
        check(rc == 0 and out == "a" + " " * 11 + "zz" + " " * 10 + " " * 12 + "x" + " " * 9 + "\n",
              "zero byte in column mode: %r" % out)

        # A failing statement's message comes after the rows of the statements before it on
        # the same line, and before those after it.
        script = "SELECT 1; %s; SELEC 2;\nSELECT 3;\n" % counting(1000)
        rc, out = run(binary, work, [":memory:"], script)
        want = ("1\n" + list_rows(1000) + 'Error: near line 1: near "SELEC": syntax error\n'
                "3\n")
        check(rc == 1 and out == want, "error after rows on one line: %r" % out[-200:])
        rc, out = run(binary, work, [":memory:", "SELECT 1; %s; SELEC 2;" % counting(1000)])
        check(rc == 1 and out == "1\n" + list_rows(1000) + 'Error: near "SELEC": syntax error\n',
              "error after rows of the command-line SQL: %r" % out[-200:])

        # A run-time failure after some rows: the rows, the log line, then the message.
        q = ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 5000) "
             "SELECT CASE WHEN x < 4000 THEN x ELSE abs(-9223372036854775807-1) END FROM c;")
        rc, out = run(binary, work, [":memory:"], ".log stdout\n" + q + "\nSELECT 7;\n")
        want = ("".join("%d\n" % x for x in range(1, 4000)) + "(1) integer overflow\n"
                "Error: near line 2: integer overflow\n7\n")
        check(rc == 1 and out == want, "log between rows: %r" % out[-200:])

        # The trace line of each statement before its rows.
        rc, out = run(binary, work, [":memory:"],
                      ".trace stdout\n%s; SELECT 'end';\n" % counting(3000))
        check(rc == 0 and out == counting(3000) + ";\n" + list_rows(3000) + "SELECT 'end';\nend\n",
              "trace between statements: %r" % out[:200])

        # .once and .output files receive every row, and what follows goes to standard output.
        rc, out = run(binary, work, [":memory:"],
                      ".once once.txt\n%s;\nSELECT 'after once';\n"
                      ".output out.txt\n%s;\n.print in-out\n.output\nSELECT 'back';\n"
                      % (counting(n), counting(n)))
        check(rc == 0 and out == "after once\nback\n", "once/output stdout: %r" % out[:200])
        with open(os.path.join(work, "once.txt")) as f:
            check(f.read() == list_rows(n), ".once file incomplete")
        with open(os.path.join(work, "out.txt")) as f:
            check(f.read() == list_rows(n) + "in-out\n", ".output file incomplete")

        # Into a pipe.
        rc, out = run(binary, work, [":memory:"],
                      ".output '|cat > piped.txt'\n%s;\n.output\nSELECT 'done';\n" % counting(n))
        check(rc == 0 and out == "done\n", "pipe stdout: %r" % out[:200])
        with open(os.path.join(work, "piped.txt")) as f:
            check(f.read() == list_rows(n), "pipe output incomplete")

    for f in failures:
        print("FAIL:", f)
    print("%d passed, %d failed" % (checks[0] - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
