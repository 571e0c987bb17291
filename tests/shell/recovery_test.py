#!/usr/bin/env python3
"""Recovery from damaged database files through the real ostrel3 binary: .dump and .clone must
carry on past a damaged page and bring out every row stored outside it.

Usage: recovery_test.py BINARY

Each case writes a database with the shell, overwrites bytes in the middle of one B-tree leaf
page (every page carries a checksum, so the engine reports the page as corrupt when it reads
it), then runs the shell on the damaged file and checks what comes out.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PAGE_TABLE_INTERIOR = 0x05
PAGE_TABLE_LEAF = 0x0D

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
    return cond


def run(binary, work, args, stdin):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "HOME": work}
    proc = subprocess.run([binary] + args, input=stdin.encode(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, cwd=work, env=env, timeout=120)
    return proc.returncode, proc.stdout.decode("latin-1"), proc.stderr.decode("latin-1")


def read_pages(path):
    with open(path, "rb") as f:
        data = f.read()
    page_size = int.from_bytes(data[16:20], "big")
    return data, page_size


def page(data, page_size, pgno):
    return data[(pgno - 1) * page_size:pgno * page_size]


def tree_leaves(data, page_size, root):
    """The leaf pages of the table B-tree rooted at root, in key order."""
    p = page(data, page_size, root)
    hdr = 100 if root == 1 else 0
    kind = p[hdr]
    if kind == PAGE_TABLE_LEAF:
        return [root]
    if kind != PAGE_TABLE_INTERIOR:
        raise SystemExit("page %d: unexpected page type %d" % (root, kind))
    n = int.from_bytes(p[hdr + 2:hdr + 4], "big")
    children = []
    for i in range(n):
        off = int.from_bytes(p[hdr + 12 + 2 * i:hdr + 14 + 2 * i], "big")
        children.append(int.from_bytes(p[off:off + 4], "big"))
    children.append(int.from_bytes(p[hdr + 8:hdr + 12], "big"))
    leaves = []
    for c in children:
        leaves += tree_leaves(data, page_size, c)
    return leaves


def cell_count(data, page_size, pgno):
    p = page(data, page_size, pgno)
    hdr = 100 if pgno == 1 else 0
    return int.from_bytes(p[hdr + 2:hdr + 4], "big")


def damage(path, page_size, pgno):
    """Overwrites 32 bytes in the middle of the page."""
    with open(path, "r+b") as f:
        f.seek((pgno - 1) * page_size + page_size // 2)
        f.write(b"\xa5" * 32)


def root_page(binary, work, db, table):
    rc, out, err = run(binary, work, [db],
                       "SELECT rootpage FROM ostrel_master WHERE name='%s';\n" % table)
    if rc != 0 or not out.strip():
        raise SystemExit("cannot read the root page of %s: %r %r" % (table, out, err))
    return int(out.strip())


def value(i):
    return "row-%05d-" % i + "x" * 90


def make_table_db(binary, work, n_rows):
    """A database with a large table big (n_rows rows over many pages) and a small table
    after it; returns the damaged page and the number of rows on it."""
    sql = ["CREATE TABLE big(id INTEGER PRIMARY KEY, v TEXT);", "BEGIN;"]
    sql += ["INSERT INTO big VALUES(%d, '%s');" % (i, value(i)) for i in range(1, n_rows + 1)]
    sql += ["COMMIT;", "CREATE TABLE small(a, b);",
            "INSERT INTO small VALUES(1, 'one');", "INSERT INTO small VALUES(2, NULL);"]
    rc, out, err = run(binary, work, ["t.db"], "\n".join(sql) + "\n")
    if rc != 0 or err:
        raise SystemExit("cannot build the database: %r" % err)
    root = root_page(binary, work, "t.db", "big")
    data, page_size = read_pages(os.path.join(work, "t.db"))
    leaves = tree_leaves(data, page_size, root)
    if len(leaves) < 5:
        raise SystemExit("the table spans too few pages: %d" % len(leaves))
    victim = leaves[len(leaves) // 2]
    lost = cell_count(data, page_size, victim)
    damage(os.path.join(work, "t.db"), page_size, victim)
    return victim, lost


INSERT_BIG = re.compile(r"^INSERT INTO \"big\" VALUES\((\d+),'(.*)'\);$")


def test_dump_damaged_table(binary):
    work = tempfile.mkdtemp(prefix="ostrel3-recovery-")
    try:
        n = 2000
        victim, lost = make_table_db(binary, work, n)
        rc, out, err = run(binary, work, ["t.db"], ".dump\n")
        name = "dump of a damaged table"
        check(rc == 0, "%s: exit status %d" % (name, rc))
        check(err == "", "%s: stderr %r" % (name, err))
        lines = out.split("\n")
        check(lines[-1] == "", "%s: output does not end with a newline" % name)
        lines = lines[:-1]
        if not check(len(lines) > 6, "%s: output too short: %r" % (name, out[:500])):
            return
        check(lines[0:3] == ["PRAGMA foreign_keys=OFF;", "BEGIN TRANSACTION;",
                             "CREATE TABLE big(id INTEGER PRIMARY KEY, v TEXT);"],
              "%s: head %r" % (name, lines[0:3]))
        check(lines[-4:] == ["CREATE TABLE small(a, b);", "INSERT INTO \"small\" VALUES(1,'one');",
                             "INSERT INTO \"small\" VALUES(2,NULL);", "COMMIT;"],
              "%s: the table after the damaged one, and the last line: %r" % (name, lines[-4:]))
        body = lines[3:-4]
        ids = []
        comments = []
        for i, line in enumerate(body):
            m = INSERT_BIG.match(line)
            if m:
                ids.append(int(m.group(1)))
                check(m.group(2) == value(int(m.group(1))), "%s: row %s wrong" % (name, line))
            elif line.startswith("/**** ERROR: (11) ") and line.endswith(" *****/"):
                comments.append(len(ids))
            else:
                check(False, "%s: unexpected line %r" % (name, line))
        # Leading rows ascending, a comment, trailing rows descending, a second comment.
        if not check(len(comments) == 2, "%s: comments after rows %r" % (name, comments)):
            return
        k = comments[0]
        check(comments[1] == len(ids), "%s: the second comment is not last" % name)
        forward, backward = ids[:k], ids[k:]
        check(forward == list(range(1, k + 1)), "%s: leading rows not 1..%d" % (name, k))
        if check(backward, "%s: no trailing rows" % name):
            check(backward == list(range(n, backward[-1] - 1, -1)),
                  "%s: trailing rows not descending from %d" % (name, n))
            missing = backward[-1] - k - 1
            check(missing == lost, "%s: %d rows missing, the damaged page %d held %d" %
                  (name, missing, victim, lost))
        check(k > 0, "%s: no leading rows" % name)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def test_clone_damaged_table(binary):
    work = tempfile.mkdtemp(prefix="ostrel3-recovery-")
    try:
        n = 2000
        victim, lost = make_table_db(binary, work, n)
        rc, out, err = run(binary, work, ["t.db"], ".clone new.db\n")
        name = "clone of a damaged table"
        check(rc == 0, "%s: exit status %d" % (name, rc))
        check(out == "big... done\nsmall... done\n", "%s: stdout %r" % (name, out))
        check(err == "", "%s: stderr %r" % (name, err))
        rc, out, err = run(binary, work, ["new.db"],
                           "SELECT id, v FROM big ORDER BY id;\nSELECT '--';\n"
                           "SELECT * FROM small;\n")
        check(rc == 0 and err == "", "%s: reading the copy: %r" % (name, err))
        parts = out.split("--\n")
        if not check(len(parts) == 2, "%s: copy output %r" % (name, out[:300])):
            return
        rows = [line.split("|") for line in parts[0].split("\n") if line]
        ids = [int(r[0]) for r in rows]
        check(all(r[1] == value(int(r[0])) for r in rows), "%s: a copied value differs" % name)
        present = set(ids)
        gap = [i for i in range(1, n + 1) if i not in present]
        check(len(gap) == lost, "%s: %d rows missing, the damaged page %d held %d" %
              (name, len(gap), victim, lost))
        check(gap == list(range(gap[0], gap[0] + len(gap))) if gap else False,
              "%s: the missing rows are not one run" % name)
        check(parts[1] == "1|one\n2|\n", "%s: small %r" % (name, parts[1]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def make_schema_db(binary, work, n_tables):
    """A database whose schema table spans several leaf pages (tables tab001 and up, one row
    each); one of its middle leaves is damaged. Returns the names lost with that page."""
    sql = []
    for i in range(1, n_tables + 1):
        sql.append("CREATE TABLE tab%03d(col_%s INTEGER);" % (i, "c" * 150))
        sql.append("INSERT INTO tab%03d VALUES(%d);" % (i, i))
    rc, out, err = run(binary, work, ["s.db"], "\n".join(sql) + "\n")
    if rc != 0 or err:
        raise SystemExit("cannot build the database: %r" % err)
    path = os.path.join(work, "s.db")
    data, page_size = read_pages(path)
    leaves = tree_leaves(data, page_size, 1)
    if len(leaves) < 4:
        raise SystemExit("the schema table spans too few pages: %d" % len(leaves))
    # Leaves before the victim hold the entries read forward.
    i_victim = len(leaves) // 2
    before = sum(cell_count(data, page_size, pg) for pg in leaves[:i_victim])
    lost = cell_count(data, page_size, leaves[i_victim])
    damage(path, page_size, leaves[i_victim])
    return before, lost


def schema_readable(binary, work):
    """Whether the engine reads the intact part of a damaged schema table while
    writable_schema is on, which recovery needs."""
    rc, out, err = run(binary, work, ["s.db"],
                       "PRAGMA writable_schema=ON;\n"
                       "SELECT name FROM ostrel_master ORDER BY rowid DESC LIMIT 1;\n")
    return err == ""


def tab_lines(i):
    return ["CREATE TABLE tab%03d(col_%s INTEGER);" % (i, "c" * 150),
            "INSERT INTO \"tab%03d\" VALUES(%d);" % (i, i)]


def test_dump_damaged_schema(binary):
    work = tempfile.mkdtemp(prefix="ostrel3-recovery-")
    try:
        n = 120
        before, lost = make_schema_db(binary, work, n)
        name = "dump of a damaged schema table"
        if not schema_readable(binary, work):
            print("SKIP %s: the engine cannot read a damaged schema table" % name)
            return
        rc, out, err = run(binary, work, ["s.db"], ".dump\n")
        check(rc == 0 and err == "", "%s: status %d, stderr %r" % (name, rc, err))
        lines = out.split("\n")[:-1]
        msg = re.compile(r"^/\*\*\*\*\*\* (.*) \*\*\*\*\*\*/$")
        expect = ["PRAGMA foreign_keys=OFF;", "BEGIN TRANSACTION;"]
        for i in range(1, before + 1):
            expect += tab_lines(i)
        expect.append("/****** CORRUPTION ERROR *******/")
        expect.append(None)  # the engine's message
        for i in range(n, before + lost, -1):
            expect += tab_lines(i)
        expect.append(None)  # ERROR: the engine's message (the retry stops too)
        expect.append("/****** CORRUPTION ERROR *******/")  # the sequence-table query
        expect += [None, None]
        expect.append(None)  # the index/trigger/view query: an uncounted ERROR (11)
        expect.append("COMMIT;")
        if not check(len(lines) == len(expect), "%s: %d lines, expected %d" %
                     (name, len(lines), len(expect))):
            return
        for got, want in zip(lines, expect):
            if want is None:
                check(msg.match(got) or got.startswith("/**** ERROR: (11) "),
                      "%s: expected a comment, got %r" % (name, got))
            else:
                check(got == want, "%s: expected %r, got %r" % (name, want, got))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def test_clone_damaged_schema(binary):
    work = tempfile.mkdtemp(prefix="ostrel3-recovery-")
    try:
        n = 120
        before, lost = make_schema_db(binary, work, n)
        name = "clone of a damaged schema table"
        if not schema_readable(binary, work):
            print("SKIP %s: the engine cannot read a damaged schema table" % name)
            return
        rc, out, err = run(binary, work, ["s.db"], ".clone new.db\n")
        kept = list(range(1, before + 1)) + list(range(n, before + lost, -1))
        check(out == "".join("tab%03d... done\n" % i for i in kept),
              "%s: stdout %r" % (name, out[:300]))
        check(rc == 0 and err == "", "%s: status %d, stderr %r" % (name, rc, err))
        query = "".join("SELECT * FROM tab%03d;\n" % i for i in sorted(kept))
        rc, out, err = run(binary, work, ["new.db"], query)
        check(err == "" and out == "".join("%d\n" % i for i in sorted(kept)),
              "%s: the copy holds %r, stderr %r" % (name, out[:200], err))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def test_damaged_first_page(binary):
    """The first page holds the root of the schema table: with it damaged, no schema entry can
    be read. The dump says so in comments and still ends with COMMIT (corruption alone is not
    counted); the clone reports both schema queries and copies nothing."""
    work = tempfile.mkdtemp(prefix="ostrel3-recovery-")
    try:
        name = "damaged first page"
        rc, out, err = run(binary, work, ["p.db"], "CREATE TABLE a(x);\nINSERT INTO a VALUES(1);\n")
        if rc != 0 or err:
            raise SystemExit("cannot build the database: %r" % err)
        path = os.path.join(work, "p.db")
        data, page_size = read_pages(path)
        with open(path, "r+b") as f:
            f.seek(page_size // 2)
            f.write(b"\xa5" * 32)
        rc, out, err = run(binary, work, ["p.db"], ".dump\n")
        check(rc == 0 and err == "", "%s: dump status %d, stderr %r" % (name, rc, err))
        lines = out.split("\n")[:-1]
        comment = re.compile(r"^/\*\*\*\*\*\* (.+) \*\*\*\*\*\*/$")
        error = re.compile(r"^/\*\*\*\*\*\* ERROR: (.+) \*\*\*\*\*\*/$")
        shapes = [lambda l: l == "PRAGMA foreign_keys=OFF;", lambda l: l == "BEGIN TRANSACTION;"]
        for _ in range(2):  # the table query, then the sequence-table query
            shapes += [lambda l: l == "/****** CORRUPTION ERROR *******/",
                       lambda l: comment.match(l) and not error.match(l), error.match]
        shapes += [lambda l: l.startswith("/**** ERROR: (11) ") and l.endswith(" *****/"),
                   lambda l: l == "COMMIT;"]
        if check(len(lines) == len(shapes), "%s: dump %r" % (name, out)):
            for i, (line, ok) in enumerate(zip(lines, shapes)):
                check(ok(line), "%s: dump line %d is %r" % (name, i + 1, line))
        rc, out, err = run(binary, work, ["p.db"], ".clone new.db\n")
        check(rc == 0 and out == "", "%s: clone status %d, stdout %r" % (name, rc, out))
        errs = err.split("\n")
        check(len(errs) == 3 and errs[2] == "", "%s: clone stderr %r" % (name, err))
        for line, cond in zip(errs, ("type='table'", "type!='table'")):
            check(re.match(r"^Error: \(\d+\) .+ on \[SELECT name, sql FROM ostrel_master WHERE %s\]$"
                           % re.escape(cond), line), "%s: clone message %r" % (name, line))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def test_truncated_file(binary):
    """A file cut short in the middle of a large table: the dump and the clone both carry on
    past the missing pages and bring out the same rows."""
    work = tempfile.mkdtemp(prefix="ostrel3-recovery-")
    try:
        name = "truncated file"
        n = 2000
        make_table_db(binary, work, n)
        path = os.path.join(work, "t.db")
        size = os.path.getsize(path)
        with open(path, "r+b") as f:
            f.truncate(size // 2 + 100)  # mid-page: the last page is partial too
        rc, out, err = run(binary, work, ["t.db"], ".dump\n")
        check(rc == 0 and err == "", "%s: dump status %d, stderr %r" % (name, rc, err))
        lines = out.split("\n")[:-1]
        check(lines[:3] == ["PRAGMA foreign_keys=OFF;", "BEGIN TRANSACTION;",
                            "CREATE TABLE big(id INTEGER PRIMARY KEY, v TEXT);"],
              "%s: dump head %r" % (name, lines[:3]))
        check(lines[-1:] == ["COMMIT;"], "%s: dump end %r" % (name, lines[-1:]))
        dumped = set()
        for line in lines[3:-1]:
            m = INSERT_BIG.match(line)
            if m:
                check(m.group(2) == value(int(m.group(1))), "%s: row %s wrong" % (name, line))
                dumped.add(int(m.group(1)))
            else:
                check(line.startswith("/**** ERROR: (11) ") or line.startswith("CREATE TABLE small")
                      or line.startswith("INSERT INTO \"small\""),
                      "%s: unexpected dump line %r" % (name, line))
        check(0 < len(dumped) < n, "%s: %d rows dumped of %d" % (name, len(dumped), n))
        rc, out, err = run(binary, work, ["t.db"], ".clone new.db\n")
        check(rc == 0 and err == "", "%s: clone status %d, stderr %r" % (name, rc, err))
        check(out == "big... done\nsmall... done\n", "%s: clone stdout %r" % (name, out))
        rc, out, err = run(binary, work, ["new.db"], "SELECT id FROM big;\n")
        cloned = set(int(x) for x in out.split())
        check(rc == 0 and err == "" and cloned == dumped,
              "%s: the clone holds %d rows, the dump %d" % (name, len(cloned), len(dumped)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def test_clone_interrupted(binary):
    """An interrupt during a row copy stops the clone: the rows copied so far stay, and no
    table or schema entry is read again from its end, which would copy rows twice."""
    work = tempfile.mkdtemp(prefix="ostrel3-recovery-")
    try:
        name = "interrupted clone"
        n = 300000
        rc, out, err = run(binary, work, ["i.db"],
                           "CREATE TABLE b(v);\n"
                           "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
                           "WHERE i < %d) INSERT INTO b SELECT i FROM c;\n" % n)
        if rc != 0 or err:
            raise SystemExit("cannot build the database: %r" % err)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "HOME": work}
        proc = subprocess.Popen([binary, "i.db"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=work, env=env)
        proc.stdin.write(b".clone new.db\n")
        proc.stdin.flush()
        head = proc.stdout.read(len("b... "))  # the copy of the table has begun
        time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(b"", timeout=120)
        out = (head + out).decode("latin-1")
        check(proc.returncode == 0 and err == b"", "%s: status %d, stderr %r" %
              (name, proc.returncode, err))
        check(re.match(r"^b\.\.\. ([|/\\-]\x08)*done\n$", out), "%s: stdout %r" % (name, out))
        rc, out, err = run(binary, work, ["new.db"], "SELECT count(*), count(DISTINCT v) FROM b;\n")
        total, distinct = (int(x) for x in out.split("|"))
        check(rc == 0 and total == distinct, "%s: %d rows copied, %d distinct" %
              (name, total, distinct))
        if total == n:
            print("NOTE %s: the copy finished before the interrupt" % name)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    for t in (test_dump_damaged_table, test_clone_damaged_table, test_dump_damaged_schema,
              test_clone_damaged_schema, test_damaged_first_page, test_truncated_file,
              test_clone_interrupted):
        t(binary)
    for f in failures:
        print("FAIL " + f)
    print("%d failures" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
