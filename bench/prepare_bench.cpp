// prepare_bench: the cost of compiling a statement, through the C interface, run by hand:
//   prepare_bench [statements] [directory]
// statements defaults to 1000000; the database lives in a fresh file in directory (default
// $TMPDIR or /tmp) and is removed at the end.
//
// Each line gives the measurement, its figure and the figure aimed at:
//   insert    INSERT INTO t VALUES(i,'row i',i.5) as text, each one prepared, stepped and
//             finalized once, all inside one transaction (what a piped script costs)
//   prepare   the same texts prepared and finalized without being run (in a write
//             transaction, so that only the compiler is measured)
//   complete  the completeness test on each text (a shell runs it before preparing)
// PREPARE_BENCH_ONLY=name,name... runs only those measurements, for profiling one at a time.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ostrel3.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] void die(ostrel3_conn* db, const char* what) {
  std::fprintf(stderr, "prepare_bench: %s: %s\n", what, db ? ostrel3_errmsg(db) : "no connection");
  std::exit(1);
}

void exec(ostrel3_conn* db, const char* sql) {
  char* err = nullptr;
  if (ostrel3_exec(db, sql, nullptr, nullptr, &err) != OSTREL_RC_OK) {
    std::fprintf(stderr, "prepare_bench: %s: %s\n", sql, err ? err : "?");
    std::exit(1);
  }
}

bool selected(const char* name) {
  const char* only = std::getenv("PREPARE_BENCH_ONLY");
  if (!only || !*only) return true;
  size_t n = std::strlen(name);
  for (const char* p = only; *p;) {
    const char* end = std::strchr(p, ',');
    size_t len = end ? size_t(end - p) : std::strlen(p);
    if (len == n && std::memcmp(p, name, n) == 0) return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

void report(const char* name, const char* what, double value, const char* unit,
            const char* target) {
  std::printf("%-9s %-58s %12.0f %-7s (target %s)\n", name, what, value, unit, target);
  std::fflush(stdout);
}

// The statement text for row i, as a script would carry it.
int insertText(char* buf, size_t size, long i) {
  return std::snprintf(buf, size, "INSERT INTO t VALUES(%ld,'row %ld',%ld.5);", i, i, i);
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  if (n <= 0) n = 1000000;
  std::string dir = argc > 2 ? argv[2] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string path = dir + "/prepare_bench_" + std::to_string(long(getpid())) + ".db";
  std::remove(path.c_str());

  ostrel3_conn* db = nullptr;
  if (ostrel3_open(path.c_str(), &db) != OSTREL_RC_OK) die(db, "open");
  exec(db, "CREATE TABLE t(a INTEGER, b TEXT, c REAL)");
  char buf[128];

  if (selected("insert")) {
    exec(db, "BEGIN");
    auto t0 = Clock::now();
    for (long i = 1; i <= n; ++i) {
      int len = insertText(buf, sizeof buf, i);
      ostrel3_statement* st = nullptr;
      const char* tail = nullptr;
      if (ostrel3_prepare_v2(db, buf, len, &st, &tail) != OSTREL_RC_OK || !st) die(db, buf);
      if (ostrel3_step(st) != OSTREL_RC_DONE) die(db, "step");
      ostrel3_finalize(st);
    }
    double s = secondsSince(t0);
    exec(db, "COMMIT");
    report("insert", "prepare + step + finalize of a one-row INSERT text", double(n) / s, "stmt/s",
           ">= 300000");
  }

  if (selected("prepare")) {
    exec(db, "BEGIN IMMEDIATE");
    auto t0 = Clock::now();
    for (long i = 1; i <= n; ++i) {
      int len = insertText(buf, sizeof buf, i);
      ostrel3_statement* st = nullptr;
      if (ostrel3_prepare_v2(db, buf, len, &st, nullptr) != OSTREL_RC_OK || !st) die(db, buf);
      ostrel3_finalize(st);
    }
    double s = secondsSince(t0);
    exec(db, "COMMIT");
    report("prepare", "prepare + finalize of a one-row INSERT text", double(n) / s, "stmt/s", "-");
  }

  if (selected("complete")) {
    long complete = 0;
    auto t0 = Clock::now();
    for (long i = 1; i <= n; ++i) {
      insertText(buf, sizeof buf, i);
      complete += ostrel3_complete(buf);
    }
    double s = secondsSince(t0);
    if (complete != n) die(db, "complete");
    report("complete", "completeness test of a one-row INSERT text", double(n) / s, "stmt/s", "-");
  }

  ostrel3_close(db);
  std::remove(path.c_str());
  std::string journal = path + "-journal";
  std::remove(journal.c_str());
  return 0;
}
