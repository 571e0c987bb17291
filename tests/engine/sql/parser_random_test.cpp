// Random inputs: random bytes, token soup built from SQL fragments, and mutations of valid
// statements. Whatever the input, the parser and the completeness test return (no crash,
// no hang) and every failure carries a message. The run is bounded by a fixed number of
// cases with a fixed seed, so it is repeatable and fast.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ostrel3.h"
#include "sql/parser.h"

namespace ostrel {
namespace {

// Parses every statement of text in turn, as the C interface does with a script.
void parseAll(const std::string& text) {
  size_t at = 0;
  for (int guard = 0; at < text.size() && guard < 10000; guard++) {
    std::unique_ptr<Stmt> s;
    int tail = -1;
    Status st = parseStatement(text.data() + at, int(text.size() - at), &s, &tail);
    if (!st.isOk()) {
      ASSERT_FALSE(st.message().empty());
      ASSERT_EQ(s, nullptr);
      return;
    }
    ASSERT_GE(tail, 0);
    ASSERT_LE(size_t(tail), text.size() - at);
    if (!s) return;
    ASSERT_GT(tail, 0);
    at += size_t(tail);
  }
  std::string terminated = text;
  ostrel3_complete(terminated.c_str());
}

const char* kFragments[] = {
    "SELECT",  "FROM",   "WHERE",   "(",       ")",           ",",           ";",
    "*",       "+",      "-",       "||",      "=",           "<>",          "NOT",
    "NULL",    "IN",     "BETWEEN", "AND",     "OR",          "CASE",        "WHEN",
    "THEN",    "ELSE",   "END",     "CAST",    "AS",          "'str'",       "\"id\"",
    "[x]",     "1",      "0x1f",    "1.5e3",   "X'00'",       "?",           "?3",
    ":a",      "$b",     "a",       "t",       "t.",          "key",         "value",
    "JOIN",    "LEFT",   "ON",      "USING",   "GROUP BY",    "ORDER BY",    "LIMIT",
    "OFFSET",  "UNION",  "ALL",     "VALUES",  "INSERT INTO", "UPDATE",      "SET",
    "DELETE",  "CREATE", "TABLE",   "TRIGGER", "BEGIN",       "INDEX",       "VIEW",
    "VIRTUAL", "USING",  "DROP",    "PRAGMA",  "WITH",        "RECURSIVE",   "EXISTS",
    "COLLATE", "LIKE",   "ESCAPE",  "IS",      "DEFAULT",     "PRIMARY KEY", "REFERENCES",
    "CHECK",   "UNIQUE", "RAISE",   "EXPLAIN", "QUERY PLAN",  "ATTACH",      "DETACH",
    "ALTER",   "RENAME", "ADD",     "--c\n",   "/*c*/",       "/*",          "'",
    "\"",      "x'",
};

const char* kSeeds[] = {
    "SELECT a, b AS c FROM t JOIN u ON t.x = u.y WHERE a IN (1, 2) ORDER BY 1 LIMIT 3;",
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT NOT NULL DEFAULT 'x', CHECK (a > 0));",
    "CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE u SET a = new.a; SELECT 1; END;",
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT * FROM c;",
    "INSERT INTO t VALUES (1, 'a''b', X'00', NULL, -9223372036854775808, ?1, :n);",
    "SELECT CASE WHEN a THEN CAST(b AS INT) ELSE (SELECT max(c) FROM d) END FROM e;",
};

TEST(ParserRandom, RandomBytes) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; i++) {
    std::string s(rng() % 64, '\0');
    for (char& c : s) c = char(rng() % 256);
    parseAll(s);
  }
}

TEST(ParserRandom, TokenSoup) {
  std::mt19937 rng(777);
  const size_t n = sizeof(kFragments) / sizeof(kFragments[0]);
  for (int i = 0; i < 20000; i++) {
    std::string s;
    int len = int(rng() % 30);
    for (int k = 0; k < len; k++) {
      s += kFragments[rng() % n];
      if (rng() % 4) s += ' ';
    }
    parseAll(s);
  }
}

TEST(ParserRandom, MutatedStatements) {
  std::mt19937 rng(4242);
  for (int i = 0; i < 20000; i++) {
    std::string s = kSeeds[rng() % (sizeof(kSeeds) / sizeof(kSeeds[0]))];
    int edits = 1 + int(rng() % 4);
    for (int k = 0; k < edits && !s.empty(); k++) {
      size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0:
          s.erase(at, 1 + rng() % 5);
          break;
        case 1:
          s.insert(at, 1, char(rng() % 128));
          break;
        case 2:
          s[at] = char(rng() % 256);
          break;
        default:
          s.insert(at, kFragments[rng() % (sizeof(kFragments) / sizeof(kFragments[0]))]);
      }
    }
    parseAll(s);
  }
}

}  // namespace
}  // namespace ostrel
