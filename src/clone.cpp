/*
** clone.cpp: the .clone command and its three routines.
**
** One read statement and one prepared INSERT OR IGNORE per table; values are bound straight
** from the read statement without copying (each value stays valid until the read steps again,
** which happens only after the insert ran).
*/
#include "clone.h"

#include <unistd.h>

#include <cstring>

#include "meta.h"

/* Whether a read stopped because the user interrupted it rather than on damage. */
static bool clone_interrupted(int rc) {
  return (rc & 0xff) == OSTREL_RC_INTERRUPT;
}

void tryToCloneData(ShellContext* p, ostrel3_conn* newDb, const char* zTable) {
  ostrel3_statement* pQuery = nullptr;
  ostrel3_statement* pInsert = nullptr;
  char* zInsert = nullptr;
  static const char spinner[] = "|/-\\";
  const int spinRate = 10000;
  int cnt = 0;

  char* zQuery = ostrel3_mprintf("SELECT * FROM \"%w\"", zTable);
  int rc = zQuery ? ostrel3_prepare_v2(p->conn, zQuery, -1, &pQuery, nullptr) : OSTREL_RC_NOMEM;
  if (rc != OSTREL_RC_OK || pQuery == nullptr) {
    fprintf(stderr, "Error %d: %s on [%s]\n", ostrel3_extended_errcode(p->conn),
            ostrel3_errmsg(p->conn), zQuery ? zQuery : "");
    goto end_data_xfer;
  }
  {
    int n = strlen30(zTable);
    int nCol = ostrel3_column_count(pQuery);
    /* Room for the name with every double quote doubled, so no name is cut short. */
    int nHead = 200 + 2 * n;
    int nAlloc = nHead + 3 * nCol;
    zInsert = (char*)ostrel3_malloc(nAlloc);
    if (zInsert == nullptr) {
      fprintf(stderr, "out of memory\n");
      goto end_data_xfer;
    }
    ostrel3_snprintf(nHead, zInsert, "INSERT OR IGNORE INTO \"%w\" VALUES(?", zTable);
    int i = strlen30(zInsert);
    for (int j = 1; j < nCol; j++) {
      memcpy(zInsert + i, ",?", 2);
      i += 2;
    }
    memcpy(zInsert + i, ");", 3);
    rc = ostrel3_prepare_v2(newDb, zInsert, -1, &pInsert, nullptr);
    if (rc != OSTREL_RC_OK || pInsert == nullptr) {
      fprintf(stderr, "Error %d: %s on [%s]\n", ostrel3_extended_errcode(newDb),
              ostrel3_errmsg(newDb), zInsert);
      goto end_data_xfer;
    }
    for (int k = 0; k < 2; k++) {
      while ((rc = ostrel3_step(pQuery)) == OSTREL_RC_ROW) {
        for (int iCol = 0; iCol < nCol; iCol++) {
          switch (ostrel3_column_type(pQuery, iCol)) {
            case OSTREL_TYPE_INTEGER:
              ostrel3_bind_int64(pInsert, iCol + 1, ostrel3_column_int64(pQuery, iCol));
              break;
            case OSTREL_TYPE_FLOAT:
              ostrel3_bind_double(pInsert, iCol + 1, ostrel3_column_double(pQuery, iCol));
              break;
            case OSTREL_TYPE_TEXT: {
              /* The value's byte length, so a text holding a NUL byte is copied whole. */
              const char* z = (const char*)ostrel3_column_text(pQuery, iCol);
              if (z == nullptr) z = "";
              int nz = ostrel3_column_bytes(pQuery, iCol);
              ostrel3_bind_text(pInsert, iCol + 1, z, nz, OSTREL_STATIC);
              break;
            }
            case OSTREL_TYPE_BLOB: {
              /* An empty blob comes back as a null pointer, and a null pointer binds NULL:
              ** point at an empty buffer instead, so the copy holds an empty blob too. */
              const void* pBlob = ostrel3_column_blob(pQuery, iCol);
              int nBlob = ostrel3_column_bytes(pQuery, iCol);
              if (pBlob == nullptr) pBlob = "";
              ostrel3_bind_blob(pInsert, iCol + 1, pBlob, nBlob, OSTREL_STATIC);
              break;
            }
            case OSTREL_TYPE_NULL:
            default:
              ostrel3_bind_null(pInsert, iCol + 1);
              break;
          }
        }
        rc = ostrel3_step(pInsert);
        if (rc != OSTREL_RC_OK && rc != OSTREL_RC_ROW && rc != OSTREL_RC_DONE) {
          fprintf(stderr, "Error %d: %s\n", ostrel3_extended_errcode(newDb), ostrel3_errmsg(newDb));
        }
        ostrel3_reset(pInsert);
        cnt++;
        if ((cnt % spinRate) == 0) {
          printf("%c\b", spinner[(cnt / spinRate) % 4]);
          fflush(stdout);
        }
      }
      if (rc == OSTREL_RC_DONE) break;
      /* An interrupt asks the copy to stop: reading the table again from its end would copy
      ** rows a second time, into a table that need not refuse them. */
      if (clone_interrupted(rc)) break;
      /* The read stopped on damage: take up the table again from its other end. */
      ostrel3_finalize(pQuery);
      pQuery = nullptr;
      ostrel3_free(zQuery);
      zQuery = ostrel3_mprintf("SELECT * FROM \"%w\" ORDER BY rowid DESC;", zTable);
      rc = zQuery ? ostrel3_prepare_v2(p->conn, zQuery, -1, &pQuery, nullptr) : OSTREL_RC_NOMEM;
      if (rc != OSTREL_RC_OK || pQuery == nullptr) {
        fprintf(stderr, "Warning: cannot step \"%s\" backwards", zTable);
        break;
      }
    }
  }

end_data_xfer:
  ostrel3_finalize(pQuery);
  ostrel3_finalize(pInsert);
  ostrel3_free(zQuery);
  ostrel3_free(zInsert);
}

/* Handles one schema entry: shows it, runs its CREATE in the new file and hands tables to the
** per-table routine. */
static void clone_schema_entry(ShellContext* p, ostrel3_conn* newDb, ostrel3_statement* pQuery,
                               void (*xForEach)(ShellContext*, ostrel3_conn*, const char*)) {
  /* A damaged schema table can hold NULL in either column. */
  const char* zName = (const char*)ostrel3_column_text(pQuery, 0);
  const char* zSql = (const char*)ostrel3_column_text(pQuery, 1);
  if (zName == nullptr) zName = "";
  char* zErrMsg = nullptr;
  printf("%s... ", zName);
  fflush(stdout);
  if (zSql != nullptr) {
    ostrel3_exec(newDb, zSql, nullptr, nullptr, &zErrMsg);
  }
  if (zErrMsg) {
    fprintf(stderr, "Error: %s\nSQL: [%s]\n", zErrMsg, zSql);
    ostrel3_free(zErrMsg);
    zErrMsg = nullptr;
  }
  if (xForEach) xForEach(p, newDb, zName);
  printf("done\n");
}

void tryToCloneSchema(ShellContext* p, ostrel3_conn* newDb, const char* zWhere,
                      void (*xForEach)(ShellContext*, ostrel3_conn*, const char*)) {
  ostrel3_statement* pQuery = nullptr;
  char* zQuery = ostrel3_mprintf("SELECT name, sql FROM ostrel_master WHERE %s", zWhere);
  int rc = zQuery ? ostrel3_prepare_v2(p->conn, zQuery, -1, &pQuery, nullptr) : OSTREL_RC_NOMEM;
  if (rc != OSTREL_RC_OK || pQuery == nullptr) {
    fprintf(stderr, "Error: (%d) %s on [%s]\n", ostrel3_extended_errcode(p->conn),
            ostrel3_errmsg(p->conn), zQuery ? zQuery : "");
    goto end_schema_xfer;
  }
  while ((rc = ostrel3_step(pQuery)) == OSTREL_RC_ROW) {
    clone_schema_entry(p, newDb, pQuery, xForEach);
  }
  if (rc != OSTREL_RC_DONE && !clone_interrupted(rc)) {
    /* The schema read stopped on damage: read the entries again from the end (not after an
    ** interrupt, which would copy the entries met so far a second time). */
    ostrel3_finalize(pQuery);
    pQuery = nullptr;
    ostrel3_free(zQuery);
    zQuery =
        ostrel3_mprintf("SELECT name, sql FROM ostrel_master WHERE %s ORDER BY rowid DESC", zWhere);
    rc = zQuery ? ostrel3_prepare_v2(p->conn, zQuery, -1, &pQuery, nullptr) : OSTREL_RC_NOMEM;
    if (rc != OSTREL_RC_OK || pQuery == nullptr) {
      fprintf(stderr, "Error: (%d) %s on [%s]\n", ostrel3_extended_errcode(p->conn),
              ostrel3_errmsg(p->conn), zQuery ? zQuery : "");
      goto end_schema_xfer;
    }
    while (ostrel3_step(pQuery) == OSTREL_RC_ROW) {
      clone_schema_entry(p, newDb, pQuery, xForEach);
    }
  }

end_schema_xfer:
  ostrel3_finalize(pQuery);
  ostrel3_free(zQuery);
}

/* Whether a query on the destination gives a row. */
static bool destination_has_row(ostrel3_conn* newDb, const char* zSql) {
  ostrel3_statement* pStmt = nullptr;
  if (ostrel3_prepare_v2(newDb, zSql, -1, &pStmt, nullptr) != OSTREL_RC_OK) return false;
  bool found = pStmt != nullptr && ostrel3_step(pStmt) == OSTREL_RC_ROW;
  ostrel3_finalize(pStmt);
  return found;
}

/* Whether the database just opened as the destination already holds schema entries. */
static bool destination_has_schema(ostrel3_conn* newDb) {
  return destination_has_row(newDb, "SELECT 1 FROM ostrel_master LIMIT 1");
}

static bool destination_has_table(ostrel3_conn* newDb, const char* zName) {
  char* zSql =
      ostrel3_mprintf("SELECT 1 FROM ostrel_master WHERE type='table' AND name='%q'", zName);
  bool found = zSql != nullptr && destination_has_row(newDb, zSql);
  ostrel3_free(zSql);
  return found;
}

void tryToClone(ShellContext* p, const char* zNewDb) {
  ostrel3_conn* newDb = nullptr;
  if (access(zNewDb, 0) == 0) {
    fprintf(stderr, "File \"%s\" already exists.\n", zNewDb);
    return;
  }
  int rc = ostrel3_open(zNewDb, &newDb);
  if (rc != OSTREL_RC_OK || newDb == nullptr) {
    fprintf(stderr, "Cannot create output database: %s\n",
            newDb ? ostrel3_errmsg(newDb) : "out of memory");
    ostrel3_close(newDb);
    return;
  }
  if (destination_has_schema(newDb)) {
    /* The name did not exist as written, but opened a database that does (a URI names its
    ** file differently): the copy would be mixed into that file's tables. */
    fprintf(stderr, "File \"%s\" already exists.\n", zNewDb);
    ostrel3_close(newDb);
    return;
  }
  ostrel3_exec(p->conn, "PRAGMA writable_schema=ON;", nullptr, nullptr, nullptr);
  int inTxn = ostrel3_exec(newDb, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) == OSTREL_RC_OK;
  tryToCloneSchema(p, newDb, "type='table'", tryToCloneData);
  tryToCloneSchema(p, newDb, "type!='table'", nullptr);
  /* The new file's sequence table got a row for each AUTOINCREMENT table as its rows went in,
  ** and then the copied rows of the old sequence table beside them: keep one row per table,
  ** with the highest number, so no rowid that was handed out before is handed out again. */
  if (destination_has_table(newDb, "ostrel_sequence")) {
    ostrel3_exec(newDb,
                 "UPDATE ostrel_sequence SET seq = (SELECT max(o.seq) FROM ostrel_sequence AS o"
                 " WHERE o.name = ostrel_sequence.name);"
                 "DELETE FROM ostrel_sequence WHERE rowid NOT IN"
                 " (SELECT min(rowid) FROM ostrel_sequence GROUP BY name);",
                 nullptr, nullptr, nullptr);
  }
  if (ostrel3_exec(newDb, "COMMIT;", nullptr, nullptr, nullptr) != OSTREL_RC_OK && inTxn) {
    /* Nothing reached the new file: say so rather than let the copy look complete. */
    fprintf(stderr, "Error: %s\n", ostrel3_errmsg(newDb));
  }
  ostrel3_exec(p->conn, "PRAGMA writable_schema=OFF;", nullptr, nullptr, nullptr);
  ostrel3_close(newDb);
}

int meta_clone(ShellContext* p, int nArg, char** azArg, int*) {
  if (nArg != 2) {
    fprintf(stderr, "Usage: .clone FILENAME\n");
    return 1;
  }
  open_db(p, 0);
  tryToClone(p, azArg[1]);
  return 0;
}
