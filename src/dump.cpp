/*
** dump.cpp: the .dump command.
**
** The INSERT statements are produced by the engine itself: for each table one SELECT
** concatenates 'INSERT INTO "t" VALUES(' with quote() of every column, so rows stream from the
** table to the output without the shell formatting any value or holding a table in memory.
*/
#include "dump.h"

#include <cstdlib>
#include <cstring>

#include "meta.h"

char* appendText(char* zIn, const char* zAppend, char quote) {
  size_t nIn = zIn ? strlen(zIn) : 0;
  size_t nAppend = strlen(zAppend);
  size_t nNew = nIn + nAppend + 1;
  if (quote) {
    nNew += 2;
    for (const char* z = zAppend; *z; z++) {
      if (*z == quote) nNew++;
    }
  }
  char* zNew = (char*)realloc(zIn, nNew);
  if (zNew == nullptr) {
    free(zIn);
    return nullptr;
  }
  char* zOut = zNew + nIn;
  if (quote) {
    *zOut++ = quote;
    for (const char* z = zAppend; *z; z++) {
      *zOut++ = *z;
      if (*z == quote) *zOut++ = quote;
    }
    *zOut++ = quote;
    *zOut = 0;
  } else {
    memcpy(zOut, zAppend, nAppend + 1);
  }
  return zNew;
}

/* A failure that is not corruption makes the dump end with ROLLBACK: the damaged tables are
** expected and already marked by their comments. */
static void count_dump_failure(ShellContext* p, int rc) {
  if ((rc & 0xff) != OSTREL_RC_CORRUPT) p->errorCount++;
}

// Writes an engine message inside a comment of the dump. A star followed by a slash in it (a
// message can quote names from the schema) would close the comment early and let the rest
// run as SQL, so a blank is put between the two.
static void write_comment_text(FILE* out, const char* z) {
  for (; z && *z; z++) {
    fputc(*z, out);
    if (z[0] == '*' && z[1] == '/') fputc(' ', out);
  }
}

static void write_dump_error_text(ShellContext* p, int rc, const char* zMsg) {
  fprintf(p->outStream, "/**** ERROR: (%d) ", rc);
  write_comment_text(p->outStream, zMsg);
  fputs(" *****/\n", p->outStream);
  count_dump_failure(p, rc);
}

static void write_dump_error(ShellContext* p, int rc) {
  write_dump_error_text(p, rc, ostrel3_errmsg(p->conn));
}

int run_table_dump_query(ShellContext* p, const char* zSelect, const char* zFirstRow) {
  ostrel3_statement* pSelect = nullptr;
  FILE* out = p->outStream;
  int rc = ostrel3_prepare_v2(p->conn, zSelect, -1, &pSelect, nullptr);
  if (rc != OSTREL_RC_OK || pSelect == nullptr) {
    write_dump_error(p, rc);
    if (pSelect) ostrel3_finalize(pSelect);
    return rc;
  }
  rc = ostrel3_step(pSelect);
  int nResult = ostrel3_column_count(pSelect);
  while (rc == OSTREL_RC_ROW) {
    if (zFirstRow) {
      fputs(zFirstRow, out);
      zFirstRow = nullptr;
    }
    const char* z = (const char*)ostrel3_column_text(pSelect, 0);
    if (z) fputs(z, out);
    for (int i = 1; i < nResult; i++) {
      const char* zCol = (const char*)ostrel3_column_text(pSelect, i);
      fputc(',', out);
      if (zCol) fputs(zCol, out);
    }
    /* A "--" in the statement's head would turn a ";" on the same line into a comment. */
    if (z && strstr(z, "--")) {
      fputs("\n;\n", out);
    } else {
      fputs(";\n", out);
    }
    rc = ostrel3_step(pSelect);
  }
  rc = ostrel3_finalize(pSelect);
  if (rc != OSTREL_RC_OK) write_dump_error(p, rc);
  return rc;
}

int run_schema_dump_query(ShellContext* p, const char* zQuery) {
  char* zErr = nullptr;
  int rc = ostrel3_exec(p->conn, zQuery, dump_callback, p, &zErr);
  if (rc != OSTREL_RC_CORRUPT) {
    ostrel3_free(zErr);
    return rc;
  }
  FILE* out = p->outStream;
  fprintf(out, "/****** CORRUPTION ERROR *******/\n");
  if (zErr) {
    fputs("/****** ", out);
    write_comment_text(out, zErr);
    fputs(" ******/\n", out);
    ostrel3_free(zErr);
    zErr = nullptr;
  }
  int nQ = strlen30(zQuery) + 100;
  char* zRetry = (char*)malloc(nQ);
  if (zRetry == nullptr) return rc;
  ostrel3_snprintf(nQ, zRetry, "%s ORDER BY rowid DESC", zQuery);
  rc = ostrel3_exec(p->conn, zRetry, dump_callback, p, &zErr);
  if (rc != OSTREL_RC_OK) {
    fputs("/****** ERROR: ", out);
    write_comment_text(out, zErr);
    fputs(" ******/\n", out);
  } else {
    rc = OSTREL_RC_CORRUPT;
  }
  ostrel3_free(zErr);
  free(zRetry);
  return rc;
}

/* Texts built with appendText run out only when memory does; the table is then left out with
** a comment, and the failure is counted so that the dump does not claim to be complete. */
static int dump_out_of_memory(ShellContext* p) {
  write_dump_error_text(p, OSTREL_RC_NOMEM, "out of memory");
  return 0;
}

int dump_callback(void* pArg, int nArg, char** azArg, char**) {
  ShellContext* p = (ShellContext*)pArg;
  FILE* out = p->outStream;
  if (nArg != 3 || azArg == nullptr) return 1;
  /* A damaged schema table can hold NULL anywhere. */
  const char* zTable = azArg[0] ? azArg[0] : "";
  const char* zType = azArg[1] ? azArg[1] : "";
  const char* zSql = azArg[2] ? azArg[2] : "";
  const char* zPrepStmt = nullptr;

  if (strcmp(zTable, "ostrel_sequence") == 0) {
    zPrepStmt = "DELETE FROM ostrel_sequence;\n";
  } else if (ostrel3_strglob("ostrel_stat?", zTable) == 0) {
    fprintf(out, "ANALYZE ostrel_master;\n");
  } else if (strncmp(zTable, "ostrel_", 7) == 0) {
    return 0;
  } else if (strncmp(zSql, "CREATE VIRTUAL TABLE", 20) == 0) {
    if (!p->writableSchemaOn) {
      fprintf(out, "PRAGMA writable_schema=ON;\n");
      p->writableSchemaOn = 1;
    }
    char* zIns = ostrel3_mprintf(
        "INSERT INTO ostrel_master(type,name,tbl_name,rootpage,sql)"
        "VALUES('table','%q','%q',0,'%q');",
        zTable, zTable, zSql);
    if (zIns == nullptr) return dump_out_of_memory(p);
    fprintf(out, "%s\n", zIns);
    ostrel3_free(zIns);
    return 0;
  } else {
    fprintf(out, "%s;\n", zSql);
  }

  if (strcmp(zType, "table") != 0) return 0;

  /* The column list, from the engine's own view of the table. */
  char* zTableInfo = appendText(nullptr, "PRAGMA table_info(", 0);
  if (zTableInfo) zTableInfo = appendText(zTableInfo, zTable, '"');
  if (zTableInfo) zTableInfo = appendText(zTableInfo, ");", 0);
  if (zTableInfo == nullptr) return dump_out_of_memory(p);
  ostrel3_statement* pTableInfo = nullptr;
  int rc = ostrel3_prepare_v2(p->conn, zTableInfo, -1, &pTableInfo, nullptr);
  free(zTableInfo);
  if (rc != OSTREL_RC_OK || pTableInfo == nullptr) {
    /* Without its columns the table cannot be dumped; say so in the dump rather than let it
    ** end with COMMIT as if it were complete. */
    write_dump_error(p, rc != OSTREL_RC_OK ? rc : OSTREL_RC_ERROR);
    if (pTableInfo) ostrel3_finalize(pTableInfo);
    return 1;
  }

  char* zSelect = appendText(nullptr, "SELECT 'INSERT INTO ' || ", 0);
  /* The table name as a double-quoted identifier inside an SQL string literal. */
  char* zQuoted = appendText(nullptr, zTable, '"');
  if (zSelect && zQuoted) zSelect = appendText(zSelect, zQuoted, '\'');
  free(zQuoted);
  if (zSelect) zSelect = appendText(zSelect, " || ' VALUES(' || ", 0);
  int nRow = 0;
  rc = ostrel3_step(pTableInfo);
  while (rc == OSTREL_RC_ROW && zSelect) {
    const char* zCol = (const char*)ostrel3_column_text(pTableInfo, 1);
    zSelect = appendText(zSelect, "quote(", 0);
    if (zSelect) zSelect = appendText(zSelect, zCol ? zCol : "", '"');
    rc = ostrel3_step(pTableInfo);
    if (zSelect) zSelect = appendText(zSelect, rc == OSTREL_RC_ROW ? "), " : ") ", 0);
    nRow++;
  }
  rc = ostrel3_finalize(pTableInfo);
  if (zSelect == nullptr) return dump_out_of_memory(p);
  if (rc != OSTREL_RC_OK || nRow == 0) {
    if (rc != OSTREL_RC_OK) {
      write_dump_error(p, rc);
    } else {
      char* zMsg = ostrel3_mprintf("no columns listed for table %s", zTable);
      write_dump_error_text(p, OSTREL_RC_ERROR, zMsg ? zMsg : "no columns listed for a table");
      ostrel3_free(zMsg);
    }
    free(zSelect);
    return 1;
  }
  zSelect = appendText(zSelect, "|| ')' FROM  ", 0);
  if (zSelect) zSelect = appendText(zSelect, zTable, '"');
  if (zSelect == nullptr) return dump_out_of_memory(p);

  rc = run_table_dump_query(p, zSelect, zPrepStmt);
  if (rc == OSTREL_RC_CORRUPT) {
    /* Read the table again from its end, so the rows beyond the damage come out too. */
    zSelect = appendText(zSelect, " ORDER BY rowid DESC", 0);
    if (zSelect == nullptr) return dump_out_of_memory(p);
    run_table_dump_query(p, zSelect, nullptr);
  }
  free(zSelect);
  return 0;
}

int meta_dump(ShellContext* p, int nArg, char** azArg, int*) {
  open_db(p, 0);
  if (nArg != 1 && nArg != 2) {
    fprintf(stderr, "Usage: .dump ?LIKE-PATTERN?\n");
    return 1;
  }
  FILE* out = p->outStream;
  fprintf(out, "PRAGMA foreign_keys=OFF;\n");
  fprintf(out, "BEGIN TRANSACTION;\n");
  p->writableSchemaOn = 0;
  ostrel3_exec(p->conn, "SAVEPOINT dump; PRAGMA writable_schema=ON", nullptr, nullptr, nullptr);
  p->errorCount = 0;
  if (nArg == 1) {
    run_schema_dump_query(p,
                          "SELECT name, type, sql FROM ostrel_master "
                          "WHERE sql NOT NULL AND type=='table' AND name!='ostrel_sequence'");
    run_schema_dump_query(p,
                          "SELECT name, type, sql FROM ostrel_master "
                          "WHERE name=='ostrel_sequence'");
    run_table_dump_query(p,
                         "SELECT sql FROM ostrel_master "
                         "WHERE sql NOT NULL AND type IN ('index','trigger','view')",
                         nullptr);
  } else {
    zShellStatic = azArg[1];
    run_schema_dump_query(p,
                          "SELECT name, type, sql FROM ostrel_master "
                          "WHERE tbl_name LIKE shellstatic() AND type=='table'"
                          "  AND sql NOT NULL");
    run_table_dump_query(p,
                         "SELECT sql FROM ostrel_master "
                         "WHERE sql NOT NULL"
                         "  AND type IN ('index','trigger','view')"
                         "  AND tbl_name LIKE shellstatic()",
                         nullptr);
    zShellStatic = nullptr;
  }
  if (p->writableSchemaOn) {
    fprintf(out, "PRAGMA writable_schema=OFF;\n");
    p->writableSchemaOn = 0;
  }
  ostrel3_exec(p->conn, "PRAGMA writable_schema=OFF;", nullptr, nullptr, nullptr);
  ostrel3_exec(p->conn, "RELEASE dump;", nullptr, nullptr, nullptr);
  fprintf(out, p->errorCount ? "ROLLBACK; -- due to errors\n" : "COMMIT;\n");
  return 0;
}
