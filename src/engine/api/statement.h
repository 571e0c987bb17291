// statement.h: what a prepared statement (ostrel3_statement) and an online backup
// (ostrel3_backup) hold, and the process-wide settings of ostrel3_config. Private to api/.
//
// A statement owns its Vm (program, registers, bindings) and its SQL text, and is listed in
// its connection's `stmts` from prepare to finalize. The text is kept so that a statement
// whose program went stale (the schema changed under it) can be compiled again before it
// runs; the VM keeps the bindings across that.
//
// Threads: a statement is used by the thread that uses its connection. The settings below
// are read from any thread: the flags are atomics and the log callback is guarded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "api/connection.h"
#include "ostrel3.h"
#include "util/status.h"
#include "util/value.h"
#include "vm/vm.h"

struct ostrel3_statement {
  ostrel3_conn* db = nullptr;
  std::string sql;  // the statement's text, as ostrel3_sql gives it
  std::unique_ptr<ostrel::Vm> vm;

  // The primary code of the last failed step since the last reset, reported by reset and
  // finalize.
  int lastError = OSTREL_RC_OK;
  // The next step starts the program from its beginning: trace it and let it clear a
  // stale interrupt.
  bool atStart = true;
  // Stepped since the last reset: bindings are refused until the next reset.
  bool bindLocked = false;
  // The last step returned ROW: the column accessors read the current row.
  bool hasRow = false;

  size_t stmtIndex = 0;     // place in db->stmts
  int64_t memBytes = 0;     // attributed to db->stmtBytes while the statement lives
  std::string programText;  // test control 19 keeps its text here
  ostrel3_value nullValue;  // what column accessors read outside a row
};

namespace ostrel {

// Process-wide settings of ostrel3_config.
bool uriNamesEnabled();
// Default and largest memory-map sizes (OSTREL_CONFIG_MMAP_SIZE).
int64_t mmapDefaultSize();
int64_t mmapMaxSize();

// Compiles text (one statement at the start of sql[0..n)) for db. *prog stays null when the
// text holds only blanks and comments; *tail receives the offset past the statement.
Status compileText(ostrel3_conn* db, const char* sql, int n, std::unique_ptr<Program>* prog,
                   int* tail);

// An estimate of the heap held by a compiled program (for ostrel3_db_status).
int64_t programHeapBytes(const Program& prog);

// The English text of a result code (the primary code decides).
const char* errorText(int rc);

}  // namespace ostrel
