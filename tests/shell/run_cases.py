#!/usr/bin/env python3
"""End-to-end cases for the ostrel3 shell: run the real binary with arguments, standard input,
a throw-away HOME and working directory, and compare standard output, standard error and the
exit status exactly.

Usage: run_cases.py BINARY SOURCEID_HEADER CASEFILE...

A case file holds cases, each a run of "@@" directives followed by their content lines:

  @@ case NAME              starts a case
  @@ args ARG...            command-line arguments (shell-style quoting)
  @@ stdin [-n] [-e]        the lines after it are standard input
  @@ stdout [-n] [-e]       expected standard output (omitted: must be empty)
  @@ stderr [-n] [-e]       expected standard error (omitted: must be empty)
  @@ status N               expected exit status (default 0)
  @@ file NAME [-n] [-e]    a file created in the working directory before the run
  @@ expect-file NAME [-n] [-e]   the content the file must have after the run
  @@ no-file NAME           the file must not exist after the run
  @@ unset-home             run without HOME (and as a user without a password entry)
  @@ chmod NAME MODE        the file NAME gets the octal permissions MODE before the run
  @@ closed FD...           standard descriptors (0, 1, 2) the shell starts with closed
  @@ merged                 standard error goes into the standard output pipe (order shows)
  @@ skip REASON            the case is not run

Content lines each end in a newline (blank lines at the end of a section are dropped); -n drops the last one; -e decodes backslash escapes
(\\t, \\x01, \\\\ ...). In arguments and content, {SOURCEID} and {VERSION} stand for the
engine's source identifier and version, {SOURCEID19} for the identifier's first 19 characters
(its date and time), {BIN} for the binary's path (the program name in messages), and {DIR}
for the working directory.

When run as root, the shell runs as a user id without a password entry, so that HOME decides
where the home directory is.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

NOBODY_UID = 54321


def decode(text, flags):
    if "-e" in flags:
        text = text.encode("latin-1").decode("unicode_escape").encode("latin-1").decode("latin-1")
    return text


class Case:
    def __init__(self, name, origin):
        self.name = name
        self.origin = origin
        self.args = []
        self.stdin = ""
        self.stdout = ""
        self.stderr = ""
        self.status = 0
        self.files = []
        self.expect_files = []
        self.no_files = []
        self.unset_home = False
        self.closed = []
        self.chmods = []
        self.merged = False
        self.skip = None


def parse(path):
    cases = []
    cur = None
    section = None  # (kind, name, flags, lines)

    def close_section():
        nonlocal section
        if section is None:
            return
        kind, name, flags, lines = section
        while lines and lines[-1] == "":
            lines.pop()  # blank lines between cases
        text = "".join(line + "\n" for line in lines)
        if "-n" in flags and text.endswith("\n"):
            text = text[:-1]
        text = decode(text, flags)
        if kind == "stdin":
            cur.stdin = text
        elif kind == "stdout":
            cur.stdout = text
        elif kind == "stderr":
            cur.stderr = text
        elif kind == "file":
            cur.files.append((name, text))
        elif kind == "expect-file":
            cur.expect_files.append((name, text))
        section = None

    with open(path, encoding="latin-1") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    for lineno, line in enumerate(lines, 1):
        if line.startswith("@@"):
            close_section()
            words = line[2:].strip().split(None, 1)
            if not words:
                continue
            key = words[0]
            rest = words[1] if len(words) > 1 else ""
            if key == "case":
                cur = Case(rest, "%s:%d" % (os.path.basename(path), lineno))
                cases.append(cur)
                continue
            if cur is None:
                raise SystemExit("%s:%d: directive outside a case" % (path, lineno))
            if key == "args":
                cur.args = shlex.split(rest)
            elif key == "status":
                cur.status = int(rest)
            elif key == "unset-home":
                cur.unset_home = True
            elif key == "chmod":
                name, mode = rest.split()
                cur.chmods.append((name, int(mode, 8)))
            elif key == "merged":
                cur.merged = True
            elif key == "closed":
                cur.closed = [int(w) for w in rest.split()]
            elif key == "skip":
                cur.skip = rest or "skipped"
            elif key == "no-file":
                cur.no_files.append(rest)
            elif key in ("stdin", "stdout", "stderr"):
                section = (key, None, rest.split(), [])
            elif key in ("file", "expect-file"):
                parts = rest.split()
                section = (key, parts[0], parts[1:], [])
            else:
                raise SystemExit("%s:%d: unknown directive %s" % (path, lineno, key))
        elif section is not None:
            section[3].append(line)
        elif line.strip() and not line.startswith("#"):
            raise SystemExit("%s:%d: text outside a section" % (path, lineno))
    close_section()
    return cases


def read_sourceid(header):
    with open(header) as f:
        m = re.search(r'#define OSTREL_SOURCE_ID "([^"]*)"', f.read())
    return m.group(1) if m else ""


def show(label, data):
    return "  %s: %r\n" % (label, data)


def run_case(binary, case, subst):
    work = tempfile.mkdtemp(prefix="ostrel3-case-")
    try:
        os.chmod(work, 0o777)
        sub = dict(subst)
        sub["{DIR}"] = work

        def fill(text):
            for k, v in sub.items():
                text = text.replace(k, v)
            return text

        for name, text in case.files:
            with open(os.path.join(work, name), "wb") as f:
                f.write(fill(text).encode("latin-1"))
            os.chmod(os.path.join(work, name), 0o666)
        for name, mode in case.chmods:
            os.chmod(os.path.join(work, name), mode)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "TERM": "dumb"}
        if not case.unset_home:
            env["HOME"] = work
        as_nobody = os.geteuid() == 0
        if not as_nobody and case.unset_home:
            return "skip", "needs root to run without a password entry"

        def preexec():
            if as_nobody:
                os.setgid(NOBODY_UID)
                os.setuid(NOBODY_UID)
            for fd in case.closed:
                os.close(fd)
        args = [fill(a) for a in case.args]
        try:
            proc = subprocess.run([binary] + args, input=fill(case.stdin).encode("latin-1"),
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT if case.merged else subprocess.PIPE,
                                  cwd=work,
                                  env=env, preexec_fn=preexec, timeout=60)
        except subprocess.TimeoutExpired:
            return "fail", "  timed out\n"
        out = proc.stdout.decode("latin-1")
        err = "" if case.merged else proc.stderr.decode("latin-1")
        problems = ""
        if out != fill(case.stdout):
            problems += "  stdout differs\n" + show("expected", fill(case.stdout)) + show("actual", out)
        if err != fill(case.stderr):
            problems += "  stderr differs\n" + show("expected", fill(case.stderr)) + show("actual", err)
        if proc.returncode != case.status:
            problems += "  status: expected %d, got %d\n" % (case.status, proc.returncode)
        for name, text in case.expect_files:
            path = os.path.join(work, name)
            if not os.path.exists(path):
                problems += "  file %s missing\n" % name
                continue
            with open(path, "rb") as f:
                data = f.read().decode("latin-1")
            if data != fill(text):
                problems += "  file %s differs\n" % name + show("expected", fill(text)) + show("actual", data)
        for name in case.no_files:
            if os.path.exists(os.path.join(work, name)):
                problems += "  file %s exists\n" % name
        return ("fail", problems) if problems else ("pass", "")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    sourceid = read_sourceid(sys.argv[2])
    subst = {"{SOURCEID}": sourceid, "{SOURCEID19}": sourceid[:19], "{VERSION}": "3.0.0",
             "{BIN}": binary}
    m = re.search(r'#define OSTREL_VERSION "([^"]*)"', open(os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "../../src/engine/ostrel3.h")).read())
    if m:
        subst["{VERSION}"] = m.group(1)
    only = os.environ.get("CASE_FILTER")
    failed = passed = skipped = 0
    for path in sys.argv[3:]:
        for case in parse(path):
            if only and only not in case.name:
                continue
            if case.skip:
                skipped += 1
                print("SKIP %s (%s): %s" % (case.name, case.origin, case.skip))
                continue
            verdict, detail = run_case(binary, case, subst)
            if verdict == "pass":
                passed += 1
            elif verdict == "skip":
                skipped += 1
                print("SKIP %s (%s): %s" % (case.name, case.origin, detail))
            else:
                failed += 1
                print("FAIL %s (%s)\n%s" % (case.name, case.origin, detail), end="")
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
