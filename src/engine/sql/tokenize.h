// tokenize.h: the SQL tokenizer's inside, shared by parser.cpp and complete.cpp.
//
// Keywords: `Kw` numbers every word the parser treats specially; `keywordCode` maps a word
// (ASCII case ignored) to its code in O(1) through a fixed hash table built once. A
// keyword is either reserved (it never names a table, a column or an alias unless quoted)
// or not; an unreserved keyword is read as a name wherever the construct at hand cannot
// begin with it, so "key", "value", "replace", "match", "temp", "left" work as names.
//
// `scanToken` reads one token from a text of known length (bytes at and past the end read
// as NUL): the parser uses it on a statement inside a longer script without needing a
// terminator; `getToken` (parser.h) is the same scanner over NUL-terminated text.
// Thread use: everything here is pure; the keyword table is built once, thread-safely.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sql/parser.h"

namespace ostrel {

// X(code, spelling, reserved)
#define OSTREL_KEYWORDS(X)                     \
  X(kAbort, "ABORT", 0)                        \
  X(kAction, "ACTION", 0)                      \
  X(kAdd, "ADD", 0)                            \
  X(kAfter, "AFTER", 0)                        \
  X(kAll, "ALL", 1)                            \
  X(kAlter, "ALTER", 1)                        \
  X(kAlways, "ALWAYS", 0)                      \
  X(kAnalyze, "ANALYZE", 0)                    \
  X(kAnd, "AND", 1)                            \
  X(kAs, "AS", 1)                              \
  X(kAsc, "ASC", 0)                            \
  X(kAttach, "ATTACH", 0)                      \
  X(kAutoincrement, "AUTOINCREMENT", 1)        \
  X(kBefore, "BEFORE", 0)                      \
  X(kBegin, "BEGIN", 0)                        \
  X(kBetween, "BETWEEN", 1)                    \
  X(kBy, "BY", 0)                              \
  X(kCascade, "CASCADE", 0)                    \
  X(kCase, "CASE", 1)                          \
  X(kCast, "CAST", 0)                          \
  X(kCheck, "CHECK", 1)                        \
  X(kCollate, "COLLATE", 1)                    \
  X(kColumn, "COLUMN", 0)                      \
  X(kCommit, "COMMIT", 0)                      \
  X(kConflict, "CONFLICT", 0)                  \
  X(kConstraint, "CONSTRAINT", 1)              \
  X(kCreate, "CREATE", 1)                      \
  X(kCross, "CROSS", 0)                        \
  X(kCurrentDate, "CURRENT_DATE", 0)           \
  X(kCurrentTime, "CURRENT_TIME", 0)           \
  X(kCurrentTimestamp, "CURRENT_TIMESTAMP", 0) \
  X(kDatabase, "DATABASE", 0)                  \
  X(kDefault, "DEFAULT", 1)                    \
  X(kDeferrable, "DEFERRABLE", 1)              \
  X(kDeferred, "DEFERRED", 0)                  \
  X(kDelete, "DELETE", 1)                      \
  X(kDesc, "DESC", 0)                          \
  X(kDetach, "DETACH", 0)                      \
  X(kDistinct, "DISTINCT", 1)                  \
  X(kDo, "DO", 0)                              \
  X(kDrop, "DROP", 1)                          \
  X(kEach, "EACH", 0)                          \
  X(kElse, "ELSE", 1)                          \
  X(kEnd, "END", 0)                            \
  X(kEscape, "ESCAPE", 1)                      \
  X(kExcept, "EXCEPT", 1)                      \
  X(kExclusive, "EXCLUSIVE", 0)                \
  X(kExists, "EXISTS", 1)                      \
  X(kExplain, "EXPLAIN", 0)                    \
  X(kFail, "FAIL", 0)                          \
  X(kFalse, "FALSE", 0)                        \
  X(kFilter, "FILTER", 0)                      \
  X(kFirst, "FIRST", 0)                        \
  X(kFor, "FOR", 0)                            \
  X(kForeign, "FOREIGN", 1)                    \
  X(kFrom, "FROM", 1)                          \
  X(kFull, "FULL", 0)                          \
  X(kGenerated, "GENERATED", 0)                \
  X(kGlob, "GLOB", 0)                          \
  X(kGroup, "GROUP", 1)                        \
  X(kHaving, "HAVING", 1)                      \
  X(kIf, "IF", 0)                              \
  X(kIgnore, "IGNORE", 0)                      \
  X(kImmediate, "IMMEDIATE", 0)                \
  X(kIn, "IN", 1)                              \
  X(kIndex, "INDEX", 1)                        \
  X(kIndexed, "INDEXED", 0)                    \
  X(kInitially, "INITIALLY", 0)                \
  X(kInner, "INNER", 0)                        \
  X(kInsert, "INSERT", 1)                      \
  X(kInstead, "INSTEAD", 0)                    \
  X(kIntersect, "INTERSECT", 1)                \
  X(kInto, "INTO", 1)                          \
  X(kIs, "IS", 1)                              \
  X(kIsnull, "ISNULL", 1)                      \
  X(kJoin, "JOIN", 1)                          \
  X(kKey, "KEY", 0)                            \
  X(kLast, "LAST", 0)                          \
  X(kLeft, "LEFT", 0)                          \
  X(kLike, "LIKE", 0)                          \
  X(kLimit, "LIMIT", 1)                        \
  X(kMatch, "MATCH", 0)                        \
  X(kMaterialized, "MATERIALIZED", 0)          \
  X(kNatural, "NATURAL", 0)                    \
  X(kNo, "NO", 0)                              \
  X(kNot, "NOT", 1)                            \
  X(kNothing, "NOTHING", 0)                    \
  X(kNotnull, "NOTNULL", 1)                    \
  X(kNull, "NULL", 1)                          \
  X(kNulls, "NULLS", 0)                        \
  X(kOf, "OF", 0)                              \
  X(kOffset, "OFFSET", 0)                      \
  X(kOn, "ON", 1)                              \
  X(kOr, "OR", 1)                              \
  X(kOrder, "ORDER", 1)                        \
  X(kOuter, "OUTER", 0)                        \
  X(kOver, "OVER", 0)                          \
  X(kPlan, "PLAN", 0)                          \
  X(kPragma, "PRAGMA", 0)                      \
  X(kPrimary, "PRIMARY", 1)                    \
  X(kQuery, "QUERY", 0)                        \
  X(kRaise, "RAISE", 0)                        \
  X(kRecursive, "RECURSIVE", 0)                \
  X(kReferences, "REFERENCES", 1)              \
  X(kRegexp, "REGEXP", 0)                      \
  X(kReindex, "REINDEX", 0)                    \
  X(kRelease, "RELEASE", 0)                    \
  X(kRename, "RENAME", 0)                      \
  X(kReplace, "REPLACE", 0)                    \
  X(kRestrict, "RESTRICT", 0)                  \
  X(kReturning, "RETURNING", 1)                \
  X(kRight, "RIGHT", 0)                        \
  X(kRollback, "ROLLBACK", 0)                  \
  X(kRow, "ROW", 0)                            \
  X(kSavepoint, "SAVEPOINT", 0)                \
  X(kSelect, "SELECT", 1)                      \
  X(kSet, "SET", 1)                            \
  X(kTable, "TABLE", 1)                        \
  X(kTemp, "TEMP", 0)                          \
  X(kTemporary, "TEMPORARY", 0)                \
  X(kThen, "THEN", 1)                          \
  X(kTo, "TO", 1)                              \
  X(kTransaction, "TRANSACTION", 0)            \
  X(kTrigger, "TRIGGER", 0)                    \
  X(kTrue, "TRUE", 0)                          \
  X(kUnion, "UNION", 1)                        \
  X(kUnique, "UNIQUE", 1)                      \
  X(kUpdate, "UPDATE", 1)                      \
  X(kUsing, "USING", 1)                        \
  X(kVacuum, "VACUUM", 0)                      \
  X(kValues, "VALUES", 1)                      \
  X(kView, "VIEW", 0)                          \
  X(kVirtual, "VIRTUAL", 0)                    \
  X(kWhen, "WHEN", 1)                          \
  X(kWhere, "WHERE", 1)                        \
  X(kWindow, "WINDOW", 0)                      \
  X(kWith, "WITH", 0)                          \
  X(kWithout, "WITHOUT", 0)

enum class Kw : uint8_t {
  kNone,
#define OSTREL_KW_ENUM(code, spelling, reserved) code,
  OSTREL_KEYWORDS(OSTREL_KW_ENUM)
#undef OSTREL_KW_ENUM
      kCount
};

// The keyword spelled by z[0..n) (ASCII case ignored), or Kw::kNone.
Kw keywordCode(const char* z, size_t n);
// True for reserved keywords (see above); false for kNone.
bool isReservedKeyword(Kw kw);
// The keyword's spelling in upper case ("" for kNone).
const char* keywordSpelling(Kw kw);

// Scans the token at z[0..n) (n > 0, z[0] != 0) and returns its length (>= 1); bytes at
// offsets >= n read as NUL. Sets *type.
int scanToken(const unsigned char* z, size_t n, TokenType* type);

// The value of a decimal or real literal as the parser reads it (out-of-range magnitudes
// become infinity or zero).
double literalRealValue(const char* z, size_t n);

// ASCII blank characters the tokenizer skips: space, tab, newline, vertical tab, form
// feed, carriage return.
inline bool isSqlSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace ostrel
