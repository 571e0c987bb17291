// sql_bench: throughput of the engine's main SQL paths on a file database, run by hand:
//   sql_bench [rows] [directory]
// rows defaults to 1000000 (the figures below are quoted for it); the database lives in a
// fresh file in directory (default $TMPDIR or /tmp) and is removed at the end.
//
// Each line gives the measurement, its figure and the figure aimed at:
//   insert   prepared single-row INSERT (integer, 20-byte text, real) in one transaction
//   scan     SELECT count(*), sum(a), avg(c) over the whole table
//   rowid    point lookup by rowid: one prepared statement, reset and rebound per lookup
//   index    point lookup through a secondary index on an integer column
//   sort     ORDER BY over the text column (time for all rows)
//   cindex   CREATE INDEX on the text column (time for all rows)
//   join     two tables of rows/10 rows joined on an indexed key (time)
// SQL_BENCH_ONLY=name,name... runs only those measurements (after the insert, which loads
// the data for the others), for profiling one path at a time.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ostrel3.h"

namespace {

// Rows in the hot sets of the lookup measurements: small enough for the default page cache.
constexpr int64_t kHotRows = 20000;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] void die(ostrel3_conn* db, const char* what) {
  std::fprintf(stderr, "sql_bench: %s: %s\n", what, db ? ostrel3_errmsg(db) : "no connection");
  std::exit(1);
}

void exec(ostrel3_conn* db, const char* sql) {
  char* err = nullptr;
  if (ostrel3_exec(db, sql, nullptr, nullptr, &err) != OSTREL_RC_OK) {
    std::fprintf(stderr, "sql_bench: %s: %s\n", sql, err ? err : "?");
    std::exit(1);
  }
}

ostrel3_statement* prepare(ostrel3_conn* db, const char* sql) {
  ostrel3_statement* st = nullptr;
  if (ostrel3_prepare_v2(db, sql, -1, &st, nullptr) != OSTREL_RC_OK || !st) die(db, sql);
  return st;
}

// A small deterministic generator, so that runs are comparable.
struct Rng {
  uint64_t s = 0x9e3779b97f4a7c15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

void randomText(Rng& rng, char* out, int n) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int i = 0; i < n; ++i) out[i] = kAlphabet[rng.next() % 62];
  out[n] = 0;
}

void report(const char* name, const char* what, double value, const char* unit,
            const char* target) {
  std::printf("%-7s %-58s %14.0f %-7s (target %s)\n", name, what, value, unit, target);
  std::fflush(stdout);
}

void reportTime(const char* name, const char* what, double seconds, const char* target) {
  std::printf("%-7s %-58s %14.3f %-7s (target %s)\n", name, what, seconds, "s", target);
  std::fflush(stdout);
}

bool wanted(const char* name) {
  const char* only = std::getenv("SQL_BENCH_ONLY");
  if (!only || !*only) return true;
  std::string list = std::string(",") + only + ",";
  return list.find(std::string(",") + name + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t n = argc > 1 ? std::atoll(argv[1]) : 1000000;
  if (n < 1000) n = 1000;
  std::string dir = argc > 2 ? argv[2] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string path = dir + "/sql_bench." + std::to_string(getpid()) + ".db";
  std::remove(path.c_str());
  std::remove((path + "-journal").c_str());

  ostrel3_conn* db = nullptr;
  if (ostrel3_open(path.c_str(), &db) != OSTREL_RC_OK) die(db, "open");
  std::printf("sql_bench: %lld rows, database %s\n", static_cast<long long>(n), path.c_str());
  exec(db, "CREATE TABLE t(a INTEGER, b TEXT, c REAL)");

  // Bulk insert through one prepared statement.
  {
    Rng rng;
    char text[21];
    ostrel3_statement* ins = prepare(db, "INSERT INTO t VALUES(?1, ?2, ?3)");
    exec(db, "BEGIN");
    auto t0 = Clock::now();
    for (int64_t i = 0; i < n; ++i) {
      randomText(rng, text, 20);
      ostrel3_bind_int64(ins, 1, int64_t(rng.next() % uint64_t(n)));
      ostrel3_bind_text(ins, 2, text, 20, OSTREL_STATIC);
      ostrel3_bind_double(ins, 3, double(i) * 0.5);
      if (ostrel3_step(ins) != OSTREL_RC_DONE) die(db, "insert step");
      ostrel3_reset(ins);
    }
    exec(db, "COMMIT");
    double s = secondsSince(t0);
    ostrel3_finalize(ins);
    report("insert", "prepared INSERT (int, 20-byte text, real), one transaction", double(n) / s,
           "rows/s", ">= 1500000");
  }

  // Aggregate scan.
  if (wanted("scan")) {
    ostrel3_statement* q = prepare(db, "SELECT count(*), sum(a), avg(c) FROM t");
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
      auto t0 = Clock::now();
      if (ostrel3_step(q) != OSTREL_RC_ROW) die(db, "scan step");
      if (ostrel3_column_int64(q, 0) != n) die(db, "scan count");
      ostrel3_reset(q);
      double s = secondsSince(t0);
      if (s < best) best = s;
    }
    ostrel3_finalize(q);
    report("scan", "SELECT count(*), sum(a), avg(c) FROM t", double(n) / best, "rows/s",
           ">= 20000000");
  }

  // Point lookups by rowid: one statement, reset and rebound. Each lookup on its own is a
  // transaction of its own (locks taken and dropped, the file checked for changes); inside
  // one read transaction only the statement's own work is left.
  if (wanted("rowid")) {
    ostrel3_statement* q = prepare(db, "SELECT a, b, c FROM t WHERE rowid = ?1");
    for (int pass = 0; pass < 4; ++pass) {
      // Passes 2 and 3 draw from a hot set small enough for the default page cache, so
      // that they show the statement's own cost apart from reading pages from the file.
      int inTxn = pass & 1;
      uint64_t range = pass < 2 ? uint64_t(n) : uint64_t(n < kHotRows ? n : kHotRows);
      Rng rng;
      int64_t lookups = n;
      int64_t found = 0;
      if (inTxn) exec(db, "BEGIN");
      auto t0 = Clock::now();
      for (int64_t i = 0; i < lookups; ++i) {
        ostrel3_bind_int64(q, 1, int64_t(rng.next() % range) + 1);
        if (ostrel3_step(q) == OSTREL_RC_ROW) {
          found += ostrel3_column_int64(q, 0) >= 0 && ostrel3_column_bytes(q, 1) == 20;
        }
        ostrel3_reset(q);
      }
      double s = secondsSince(t0);
      if (inTxn) exec(db, "COMMIT");
      if (found != lookups) die(db, "rowid lookup missed rows");
      static const char* const kWhat[4] = {
          "SELECT a, b, c FROM t WHERE rowid = ? (reset, rebind)",
          "  the same inside one read transaction",
          "  the same on a hot set of 20000 rows",
          "  the same on the hot set inside one read transaction"};
      report("rowid", kWhat[pass], double(lookups) / s, "rows/s", ">= 1000000");
    }
    ostrel3_finalize(q);
  }

  // Point lookups through a secondary index.
  if (wanted("index")) {
    exec(db, "CREATE INDEX t_a ON t(a)");
    // The hot set: a copy of the first rows with its own index, small enough for the default
    // page cache (the entries of t_a for any set of rows of t are spread over the whole index).
    exec(db, "CREATE TABLE th AS SELECT * FROM t WHERE rowid <= 20000");
    exec(db, "CREATE INDEX th_a ON th(a)");
    std::vector<int64_t> hot;
    {
      ostrel3_statement* h = prepare(db, "SELECT a FROM th");
      while (ostrel3_step(h) == OSTREL_RC_ROW) hot.push_back(ostrel3_column_int64(h, 0));
      ostrel3_finalize(h);
    }
    ostrel3_statement* qt = prepare(db, "SELECT b FROM t WHERE a = ?1");
    ostrel3_statement* qh = prepare(db, "SELECT b FROM th WHERE a = ?1");
    for (int pass = 0; pass < 4; ++pass) {
      int inTxn = pass & 1;
      Rng rng;
      int64_t lookups = n / 2;
      int64_t rows = 0;
      if (inTxn) exec(db, "BEGIN");
      auto t0 = Clock::now();
      for (int64_t i = 0; i < lookups; ++i) {
        ostrel3_statement* q = pass < 2 || hot.empty() ? qt : qh;
        int64_t key = q == qt ? int64_t(rng.next() % uint64_t(n)) : hot[rng.next() % hot.size()];
        ostrel3_bind_int64(q, 1, key);
        while (ostrel3_step(q) == OSTREL_RC_ROW) ++rows;
        ostrel3_reset(q);
      }
      double s = secondsSince(t0);
      if (inTxn) exec(db, "COMMIT");
      if (rows == 0) die(db, "index lookup found nothing");
      static const char* const kWhat[4] = {
          "SELECT b FROM t WHERE a = ? (index t_a)", "  the same inside one read transaction",
          "  the same on a 20000-row copy that fits the cache",
          "  the same on the hot set inside one read transaction"};
      report("index", kWhat[pass], double(lookups) / s, "lookups/s", ">= 500000");
    }
    ostrel3_finalize(qt);
    ostrel3_finalize(qh);
  }

  // Sort of the text column.
  if (wanted("sort")) {
    ostrel3_statement* q = prepare(db, "SELECT b FROM t ORDER BY b");
    auto t0 = Clock::now();
    int64_t rows = 0;
    std::string prev;
    bool ordered = true;
    while (ostrel3_step(q) == OSTREL_RC_ROW) {
      const char* z = reinterpret_cast<const char*>(ostrel3_column_text(q, 0));
      if ((rows & 1023) == 0) {
        if (!prev.empty() && prev > z) ordered = false;
        prev = z;
      }
      ++rows;
    }
    double s = secondsSince(t0);
    ostrel3_finalize(q);
    if (rows != n || !ordered) die(db, "sort result");
    reportTime("sort", "SELECT b FROM t ORDER BY b (all rows)", s, "< 1 s per 1M");
  }

  // Index build on the text column.
  if (wanted("cindex")) {
    auto t0 = Clock::now();
    exec(db, "CREATE INDEX t_b ON t(b)");
    reportTime("cindex", "CREATE INDEX t_b ON t(b)", secondsSince(t0), "< 1 s per 1M");
  }

  // Join of two tables on an indexed key.
  if (wanted("join")) {
    int64_t m = n / 10;
    exec(db, "CREATE TABLE p(id INTEGER, v TEXT)");
    exec(db, "CREATE TABLE q(pid INTEGER, w REAL)");
    ostrel3_statement* ip = prepare(db, "INSERT INTO p VALUES(?1, ?2)");
    ostrel3_statement* iq = prepare(db, "INSERT INTO q VALUES(?1, ?2)");
    Rng rng;
    char text[21];
    exec(db, "BEGIN");
    for (int64_t i = 0; i < m; ++i) {
      randomText(rng, text, 12);
      ostrel3_bind_int64(ip, 1, i);
      ostrel3_bind_text(ip, 2, text, 12, OSTREL_STATIC);
      if (ostrel3_step(ip) != OSTREL_RC_DONE) die(db, "join insert");
      ostrel3_reset(ip);
      ostrel3_bind_int64(iq, 1, int64_t(rng.next() % uint64_t(m)));
      ostrel3_bind_double(iq, 2, double(i));
      if (ostrel3_step(iq) != OSTREL_RC_DONE) die(db, "join insert");
      ostrel3_reset(iq);
    }
    exec(db, "COMMIT");
    ostrel3_finalize(ip);
    ostrel3_finalize(iq);
    exec(db, "CREATE INDEX p_id ON p(id)");
    ostrel3_statement* j =
        prepare(db, "SELECT count(*), sum(length(p.v)) FROM q JOIN p ON p.id = q.pid");
    auto t0 = Clock::now();
    if (ostrel3_step(j) != OSTREL_RC_ROW) die(db, "join step");
    int64_t cnt = ostrel3_column_int64(j, 0);
    double s = secondsSince(t0);
    ostrel3_finalize(j);
    if (cnt != m) die(db, "join count");
    reportTime("join", "two tables of rows/10 joined on an indexed key", s, "< 0.2 s per 100K");
  }

  ostrel3_close(db);
  std::remove(path.c_str());
  std::remove((path + "-journal").c_str());
  return 0;
}
