// insert_reuse.h: compiling a run of one-row INSERTs of literal values without parsing and
// code generation for each.
//
// A script that loads data is mostly statements like
//   INSERT INTO t VALUES(1,'row 1',1.5);
// that differ only in their literal values. Such a statement compiles to a program in which
// each literal is loaded by one instruction (Integer, Int64, Real, String8 or Null) and
// nothing else depends on the values. After a full compile of one, the program is kept on
// its table; the next statement of the same shape (same table, same count and kinds of
// literals) gets a copy with the literal operands and the statement text replaced, which is
// the program a full compile would have produced.
//
// A kept program is used only while nothing else was compiled in full since it was made and
// no schema was reloaded (a process-wide counter moves on either), the schema cookies are
// those it was compiled against, and its table is still a plain rowid table without
// indexes, CHECK constraints or AUTOINCREMENT. Anything else compiles in full, which also
// produces every error message.
#pragma once

#include <cstdint>
#include <memory>

#include "ostrel3.h"
#include "vm/program.h"

namespace ostrel {

// What the text scan of a candidate statement found.
struct SimpleInsert {
  static constexpr int kMaxValues = 64;
  enum Kind : uint8_t { kNull, kSmallInt, kBigInt, kReal, kText, kBlobValue };
  // Only the first nValue entries are filled (the array is left uninitialised: it is
  // scanned for every statement).
  struct Literal {
    Kind kind;
    int64_t i;  // kSmallInt, kBigInt
    double r;   // kReal
    int pos;    // kText, kBlobValue: the literal's token in the text
    int len;
  };
  int nameStart = 0, nameLen = 0;  // the table name token
  bool nameQuoted = false;
  int start = 0, end = 0;  // the statement's text, first to last token
  int tail = 0;            // offset just past the statement (past its ';')
  int nValue = 0;
  Literal values[kMaxValues];
};

// The kept program of a table (owned by the Table, so it goes with the schema it belongs to).
struct InsertReuse;

// Scans sql[0..n) for the shape INSERT INTO name VALUES(literal, ...) [;], where a literal
// is a number (with or without '-'), a string, a blob or NULL. Returns false
// when the text has another shape (the statement is then compiled in full).
bool scanSimpleInsert(const char* sql, int n, SimpleInsert* out);

// Builds the program of the scanned statement from the program kept for its table, once the
// caller has brought the schemas up to date (ensureSchemas). Returns false (and leaves *prog
// alone) when there is none that fits; *tail is set on success.
bool reuseInsertProgram(ostrel3_conn* db, const SimpleInsert& s, const char* sql,
                        std::unique_ptr<Program>* prog, int* tail);

// Every full compile and every schema reload calls this first: programs kept before it are
// no longer used.
void invalidateKeptPrograms();

// After a full compile of a scanned statement: keeps a copy of its program on its table
// when the program has the expected form.
void keepInsertProgram(ostrel3_conn* db, const SimpleInsert& s, const char* sql,
                       const Program& prog);

// How many programs were built from kept ones so far, in the whole process (for tests).
uint64_t keptInsertUses();

}  // namespace ostrel
