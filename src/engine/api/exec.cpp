// exec.cpp: running a whole SQL text, for applications (ostrel3_exec, with a callback per
// row) and for the engine itself (execInternal, collecting the rows).
#include <cstring>
#include <vector>

#include "api/connection.h"
#include "api/statement.h"
#include "sql/catalog.h"
#include "vm/program.h"
#include "vm/vm.h"

namespace ostrel {
namespace {

// Each statement of a text has its own count of these: after five recompiles, a sixth SCHEMA
// result is returned as an error.
constexpr int kMaxInternalRecompiles = 5;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Runs the statements of sql in turn and stops at the first failure. Rows gathered before a
// failure stay in *rows, so a caller must look at the Status before it uses them; a null rows runs
// the text and drops its results.
Status execInternal(ostrel3_conn* db, const char* sql, std::vector<std::vector<Value>>* rows) {
  if (!db || !sql) return Status(OSTREL_RC_MISUSE, "bad arguments to execInternal");
  try {
    const char* z = sql;
    size_t left = std::strlen(z);
    while (left > 0) {
      std::unique_ptr<Program> prog;
      int tail = 0;
      OSTREL_TRY(compileText(db, z, int(left), &prog, &tail));
      // Forces progress: with 20 bytes left and a tail of 0, tail becomes 20 and the loop ends
      // instead of compiling the same text forever.
      if (tail <= 0 || size_t(tail) > left) tail = int(left);
      if (!prog) break;  // only blanks and comments remain
      Vm vm(db, std::move(prog));
      for (int retries = 0;;) {
        int rc = vm.step();
        if (rc == OSTREL_RC_ROW) {
          if (rows) {
            int n = vm.columnCount();
            std::vector<Value> row(size_t(n > 0 ? n : 0));
            for (int i = 0; i < n; ++i) {
              Value* v = vm.column(i);
              // The row must outlive the register it came from, which the next step may overwrite,
              // so the copy has to own its bytes.
              if (v && (!row[size_t(i)].copyFrom(*v) || !row[size_t(i)].makeOwned())) {
                vm.reset();
                return Status(OSTREL_RC_NOMEM, "out of memory");
              }
            }
            rows->push_back(std::move(row));
          }
          continue;
        }
        if (rc == OSTREL_RC_DONE) break;
        if (rc == OSTREL_RC_SCHEMA && retries++ < kMaxInternalRecompiles) {
          // The schemas are read again before compiling, or the new program would be built on the
          // same stale ones. Entries with a null bt are skipped.
          for (size_t i = 0; i < db->dbs.size(); ++i) {
            if (db->dbs[i].bt) OSTREL_TRY(loadSchema(db, int(i)));
          }
          std::unique_ptr<Program> again;
          int t2 = 0;
          // Only this statement's text, tail bytes from z, is compiled again. t2 is ignored, so
          // the move to the next statement still uses the first tail.
          OSTREL_TRY(compileText(db, z, tail, &again, &t2));
          if (!again) break;
          vm.replaceProgram(std::move(again));
          continue;
        }
        Status e = vm.error();
        if (e.isOk()) return Status(rc == OSTREL_RC_OK ? OSTREL_RC_ERROR : rc, errorText(rc));
        return Status(rc, e.message());
      }
      z += tail;
      left -= size_t(tail);
    }
    return Status::ok();
  } catch (...) {
    return Status(OSTREL_RC_NOMEM, "out of memory");
  }
}

}  // namespace ostrel

using ostrel::Status;

extern "C" int ostrel3_exec(ostrel3_conn* db, const char* zSql, ostrel3_callback xCallback,
                            void* pArg, char** pzErrMsg) {
  if (pzErrMsg) *pzErrMsg = nullptr;
  if (!db) return OSTREL_RC_MISUSE;
  if (!zSql) zSql = "";
  int rc = OSTREL_RC_OK;
  ostrel3_statement* stmt = nullptr;
  std::vector<char*> texts;  // column texts, then column names
  try {
    while (rc == OSTREL_RC_OK && *zSql) {
      const char* tail = zSql;
      rc = ostrel3_prepare_v2(db, zSql, -1, &stmt, &tail);
      if (rc != OSTREL_RC_OK) break;
      if (!stmt) {
        zSql = tail;
        while (ostrel::isBlank(*zSql)) ++zSql;
        continue;
      }
      int nCol = ostrel3_column_count(stmt);
      for (;;) {
        int s = ostrel3_step(stmt);
        // A failed step also ends the loop; its code is not lost, since finalize returns it from
        // the statement's lastError.
        if (s != OSTREL_RC_ROW) break;
        if (!xCallback) continue;
        // One array holds both lists: with 3 columns, slots 0 to 2 are the texts and 3 to 5 the
        // names.
        texts.assign(size_t(2 * nCol), nullptr);
        for (int i = 0; i < nCol; ++i) {
          texts[size_t(nCol + i)] = const_cast<char*>(ostrel3_column_name(stmt, i));
        }
        bool nomem = false;
        for (int i = 0; i < nCol; ++i) {
          const unsigned char* t = ostrel3_column_text(stmt, i);
          // A null text is right for an SQL NULL; for another type it means the conversion failed.
          if (!t && ostrel3_column_type(stmt, i) != OSTREL_TYPE_NULL) nomem = true;
          texts[size_t(i)] = reinterpret_cast<char*>(const_cast<unsigned char*>(t));
        }
        if (nomem) {
          rc = ostrel::setError(db, Status(OSTREL_RC_NOMEM, "out of memory"));
          break;
        }
        if (xCallback(pArg, nCol, texts.data(), texts.data() + nCol) != 0) {
          rc = OSTREL_RC_ABORT;
          break;
        }
      }
      int f = ostrel3_finalize(stmt);
      // Cleared so that the catch below cannot finalize the statement twice.
      stmt = nullptr;
      if (rc == OSTREL_RC_ABORT) {
        ostrel::setError(db, Status(OSTREL_RC_ABORT, "query aborted"));
        break;
      }
      if (rc != OSTREL_RC_OK) break;
      rc = f;
      zSql = tail;
      while (ostrel::isBlank(*zSql)) ++zSql;
    }
  } catch (...) {
    if (stmt) ostrel3_finalize(stmt);
    rc = ostrel::setError(db, Status(OSTREL_RC_NOMEM, "out of memory"));
  }
  // Keeps the primary code: 266 (0x10a) becomes 10.
  rc &= 0xff;
  if (rc != OSTREL_RC_OK && pzErrMsg) *pzErrMsg = ostrel3_mprintf("%s", ostrel3_errmsg(db));
  if (rc == OSTREL_RC_OK) ostrel::setError(db, Status::ok());
  return rc;
}
