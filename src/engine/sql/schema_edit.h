// schema_edit.h: helpers shared by the statements that change a database's schema or write
// its tables (ddl.cpp, insert.cpp, update.cpp, delete.cpp, pragma.cpp, trans.cpp).
//
// The schema-table helpers work on a Btree inside a write transaction the caller holds; they
// change only the schema table itself, not the in-memory Schema: callers bump the schema
// cookie with bumpSchemaCookie and reload with loadSchema afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sql/catalog.h"
#include "sql/codegen.h"
#include "storage/btree.h"
#include "util/status.h"
#include "vm/program.h"

namespace ostrel {

// Emits an Action instruction that runs `action`; the program keeps it alive.
int emitAction(Parse* p, std::shared_ptr<ProgramAction> action);

// One row of a schema table.
struct SchemaEntry {
  int64_t rowid = 0;
  std::string type, name, tblName;
  int64_t root = 0;
  std::string sql;
  bool sqlNull = true;
};

// Appends a row to the schema table under a new rowid (the largest plus one).
Status insertSchemaEntry(Btree* bt, const std::string& type, const std::string& name,
                         const std::string& tblName, int64_t root, const std::string* sql);
// Reads every row of the schema table (rows that do not decode fail with CORRUPT).
Status readSchemaEntries(Btree* bt, std::vector<SchemaEntry>* out);
// Deletes the rows for which pred is true.
Status deleteSchemaEntries(Btree* bt, const std::function<bool(const SchemaEntry&)>& pred);
// Adds one to the schema cookie, so that every connection reloads the schema and every
// statement compiled against the old one is recompiled.
Status bumpSchemaCookie(Btree* bt);

// True when name starts with "ostrel_" (ASCII case ignored).
bool isReservedName(const std::string& name);
// ASCII case-insensitive equality.
bool sameName(const std::string& a, const std::string& b);
// name as an SQL identifier: bare when it is a plain word that is no keyword, otherwise in
// double quotes with inner double quotes doubled.
std::string quoteIdentifier(const std::string& name);

// The database a statement's [db.]name refers to for a new object: db when given ("unknown
// database x" otherwise), temp when isTemp, else main. Returns -1 after recording an error.
int databaseForCreate(Parse* p, const std::string& dbName, bool isTemp);

// Emits code that loads column i of table t from cursor cur into reg (the rowid for the
// INTEGER PRIMARY KEY column; the column's default for records shorter than the table).
void emitTableColumn(Parse* p, const Table* t, int cur, int i, int reg);

// The affinity string of table t's columns (one letter per column).
std::string tableAffinity(const Table* t);

// Creates ostrel_sequence in database iDb if it is not there yet (within the caller's write
// transaction); bumps the cookie when it creates it.
Status ensureSequenceTable(ostrel3_conn* db, int iDb);

// A name scope with no columns, for expressions that may not name any (VALUES, DEFAULT).
const RowScope& emptyRowScope();

// The code that checks and writes one new row of a table, shared by INSERT and UPDATE.
//
// Registers: the row's values are in baseReg + i for column i (the INTEGER PRIMARY KEY
// column's register is overwritten with the rowid), its rowid in rowidReg. emitChecks applies
// the table's affinities and checks NOT NULL, CHECK, the rowid and every UNIQUE index,
// resolving conflicts by the statement's OR clause or else the constraint's own (REPLACE
// deletes the conflicting rows, IGNORE jumps to skipLabel, the others halt). emitWrite then
// writes the record and the index entries.
struct RowWriter {
  Parse* p = nullptr;
  const Table* t = nullptr;
  int iDb = 0;
  int cur = -1;                // table cursor (open for writing)
  std::vector<int> idxCur;     // per t->indexes: index cursor (open for writing)
  std::vector<bool> affected;  // per t->indexes: the row's entry may change (UPDATE)
  int rowidReg = 0;
  int baseReg = 0;
  int oldRowidReg = 0;             // UPDATE: the row's rowid before the change
  bool rowidMayBeExplicit = true;  // false when the rowid came from NewRowid
  ConflictAction stmtConflict = ConflictAction::kDefault;
  int skipLabel = 0;
  bool affinityDone = false;  // emitChecks applied the affinities already

  // Opens the table and its indexes for writing (cursors allocated here).
  void openCursors();
  void emitChecks();
  // flags: Insert p5 (kInsertCount, kInsertLastRowid, kInsertAppend).
  void emitWrite(uint16_t flags);
  // Deletes the row cursor `cur` is on, with its index entries (values read from the
  // cursor). count: it counts as a change.
  void emitDeleteCurrent(bool count);
  // Deletes the index entries of the row whose values are in regs base.. and rowid in rowid
  // (affected indexes only when onlyAffected).
  void emitDeleteIndexEntries(int base, int rowid, bool onlyAffected);

 private:
  std::vector<int> keyReg_;  // per index: nCol + 1 key registers
  ConflictAction resolve(ConflictAction own) const;
  void emitHalt(int code, ConflictAction action, const std::string& msg);
  // Jumps to label when the partial index ix does not cover the row in registers.
  void emitPartialSkip(const Index* ix, int base, int rowid, int label);
};

// The table an INSERT, UPDATE or DELETE writes: looked up, and refused (error recorded,
// null returned) when it is a view, a virtual table or the schema table without
// writable_schema. Begins the write transaction on its database (*iDbOut).
Table* tableForWrite(Parse* p, Stmt* s, int* iDbOut);

// Moves the WHERE, ORDER BY, LIMIT and WITH of an UPDATE or DELETE into a SELECT of the
// rowids of table t and runs it into a new ephemeral index; returns that cursor (its entries
// are records of one column, the rowid, in rowid order), or -1 after an error.
int collectRowids(Parse* p, Stmt* s, const Table* t);

// True when the SELECT (or any subquery within it) reads table name, or reads a view.
// Whether sel (or the statement-level WITH clause `outer`) may read table `name`.
bool selectReadsTable(ostrel3_conn* db, const Select* sel, const std::string& name,
                      const WithClause* outer = nullptr);

}  // namespace ostrel
