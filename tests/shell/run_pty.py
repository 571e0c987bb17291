#!/usr/bin/env python3
"""Pseudo-terminal tests of the ostrel3 shell: what only a terminal shows (banner, bold
in-memory notice, prompts, continuation prompts, the history file, the init-file notice) and
interrupts (one during a long query or a .read file, three ending the program, one ending
batch input).

Usage: run_pty.py BINARY
Exits 0 when every check passed, 1 on a failure, 77 when no pseudo-terminal is available.
"""
import os
import pty
import re
import select
import shutil
import signal
import sys
import tempfile
import time

NOBODY_UID = 54321
BINARY = None


class Session:
    """One run of the shell on a pseudo-terminal, with its own home directory."""

    def __init__(self, args=(), home=None):
        self.home = home or tempfile.mkdtemp(prefix="ostrel3-pty-")
        os.chmod(self.home, 0o777)
        self.buf = b""
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(self.home)
                if os.geteuid() == 0:
                    os.setgid(NOBODY_UID)
                    os.setuid(NOBODY_UID)
                env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "TERM": "dumb", "LC_ALL": "C",
                       "INPUTRC": "/dev/null"}
                os.execve(BINARY, [BINARY] + list(args), env)
            finally:
                os._exit(127)
        self.pid = pid
        self.fd = fd
        self.status = None

    def read_until(self, pattern, timeout=10.0):
        """Reads until the bytes seen so far match pattern (a regex); returns the match."""
        rx = re.compile(pattern, re.S)
        end = time.time() + timeout
        while True:
            m = rx.search(self.buf)
            if m:
                return m
            left = end - time.time()
            if left <= 0:
                raise AssertionError("timed out waiting for %r; got %r" % (pattern, self.buf))
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    data = b""
                if not data:
                    m = rx.search(self.buf)
                    if m:
                        return m
                    raise AssertionError("end of output waiting for %r; got %r" % (pattern, self.buf))
                self.buf += data

    def consume(self):
        """Forgets what was read so far."""
        self.buf = b""

    def send(self, text):
        os.write(self.fd, text.encode() if isinstance(text, str) else text)

    def wait(self, timeout=10.0):
        end = time.time() + timeout
        while time.time() < end:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                return self.status
            try:
                r, _, _ = select.select([self.fd], [], [], 0.05)
                if r:
                    self.buf += os.read(self.fd, 4096)
            except OSError:
                time.sleep(0.05)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        raise AssertionError("the shell did not end; output %r" % self.buf)

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except OSError:
                pass
        os.close(self.fd)
        shutil.rmtree(self.home, ignore_errors=True)


PROMPT = rb"ostrel> "


def test_banner_and_in_memory_notice():
    s = Session()
    try:
        m = s.read_until(rb"Ostrel version (\S+) (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\r\n"
                         rb"Enter \"\.help\" for usage hints\.\r\n(.*?)" + PROMPT)
        assert m.group(3) == (b"Connected to a \033[1mtransient in-memory database\033[0m.\r\n"
                              b"Use \".open FILENAME\" to reopen on a persistent database.\r\n"), m.group(3)
        s.send(".quit\r")
        assert s.wait() == 0
    finally:
        s.close()


def test_named_memory_database_has_no_notice():
    s = Session([":memory:"])
    try:
        m = s.read_until(rb"usage hints\.\r\n(.*?)" + PROMPT)
        assert m.group(1) == b"", m.group(1)
        s.send(".quit\r")
        assert s.wait() == 0
    finally:
        s.close()


def test_prompts_and_continuation():
    s = Session([":memory:"])
    try:
        s.read_until(PROMPT)
        s.consume()
        s.send("SELECT 42\r")
        s.read_until(rb"   \.\.\.> ")
        s.consume()
        s.send(";\r")
        s.read_until(rb"42\r\n" + PROMPT)
        s.consume()
        s.send(".prompt 'A> ' 'B> '\r")
        s.read_until(rb"A> ")
        s.send("SELECT\r")
        s.read_until(rb"B> ")
        s.send("1;\r")
        s.read_until(rb"1\r\nA> ")
        s.consume()
        # An error at the terminal carries no line number and does not end the run.
        s.send(".bail on\rSELEC 1;\r")
        s.read_until(rb"Error: near \"SELEC\": syntax error\r\nA> ")
        s.send(".quit\r")
        assert s.wait() == 1, "a failed line makes the status 1"
    finally:
        s.close()


def test_prompt_follows_the_gathering_state():
    # Gathered comments return to the main prompt without running; a go inside an open string
    # is text and keeps the continuation prompt.
    s = Session([":memory:"])
    try:
        s.read_until(PROMPT)
        s.consume()
        s.send("/* a\r")
        s.read_until(rb"/\* a\r\n   \.\.\.> ")
        s.consume()
        s.send("b */\r")
        s.read_until(rb"b \*/\r\n" + PROMPT)
        s.consume()
        s.send("SELECT 'x\r")
        s.read_until(rb"   \.\.\.> ")
        s.consume()
        s.send("go\r")
        s.read_until(rb"go\r\n   \.\.\.> ")
        s.consume()
        s.send("';\r")
        s.read_until(rb"';\r\nx\r\ngo\r\n\r\n" + PROMPT)
        s.send(".quit\r")
        assert s.wait() == 0
    finally:
        s.close()


def test_end_of_input_writes_a_newline():
    s = Session([":memory:"])
    try:
        s.read_until(PROMPT)
        s.consume()
        s.send("\x04")
        assert s.wait() == 0
        assert s.buf.endswith(b"\r\n"), s.buf
    finally:
        s.close()


def test_history_file_keeps_100_entries():
    s = Session([":memory:"])
    try:
        s.read_until(PROMPT)
        for i in range(120):
            s.send(".print %d\r" % i)
            s.read_until(rb"\r\n%d\r\n" % i)
        s.send("\r")  # an empty line is not kept
        s.send(".quit\r")
        assert s.wait() == 0
        with open(os.path.join(s.home, ".ostrel_history"), "rb") as f:
            lines = f.read().decode().split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        entries = [l for l in lines if not l.startswith("#")]
        assert len(entries) == 100, len(entries)
        assert entries[-1] == ".quit", entries[-1]
        assert entries[0] == ".print 21", entries[0]
    finally:
        s.close()


def test_history_is_loaded_at_start():
    home = tempfile.mkdtemp(prefix="ostrel3-pty-")
    with open(os.path.join(home, ".ostrel_history"), "w") as f:
        f.write(".print from-history\n")
    os.chmod(os.path.join(home, ".ostrel_history"), 0o666)
    s = Session([":memory:"], home=home)
    try:
        s.read_until(PROMPT)
        s.consume()
        s.send("\x1b[A\r")  # up arrow: the previous entry
        s.read_until(rb"\r\nfrom-history\r\n")
        s.send(".quit\r")
        assert s.wait() == 0
    finally:
        s.close()


def test_loading_resources_notice():
    home = tempfile.mkdtemp(prefix="ostrel3-pty-")
    with open(os.path.join(home, ".ostrelrc"), "w") as f:
        f.write(".print rc-ran\n")
    s = Session([":memory:"], home=home)
    try:
        # The init file runs before the banner; its end of input writes a newline because
        # the run is interactive.
        s.read_until(PROMPT)
        assert s.buf.startswith(b"-- Loading resources from " + home.encode() +
                                b"/.ostrelrc\r\nrc-ran\r\n\r\nOstrel version "), s.buf
        s.send(".quit\r")
        assert s.wait() == 0
    finally:
        s.close()


def test_batch_on_a_terminal():
    """-batch at a terminal: no notice for the init file, no banner, no prompt, line numbers
    in messages, and no history file."""
    home = tempfile.mkdtemp(prefix="ostrel3-pty-")
    with open(os.path.join(home, ".ostrelrc"), "w") as f:
        f.write(".print rc-ran\n")
    s = Session(["-batch", ":memory:"], home=home)
    try:
        s.read_until(rb"rc-ran\r\n")
        s.send("SELECT 41+1;\r")
        s.read_until(rb"\r\n42\r\n")
        s.send("SELEC 1;\r")
        s.read_until(rb"Error: near line 2: near \"SELEC\": syntax error\r\n")
        s.send("\x04")
        assert s.wait() == 1, s.status
        for unwanted in (b"Loading resources", b"Ostrel version", PROMPT):
            assert unwanted not in s.buf, (unwanted, s.buf)
        assert not os.path.exists(os.path.join(home, ".ostrel_history"))
    finally:
        s.close()


def test_three_interrupts_end_the_program():
    s = Session([":memory:"])
    try:
        s.read_until(PROMPT)
        for _ in range(3):
            s.send("\x03")
            time.sleep(0.2)
        assert s.wait() == 1, s.status
    finally:
        s.close()


LONG_QUERY = ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
              "SELECT count(*) FROM c;\r")


def test_one_interrupt_stops_a_long_query():
    s = Session([":memory:"])
    try:
        s.read_until(PROMPT)
        s.consume()
        s.send(os.environ.get("OSTREL_PTY_LONG_QUERY", LONG_QUERY))
        try:
            s.read_until(rb"Error: (?!interrupted)|\r\n\d+\r\n", timeout=1.0)
            return "skip: the engine does not run the long query"
        except AssertionError:
            pass
        s.send("\x03")
        s.read_until(rb"Error: interrupted\r\n" + PROMPT, timeout=10)
        # The run goes on: a new line acknowledges the interrupt.
        s.consume()
        s.send("SELECT 5;\r")
        s.read_until(rb"\r\n5\r\n" + PROMPT)
        s.send(".quit\r")
        assert s.wait() == 1, "the interrupted statement counts as a failure"
    finally:
        s.close()


def test_read_file_at_the_terminal():
    # A file read at the terminal reports its failures with the file's line numbers, and its
    # end writes a newline as the end of the terminal input does; the run goes on.
    home = tempfile.mkdtemp(prefix="ostrel3-pty-")
    with open(os.path.join(home, "f.sql"), "w") as f:
        f.write("SELECT 1;\n\nSELECT\nnosuch;\n")
    s = Session([":memory:"], home=home)
    try:
        s.read_until(PROMPT)
        s.consume()
        s.send(".read f.sql\r")
        s.read_until(rb"\.read f\.sql\r\n1\r\nError: near line 3: no such column: nosuch\r\n\r\n" +
                     PROMPT)
        s.send(".quit\r")
        assert s.wait() == 1, "the failed file counts as a failed line"
    finally:
        s.close()


def test_interrupt_stops_a_read_file():
    home = tempfile.mkdtemp(prefix="ostrel3-pty-")
    with open(os.path.join(home, "long.sql"), "w") as f:
        f.write(LONG_QUERY.rstrip("\r") + "\nSELECT 'after';\n")
    s = Session([":memory:"], home=home)
    try:
        s.read_until(PROMPT)
        s.consume()
        s.send(".read long.sql\r")
        try:
            s.read_until(rb"Error: (?!interrupted)|\r\n\d+\r\n", timeout=1.0)
            return "skip: the engine does not run the long query"
        except AssertionError:
            pass
        s.send("\x03")
        # The statement fails and the rest of the file is not read (nor its end reached, so no
        # newline); the terminal goes on.
        s.read_until(rb"Error: near line 1: interrupted\r\n" + PROMPT, timeout=10)
        assert b"after" not in s.buf, s.buf
        s.consume()
        s.send("SELECT 6;\r")
        s.read_until(rb"\r\n6\r\n" + PROMPT)
        s.send(".quit\r")
        assert s.wait() == 1
    finally:
        s.close()


def test_interrupt_ends_batch_input():
    # Without a terminal the interrupt ends the reading of standard input after the statement
    # it stopped.
    import subprocess
    proc = subprocess.Popen([BINARY, ":memory:"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        proc.stdin.write(b"SELECT 1;\n" + LONG_QUERY.rstrip("\r").encode() +
                         b"\nSELECT 'after';\n")
        proc.stdin.flush()
        # The first result is flushed before the long query's line is read.
        r, _, _ = select.select([proc.stdout], [], [], 10)
        first = os.read(proc.stdout.fileno(), 2) if r else b""
        time.sleep(0.3)
        if proc.poll() is not None:
            return "skip: the engine does not run the long query"
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
        out = first + out
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1, proc.returncode
    assert out == b"1\n", out
    assert err == b"Error: near line 2: interrupted\n", err


def main():
    global BINARY
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    BINARY = os.path.abspath(sys.argv[1])
    try:
        fd1, fd2 = pty.openpty()
        os.close(fd1)
        os.close(fd2)
    except OSError:
        print("no pseudo-terminal available")
        sys.exit(77)
    failed = 0
    tests = [(n, f) for n, f in sorted(globals().items()) if n.startswith("test_")]
    for name, fn in tests:
        try:
            result = fn()
            if isinstance(result, str) and result.startswith("skip"):
                print("SKIP %s: %s" % (name, result))
            else:
                print("PASS %s" % name)
        except AssertionError as e:
            failed += 1
            print("FAIL %s: %r" % (name, e))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
