// Grammar-based SQL fuzzer: random, mostly well-formed statements (and token-level mutations of
// them) run in sequences on one connection. Every statement must end in rows or a clean error;
// a watchdog interrupts statements that run too long (runaway recursive queries), and after
// each sequence the database must pass its integrity check. Cheap result invariants catch
// wrong answers as well as crashes:
//   - a SELECT gives the same multiset of rows with and without its indexes (NOT INDEXED);
//   - count(*) equals the number of rows SELECT * returns under the same WHERE;
//   - EXPLAIN and EXPLAIN QUERY PLAN of every statement that prepares prepare and run;
//   - a write that fails inside a transaction leaves every row as it was before it;
//   - closing the connection gives back every byte the engine allocated.
//
// Usage: ostrel_sql_fuzz [--seed N] [--sequences N] [--seconds S] [--trace] [--file]
// --trace prints every statement before it runs (for finding the one that crashes).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ostrel3.h"

namespace {

// Xorshift generator that makes a run repeatable: the text generator, the mutations and the bound
// values draw from one instance per sequence. An added or removed draw shifts the draws after it,
// so a seed that used to give a certain sequence then gives another one.
struct Rng {
  uint64_t s;
  // Xorshift cannot leave a state of 0, it would return 0 from then on. The + 1 turns seed 0 into
  // state 1 instead.
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Gives 0 to n - 1. For n of 1 or less, negative values included, it gives 0 without advancing
  // the generator, so callers need no special case for a one-element choice.
  int below(int n) { return n <= 1 ? 0 : int(next() % uint64_t(n)); }
  // below(100) gives 0 to 99, so a pct of 0 is never true and 100 or more is true each time;
  // chance(30) is true for the draws 0 to 29.
  bool chance(int pct) { return below(100) < pct; }
  // N is deduced, so both the named arrays and braced lists written in the call work. With a
  // braced list the array is a temporary: the returned reference has to be copied or converted
  // within the same full expression, as the callers do. The string literals it points to live on.
  template <class T, size_t N>
  const T& pick(const T (&a)[N]) {
    return a[below(int(N))];
  }
};

// The name pools are small on purpose of collision: a statement often meets an object that an
// earlier one created, changed or dropped. Runner::populate() and recreate() know only the names
// in kTables and kViews, and resultChecks() indexes kTables with below(3), so a fourth table needs
// a change there too.
const char* const kTables[] = {"t1", "t2", "t3"};
const char* const kViews[] = {"v1", "v2"};
const char* const kIndexes[] = {"i1", "i2", "i3", "i4"};
// The position matters as well as the name: createTable() gives column i the name kCols[i], and
// core() names a subquery's first four columns from here, so that outer expressions which use a,
// b, c or d find them.
const char* const kCols[] = {"a", "b", "c", "d"};
const char* const kTypes[] = {"INTEGER", "INT",         "TEXT",   "REAL",    "BLOB", "NUMERIC",
                              "",        "VARCHAR(10)", "DOUBLE", "BOOLEAN", "FLOAT"};
const char* const kConflict[] = {"ROLLBACK", "ABORT", "FAIL", "IGNORE", "REPLACE"};
const char* const kCollations[] = {"BINARY", "NOCASE", "RTRIM"};

// Generates statement texts. `pure` asks for expressions whose value depends only on the
// rows (no random(), no clock, no change counters), for the result invariants.
class Gen {
 public:
  explicit Gen(Rng& r) : r_(r) {}
  bool pure = false;
  int params = 0;  // number of '?' emitted in the current statement

  std::string literal() {
    // Twelve of the 22 draws have a case of their own; the other ten fall to the default, small
    // integers from -5 to 14, so that values often compare equal and joins and keys find matches.
    switch (r_.below(22)) {
      case 0:
        return "NULL";
      case 1:
        return std::to_string(r_.below(10));
      case 2:
        return std::to_string(int64_t(r_.next()));
      case 3:
        // Spellings at and just past the limits of 64-bit and 32-bit integers and of doubles. They
        // stay text here, so it is the engine's parser that decides whether one becomes an integer
        // or a real.
        return r_.pick({"9223372036854775807",
                        "-9223372036854775808",
                        "9223372036854775808",
                        "-9223372036854775809",
                        "0x7fffffffffffffff",
                        "0xffffffffffffffff",
                        "0x8000000000000000",
                        "18446744073709551616",
                        "1e308",
                        "1e309",
                        "-1e309",
                        "4.9e-324",
                        "1e-400",
                        "0.0",
                        "-0.0",
                        "2147483648",
                        "-2147483649",
                        "1.5",
                        "0.1",
                        "123456789012345678901234567890"});
      case 4:
        return "'" + word() + "'";
      case 5:
        // hex(n) writes 2 * n digits, so the blob literal has an even number of digits and holds 0
        // to 5 bytes; n = 0 gives x''.
        return "x'" + hex(r_.below(6)) + "'";
      case 6:
        return r_.pick({"''", "' '", "'a '", "'A'", "'10'", "' 12 '", "'1e3'", "'abc%'", "'_b'",
                        "'0x10'", "'-0'", "'9223372036854775808'", "'1.0'", "'x''y'", "'ä€𝄞'",
                        "'\t'", "x''", "'+5'", "'1e999'"});
      case 7:
        return std::to_string(r_.below(200) - 100) + "." + std::to_string(r_.below(100));
      case 8:
        return r_.chance(50) ? "TRUE" : "FALSE";
      case 9:
        // Clock values are kept out of pure expressions: two runs of one query could straddle a
        // tick and differ without a wrong answer. The negative integer takes their place, so the
        // draw still yields a literal.
        if (!pure && r_.chance(50)) return r_.chance(50) ? "CURRENT_DATE" : "CURRENT_TIMESTAMP";
        return "-" + std::to_string(r_.below(1000));
      case 10:
        return param();
      case 11:
        // One time in three the text is 3000 characters long, otherwise 0 to 49, so short values
        // and ones too long for a small page turn up in the same column.
        return "'" + std::string(size_t(r_.below(3) ? r_.below(50) : 3000), 'x') + "'";
      default:
        return std::to_string(r_.below(20) - 5);
    }
  }

  std::string param() {
    // Counts the placeholders written, not the distinct ones: ":p1" used twice adds 2. The callers
    // only test it for zero; bindAll() asks the engine how many parameters the statement has.
    params++;
    switch (r_.below(5)) {
      case 0:
        return "?";
      case 1:
        return "?" + std::to_string(1 + r_.below(5));
      case 2:
        return ":p" + std::to_string(r_.below(3));
      case 3:
        return "@q" + std::to_string(r_.below(3));
      default:
        return "$v" + std::to_string(r_.below(3));
    }
  }

  std::string word() {
    static const char* const w[] = {"a",
                                    "b",
                                    "abc",
                                    "ABC",
                                    "x",
                                    "hello",
                                    "a b",
                                    "%",
                                    "_",
                                    "2000-01-01",
                                    "2024-02-29 12:34:56",
                                    "now",
                                    "1",
                                    "10",
                                    "-1",
                                    "1.5",
                                    "zz",
                                    "Ab",
                                    "a\\b"};
    return r_.pick(w);
  }

  std::string hex(int n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 2 * n; i++) s += d[r_.below(16)];
    return s;
  }

  std::string col() {
    // The row id names work only where the source has a row id, and the qualified form below may
    // name a table that is not in the FROM clause. Both then lead to an error from the engine,
    // which run() accepts as long as it has a message.
    if (r_.chance(8)) return r_.pick({"rowid", "oid", "_rowid_"});
    if (r_.chance(30)) return std::string(r_.pick(kTables)) + "." + r_.pick(kCols);
    if (r_.chance(3)) return "zz";  // no such column
    return r_.pick(kCols);
  }

  std::string func(int d) {
    static const char* const f1[] = {
        "abs",      "hex",       "length",    "lower", "upper",    "ltrim",      "rtrim", "trim",
        "quote",    "typeof",    "unicode",   "round", "zeroblob", "randomblob", "date",  "time",
        "datetime", "julianday", "unixepoch", "char",  "coalesce", "max",        "min"};
    static const char* const f2[] = {"glob",      "ifnull",   "instr",  "like",   "ltrim",
                                     "rtrim",     "trim",     "nullif", "round",  "substr",
                                     "substring", "strftime", "printf", "format", "max",
                                     "min",       "coalesce", "char",   "date",   "datetime"};
    static const char* const f3[] = {"iif",    "like",     "replace",  "substr", "substring",
                                     "printf", "strftime", "coalesce", "max",    "datetime"};
    // The function is drawn apart from its arguments, so arguments often have the wrong type or an
    // odd value for it. d is passed on unchanged: expr() is what lowers the depth, so this adds no
    // level of its own.
    switch (r_.below(9)) {
      case 0: {
        std::string n = r_.pick(f1);
        // randomblob would give other bytes in the second run of a pure query, so hex stands in
        // for it. After the swap the name no longer matches the size test below and gets an
        // ordinary expression as its argument.
        if (pure && (n == "randomblob")) n = "hex";
        // The argument of these two is a byte count, so it is drawn from small and extreme
        // numbers: a huge one must end in an error, not in an attempt to build the value.
        if (n == "zeroblob" || n == "randomblob") return n + "(" + smallOrHuge() + ")";
        return n + "(" + expr(d) + ")";
      }
      case 1:
        return std::string(r_.pick(f2)) + "(" + expr(d) + ", " + expr(d) + ")";
      case 2:
        return std::string(r_.pick(f3)) + "(" + expr(d) + ", " + expr(d) + ", " + expr(d) + ")";
      case 3: {
        static const char* const fmts[] = {
            "'%d'",     "'%s'", "'%5.2f'", "'%x'",  "'%q'",    "'%Q'",       "'%c'",
            "'%-10s|'", "'%e'", "'%g'",    "'%%'",  "'%'",     "'%.*s'",     "'%*d'",
            "'%lld'",   "'%w'", "'%z'",    "'%#x'", "'%+.3e'", "'%020.10f'", "'%.500f'"};
        std::string s = "printf(" + std::string(r_.pick(fmts));
        // Gives one to three arguments whatever the format asks for, so a format may find too few,
        // too many or the wrong type. '%.*s' followed by a single argument is one such case.
        for (int i = r_.below(3); i >= 0; i--) s += ", " + expr(d);
        return s + ")";
      }
      case 4:
        // The choices after this line depend on chance or on what the connection did before, so a
        // pure expression gets a plain abs() call.
        if (pure) return "abs(" + expr(d) + ")";
        return r_.pick({"random()", "changes()", "total_changes()", "last_insert_rowid()",
                        "random() % 5", "randomblob(4)"});
      case 5: {
        static const char* const mods[] = {
            "'+1 day'", "'-3 months'", "'start of month'", "'unixepoch'",     "'localtime'",
            "'utc'",    "'weekday 3'", "'+1.5 hours'",     "'start of year'", "'auto'",
            "'subsec'", "'julianday'", "'+10000000 years'"};
        static const char* const tf[] = {"'2000-01-01'", "'2024-02-29 23:59:59.999'",
                                         "'12:30'",      "0",
                                         "2451545.0",    "'bogus'",
                                         "1e18",         "'-4713-11-24 12:00:00'",
                                         "'9999-12-31'", "-1"};
        std::string s =
            std::string(r_.pick({"date", "time", "datetime", "julianday", "unixepoch"})) + "(" +
            (r_.chance(20) ? expr(d) : std::string(r_.pick(tf)));
        // Counts down to 1, unlike the printf loop above, so there are none to two modifiers. They
        // are drawn without regard to each other or to the time value, which gives contradictory
        // chains too.
        for (int i = r_.below(3); i > 0; i--) s += std::string(", ") + r_.pick(mods);
        return s + ")";
      }
      case 6: {
        static const char* const sf[] = {"'%Y-%m-%d'", "'%H:%M:%f'", "'%s'", "'%j %w %W'", "'%J'",
                                         "'%%'",       "'%'",        "'%Q'", "'%S'"};
        return "strftime(" + std::string(r_.pick(sf)) + ", " +
               (r_.chance(50) ? "'2020-05-17 10:11:12'" : expr(d)) + ")";
      }
      case 7:
        // below(0x110000) covers 0 to 0x10FFFF, the whole Unicode range, which includes 0 and the
        // surrogates that do not stand for a character on their own.
        return "char(" + std::to_string(r_.below(0x110000)) + ", " + expr(d) + ")";
      default:
        return "substr(" + expr(d) + ", " + smallOrHuge() + ", " + smallOrHuge() + ")";
    }
  }

  // Numbers for sizes and positions. Two draws of six give 0 to 7 and one gives -10 to 9, for
  // results that mean something; the rest are the 64-bit limits and the 32-bit maximum, where
  // start plus length could overflow.
  std::string smallOrHuge() {
    switch (r_.below(6)) {
      case 0:
        return "-9223372036854775808";
      case 1:
        return "9223372036854775807";
      case 2:
        return std::to_string(r_.below(20) - 10);
      case 3:
        return "2147483647";
      default:
        return std::to_string(r_.below(8));
    }
  }

  // These calls are written without checking that an aggregate is allowed at the place; core()
  // uses them in result columns and in HAVING. A pure query avoids group_concat because its text
  // depends on the order in which rows are visited.
  std::string aggregate(int d) {
    switch (r_.below(9)) {
      case 0:
        return "count(*)";
      case 1:
        return "count(" + std::string(r_.chance(30) ? "DISTINCT " : "") + expr(d) + ")";
      case 2:
        return "sum(" + expr(d) + ")";
      case 3:
        return "total(" + expr(d) + ")";
      case 4:
        return "avg(" + expr(d) + ")";
      case 5:
        return "min(" + expr(d) + ")";
      case 6:
        return "max(" + expr(d) + ")";
      case 7:
        if (pure) return "count(" + expr(d) + ")";  // the order of group_concat is free
        return "group_concat(" + expr(d) + (r_.chance(50) ? ", '-')" : ")");
      default:
        return "sum(DISTINCT " + expr(d) + ")";
    }
  }

  // Mostly parenthesised, so that most expressions parse; the mutations and the bare forms
  // cover the precedence rules and the parser's errors.
  std::string expr(int d) {
    // This is where the recursion ends. Each trip through exprNode() lowers d by one and d = 0
    // gives a column or a literal: expr(2) calls exprNode(1), that calls expr(1), then
    // exprNode(0), whose operands are expr(0), leaves. A caller that passed d on without going
    // through here would have to lower it itself.
    if (d <= 0 || r_.chance(25)) return r_.chance(55) ? col() : literal();
    std::string e = exprNode(d - 1);
    return r_.chance(80) ? "(" + e + ")" : e;
  }

  std::string exprNode(int d) {
    static const char* const binops[] = {"+",
                                         "-",
                                         "*",
                                         "/",
                                         "%",
                                         "||",
                                         "=",
                                         "==",
                                         "!=",
                                         "<>",
                                         "<",
                                         "<=",
                                         ">",
                                         ">=",
                                         "AND",
                                         "OR",
                                         "&",
                                         "|",
                                         "<<",
                                         ">>",
                                         "IS",
                                         "IS NOT",
                                         "IS DISTINCT FROM",
                                         "IS NOT DISTINCT FROM"};
    // Four of the 22 draws go to binary operators and three to function calls, so these are the
    // commonest forms. Operands get d as it came, already lowered by expr(). C++ does not fix the
    // order in which the operands of + are evaluated, so a seed is sure to give the same text only
    // with the same build.
    switch (r_.below(22)) {
      case 0:
      case 1:
      case 2:
      case 3:
        return "(" + expr(d) + " " + r_.pick(binops) + " " + expr(d) + ")";
      case 4:
        return std::string(r_.pick({"-", "+", "~", "NOT "})) + expr(d);
      case 5:
        return expr(d) + (r_.chance(50) ? " IS NULL" : r_.chance(50) ? " NOTNULL" : " IS NOT NULL");
      case 6:
        return expr(d) + (r_.chance(30) ? " NOT" : "") + " BETWEEN " + expr(d) + " AND " + expr(d);
      case 7: {
        std::string s = expr(d) + (r_.chance(30) ? " NOT IN (" : " IN (");
        // n may be 0, which writes an empty list, IN (). For n = 2 the test on i puts the comma
        // before the second item only.
        int n = r_.below(4);
        for (int i = 0; i < n; i++) s += (i ? ", " : "") + expr(d);
        return s + ")";
      }
      case 8:
        // Asks for exactly one column, which is what IN and the scalar subquery below need. EXISTS
        // does not look at the columns, so it passes -1 and may get a star.
        return expr(d) + (r_.chance(30) ? " NOT IN (" : " IN (") + select(d, 1, true) + ")";
      case 9:
        return std::string(r_.chance(30) ? "NOT " : "") + "EXISTS (" + select(d, -1, true) + ")";
      case 10:
        return "(" + select(d, 1, true) + ")";
      case 11: {
        std::string s = "CASE";
        if (r_.chance(50)) s += " " + expr(d);
        for (int i = 1 + r_.below(3); i > 0; i--) s += " WHEN " + expr(d) + " THEN " + expr(d);
        if (r_.chance(60)) s += " ELSE " + expr(d);
        return s + " END";
      }
      case 12:
        return "CAST(" + expr(d) + " AS " +
               r_.pick({"INTEGER", "REAL", "TEXT", "BLOB", "NUMERIC", "INT", "VARCHAR(3)", "FLOAT",
                        "BOGUS", "SIGNED BIGINT"}) +
               ")";
      case 13:
        return expr(d) + " COLLATE " + r_.pick(kCollations);
      case 14: {
        const char* op = r_.pick({" LIKE ", " NOT LIKE ", " GLOB ", " NOT GLOB "});
        std::string s = expr(d) + op + expr(d);
        if (op[2] == 'L' || op[5] == 'L') {
          if (r_.chance(20)) s += " ESCAPE " + std::string(r_.pick({"'\\'", "'x'", "''", "'ab'"}));
        }
        return s;
      }
      case 15:
      case 16:
      case 17:
        return func(d);
      case 18:
        return "(" + expr(d) + ")";
      case 19:
        return expr(d) + " " + r_.pick({"ISNULL", "NOTNULL", "NOT NULL"});
      case 20:
        return "(" + expr(d) + ", " + expr(d) + ")";  // row values: a clean error
      default:
        return r_.pick({"a", "b", "c"});
    }
  }

  // A table reference, with an optional alias; `hint` marks where an index hint may go.
  std::string tableRef(int d, bool hint) {
    // hint is set when the query will be run twice by resultChecks(). Only base tables get the
    // mark, since views and subqueries cannot carry an index hint. The early cases fall through to
    // a plain table when the depth is used up or the coin says no.
    switch (r_.below(10)) {
      case 0:
        if (d > 0) {
          // core() reads this flag and clears it at once, so that the names go to the subquery's
          // own columns and not to those of queries nested deeper. The subquery is asked for four
          // columns to match a, b, c and d.
          aliasCols_ = true;  // the subquery's columns are named like a table's
          std::string sub = "(" + select(d - 1, 4, false) + ") AS s" + std::to_string(r_.below(3));
          // A VALUES body does not pass through core() itself and may leave the flag set. Without
          // this reset the next query to reach core() would get the column names instead.
          aliasCols_ = false;
          return sub;
        }
        [[fallthrough]];
      case 1:
        if (r_.chance(50)) return r_.pick(kViews);
        [[fallthrough]];
      default: {
        std::string s = r_.pick(kTables);
        // t1 and t2 are among the aliases, so an alias can hide a real table of that name, and "t2
        // AS t1" tests which of the two a column like t1.a belongs to.
        if (r_.chance(20)) s += " AS " + std::string(r_.pick({"x", "y", "t1", "t2"}));
        // The mark comes after the alias, where the hint belongs: "t1 AS x@H@" becomes "t1 AS x"
        // or "t1 AS x NOT INDEXED". INDEXED BY is not written in this case, as it would clash with
        // the NOT INDEXED that replaces the mark.
        if (hint)
          s += "@H@";
        else if (r_.chance(5))
          s += " INDEXED BY " + std::string(r_.pick(kIndexes));
        return s;
      }
    }
  }

  std::string from(int d, bool hint) {
    std::string s = " FROM " + tableRef(d, hint);
    // The limit is drawn first and then the count: below(2) adds at most one more table and
    // below(3) at most two, so a FROM clause names one to three sources and the row product stays
    // moderate.
    int n = r_.below(r_.chance(30) ? 3 : 2);
    for (int i = 0; i < n; i++) {
      const char* j = r_.pick({", ", " JOIN ", " INNER JOIN ", " LEFT JOIN ", " LEFT OUTER JOIN ",
                               " CROSS JOIN ", " NATURAL JOIN ", " NATURAL LEFT JOIN ", " JOIN ",
                               " LEFT JOIN "});
      if (r_.chance(2)) j = r_.chance(50) ? " RIGHT JOIN " : " FULL OUTER JOIN ";
      s += j + tableRef(d, hint);
      // A comma join and a NATURAL join get no condition. For the others 70 in 100 get ON, 12 in
      // 100 get USING (40% of the remaining 30) and 18 in 100 none, which makes them full
      // products.
      if (std::strstr(j, "NATURAL") || j[0] == ',') continue;
      if (r_.chance(70))
        s += " ON " + expr(d);
      else if (r_.chance(40))
        s += std::string(" USING (") + r_.pick(kCols) + ")";
    }
    return s;
  }

  // A SELECT. ncol: the number of result columns wanted (-1: any). hint: index-hint marks.
  std::string select(int d, int ncol, bool allowOrder, bool hint = false) {
    // Depth 0 still gives a whole SELECT, with leaves for expressions and no subquery in FROM, so
    // callers need not check before they nest one. WITH is written only while d is above 0, which
    // bounds that path too.
    if (d <= 0) d = 0;
    std::string s;
    if (r_.chance(8) && d > 0) s += with(d - 1);
    if (r_.chance(6)) {
      s += "VALUES";
      // A wanted column count is kept for VALUES as well, since callers such as insert() and IN
      // rely on it. With -1 the count is one to three, the same for each row of the list.
      int rows = 1 + r_.below(3), cols = ncol > 0 ? ncol : 1 + r_.below(3);
      for (int i = 0; i < rows; i++) {
        s += i ? ", (" : " (";
        for (int j = 0; j < cols; j++) s += (j ? ", " : "") + expr(d);
        s += ")";
      }
      return s;
    }
    s += core(d, ncol, hint);
    if (r_.chance(12)) {
      int cols = ncol > 0 ? ncol : -1;
      // When the caller left the count open, the first arm may have one to three columns or a
      // star, so it often does not match the second arm. With a given count both arms get that
      // count.
      if (cols < 0) {
        // Compound arms need the same number of columns; a mismatch is a clean error too.
        s += std::string(" ") + r_.pick({"UNION", "UNION ALL", "INTERSECT", "EXCEPT"}) + " " +
             core(d, r_.chance(80) ? 1 : 2, hint);
        s = "SELECT * FROM (" + s + ")";  // keep "any column count" callers working
      } else {
        s += std::string(" ") + r_.pick({"UNION", "UNION ALL", "INTERSECT", "EXCEPT"}) + " " +
             core(d, cols, hint);
      }
    }
    if (allowOrder && r_.chance(30)) {
      s += " ORDER BY ";
      // Writes one or two terms. A number refers to a result column, so ORDER BY 2 over a single
      // column is an error the engine has to report.
      for (int i = r_.below(2); i >= 0; i--) {
        s += (r_.chance(30) ? std::to_string(1 + r_.below(2)) : expr(d)) +
             r_.pick({"", " ASC", " DESC", " COLLATE NOCASE", " DESC NULLS FIRST"});
        if (i) s += ", ";
      }
    }
    // LIMIT does not depend on allowOrder, so a query without ORDER BY can still have one. Which
    // rows it keeps is then up to the plan, which is why resultChecks() looks for LIMIT in the
    // text before it compares rows.
    if (r_.chance(25)) {
      s += " LIMIT " + std::string(r_.chance(80) ? std::to_string(r_.below(5) - 1) : expr(d));
      if (r_.chance(30)) s += " OFFSET " + std::to_string(r_.below(4));
    }
    return s;
  }

  std::string core(int d, int ncol, bool hint) {
    std::string s = "SELECT ";
    // Taken into a local and cleared before the first expression is generated, because expressions
    // can contain subqueries that come back into core() and would take the names for themselves.
    bool alias = aliasCols_;
    aliasCols_ = false;  // only the outermost columns of the subquery
    if (r_.chance(10)) s += "DISTINCT ";
    bool agg = r_.chance(20);
    int n = ncol > 0 ? ncol : 1 + r_.below(3);
    // A star is written only when the caller does not care about the count, as the generator does
    // not track how many columns a table has at this point.
    if (ncol < 0 && r_.chance(15)) {
      s += r_.chance(50) ? "*" : std::string(r_.pick(kTables)) + ".*";
    } else {
      for (int i = 0; i < n; i++) {
        s += (i ? ", " : "") + (agg && r_.chance(60) ? aggregate(d) : expr(d));
        if (alias && i < 4)
          s += std::string(" AS ") + kCols[i];
        else if (r_.chance(10))
          s += " AS r" + std::to_string(i);
      }
    }
    aliasCols_ = false;
    // Without FROM, column names have nothing to refer to, so such a query works only when it drew
    // literals or constants; the others exercise name lookup errors.
    if (r_.chance(85)) s += from(d, hint);
    if (r_.chance(60)) s += " WHERE " + expr(d);
    // GROUP BY also comes without an aggregate and HAVING also without GROUP BY, since each is
    // drawn by itself. Plain columns beside aggregates are left as they fall.
    if (agg || r_.chance(8)) {
      if (r_.chance(60)) s += " GROUP BY " + expr(d) + (r_.chance(30) ? ", " + col() : "");
      if (r_.chance(30)) s += " HAVING " + (r_.chance(50) ? aggregate(d) + " > 0" : expr(d));
    }
    return s;
  }

  std::string with(int d) {
    std::string s = "WITH ";
    // The step may be 0. "SELECT 1 UNION ALL SELECT n + 0 FROM cnt WHERE n < 5" produces 1 again
    // and again in spite of the WHERE, while UNION drops the repeated row and so comes to an end.
    if (r_.chance(50)) {
      // A recursive counter, bounded or not (the watchdog stops the unbounded ones).
      s += "RECURSIVE cnt(n) AS (SELECT " + std::to_string(r_.below(3)) +
           (r_.chance(50) ? " UNION ALL " : " UNION ") + "SELECT n + " +
           std::to_string(r_.below(3)) + " FROM cnt" +
           (r_.chance(80) ? " WHERE n < " + std::to_string(r_.below(30)) : "") +
           (r_.chance(20) ? " LIMIT 10" : "") + ") ";
      return s;
    }
    s += "w(x, y) AS (" + select(d, 2, true) + ") ";
    return s;
  }

  std::string columnDef(const char* name) {
    std::string s = name;
    s += " ";
    s += r_.pick(kTypes);
    // Adds none to two constraints without looking at the first when drawing the second, so a
    // column may get two that contradict each other. Such a CREATE TABLE fails, and populate()
    // counts on that by trying again with a new text.
    for (int i = r_.below(3); i > 0; i--) {
      switch (r_.below(10)) {
        case 0:
          s += " NOT NULL";
          break;
        case 1:
          s += " UNIQUE";
          break;
        case 2:
          s += " DEFAULT " + (r_.chance(70) ? literal() : "(" + expr(1) + ")");
          break;
        case 3:
          s += " CHECK (" + expr(1) + ")";
          break;
        case 4:
          s += " COLLATE " + std::string(r_.pick(kCollations));
          break;
        case 5:
          s += " PRIMARY KEY" + std::string(r_.chance(30) ? " DESC" : "");
          break;
        case 6:
          s += " REFERENCES t1(a)";
          break;
        case 7:
          s += " PRIMARY KEY ON CONFLICT " + std::string(r_.pick(kConflict));
          break;
        case 8:
          s += " NOT NULL ON CONFLICT " + std::string(r_.pick(kConflict));
          break;
        default:
          s += " UNIQUE ON CONFLICT " + std::string(r_.pick(kConflict));
          break;
      }
    }
    return s;
  }

  std::string createTable(const char* name) {
    std::string s = std::string("CREATE ") + (r_.chance(10) ? "TEMP " : "") + "TABLE " +
                    (r_.chance(20) ? "IF NOT EXISTS " : "") + name + "(";
    // Most tables have all four columns, which fits the column lists insert() assumes. The rest
    // have two or three, so statements that use c or d can fail on them.
    int n = r_.chance(70) ? 4 : 2 + r_.below(2);
    if (r_.chance(25)) {
      s += "a INTEGER PRIMARY KEY" + std::string(r_.chance(30) ? " AUTOINCREMENT" : "");
    } else {
      s += columnDef("a");
    }
    for (int i = 1; i < n; i++) s += ", " + columnDef(kCols[i]);
    if (r_.chance(25)) {
      // The table constraints name fixed columns. With n = 2 the table has only a and b, so
      // PRIMARY KEY(b, c) names a column that is not there and the statement is refused.
      switch (r_.below(5)) {
        case 0:
          s += ", PRIMARY KEY(b, c)";
          break;
        case 1:
          s += ", UNIQUE(a, b)";
          break;
        case 2:
          s += ", CHECK (" + expr(1) + ")";
          break;
        case 3:
          s += ", FOREIGN KEY(b) REFERENCES t2(a) ON DELETE CASCADE";
          break;
        default:
          s += ", UNIQUE(b) ON CONFLICT " + std::string(r_.pick(kConflict));
          break;
      }
    }
    s += ")";
    if (r_.chance(3)) s += " WITHOUT ROWID";
    return s;
  }

  // The query is asked for three columns to match the list (a, b, c). Without the list the view's
  // columns take whatever names the query gives them, so later references to a, b or c may not
  // resolve.
  std::string createView(const char* name) {
    return std::string("CREATE ") + (r_.chance(10) ? "TEMP " : "") + "VIEW " +
           (r_.chance(20) ? "IF NOT EXISTS " : "") + name + (r_.chance(80) ? "(a, b, c)" : "") +
           " AS " + select(2, 3, true);
  }

  std::string insert() {
    std::string s;
    if (r_.chance(5)) s += with(1);
    s += r_.chance(10) ? "REPLACE" : "INSERT";
    // The last letter tells the two verbs apart: INSERT ends in T and may take an OR clause,
    // REPLACE ends in E and may not. It also works when a WITH clause comes first.
    if (r_.chance(30) && s.back() == 'T') s += std::string(" OR ") + r_.pick(kConflict);
    const char* t = r_.pick(kTables);
    s += std::string(" INTO ") + t;
    // The number of values is assumed, not looked up: four fits the usual table and three a
    // smaller one. A table of another width refuses the statement.
    int ncol = r_.chance(80) ? 4 : 3;
    if (r_.chance(40)) {
      ncol = 1 + r_.below(3);
      s += "(";
      // Columns come from a, b and c only and are drawn independently, so the same one may be
      // listed twice.
      for (int i = 0; i < ncol; i++) s += (i ? ", " : "") + std::string(kCols[r_.below(3)]);
      s += ")";
    }
    if (r_.chance(5)) return s + " DEFAULT VALUES";
    if (r_.chance(20)) return s + " " + select(2, ncol, true);
    s += " VALUES";
    // A longer list of up to 20 rows raises the chance that a late row breaks a constraint after
    // earlier ones went in, the case in which the engine has to undo part of a statement.
    int rows = 1 + r_.below(r_.chance(20) ? 20 : 3);
    int bad = r_.chance(3) ? r_.below(rows) : -1;  // a row with one value too many
    for (int i = 0; i < rows; i++) {
      s += i ? ", (" : " (";
      int c = i == bad ? ncol + 1 : ncol;
      for (int j = 0; j < c; j++) s += (j ? ", " : "") + (r_.chance(80) ? literal() : expr(2));
      s += ")";
    }
    if (r_.chance(2)) s += " ON CONFLICT DO NOTHING";
    if (r_.chance(2)) s += " RETURNING *";
    return s;
  }

  // Many rows at once, with long texts and blobs: page splits, overflow pages, spills.
  std::string bulk() {
    // Up to 300 rows as a rule and up to 3000 one time in five. n is the bound of the recursive
    // counter that supplies the rows, so a batch needs only a short text.
    std::string n = std::to_string(1 + r_.below(r_.chance(20) ? 3000 : 300));
    const char* t = r_.pick(kTables);
    switch (r_.below(4)) {
      case 0:
      case 1:
        return std::string(
                   "WITH RECURSIVE cnt(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM cnt "
                   "WHERE n < ") +
               n + ") INSERT " + (r_.chance(30) ? "OR IGNORE " : "") + "INTO " + t + " SELECT " +
               r_.pick({"n", "n % 7", "-n", "n * 1.5", "NULL", "'k' || n"}) + ", " +
               r_.pick({"randomblob(n % 3000)", "zeroblob(n % 9000)", "n", "NULL",
                        "printf('%.*c', n % 5000, 'x')"}) +
               ", " + r_.pick({"n % 3", "hex(randomblob(n % 40))", "'abc'", "n / 0"}) + ", " +
               r_.pick({"n", "CAST(n AS TEXT)", "n % 2"}) + " FROM cnt";
      case 2:
        // The modulus decides how many rows are touched: 1 takes the whole table, as rowid % 1 is
        // 0, and 5 about one row in five. The replaced values are large, so rows grow in place and
        // pages have to be reorganised.
        return std::string("UPDATE ") + t + " SET " + r_.pick(kCols) + " = " +
               r_.pick({"randomblob(4000)", "printf('%.*c', 3000, 'y')", "NULL", "zeroblob(20000)",
                        "rowid", "a || b"}) +
               " WHERE rowid % " + std::to_string(1 + r_.below(5)) + " = 0";
      default:
        // The remainder is 0 or 1, so a modulus of 1 empties the table with 0 and matches nothing
        // with 1. Larger ones leave gaps between the remaining rows.
        return std::string("DELETE FROM ") + t + " WHERE rowid % " +
               std::to_string(1 + r_.below(4)) + " = " + std::to_string(r_.below(2));
    }
  }

  std::string statement() {
    // Only this method starts the count again; select(), expr() and the other generators add to it
    // when called directly.
    params = 0;
    // The draws 16 to 31 have no case and go to the default, so half of the statements are
    // queries. Four in 32 are ordinary inserts and two in 32 are bulk changes.
    switch (r_.below(32)) {
      case 0:
        return createTable(r_.pick(kTables));
      case 1:
        return std::string("CREATE ") + (r_.chance(30) ? "UNIQUE " : "") + "INDEX " +
               (r_.chance(20) ? "IF NOT EXISTS " : "") + r_.pick(kIndexes) + " ON " +
               r_.pick(kTables) + "(" + r_.pick(kCols) +
               (r_.chance(30) ? std::string(" DESC") : "") +
               (r_.chance(20) ? std::string(" COLLATE NOCASE") : "") +
               (r_.chance(40) ? std::string(", ") + r_.pick(kCols) : "") +
               (r_.chance(3) ? ", a + 1" : "") + ")" + (r_.chance(15) ? " WHERE " + expr(1) : "");
      case 2:
        return createView(r_.pick(kViews));
      case 3:
        // The kind of object and its name are drawn separately, so a DROP INDEX may name a table.
        // Drops that succeed take objects away from later statements; runOne() puts tables and
        // views back when one is missed.
        return std::string("DROP ") +
               r_.pick({"TABLE ", "INDEX ", "VIEW ", "TABLE IF EXISTS ", "INDEX IF EXISTS ",
                        "TRIGGER IF EXISTS "}) +
               (r_.chance(50)   ? r_.pick(kTables)
                : r_.chance(50) ? r_.pick(kIndexes)
                                : r_.pick(kViews));
      case 4:
      case 5:
      case 6:
      case 7:
        return insert();
      case 8:
      case 9: {
        std::string s = std::string("UPDATE ") +
                        (r_.chance(20) ? std::string("OR ") + r_.pick(kConflict) + " " : "") +
                        r_.pick(kTables) + " SET ";
        for (int i = r_.below(3); i >= 0; i--) {
          // One assignment in ten sets the row id, which moves the row to another key. A column
          // may also be assigned twice in one statement.
          s += std::string(r_.chance(90) ? r_.pick(kCols) : "rowid") + " = " + expr(2);
          if (i) s += ", ";
        }
        if (r_.chance(70)) s += " WHERE " + expr(2);
        if (r_.chance(3)) s += " RETURNING a";
        return s;
      }
      case 14:
      case 15:
        return bulk();
      case 10: {
        std::string s = std::string("DELETE FROM ") + r_.pick(kTables);
        if (r_.chance(80)) s += " WHERE " + expr(2);
        return s;
      }
      case 11:
        // Nothing tracks whether a transaction is open, so COMMIT may come without BEGIN and
        // RELEASE without its savepoint. A BEGIN that works stays in force for the statements
        // after it, which is what gives the atomicity check in runOne() its transactions.
        return r_.pick({"BEGIN", "BEGIN IMMEDIATE", "BEGIN EXCLUSIVE", "BEGIN DEFERRED", "COMMIT",
                        "END", "ROLLBACK", "SAVEPOINT s1", "SAVEPOINT s2", "RELEASE s1",
                        "RELEASE SAVEPOINT s2", "ROLLBACK TO s1", "ROLLBACK TO SAVEPOINT s2",
                        "BEGIN TRANSACTION", "COMMIT TRANSACTION"});
      case 12: {
        // Some of these change the connection or the schema for the rest of the sequence. When the
        // rename of t2 to t9 succeeds, for example, the next statement that misses t2 makes
        // runOne() create a new one.
        static const char* const p[] = {
            "PRAGMA integrity_check",
            "PRAGMA quick_check",
            "PRAGMA table_info(t1)",
            "PRAGMA index_list(t2)",
            "PRAGMA index_info(i1)",
            "PRAGMA database_list",
            "PRAGMA page_count",
            "PRAGMA freelist_count",
            "PRAGMA user_version = 7",
            "PRAGMA user_version",
            "PRAGMA schema_version",
            "PRAGMA cache_size = 10",
            "PRAGMA cache_size = -100",
            "PRAGMA foreign_keys = ON",
            "PRAGMA foreign_keys",
            "PRAGMA journal_mode",
            "PRAGMA journal_mode = memory",
            "PRAGMA journal_mode = delete",
            "PRAGMA synchronous = off",
            "PRAGMA encoding",
            "PRAGMA application_id = -5",
            "PRAGMA page_size = 1024",
            "PRAGMA page_size",
            "PRAGMA busy_timeout = 10",
            "PRAGMA table_info(nosuch)",
            "PRAGMA bogus",
            "PRAGMA integrity_check(3)",
            "PRAGMA mmap_size = 0",
            "PRAGMA main.page_count",
            "PRAGMA temp.table_info(t1)",
            "PRAGMA cache_size = 9223372036854775807",
            "PRAGMA user_version = 'x'",
            "PRAGMA table_info = t3",
            "ANALYZE",
            "ANALYZE t1",
            "REINDEX",
            "REINDEX t2",
            "VACUUM",
            "ALTER TABLE t1 ADD COLUMN e",
            "ALTER TABLE t2 RENAME TO t9",
            "CREATE TRIGGER tr1 AFTER INSERT ON t1 BEGIN DELETE FROM t2; END",
            "DROP TRIGGER IF EXISTS tr1",
            "SELECT * FROM ostrel_master",
            "SELECT count(*) FROM ostrel_stat1",
            "ATTACH ':memory:' AS aux",
            "DETACH aux",
            "CREATE TABLE aux.t1(a, b)",
            "INSERT INTO aux.t1 SELECT a, b FROM t1",
            "SELECT sum(a) OVER () FROM t1",
            "CREATE VIRTUAL TABLE vt USING nosuch(x)"};
        return r_.pick(p);
      }
      case 13: {
        std::string s = r_.pick({"EXPLAIN ", "EXPLAIN QUERY PLAN "});
        // Calls itself, so EXPLAIN may be followed by another EXPLAIN, which the parser has to
        // refuse. Only one draw in 32 comes back here, so the nesting ends soon.
        std::string inner = statement();
        params = 0;
        return s + inner;
      }
      default:
        return select(3, -1, true);
    }
  }

 private:
  Rng& r_;
  bool aliasCols_ = false;
};

// --- mutations for the parser's error paths -------------------------------------------------

std::vector<std::string> tokens(const std::string& s) {
  // Splits at spaces, and takes a quoted text, a parenthesis or a comma as a token of its own. The
  // quote also ends the word before it: x'00' gives x and '00', which mutate() joins again with a
  // space between them.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      i++;
      continue;
    }
    size_t j = i;
    if (s[i] == '\'') {
      j++;
      while (j < s.size() && s[j] != '\'') j++;
      // Steps over the closing quote. A text that is not closed leaves j at the end of the string,
      // and the minimum keeps it from going one past that.
      j = std::min(j + 1, s.size());
    } else if (std::strchr("(),", s[i])) {
      j++;
    } else {
      while (j < s.size() && s[j] != ' ' && !std::strchr("(),'", s[j])) j++;
    }
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string mutate(Rng& r, const std::string& s) {
  std::vector<std::string> t = tokens(s);
  if (t.empty()) return s;
  // Makes one to three changes, each on the result of the one before. i is a valid index because
  // an empty list is returned above or ends the loop below.
  for (int n = 1 + r.below(3); n > 0; n--) {
    int i = r.below(int(t.size()));
    switch (r.below(7)) {
      case 0:
        t.erase(t.begin() + i);
        break;
      case 1:
        // The copied element lies in the same vector. The standard containers allow this for
        // insert and push_back, even when the storage moves.
        t.insert(t.begin() + i, t[size_t(i)]);
        break;
      case 2:
        std::swap(t[size_t(i)], t[size_t(r.below(int(t.size())))]);
        break;
      case 3:
        // Keeps the first i tokens. With i = 0 nothing is left, the result is an empty text, and
        // run() returns at once without preparing anything.
        t.resize(size_t(i));
        break;  // input that stops early
      case 4:
        // Most of these leave something open or cut off: quotes and comments without an end,
        // numbers without digits, parameter signs without a name. The rest are keywords in places
        // where the grammar does not expect them.
        t.insert(t.begin() + i, r.pick({"(",
                                        ")",
                                        ",",
                                        ";",
                                        "'",
                                        "\"",
                                        "`",
                                        "[",
                                        "/*",
                                        "--",
                                        "x'",
                                        "?",
                                        "?0",
                                        "?99999999999",
                                        ":",
                                        "$",
                                        "@",
                                        "#",
                                        "\\",
                                        "\x01",
                                        "\xff",
                                        "1e",
                                        "0x",
                                        "..",
                                        "||",
                                        "<<<",
                                        "SELECT",
                                        "FROM",
                                        "WHERE",
                                        "NULL",
                                        "NOT",
                                        "AND",
                                        "CASE",
                                        "END",
                                        "EXISTS",
                                        "(SELECT",
                                        "COLLATE",
                                        "CAST",
                                        "RAISE(IGNORE)",
                                        "WITH",
                                        "RECURSIVE",
                                        "VALUES"}));
        break;
      case 5: {
        std::string& w = t[size_t(i)];
        // Removes a single byte, not a character, so a token with multi-byte characters can turn
        // into invalid UTF-8. A token emptied by an earlier round is left as it is, since there is
        // nothing to remove.
        if (!w.empty()) w.erase(size_t(r.below(int(w.size()))), 1);
        break;
      }
      default:
        t.push_back(t[size_t(i)]);
        break;
    }
    if (t.empty()) break;
  }
  std::string out;
  for (auto& w : t) out += (out.empty() ? "" : " ") + w;
  return out;
}

// --- running --------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Interrupts the connection's running statement when it passes its deadline. The runner arms
// it around each step loop; the interrupt is only sent while armed.
class Watchdog {
 public:
  explicit Watchdog(int ms) : limit_(ms) {
    // Started in the body and not in the initializer list: th_ is declared before the deadline and
    // the flags, and loop() would otherwise read them before they are set.
    th_ = std::thread([this] { loop(); });
  }
  ~Watchdog() {
    {
      // The inner block releases the mutex before the join. loop() needs it to come out of its
      // wait and see stop_, so joining with the lock held would hang.
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  // Starts a new time limit and replaces the one before, so there is one guarded connection at a
  // time. The connection has to stay open until disarm() is called.
  void arm(ostrel3_conn* db) {
    std::lock_guard<std::mutex> g(mu_);
    db_ = db;
    deadline_ = Clock::now() + std::chrono::milliseconds(limit_);
    fired_ = false;
    cv_.notify_all();
  }
  // Tells whether an interrupt was sent since arm(), not whether the statement failed by it: one
  // may arrive just after the last step. As loop() sends under the same mutex, none can follow
  // once this has returned.
  bool disarm() {
    std::lock_guard<std::mutex> g(mu_);
    db_ = nullptr;
    return fired_;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> g(mu_);
    while (!stop_) {
      // fired_ limits this to one interrupt for each arm(), so a statement that is already winding
      // down is not interrupted again.
      if (db_ && !fired_ && Clock::now() >= deadline_) {
        ostrel3_interrupt(db_);
        fired_ = true;
      }
      // Gives up the mutex while it sleeps, which lets the runner arm and disarm. It wakes every 5
      // ms or so, so an interrupt comes a little after the deadline; an early wake-up only repeats
      // the test.
      cv_.wait_for(g, std::chrono::milliseconds(5));
    }
  }
  int limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread th_;
  ostrel3_conn* db_ = nullptr;
  Clock::time_point deadline_;
  bool fired_ = false;
  bool stop_ = false;
};

struct Options {
  uint64_t seed = 1;
  long sequences = 40;
  double seconds = 0;  // when > 0, run sequences until this much time has passed
  bool trace = false;
  bool file = false;   // also run on database files, not only in memory
  bool stats = false;  // print how many statements succeeded and the commonest errors
  int stmtsPerSeq = 60;
  int limitMs = 300;
};

struct Result {
  int rc = OSTREL_RC_OK;  // OK, or the failing code of prepare or step
  std::string err;
  // At most 3000 rows, in the text form run() builds. A list of that size may be cut short, so
  // comparisons leave it out.
  std::vector<std::string> rows;
  bool prepared = false;
  bool interrupted = false;
};

// Runs the generated statements and judges what comes of them. A finding goes through report(),
// which counts it and lets the sequence go on; main() looks at failed() once the sequence is over.
// The options and the watchdog are held by reference and must outlive the runner.
class Runner {
 public:
  Runner(const Options& o, Watchdog& w) : opt_(o), wd_(w) {}
  long statements = 0;
  long failures = 0;
  std::vector<std::string> log;        // the statements of the current sequence
  std::map<std::string, long> errors;  // --stats: how often each message came up
  long ok = 0;

  bool failed() const { return failures > 0; }

  void report(const std::string& what) {
    // The log has the statement texts but not the values bound to their parameters, so main() also
    // prints the seed and the sequence number, from which the whole run can be generated again.
    failures++;
    std::fprintf(stderr, "FAULT: %s\n-- sequence so far:\n", what.c_str());
    for (auto& s : log) std::fprintf(stderr, "%s;\n", s.c_str());
    std::fflush(stderr);
  }

  static void bindAll(ostrel3_statement* st, Rng& r) {
    int n = ostrel3_bind_parameter_count(st);
    for (int i = 1; i <= n; i++) {
      switch (r.below(7)) {
        case 0:
          ostrel3_bind_null(st, i);
          break;
        case 1:
          // The shift spreads the sizes: 0 keeps the full 64-bit range and 62 leaves only -2 to 1,
          // so small numbers come up as well as huge ones. An unshifted draw would nearly always
          // be huge.
          ostrel3_bind_int64(st, i, int64_t(r.next()) >> r.below(63));
          break;
        case 2:
          ostrel3_bind_double(st, i, double(int64_t(r.next())) / 1e3);
          break;
        case 3:
          // The explicit length of 3 carries the zero byte in the middle into the value, for code
          // that would otherwise stop at it.
          ostrel3_bind_text(st, i, "a\0b", 3, OSTREL_TRANSIENT);
          break;
        case 4:
          ostrel3_bind_blob(st, i, "\x00\x01\xff", 3, OSTREL_TRANSIENT);
          break;
        case 5:
          ostrel3_bind_zeroblob(st, i, r.below(100));
          break;
        default:
          ostrel3_bind_text(st, i, "12", -1, OSTREL_STATIC);
          break;
      }
    }
  }

  // Runs every statement of sql; collects rows (up to a cap) when `rows` is wanted.
  // Statements left part-way through their rows while others run on the same connection:
  // writes under an open read, schema changes under a prepared statement, resets.
  struct Open {
    ostrel3_statement* st;
    std::string sql;
  };
  // Holds at most four statements, and they may belong to either connection of the sequence. An
  // entry is owned by this list until stepOpen() or finalizeOpen() finalizes it, which has to
  // happen before its connection is closed.
  std::vector<Open> open;

  void finalizeOpen() {
    for (Open& o : open) ostrel3_finalize(o.st);
    open.clear();
  }

  void stepOpen(Rng& r) {
    if (open.empty()) return;
    size_t i = size_t(r.below(int(open.size())));
    Open& o = open[i];
    // Goes into the log as an SQL comment, as no new statement text runs here, but the step can
    // matter for what follows.
    log.push_back("-- step the open statement: " + o.sql);
    switch (r.below(6)) {
      case 0:
        // The statement stays in the list, so a later visit runs it from the start, against
        // whatever the tables hold by then.
        ostrel3_reset(o.st);
        break;
      case 1:
        ostrel3_finalize(o.st);
        // o refers into the vector and is not valid after the erase, so the statement is finalized
        // first.
        open.erase(open.begin() + long(i));
        break;
      default: {
        // The list mixes statements of both connections, so the one to guard and to ask for the
        // message is taken from the statement itself.
        ostrel3_conn* db = ostrel3_db_handle(o.st);
        wd_.arm(db);
        int rc = OSTREL_RC_ROW;
        for (int k = 1 + r.below(20); k > 0 && rc == OSTREL_RC_ROW; k--) {
          rc = ostrel3_step(o.st);
          if (rc == OSTREL_RC_ROW) {
            // Read every column: the values must be sound even after writes in between.
            for (int c = 0; c < ostrel3_column_count(o.st); c++) {
              ostrel3_column_text(o.st, c);
              ostrel3_column_bytes(o.st, c);
            }
          }
        }
        wd_.disarm();
        if (rc != OSTREL_RC_ROW && rc != OSTREL_RC_DONE) checkMessage(ostrel3_errmsg(db), o.sql);
        break;
      }
    }
  }

  Result run(ostrel3_conn* db, const std::string& sql, Rng& r, bool checkExplain = true,
             bool keepOpen = false) {
    Result res;
    const char* tail = sql.c_str();
    // A mutated text can hold several statements separated by semicolons. They run in turn, with
    // next marking where the following one starts; the first that fails ends the whole call, and
    // its code goes into the result.
    while (*tail) {
      ostrel3_statement* st = nullptr;
      const char* next = nullptr;
      int rc = ostrel3_prepare_v2(db, tail, -1, &st, &next);
      statements++;
      if (rc != OSTREL_RC_OK) {
        if (st) report("statement handed out on a failed prepare: " + sql);
        res.rc = rc;
        res.err = ostrel3_errmsg(db);
        checkMessage(res.err, sql);
        return res;
      }
      // Success without a statement means that only blanks or comments were left in the text.
      if (!st) break;
      res.prepared = true;
      // Done before the first step, while the schema is still the one the statement was prepared
      // against. A statement that drops its own table could not be explained afterwards.
      if (checkExplain && !ostrel3_stmt_isexplain(st)) explainCheck(db, ostrel3_sql(st), r);
      bindAll(st, r);
      wd_.arm(db);
      int nrow = 0;
      while ((rc = ostrel3_step(st)) == OSTREL_RC_ROW) {
        // Rows past the cap are still stepped through but no longer kept, which bounds memory and
        // still exercises the scan.
        if (nrow < 3000) {
          std::string row;
          int nc = ostrel3_column_count(st);
          for (int i = 0; i < nc; i++) {
            if (i) row += '|';
            int ty = ostrel3_column_type(st, i);
            if (ty == OSTREL_TYPE_NULL) {
              row += "NULL";
            } else if (ty == OSTREL_TYPE_BLOB) {
              const unsigned char* b =
                  static_cast<const unsigned char*>(ostrel3_column_blob(st, i));
              int n = ostrel3_column_bytes(st, i);
              row += "x'";
              // Shows the first 64 bytes of a blob, and text below is cut at 200 bytes. Values
              // that differ only after that look the same to the comparisons.
              for (int k = 0; k < n && k < 64; k++) {
                char h[3];
                std::snprintf(h, sizeof h, "%02x", b[k]);
                row += h;
              }
              row += "'";
            } else {
              const unsigned char* t = ostrel3_column_text(st, i);
              int n = ostrel3_column_bytes(st, i);
              // The type code goes in front so that values which print alike stay apart: the
              // integer 1 becomes "1:1" and the text '1' becomes "3:1". resultChecks() and
              // sequence() depend on this form.
              row += std::to_string(ty) + ":";
              if (t) row.append(reinterpret_cast<const char*>(t), size_t(std::min(n, 200)));
            }
          }
          res.rows.push_back(std::move(row));
        }
        // Leaves rc at ROW, which counts as success below, so a very long result is not taken for
        // a failure.
        if (++nrow >= 20000) break;  // enough of an endless result
        // Only the last statement of the text may stay open. The limit is drawn anew for each row:
        // it stops after the first row one time in three, after the second two times in three, and
        // after the third for certain.
        if (keepOpen && !*next && nrow >= 1 + r.below(3)) break;
      }
      res.interrupted = wd_.disarm();
      if (rc != OSTREL_RC_ROW && rc != OSTREL_RC_DONE) {
        res.rc = rc;
        // The message is copied before the statement is finalized, since later calls on the
        // connection may replace it.
        res.err = ostrel3_errmsg(db);
        checkMessage(res.err, sql);
        ostrel3_finalize(st);
        return res;
      }
      ok++;
      // Ownership passes to the list, so there is no finalize on this path. Marking the log entry
      // needs the caller to have logged the statement before, as runOne() does. With four already
      // open, the statement is finalized below like the others.
      if (keepOpen && rc == OSTREL_RC_ROW && !*next && open.size() < 4) {
        open.push_back({st, sql});
        log.back() = "-- left open: " + log.back();
        return res;
      }
      ostrel3_finalize(st);
      tail = next;
    }
    return res;
  }

  void checkMessage(const std::string& msg, const std::string& sql) {
    // Messages are grouped by their first 40 characters, so that ones which differ only in a later
    // name count together.
    if (opt_.stats) errors[msg.substr(0, 40)]++;
    // With FUZZ_SHOW set, prints the messages that contain its value along with the statement, to
    // find out what leads to a certain error.
    if (getenv("FUZZ_SHOW") && msg.find(getenv("FUZZ_SHOW")) != std::string::npos)
      std::fprintf(stderr, "%s\n  %s\n", msg.c_str(), sql.c_str());
    // A failing call that leaves no text, or the text for success, has lost its reason on the way;
    // this is treated as a finding of its own.
    if (msg.empty() || msg == "not an error") report("failure without a message: " + sql);
  }

  void explainCheck(ostrel3_conn* db, const char* sql, Rng& r) {
    // The statement's text starts where prepare began reading: skip empty statements.
    while (*sql == ';' || *sql == ' ' || *sql == '\n' || *sql == '\t') sql++;
    // Both forms are prepared from the text the engine gave back for the statement, so that in a
    // text of several only the current one is explained.
    for (const char* pre : {"EXPLAIN ", "EXPLAIN QUERY PLAN "}) {
      std::string text = std::string(pre) + sql;
      ostrel3_statement* st = nullptr;
      int rc = ostrel3_prepare_v2(db, text.c_str(), -1, &st, nullptr);
      if (rc != OSTREL_RC_OK || !st) {
        report(std::string("statement prepares but its ") + pre +
               "does not: " + ostrel3_errmsg(db) + "\n   " + text);
        ostrel3_finalize(st);
        continue;
      }
      bindAll(st, r);
      while ((rc = ostrel3_step(st)) == OSTREL_RC_ROW) {
      }
      if (rc != OSTREL_RC_DONE)
        report(std::string("running ") + pre + "failed: " + ostrel3_errmsg(db) + "\n   " + text);
      ostrel3_finalize(st);
    }
  }

  // Every row of every table (and the schema), for the statement-atomicity check.
  std::string snapshot(ostrel3_conn* db, bool* anyFail) {
    // Builds one text from the CREATE statements and the rows, so that two states can be compared
    // as strings. The caller sets *anyFail to false beforehand, as it is only ever set to true
    // here.
    std::string out;
    std::vector<std::string> names;
    ostrel3_statement* st = nullptr;
    const char* q =
        "SELECT name, sql FROM ostrel_master WHERE type = 'table' UNION ALL "
        "SELECT name, sql FROM ostrel_temp_master WHERE type = 'table' ORDER BY 1";
    // Tries the temporary tables too and falls back to the main schema alone if that query does
    // not prepare. If neither does, the result is "?", which equals another "?" and so reports
    // nothing.
    if (ostrel3_prepare_v2(db, q, -1, &st, nullptr) != OSTREL_RC_OK) {
      q = "SELECT name, sql FROM ostrel_master WHERE type = 'table' ORDER BY 1";
      if (ostrel3_prepare_v2(db, q, -1, &st, nullptr) != OSTREL_RC_OK) return "?";
    }
    while (ostrel3_step(st) == OSTREL_RC_ROW) {
      const char* n = reinterpret_cast<const char*>(ostrel3_column_text(st, 0));
      const char* s = reinterpret_cast<const char*>(ostrel3_column_text(st, 1));
      if (n) names.push_back(n);
      // A table may carry ON CONFLICT FAIL or ROLLBACK, under which a failed write may keep
      // earlier rows or end the transaction. The test looks at the text alone, so the word inside
      // a default value also counts, which only means that a check is left out.
      if (s && (std::strstr(s, "FAIL") || std::strstr(s, "ROLLBACK"))) *anyFail = true;
      out += std::string(n ? n : "") + ":" + (s ? s : "") + "\n";
    }
    ostrel3_finalize(st);
    for (auto& n : names) {
      std::string sel = "SELECT rowid, * FROM \"" + n + "\" ORDER BY rowid";
      // A table that cannot be read adds the error text in place of its rows. The same error
      // before and after compares as equal.
      if (ostrel3_prepare_v2(db, sel.c_str(), -1, &st, nullptr) != OSTREL_RC_OK) {
        out += n + ": " + ostrel3_errmsg(db) + "\n";
        continue;
      }
      while (ostrel3_step(st) == OSTREL_RC_ROW) {
        for (int i = 0; i < ostrel3_column_count(st); i++) {
          // Type and full bytes are taken, with no cut as in run(), so a change at the end of a
          // long value or from 1 to '1' shows up too.
          out += std::to_string(ostrel3_column_type(st, i)) + ":";
          const char* t = static_cast<const char*>(ostrel3_column_blob(st, i));
          if (t) out.append(t, size_t(ostrel3_column_bytes(st, i)));
          out += '|';
        }
        out += '\n';
      }
      ostrel3_finalize(st);
    }
    return out;
  }

  std::string runOne(ostrel3_conn* db, Rng& r, Gen& g) {
    std::string sql = g.statement();
    // The log entry is made after the mutation, so it shows the text that really ran.
    if (r.chance(15)) sql = mutate(r, sql);
    log.push_back(sql);
    if (opt_.trace) {
      std::fprintf(stderr, "%s;\n", sql.c_str());
      std::fflush(stderr);
    }
    bool inTxn = !ostrel3_get_autocommit(db);
    bool anyFail = false;
    std::string before;
    // Looks only at how the text starts. A write that begins with WITH, such as the inserts of
    // bulk(), is not counted as one and gets no snapshot.
    bool isWrite = sql.rfind("INSERT", 0) == 0 || sql.rfind("UPDATE", 0) == 0 ||
                   sql.rfind("DELETE", 0) == 0 || sql.rfind("REPLACE", 0) == 0;
    if (inTxn && isWrite) before = snapshot(db, &anyFail);
    Result res = run(db, sql, r, true, r.chance(10));
    // The prefix is 15 characters long, so the rest of the message is the table name: "no such
    // table: t2" gives "t2".
    if (res.err.rfind("no such table: ", 0) == 0) recreate(db, r, g, res.err.substr(15));
    // Compares only where an undo is due: the statement prepared and then failed, neither it nor a
    // table asks for FAIL or ROLLBACK, and the transaction is still open. A text refused at
    // prepare is left out; if a table was missing, recreate() has just changed the schema and the
    // snapshots would differ.
    if (inTxn && isWrite && res.prepared && res.rc != OSTREL_RC_OK && !anyFail &&
        sql.find("FAIL") == std::string::npos && sql.find("ROLLBACK") == std::string::npos &&
        !ostrel3_get_autocommit(db)) {
      bool dummy = false;
      std::string after = snapshot(db, &dummy);
      if (after != before)
        report("a failed statement (" + res.err + ") left changes behind: " + sql);
    }
    return sql;
  }

  // Creates table t (up to ten tries) and puts a few rows into it.
  void populate(ostrel3_conn* db, Rng& r, Gen& g, const char* t) {
    // A random definition is often refused, for instance for two primary keys, so a new one is
    // drawn each time. After ten refusals the table may be missing, and the statements that follow
    // simply report that.
    for (int tries = 0; tries < 10; tries++) {
      std::string sql = g.createTable(t);
      log.push_back(sql);
      if (run(db, sql, r).rc == OSTREL_RC_OK) break;
    }
    // Up to seven inserts. insert() draws its own table, so the rows may go to another one than t.
    // They go through run() and not runOne(), so a missing table does not lead back into
    // recreate().
    for (int i = r.below(8); i > 0; i--) {
      std::string ins = g.insert();
      log.push_back(ins);
      run(db, ins, r);
    }
  }

  // Keeps the schema populated: a table or view a statement missed is created again.
  void recreate(ostrel3_conn* db, Rng& r, Gen& g, const std::string& name) {
    // Names outside the two lists are ignored, so a table the generator does not know stays
    // missing.
    for (const char* t : kTables) {
      if (name == t) populate(db, r, g, t);
    }
    for (const char* v : kViews) {
      if (name != v) continue;
      for (int tries = 0; tries < 10; tries++) {
        std::string sql = g.createView(v);
        log.push_back(sql);
        if (run(db, sql, r).rc == OSTREL_RC_OK) break;
      }
    }
  }

  // Without ORDER BY the engine may return rows in whatever order the plan gives, so results are
  // compared as sorted copies. Duplicates stay in, which catches a row returned twice.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  static std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    // Goes on after the inserted text, so a replacement that contains the pattern is not replaced
    // again. The pattern must not be empty.
    size_t p = 0;
    while ((p = s.find(from, p)) != std::string::npos) {
      s.replace(p, from.size(), to);
      p += to.size();
    }
    return s;
  }

  // The same query with and without indexes, and count(*) against SELECT *.
  void resultChecks(ostrel3_conn* db, Rng& r, Gen& g) {
    // Set only while the query is generated and cleared before the first return, so that the
    // statements after this check get random and clock functions again.
    g.pure = true;
    std::string q = g.select(2, -1, false, true);
    g.pure = false;
    if (g.params) return;  // random bindings differ between the two runs
    // Both texts come from one query, so they differ in the hints alone: "FROM t1@H@" becomes
    // "FROM t1" here and "FROM t1 NOT INDEXED" below.
    std::string with = replaceAll(q, "@H@", "");
    std::string without = replaceAll(q, "@H@", " NOT INDEXED");
    // In the log only while the two queries run, for a report made inside run(). The checks are
    // not part of the sequence, and the reports below quote their queries themselves.
    log.push_back(with);
    Result a = run(db, with, r, false);
    Result b = run(db, without, r, false);
    log.pop_back();
    // Without an order, LIMIT may keep different rows under different plans, and neither choice is
    // wrong.
    bool limited = q.find("LIMIT") != std::string::npos;
    // Needs two complete results: no error, no interrupt, and fewer than 3000 rows, because at the
    // cap the list may have been cut.
    if (a.rc == OSTREL_RC_OK && b.rc == OSTREL_RC_OK && !a.interrupted && !b.interrupted &&
        !limited && a.rows.size() < 3000 && sorted(a.rows) != sorted(b.rows)) {
      report("rows differ with and without indexes (" + std::to_string(a.rows.size()) + " vs " +
             std::to_string(b.rows.size()) + "):\n   " + with + "\n   " + without);
    }
    // An interrupt is excused, since the same query can simply take too long without its indexes.
    // Only this direction is reported.
    if (a.rc == OSTREL_RC_OK && b.rc != OSTREL_RC_OK && b.rc != OSTREL_RC_INTERRUPT &&
        b.err.find("no query solution") == std::string::npos && !limited) {
      // Index-free planning can only lose the index, never the query.
      report("query fails only without indexes (" + b.err + "):\n   " + without);
    }

    // count(*) against the rows of SELECT * under one WHERE.
    g.pure = true;
    std::string t = std::string(kTables[r.below(3)]);
    std::string where = g.expr(2);
    g.pure = false;
    if (g.params) return;
    Result c = run(db, "SELECT count(*) FROM " + t + " WHERE " + where, r, false);
    Result s = run(db, "SELECT * FROM " + t + " WHERE " + where, r, false);
    // The count arrives as one integer row in the form of run(), so for 7 rows it has to be "1:7".
    // An error in either query skips the check, since one may evaluate expressions that the other
    // does not need.
    if (c.rc == OSTREL_RC_OK && s.rc == OSTREL_RC_OK && !c.interrupted && !s.interrupted &&
        c.rows.size() == 1 && s.rows.size() < 3000 &&
        c.rows[0] != "1:" + std::to_string(s.rows.size())) {
      report("count(*) is " + c.rows[0] + " but SELECT * gave " + std::to_string(s.rows.size()) +
             " rows: ... FROM " + t + " WHERE " + where);
    }
  }

  void sequence(ostrel3_conn* db, ostrel3_conn* db2, Rng& r) {
    Gen g(r);
    log.clear();
    // Works on a fresh log and the tables t1, t2 and t3. An insert for a table whose turn has not
    // come yet may fail, which does no harm here.
    for (const char* t : kTables) populate(db, r, g, t);
    for (int i = 0; i < opt_.stmtsPerSeq; i++) {
      // Both connections share the generator and the log, so the log shows the real order of
      // events. The checks below are left out in such a round.
      if (db2 && r.chance(15)) {
        // The second connection on the same file: locks, BUSY, a schema changed under it.
        log.push_back("-- on the second connection:");
        runOne(db2, r, g);
        continue;
      }
      runOne(db, r, g);
      if (r.chance(20)) stepOpen(r);
      if (r.chance(15)) resultChecks(db, r, g);
    }
    // Comes first, so that no statement is still reading when the transactions are ended and the
    // database is checked, and none is left when main() closes the connections.
    finalizeOpen();
    // The second connection gives way first, since its locks on the shared file could keep the
    // COMMIT below from going through.
    if (db2 && !ostrel3_get_autocommit(db2)) run(db2, "ROLLBACK", r, false);
    // A transaction left open would hide the integrity of what was committed: end it.
    if (!ostrel3_get_autocommit(db)) run(db, r.chance(50) ? "COMMIT" : "ROLLBACK", r, false);
    // The COMMIT may have failed and left the transaction open; this ends it in that case.
    if (!ostrel3_get_autocommit(db)) run(db, "ROLLBACK", r, false);
    for (const char* pragma : {"PRAGMA integrity_check", "PRAGMA temp.integrity_check"}) {
      Result ic = run(db, pragma, r, false);
      // One text row "ok" is the only accepted answer, and "3:ok" is how run() writes it. Extra
      // rows are problems found, and they are added to the report.
      if (ic.rc != OSTREL_RC_OK || ic.rows.size() != 1 || ic.rows[0] != "3:ok") {
        std::string got = ic.err;
        for (auto& row : ic.rows) got += "\n   " + row;
        report(std::string(pragma) + " is not ok: " + got);
      }
    }
  }

 private:
  const Options& opt_;
  Watchdog& wd_;
};

// Reads the engine's own count for the whole process, not for one connection, so main() takes it
// with no connection open, before the open and after the close.
int64_t memoryInUse() {
  ostrel3_int64 cur = 0, hi = 0;
  ostrel3_status64(OSTREL_STATUS_MEMORY_USED, &cur, &hi, 0);
  return cur;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so that the loop does not read it as an option.
    // When the value is missing it gives "0", so a trailing --seed means seed 0.
    auto val = [&]() -> const char* { return i + 1 < argc ? argv[++i] : "0"; };
    if (a == "--seed")
      o.seed = std::strtoull(val(), nullptr, 10);
    else if (a == "--sequences")
      o.sequences = std::strtol(val(), nullptr, 10);
    else if (a == "--seconds")
      o.seconds = std::strtod(val(), nullptr);
    else if (a == "--trace")
      o.trace = true;
    else if (a == "--file")
      o.file = true;
    else if (a == "--stats")
      o.stats = true;
    else if (a == "--statements")
      o.stmtsPerSeq = int(std::strtol(val(), nullptr, 10));
    else if (a == "--limit-ms")
      o.limitMs = int(std::strtol(val(), nullptr, 10));
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  std::string dir;
  {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/sqlfuzzXXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp() writes the chosen name over the X characters, so it needs a writable buffer with a
    // terminating zero, which the string's characters alone do not bring along.
    buf.push_back(0);
    if (!mkdtemp(buf.data())) {
      std::perror("mkdtemp");
      return 2;
    }
    dir = buf.data();
  }
  // Built before the runner that refers to it, and so destroyed after it; its destructor ends the
  // thread when main() returns.
  Watchdog wd(o.limitMs);
  Runner run(o, wd);
  auto start = Clock::now();
  long seq = 0;
  for (;; seq++) {
    if (o.seconds > 0) {
      // The time is looked at only between sequences, so a run goes on past the limit until the
      // current one is complete.
      if (std::chrono::duration<double>(Clock::now() - start).count() >= o.seconds) break;
    } else if (seq >= o.sequences) {
      break;
    }
    // Each sequence has a generator of its own, so its draws do not depend on how many the earlier
    // ones made. Seed 1 and sequence 5 give 1000008; the factor keeps neighbouring seeds from
    // sharing sequences in runs of ordinary length.
    Rng r(o.seed * 1000003 + uint64_t(seq));
    bool onFile = o.file && (seq % 2 == 1);
    std::string path = onFile ? dir + "/fuzz.db" : ":memory:";
    if (onFile) {
      // The path is the same for each sequence on a file, so the database and its journal are
      // removed to start from nothing.
      unlink(path.c_str());
      unlink((path + "-journal").c_str());
    }
    // Taken before the open, so that the connection's own memory is part of what has to be given
    // back.
    int64_t base = memoryInUse();
    ostrel3_conn* db = nullptr;
    if (ostrel3_open(path.c_str(), &db) != OSTREL_RC_OK) {
      std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), ostrel3_errmsg(db));
      ostrel3_close(db);
      return 2;
    }
    ostrel3_conn* db2 = nullptr;
    // A second connection that does not open is no reason to stop: db2 becomes null and sequence()
    // then works with the first one alone.
    if (onFile && ostrel3_open(path.c_str(), &db2) != OSTREL_RC_OK) {
      ostrel3_close(db2);
      db2 = nullptr;
    }
    // Comes before sequence() creates its first table, while the new file is still empty. The
    // small page size makes rows spill over many pages, and the small cache below makes pages
    // leave memory early.
    if (onFile && r.chance(50)) run.run(db, "PRAGMA page_size = 512", r, false);
    if (r.chance(30)) run.run(db, "PRAGMA cache_size = 5", r, false);
    run.sequence(db, db2, r);
    ostrel3_close(db2);
    ostrel3_close(db);
    int64_t now = memoryInUse();
    // Even one byte of difference is reported. The log still holds the statements of this
    // sequence, so the report shows what led to it.
    if (now != base) {
      run.report("closing the connection left " + std::to_string(now - base) +
                 " bytes allocated (sequence " + std::to_string(seq) + ")");
    }
    if (run.failed()) {
      std::fprintf(stderr, "seed %llu sequence %ld\n", (unsigned long long)o.seed, seq);
      // Leaves before seq is raised, so the number printed at the end does not include the
      // sequence that failed.
      break;
    }
  }
  std::string p = dir + "/fuzz.db";
  unlink(p.c_str());
  unlink((p + "-journal").c_str());
  // Removes the directory only if it is empty, so the two files have to go first.
  rmdir(dir.c_str());
  if (o.stats) {
    std::vector<std::pair<long, std::string>> v;
    for (auto& [m, n] : run.errors) v.push_back({n, m});
    // Sorting through reverse iterators puts the largest count first; the count is the first
    // member of the pair for that reason.
    std::sort(v.rbegin(), v.rend());
    std::printf("%ld statements succeeded\n", run.ok);
    for (size_t i = 0; i < v.size() && i < 40; i++)
      std::printf("%8ld %s\n", v[i].first, v[i].second.c_str());
  }
  std::printf("%ld sequences, %ld statements, %ld faults\n", seq, run.statements, run.failures);
  // Gives 0 for a run without findings and 1 with them. The value 2 is kept for a wrong option or
  // a setup that failed, so a script can tell the cases apart.
  return run.failed() ? 1 : 0;
}
