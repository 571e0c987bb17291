// connection.h: what a connection (ostrel3_conn) holds, shared by the C interface, the
// compiler and the VM. Only engine code includes this header.
//
// A connection owns its databases (main at index 0, temp at index 1, attached ones after),
// each a Btree with its Schema; its function, collation and module registries; its error
// state; and its transaction state. Statements prepared on it are listed in `stmts` and
// finalized by ostrel3_close.
//
// Threads: one thread at a time uses a connection and its statements; only `interrupted`
// may be touched from another thread or a signal handler.
//
// Severity of errors, in one place:
//   - a failed statement (constraint, syntax, no such table, runtime error) is undone by
//     its statement savepoint; the transaction goes on;
//   - ON CONFLICT ROLLBACK, FULL, IOERR and NOMEM during a write roll back the whole
//     transaction (the connection goes back to autocommit);
//   - CORRUPT fails the statement and rolls back a write transaction; the connection stays
//     usable (reads elsewhere in the file may still work);
//   - nothing makes a connection unusable except ostrel3_close.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ostrel3.h"
#include "sql/catalog.h"
#include "storage/btree.h"
#include "storage/record.h"
#include "util/status.h"
#include "vm/func.h"
#include "vm/vm.h"

namespace ostrel {

struct DbEntry {
  std::string name;              // "main", "temp", or the ATTACH name
  std::string file;              // file name as opened ("" for memory and temp)
  std::unique_ptr<Btree> bt;     // null for temp until first used
  std::unique_ptr<Schema> schema;
  bool readOnly = false;
};

struct ModuleEntry {
  const ostrel3_module* module = nullptr;
  void* clientData = nullptr;
};

struct SavepointEntry {
  std::string name;
  int level = 0;                 // the Btree savepoint level of every open Btree
  bool startedTransaction = false;  // SAVEPOINT outside BEGIN began the transaction
};

}  // namespace ostrel

struct ostrel3_conn {
  std::vector<ostrel::DbEntry> dbs;  // [0] main, [1] temp, then attached
  ostrel3_vfs* vfs = nullptr;        // layer of the main database
  int openFlags = 0;

  ostrel::FunctionRegistry funcs;
  std::map<std::string, ostrel::Collation, ostrel::NameLess> collations;  // user collations
  std::map<std::string, ostrel::ModuleEntry, ostrel::NameLess> modules;

  // Last error, as ostrel3_errcode / ostrel3_errmsg report it.
  int errCode = OSTREL_RC_OK;
  std::string errMsg;

  // Transactions.
  bool autocommit = true;            // false between BEGIN and COMMIT/ROLLBACK
  std::vector<ostrel::SavepointEntry> savepoints;
  int activeStatements = 0;          // statements between first step and reset/finalize
  int writingStatements = 0;
  // Advanced by every change the VM makes to a B-tree of the connection, by every write
  // transaction it begins, every commit, rollback and savepoint rollback, every schema
  // change and every call out to code that may do any of these (actions, user functions,
  // virtual tables). Figures derived from tree contents and kept across statement runs (a
  // table's largest rowid) stay good only while this is unchanged.
  uint64_t writeCounter = 1;

  std::atomic<bool> interrupted{false};

  int64_t lastInsertRowid = 0;
  int changes = 0;                   // rows changed by the last INSERT/UPDATE/DELETE
  int64_t totalChanges = 0;

  int busyTimeoutMs = 0;
  int (*busyHandler)(void*, int) = nullptr;
  void* busyArg = nullptr;

  void (*traceCallback)(void*, const char*) = nullptr;
  void* traceArg = nullptr;

  bool loadExtensionEnabled = false;
  bool writableSchema = false;       // PRAGMA writable_schema
  uint32_t disabledOptimizations = 0;  // test control 15
  int cacheSizePages = -2000;        // PRAGMA cache_size (negative: KiB)

  // The statements prepared on the connection, in no particular order; each knows its
  // place (ostrel3_statement::stmtIndex), so that finalize unlists it in constant time.
  std::vector<ostrel3_statement*> stmts;
  // Working state of finalized statements' VMs, reused by the next ones (a few, small).
  std::vector<std::unique_ptr<ostrel::Vm::Impl, ostrel::Vm::ImplDeleter>> spareVms;
  std::vector<void*> loadedLibraries;  // dlopen handles, closed with the connection

  // Memory attributed to this connection (ostrel3_db_status).
  int64_t schemaBytes = 0;
  int64_t stmtBytes = 0;
  // Page-cache hit, miss and write counts of each Btree at the last reset of that counter
  // (ostrel3_db_status reports the difference, so each counter resets on its own).
  std::map<const void*, std::array<uint64_t, 3>> cacheStatBase;
};

namespace ostrel {

// Records st as the connection's error (errCode/errMsg) and hands it to the log callback.
// Returns st.code(). An OK status clears the error.
int setError(ostrel3_conn* db, const Status& st);
// Hands (code, message) to the log callback installed with OSTREL_CONFIG_LOG, if any.
void logError(int code, const char* msg);

// Opens the temp database's Btree on first use (memory layer).
Status ensureTempDb(ostrel3_conn* db);

// Opens the database file `name` for db the way ostrel3_open does (ATTACH uses it too):
// ":memory:" and "" give a private in-memory database; "file:" names carry options when URI
// names are on (config or OSTREL_OPEN_URI in flags); vfsName null means the connection's
// layer. An existing file is checked at once (NOTADB "file is not a database"); a missing
// one is not created here (CANTOPEN "unable to open database file" when it could not be,
// or when flags do not allow creating it). The Btree gets the connection's busy handler
// and the configured memory-map size. *fileOut (if not null) receives the full path name
// ("" for memory); *readOnly whether the file is open read-only.
Status openDatabaseFile(ostrel3_conn* db, const char* name, int flags, const char* vfsName,
                        std::unique_ptr<Btree>* out, std::string* fileOut, bool* readOnly);

// Makes bt ask db's busy handler (ostrel3_busy_handler / ostrel3_busy_timeout) before it
// gives up on a lock. Every Btree a connection opens gets it.
void installBusyHandler(ostrel3_conn* db, Btree* bt);

// Runs sql (one or more statements) on db for the engine's own use (schema changes, nested
// statements of actions). rows (if not null) receives every result row.
Status execInternal(ostrel3_conn* db, const char* sql,
                    std::vector<std::vector<Value>>* rows = nullptr);

}  // namespace ostrel
