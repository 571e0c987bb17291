/*
** schema.cpp: the schema listings .tables, .indices and .schema.
**
** .tables lays the names out itself in columns; .indices and .schema send their query rows
** through the row renderer with a display copy of the ShellContext, which is dropped after.
*/
#include <cstring>

#include "exec.h"
#include "meta.h"

// Lists tables, indexes and schema text by querying the engine's master tables. The table listing
// joins one SELECT per attached database into a single query, keeps the names in memory and prints
// them sorted down the columns. The other two pass a fixed query to ostrel3_exec, whose rows reach
// the callback with a copied ShellContext, and let listing_result turn the outcome into 0 or 1.
// Their pattern travels through the global zShellStatic, which has to be set before the query runs
// and cleared afterwards, whereas meta_tables binds its pattern as ?1.
int meta_tables(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce) {
  ostrel3_statement* pStmt = nullptr;
  open_db(p, 0);
  int rc = ostrel3_prepare_v2(p->conn, "PRAGMA database_list", -1, &pStmt, nullptr);
  if (rc) {
    ostrel3_finalize(pStmt);
    *pEndAtOnce = 1;
    return rc;
  }
  // This text passes through a printf-style formatter, so %% becomes a single % in the SQL. The
  // arms added below reuse ?1, which lets one bind serve the whole query.
  char* zSql = ostrel3_mprintf(
      "SELECT name FROM ostrel_master"
      " WHERE type IN ('table','view')"
      "   AND name NOT LIKE 'ostrel_%%'"
      "   AND name LIKE ?1");
  // Testing zSql first ends the loop as soon as a formatter call has failed, so a null is not
  // carried into the next %z. The main database is skipped because the SELECT above already covers
  // it.
  while (zSql && ostrel3_step(pStmt) == OSTREL_RC_ROW) {
    const char* zDbName = (const char*)ostrel3_column_text(pStmt, 1);
    if (zDbName == nullptr || strcmp(zDbName, "main") == 0) continue;
    if (strcmp(zDbName, "temp") == 0) {
      // %z inserts the old query text and releases it, so zSql can be overwritten without a
      // separate free.
      zSql = ostrel3_mprintf(
          "%z UNION ALL "
          "SELECT 'temp.' || name FROM ostrel_temp_master"
          " WHERE type IN ('table','view')"
          "   AND name NOT LIKE 'ostrel_%%'"
          "   AND name LIKE ?1",
          zSql);
    } else {
      // %q doubles single quotes for the literal and %w doubles double quotes for the identifier,
      // so a database attached as a"b is addressed as "a""b".
      zSql = ostrel3_mprintf(
          "%z UNION ALL "
          "SELECT '%q.' || name FROM \"%w\".ostrel_master"
          " WHERE type IN ('table','view')"
          "   AND name NOT LIKE 'ostrel_%%'"
          "   AND name LIKE ?1",
          zSql, zDbName, zDbName);
    }
  }
  ostrel3_finalize(pStmt);
  pStmt = nullptr;
  if (zSql == nullptr) {
    fprintf(stderr, "Error: out of memory\n");
    *pEndAtOnce = 1;
    return OSTREL_RC_NOMEM;
  }
  // The sort applies to the whole compound query and sees prefixed names, so temp.x is ordered
  // under t, not under x.
  zSql = ostrel3_mprintf("%z ORDER BY 1", zSql);
  if (zSql == nullptr) {
    fprintf(stderr, "Error: out of memory\n");
    *pEndAtOnce = 1;
    return OSTREL_RC_NOMEM;
  }
  rc = ostrel3_prepare_v2(p->conn, zSql, -1, &pStmt, nullptr);
  // Freed before rc is examined, so success and failure both release the text.
  ostrel3_free(zSql);
  if (rc) {
    ostrel3_finalize(pStmt);
    *pEndAtOnce = 1;
    return rc;
  }
  if (nArg > 1) {
    rc = ostrel3_bind_text(pStmt, 1, azArg[1], -1, OSTREL_TRANSIENT);
  } else {
    rc = ostrel3_bind_text(pStmt, 1, "%", -1, OSTREL_STATIC);
  }
  char** azResult = nullptr;
  int nRow = 0;
  int nAlloc = 0;
  while (ostrel3_step(pStmt) == OSTREL_RC_ROW) {
    // Capacity grows 10, 30, 70 and so on, from n = nAlloc * 2 + 10.
    if (nRow >= nAlloc) {
      int n = nAlloc * 2 + 10;
      char** azNew = (char**)ostrel3_realloc(azResult, n * (int)sizeof(azNew[0]));
      // The new pointer is kept apart until it is known to be non-null; azResult therefore still
      // holds the old array for the printing and freeing below.
      if (azNew == nullptr) {
        fprintf(stderr, "Error: out of memory\n");
        break;
      }
      nAlloc = n;
      azResult = azNew;
    }
    azResult[nRow] = ostrel3_mprintf("%s", ostrel3_column_text(pStmt, 0));
    // A name whose copy could not be allocated is not counted, and the next row reuses its slot.
    // Entries below nRow are thus non-null.
    if (azResult[nRow]) nRow++;
  }
  ostrel3_finalize(pStmt);
  if (nRow > 0) {
    int maxlen = 0;
    for (int i = 0; i < nRow; i++) {
      int len = strlen30(azResult[i]);
      if (len > maxlen) maxlen = len;
    }
    // A column takes the longest name plus two spaces: with maxlen 18 that is 80 / 20 = 4 columns.
    int nPrintCol = 80 / (maxlen + 2);
    // A name longer than 78 bytes makes the quotient 0, which would divide by zero in the next
    // step.
    if (nPrintCol < 1) nPrintCol = 1;
    // Rounds up: 10 names in 4 columns need (10 + 3) / 4 = 3 lines.
    int nPrintRow = (nRow + nPrintCol - 1) / nPrintCol;
    for (int i = 0; i < nPrintRow; i++) {
      // Stepping by nPrintRow makes the order read downwards. With 10 names on 3 lines, the first
      // line shows entries 0, 3, 6 and 9, the second 1, 4 and 7.
      for (int j = i; j < nRow; j += nPrintRow) {
        const char* zSp = j < nPrintRow ? "" : "  ";
        fprintf(p->outStream, "%s%-*s", zSp, maxlen, azResult[j] ? azResult[j] : "");
      }
      fprintf(p->outStream, "\n");
    }
  }
  for (int i = 0; i < nRow; i++) ostrel3_free(azResult[i]);
  ostrel3_free(azResult);
  return 0;
}

// The result of a listing query run through ostrel3_exec: the engine's error text when it
// gave one (freed here), else the command's own message when the query failed.
static int listing_result(int rc, char* zErrMsg, const char* failMsg) {
  // The engine's text takes precedence over failMsg and means failure whatever rc says.
  if (zErrMsg) {
    fprintf(stderr, "Error: %s\n", zErrMsg);
    ostrel3_free(zErrMsg);
    return 1;
  }
  if (rc != OSTREL_RC_OK) {
    fputs(failMsg, stderr);
    return 1;
  }
  return 0;
}

int meta_indices(ShellContext* p, int nArg, char** azArg, int*) {
  open_db(p, 0);
  // Copied after open_db so that the connection is in the copy too. The outStream pointer is
  // shared, so rows go to the current output while the caller's mode and header setting stay
  // untouched.
  ShellContext data = *p;
  data.showHeaders = 0;
  data.outputMode = MODE_List;
  char* zErrMsg = nullptr;
  int rc;
  if (nArg == 1) {
    rc = ostrel3_exec(p->conn,
                      "SELECT name FROM ostrel_master "
                      "WHERE type='index' AND name NOT LIKE 'ostrel_%' "
                      "UNION ALL "
                      "SELECT name FROM ostrel_temp_master "
                      "WHERE type='index' "
                      "ORDER BY 1",
                      callback, &data, &zErrMsg);
  } else if (nArg == 2) {
    // shellstatic() in the query below returns this text, so azArg[1] must stay unchanged until
    // ostrel3_exec is done.
    zShellStatic = azArg[1];
    rc = ostrel3_exec(p->conn,
                      "SELECT name FROM ostrel_master "
                      "WHERE type='index' AND tbl_name LIKE shellstatic() "
                      "UNION ALL "
                      "SELECT name FROM ostrel_temp_master "
                      "WHERE type='index' AND tbl_name LIKE shellstatic() "
                      "ORDER BY 1",
                      callback, &data, &zErrMsg);
    zShellStatic = nullptr;
  } else {
    fprintf(stderr, "Usage: .indices ?LIKE-PATTERN?\n");
    return 1;
  }
  return listing_result(rc, zErrMsg, "Error: querying ostrel_master and ostrel_temp_master\n");
}

int meta_schema(ShellContext* p, int nArg, char** azArg, int*) {
  open_db(p, 0);
  ShellContext data = *p;
  data.showHeaders = 0;
  data.outputMode = MODE_Semi;
  char* zErrMsg = nullptr;
  int rc = OSTREL_RC_OK;
  if (nArg == 2) {
    // Lower-cases the argument in place, ASCII letters only. The two comparisons below then work
    // in either case, and the pattern suits the lower(tbl_name) in the query.
    for (int i = 0; azArg[1][i]; i++) {
      char c = azArg[1][i];
      if (c >= 'A' && c <= 'Z') azArg[1][i] = (char)(c - 'A' + 'a');
    }
    // The two master tables are answered from fixed text: a single one-column row is handed
    // straight to the callback, without running a query.
    if (strcmp(azArg[1], "ostrel_master") == 0) {
      char* new_argv[2];
      char* new_colv[2];
      new_argv[0] = (char*)
          "CREATE TABLE ostrel_master (\n"
          "  type text,\n"
          "  name text,\n"
          "  tbl_name text,\n"
          "  rootpage integer,\n"
          "  sql text\n"
          ")";
      new_argv[1] = nullptr;
      new_colv[0] = (char*)"sql";
      new_colv[1] = nullptr;
      callback(&data, 1, new_argv, new_colv);
      rc = OSTREL_RC_OK;
    } else if (strcmp(azArg[1], "ostrel_temp_master") == 0) {
      char* new_argv[2];
      char* new_colv[2];
      new_argv[0] = (char*)
          "CREATE TEMP TABLE ostrel_temp_master (\n"
          "  type text,\n"
          "  name text,\n"
          "  tbl_name text,\n"
          "  rootpage integer,\n"
          "  sql text\n"
          ")";
      new_argv[1] = nullptr;
      new_colv[0] = (char*)"sql";
      new_colv[1] = nullptr;
      callback(&data, 1, new_argv, new_colv);
      rc = OSTREL_RC_OK;
    } else {
      zShellStatic = azArg[1];
      rc = ostrel3_exec(p->conn,
                        "SELECT sql FROM "
                        "  (SELECT sql sql, type type, tbl_name tbl_name, name name, rowid x"
                        "     FROM ostrel_master UNION ALL"
                        "   SELECT sql, type, tbl_name, name, rowid FROM ostrel_temp_master) "
                        "WHERE lower(tbl_name) LIKE shellstatic()"
                        "  AND type!='meta' AND sql NOTNULL "
                        "ORDER BY rowid",
                        callback, &data, &zErrMsg);
      zShellStatic = nullptr;
    }
  } else if (nArg == 1) {
    // Without a pattern, names matching 'ostrel_%' are left out; the query with a pattern has no
    // such condition, so those can still be asked for.
    rc = ostrel3_exec(p->conn,
                      "SELECT sql FROM "
                      "  (SELECT sql sql, type type, tbl_name tbl_name, name name, rowid x"
                      "     FROM ostrel_master UNION ALL"
                      "   SELECT sql, type, tbl_name, name, rowid FROM ostrel_temp_master) "
                      "WHERE type!='meta' AND sql NOTNULL AND name NOT LIKE 'ostrel_%'"
                      "ORDER BY rowid",
                      callback, &data, &zErrMsg);
  } else {
    fprintf(stderr, "Usage: .schema ?LIKE-PATTERN?\n");
    return 1;
  }
  return listing_result(rc, zErrMsg, "Error: querying schema information\n");
}
