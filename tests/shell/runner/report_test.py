#!/usr/bin/env python3
"""The statistics report, the run-time line and EXPLAIN indentation as the ostrel3 shell
writes them, and the order of echoed lines, run-time lines and messages on one pipe. The counters and times differ from run to run, so these checks read the labels,
the column the numbers start in and the shape of the numbers, not their values.

Usage: report_test.py BINARY
"""
import os
import re
import subprocess
import sys
import tempfile

failures = []

STATS_LABELS = [
    ("Memory Used:", " (max N) bytes"),
    ("Number of Outstanding Allocations:", " (max N)"),
    ("Number of Pcache Overflow Bytes:", " (max N) bytes"),
    ("Number of Scratch Overflow Bytes:", " (max N) bytes"),
    ("Largest Allocation:", " bytes"),
    ("Largest Pcache Allocation:", " bytes"),
    ("Largest Scratch Allocation:", " bytes"),
    ("Lookaside Slots Used:", " (max N)"),
    ("Successful lookaside attempts:", ""),
    ("Lookaside failures due to size:", ""),
    ("Lookaside failures due to OOM:", ""),
    ("Pager Heap Usage:", " bytes"),
    ("Page cache hits:", ""),
    ("Page cache misses:", ""),
    ("Page cache writes:", ""),
    ("Schema Heap Usage:", " bytes"),
    ("Statement Heap/Lookaside Usage:", " bytes"),
    ("Fullscan Steps:", ""),
    ("Sort Operations:", ""),
    ("Autoindex Inserts:", ""),
    ("Virtual Machine Steps:", ""),
]

RUN_TIME = re.compile(r"Run Time: real \d+\.\d{3} user \d+\.\d{6} sys \d+\.\d{6}\n")


def check(cond, what):
    if not cond:
        failures.append(what)


def run(binary, work, args, stdin):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "HOME": work}
    proc = subprocess.run([binary, "-batch"] + args, input=stdin.encode(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, cwd=work, env=env, timeout=120)
    return proc.returncode, proc.stdout.decode("latin-1"), proc.stderr.decode("latin-1")


def parse_reports(lines, what):
    """Splits lines into result lines and reports; a report is a dict label -> first number.
    Returns a list of items, each a result line (str) or a report (dict)."""
    items = []
    i = 0
    while i < len(lines):
        if not lines[i].startswith(STATS_LABELS[0][0]):
            items.append(lines[i])
            i += 1
            continue
        report = {}
        for label, tail in STATS_LABELS:
            line = lines[i] if i < len(lines) else ""
            i += 1
            # The numbers start in column 38 whatever the label.
            pattern = re.escape(label.ljust(37)) + r"(-?\d+)" + re.escape(tail).replace("N", r"-?\d+")
            m = re.fullmatch(pattern, line)
            check(m is not None, "%s: report line %r does not read %r" % (what, line, label))
            if m:
                report[label] = int(m.group(1))
        items.append(report)
    return items


def test_statistics(binary, work):
    db = os.path.join(work, "stats.db")
    rc, out, err = run(binary, work, [db],
                       "CREATE TABLE t(a);\n"
                       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 2000)"
                       " INSERT INTO t SELECT x FROM c;\n"
                       ".stats on\n"
                       "SELECT count(*) FROM t;\n"
                       "SELECT count(*) FROM t; SELECT count(*) FROM t;\n"
                       "CREATE TABLE u(b);\n"
                       ".print between\n"
                       "SELEC 1;\n"
                       ".stats off\n"
                       "SELECT 9;\n")
    check(rc == 1 and err == 'Error: near line 8: near "SELEC": syntax error\n',
          "statistics run: status %d, stderr %r" % (rc, err))
    items = parse_reports(out.split("\n")[:-1], "statistics run")
    kinds = ["report" if isinstance(x, dict) else x for x in items]
    # A report after every statement that ran, rows or none; none for a statement that did
    # not compile, for meta-commands, or once statistics are off.
    check(kinds == ["2000", "report", "2000", "report", "2000", "report", "report", "between",
                    "9"], "statistics run: %r" % kinds)
    reports = [x for x in items if isinstance(x, dict)]
    if len(reports) == 4:
        a, b, d, _ = reports
        # The page-cache lines count from the previous report: the first one also holds the
        # filling of the table, the later runs of the same query are alike.
        check(a["Page cache hits:"] > b["Page cache hits:"],
              "page cache hits %d then %d" % (a["Page cache hits:"], b["Page cache hits:"]))
        check(b["Page cache hits:"] == d["Page cache hits:"],
              "page cache hits of the same query: %d and %d" % (b["Page cache hits:"],
                                                               d["Page cache hits:"]))
        check(b["Page cache misses:"] == 0 and b["Page cache writes:"] == 0,
              "a read of cached pages: %r" % b)
        check(b["Virtual Machine Steps:"] > 0 and b["Fullscan Steps:"] >= 0,
              "statement counters of a query: %r" % b)

    # The report goes where the results go.
    rc, out, err = run(binary, work, [":memory:"],
                       ".output stats.txt\n.stats on\nSELECT 1;\n.output stdout\n.print x\n")
    check(rc == 0 and out == "x\n" and err == "", "redirected statistics: %r %r" % (out, err))
    with open(os.path.join(work, "stats.txt")) as f:
        items = parse_reports(f.read().split("\n")[:-1], "redirected statistics")
    check(len(items) == 2 and items[0] == "1" and isinstance(items[1], dict),
          "redirected statistics file: %r" % items)


def test_timer(binary, work):
    # One run-time line per SQL text (not per statement), none for meta-commands or lines
    # of comments, one even for a failing text or a lone ";", always on standard output.
    rc, out, err = run(binary, work, [":memory:"],
                       ".timer on\n"
                       ".output timed.txt\n"
                       "SELECT 1; SELECT 2;\n"
                       "-- just a comment\n"
                       "/* a\nb */\n"
                       ".print in-file\n"
                       "SELEC 3;\n"
                       ";\n"
                       ".timer off\n"
                       "SELECT 4;\n")
    check(rc == 1 and err == 'Error: near line 8: near "SELEC": syntax error\n',
          "timer run: status %d, stderr %r" % (rc, err))
    lines = out.splitlines(keepends=True)
    check(len(lines) == 3 and all(RUN_TIME.fullmatch(l) for l in lines),
          "timer run: standard output %r" % out)
    with open(os.path.join(work, "timed.txt")) as f:
        check(f.read() == "1\n2\nin-file\n4\n", "timer run: results file")

    # On one pipe with standard error, the run-time line of a failing text comes before its
    # message, also while the results go to a file.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "HOME": work}
    proc = subprocess.run([binary, "-batch", ":memory:"],
                          input=b".timer on\n.output t2.txt\nSELECT 1; SELEC 2;\nSELECT 3;\n",
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=work, env=env,
                          timeout=120)
    lines = proc.stdout.decode("latin-1").splitlines(keepends=True)
    check(len(lines) == 3 and RUN_TIME.fullmatch(lines[0]) and RUN_TIME.fullmatch(lines[2]) and
          lines[1] == 'Error: near line 3: near "SELEC": syntax error\n',
          "timer and message on one pipe: %r" % lines)

    # The wall-clock time of a slow text, with three decimals.
    rc, out, err = run(binary, work, [":memory:"],
                       ".timer on\n"
                       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 300000)"
                       " SELECT count(*) FROM c;\n")
    m = re.fullmatch(r"300000\nRun Time: real (\d+\.\d{3}) user (\d+\.\d{6}) sys \d+\.\d{6}\n", out)
    check(rc == 0 and m is not None, "slow text: %r %r" % (out, err))
    if m:
        check(float(m.group(1)) > 0 and float(m.group(2)) <= float(m.group(1)) + 0.5,
              "slow text: real %s user %s" % (m.group(1), m.group(2)))


def explain_rows(out):
    """The opcode cells of the rows displayed after the dashes line: (indent, opcode)."""
    lines = out.split("\n")
    start = [i for i, l in enumerate(lines) if l.startswith("----  ---")]
    rows = []
    for l in lines[start[-1] + 1:] if start else []:
        if not l:
            continue
        rest = l[6:]
        name = rest.lstrip(" ")
        rows.append((len(rest) - len(name), name.split(" ")[0]))
    return rows


def test_explain_indentation(binary, work):
    base = "CREATE TABLE t(a);\nCREATE TABLE u(b);\n.explain on\n"
    rc, out, err = run(binary, work, [":memory:"], base + "EXPLAIN SELECT * FROM t, u WHERE a > b;\n")
    rows = explain_rows(out)
    ops = [op for _, op in rows]
    check(rc == 0 and ops.count("Rewind") == 2 and ops.count("Next") == 2,
          "nested loops: %r %r" % (rows, err))
    if ops.count("Rewind") == 2 and ops.count("Next") == 2:
        r1, r2 = [i for i, op in enumerate(ops) if op == "Rewind"]
        n1, n2 = [i for i, op in enumerate(ops) if op == "Next"]
        ind = [n for n, _ in rows]
        # The outer loop's body is indented by 2, the inner one's by 4; the instructions around
        # the loops and the outer Rewind and Next stay at the left.
        check(ind[r1] == 0 and ind[r2] == 2 and ind[n1] == 2 and ind[n2] == 0,
              "loop heads and ends: %r" % rows)
        check(all(ind[i] == 4 for i in range(r2 + 1, n1)), "inner body: %r" % rows)
        check(all(ind[i] == 0 for i in list(range(0, r1)) + list(range(n2 + 1, len(rows)))),
              "outside the loops: %r" % rows)

    # The same listing behind a comment is shown flat; an ordinary query too.
    rc, out, err = run(binary, work, [":memory:"],
                       base + "/* c */ EXPLAIN SELECT * FROM t, u WHERE a > b;\n")
    rows = explain_rows(out)
    check(rc == 0 and rows and all(n == 0 for n, _ in rows), "listing behind a comment: %r" % rows)


def test_echo_order_on_one_pipe(binary, work):
    # An echoed meta-command line comes before the command's own message when standard output
    # and standard error share one pipe; an echoed statement before its failure message.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "HOME": work}
    proc = subprocess.run([binary, "-batch", "-echo", ":memory:"],
                          input=b".nosuch\n.bail maybe\nSELECT 1; SELECT nosuch;\n",
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=work, env=env,
                          timeout=120)
    want = (".nosuch\n"
            "Error: unknown command or invalid arguments:  \"nosuch\". Enter \".help\" for help\n"
            ".bail maybe\n"
            "ERROR: Not a boolean value: \"maybe\". Assuming \"no\".\n"
            "SELECT 1;\n"
            "1\n"
            "Error: near line 3: no such column: nosuch\n")
    got = proc.stdout.decode("latin-1")
    check(proc.returncode == 1 and got == want, "echo on one pipe: %r" % got)


def main():
    binary = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as work:
        test_statistics(binary, work)
        test_timer(binary, work)
        test_explain_indentation(binary, work)
        test_echo_order_on_one_pipe(binary, work)
    for f in failures:
        print("FAIL", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
