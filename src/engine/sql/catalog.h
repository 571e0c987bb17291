// catalog.h: the in-memory schema of each database of a connection, loaded from its schema
// table ostrel_master(type, name, tbl_name, rootpage, sql) (ostrel_temp_master for temp).
//
// A Schema is loaded lazily, parsing the stored CREATE texts with parseSchemaSql, and is
// dropped and reloaded whenever the database's schema cookie moves (another connection or a
// statement of this one changed the schema). Objects are owned by their Schema; pointers to
// them (from compiled programs too) stay valid until the schema is reloaded, which is why a
// program records the cookie it was compiled against and is recompiled when it changed.
//
// Name lookups ignore ASCII case. Internal objects have names beginning "ostrel_".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostrel3.h"
#include "sql/ast.h"
#include "storage/record.h"
#include "util/status.h"
#include "util/value.h"

namespace ostrel {

// Case-insensitive (ASCII) ordering for name maps.
struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct Column {
  std::string name;
  std::string type;                 // declared type as written ("" when none)
  Affinity affinity = Affinity::kBlob;
  bool notNull = false;
  ConflictAction notNullConflict = ConflictAction::kDefault;
  std::string collation;            // "" = BINARY
  ExprPtr defaultExpr;              // null when no DEFAULT
  std::string defaultText;          // the DEFAULT expression as written ("" when none)
  bool primaryKey = false;          // part of the PRIMARY KEY
  bool hidden = false;
};

struct Table;
struct InsertReuse;  // sql/insert_reuse.h

struct Index {
  std::string name;
  Table* table = nullptr;
  uint32_t root = 0;
  std::vector<int> columns;         // table column indexes (the rowid follows implicitly)
  std::vector<std::string> collations;  // per indexed column ("" = the column's collation)
  std::vector<uint8_t> desc;            // per indexed column
  bool unique = false;
  ConflictAction onConflict = ConflictAction::kDefault;
  enum Origin : uint8_t { kCreateIndex, kUniqueConstraint, kPrimaryKey } origin = kCreateIndex;
  ExprPtr partialWhere;             // CREATE INDEX ... WHERE (null: whole table)
  std::string partialWhereText;     // its text as written (parsed again by each compile)
  std::string sql;                  // the stored CREATE INDEX text; "" for auto-indexes
  std::shared_ptr<KeyInfo> keyInfo; // indexed columns + rowid
  std::vector<int64_t> stats;       // from ostrel_stat1: rows, then rows per distinct prefix
  int iDb = 0;
};

struct Trigger {
  std::string name;
  std::string table;
  std::string sql;
  std::unique_ptr<Stmt> stmt;       // the parsed CREATE TRIGGER
  int iDb = 0;
};

struct Table {
  std::string name;
  uint32_t root = 0;                // 0 for views and virtual tables
  std::vector<Column> columns;
  int iPKey = -1;                   // column that is the rowid (INTEGER PRIMARY KEY), or -1
  bool autoincrement = false;
  ConflictAction iPKeyConflict = ConflictAction::kDefault;  // ON CONFLICT of that key
  std::vector<Index*> indexes;      // owned by the Schema
  std::vector<ExprPtr> checks;      // CHECK constraints (table and column)
  std::vector<std::string> checkTexts;  // per check: the expression as written
  std::vector<std::string> checkNames;  // per check: CONSTRAINT name, or ""
  std::string sql;                  // the stored CREATE text
  bool isView = false;
  std::unique_ptr<Select> viewSelect;
  std::vector<std::string> viewColumns;  // CREATE VIEW v(a, b)
  bool isVirtual = false;
  std::string module;               // virtual-table module name
  std::vector<std::string> moduleArgs;
  ostrel3_vtab* vtab = nullptr;     // connected virtual table
  bool withoutRowid = false;
  int64_t estRows = 1000000;        // planner estimate (ostrel_stat1 when present)
  int iDb = 0;
  // The program kept for one-row literal INSERTs into this table (insert_reuse.h).
  std::shared_ptr<InsertReuse> keptInsert;
  // A connected virtual table is disconnected through its module with its Table.
  ~Table() {
    if (vtab != nullptr && vtab->pModule != nullptr && vtab->pModule->xDisconnect != nullptr) {
      vtab->pModule->xDisconnect(vtab);
    }
  }
  bool isInternal() const;          // name begins "ostrel_"

  // Column index by name (ASCII case ignored), or -1; "rowid", "oid", "_rowid_" give -2
  // when no real column has that name (the caller maps -2 to the rowid, or to iPKey).
  int findColumn(const std::string& name) const;
};

struct Schema {
  std::map<std::string, std::unique_ptr<Table>, NameLess> tables;   // tables and views
  std::map<std::string, std::unique_ptr<Index>, NameLess> indexes;
  std::map<std::string, std::unique_ptr<Trigger>, NameLess> triggers;
  uint32_t cookie = 0;              // the schema cookie it was loaded at
  bool loaded = false;
  std::vector<std::string> skipped; // entries that did not parse (writable_schema)
  std::string damage;               // non-empty when the schema table could be read only in
                                    // part: what stopped the read ("page 62: ...")
  bool loadedInWrite = false;       // loaded inside a write transaction: reloaded once that
                                    // transaction is over (it may have been rolled back)
  // Contents replaced by a reload while statements were running: kept alive so that
  // pointers held by those statements' programs stay valid; freed by a later reload.
  std::vector<std::unique_ptr<Schema>> retired;

  Table* findTable(const std::string& name) const;
  Index* findIndex(const std::string& name) const;
  void clear();
};

// The schema table of database iDb as a Table: five columns type, name, tbl_name, rootpage,
// sql, rooted at page 1. Named "ostrel_master" for main and attached databases and
// "ostrel_temp_master" for temp; both names are also accepted for any database.
const Table* schemaTableFor(int iDb);

// Loads (or reloads when the cookie moved) the schema of database iDb of db. Starts and ends
// a read transaction itself when none is open. With writable_schema on, entries that do not
// parse are skipped (listed in `skipped`); otherwise they fail with "malformed database
// schema (name) - message" (CORRUPT).
Status loadSchema(ostrel3_conn* db, int iDb);
// Loads every database's schema that is not loaded yet (called by prepare).
Status ensureSchemas(ostrel3_conn* db);
// As ensureSchemas, for compiling stmt: statements that need no schema (BEGIN, COMMIT,
// ROLLBACK, SAVEPOINT, RELEASE, PRAGMA writable_schema) compile even when a schema cannot be
// loaded, so that a damaged schema can still be read around and repaired.
Status ensureSchemasFor(ostrel3_conn* db, const Stmt& stmt);
// The second half of ensureSchemasFor, for a caller that ran ensureSchemas itself: st is
// what it returned.
Status schemasReadyFor(ostrel3_conn* db, const Stmt& stmt, Status st);

// Finds a table or view by name in database `dbName` (empty: temp first, then main, then
// attached in order). Returns null when absent. *iDbOut receives its database.
Table* findTable(ostrel3_conn* db, const std::string& dbName, const std::string& name,
                 int* iDbOut);
Index* findIndex(ostrel3_conn* db, const std::string& dbName, const std::string& name,
                 int* iDbOut);
// Database index of a schema name ("main", "temp", attached names; ASCII case ignored), or
// -1.
int findDatabase(ostrel3_conn* db, const std::string& dbName);

// Builds Table / Index objects from parsed CREATE statements (used by loading and by the
// CREATE actions, so that both paths agree).
// The expressions of `create` (defaults, checks, a view's SELECT) are moved into the result.
Status buildTable(ostrel3_conn* db, int iDb, Stmt& create, uint32_t root,
                  const std::string& sql, std::unique_ptr<Table>* out);
Status buildIndex(ostrel3_conn* db, int iDb, Stmt& create, Table* table, uint32_t root,
                  const std::string& sql, std::unique_ptr<Index>* out);
// The indexes that the UNIQUE and PRIMARY KEY constraints of a CREATE TABLE imply, in the
// order of their rootpage rows: "ostrel_autoindex_<table>_<n>", n from 1, root 0 (the caller
// fills it in). An INTEGER PRIMARY KEY is the rowid and gets none.
Status buildAutoIndexes(ostrel3_conn* db, const Stmt& create, Table* table,
                        std::vector<std::unique_ptr<Index>>* out);
// The collation named name: a user collation of db, or a built-in; null when none exists.
const Collation* findCollation(ostrel3_conn* db, const std::string& name);
// Every root page of database iDb's schema (tables and indexes), for the integrity check.
std::vector<uint32_t> schemaRoots(ostrel3_conn* db, int iDb);

// The text stored in the `sql` column for a CREATE statement: the leading words upper-cased
// with single blanks and without TEMP/TEMPORARY, then the text as written from the object's
// name to its end ("create   temp table  lw (x)" -> "CREATE TABLE lw (x)").
std::string normalizeCreateSql(const Stmt& create);

}  // namespace ostrel
