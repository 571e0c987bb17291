/*
** files.cpp: the meta-commands that act on database files and on the process around the
** shell: .open, .backup/.save, .restore, .read, .load, .databases, .vfsname, .shell/.system
** and .timeout.
*/
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "exec.h"
#include "meta.h"

// Opens the new connection before giving up the old one, so a failed open leaves the shell where
// it was. p->conn is cleared first and tested after open_db to tell success from failure. With no
// argument dbFilename stays as it is and the same name is opened again. A failed open still
// returns 0.
int meta_open(ShellContext* p, int nArg, char** azArg, int*) {
  ostrel3_conn* savedDb = p->conn;
  const char* zSavedFilename = p->dbFilename;
  char* zNewFilename = nullptr;
  p->conn = nullptr;
  if (nArg >= 2) {
    zNewFilename = ostrel3_mprintf("%s", azArg[1]);
    if (zNewFilename == nullptr) {
      fprintf(stderr, "Error: out of memory\n");
      p->conn = savedDb;
      return 1;
    }
    p->dbFilename = zNewFilename;
  }
  open_db(p, 1);
  if (p->conn != nullptr) {
    ostrel3_close(savedDb);
    // The previous owned name is freed only once the new connection stands, because zSavedFilename
    // may point to it and would be needed to go back.
    if (zNewFilename) {
      ostrel3_free(p->ownedFilename);
      p->ownedFilename = zNewFilename;
    }
  } else {
    ostrel3_free(zNewFilename);
    p->conn = savedDb;
    p->dbFilename = zSavedFilename;
    // The global db must name the same connection as p->conn, so both are put back together.
    db = savedDb;
  }
  return 0;
}

// Copies one database of the current connection into a file. Failures before the copy starts also
// set *pEndAtOnce; a failure during the copy only returns 1.
int meta_backup(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce) {
  const char* zDestFile = nullptr;
  const char* zDb = nullptr;
  for (int j = 1; j < nArg; j++) {
    const char* z = azArg[j];
    if (z[0] == '-') {
      fprintf(stderr, "unknown option: %s\n", azArg[j]);
      *pEndAtOnce = 1;
      return 1;
    } else if (zDestFile == nullptr) {
      zDestFile = azArg[j];
    } else if (zDb == nullptr) {
      // A second name turns the first into the database: for "aux out.db", zDestFile is first
      // "aux", then zDb becomes "aux" and zDestFile "out.db".
      zDb = zDestFile;
      zDestFile = azArg[j];
    } else {
      fprintf(stderr, "too many arguments to .backup\n");
      *pEndAtOnce = 1;
      return 1;
    }
  }
  if (zDestFile == nullptr) {
    fprintf(stderr, "missing FILENAME argument on .backup\n");
    *pEndAtOnce = 1;
    return 1;
  }
  if (zDb == nullptr) zDb = "main";
  ostrel3_conn* pDest = nullptr;
  int rc = ostrel3_open(zDestFile, &pDest);
  if (rc != OSTREL_RC_OK) {
    fprintf(stderr, "Error: cannot open \"%s\"\n", zDestFile);
    // A failed open can still leave a handle behind, so it is closed on this path too.
    ostrel3_close(pDest);
    *pEndAtOnce = 1;
    return 1;
  }
  open_db(p, 0);
  ostrel3_backup* pBackup = ostrel3_backup_init(pDest, "main", p->conn, zDb);
  if (pBackup == nullptr) {
    fprintf(stderr, "Error: %s\n", ostrel3_errmsg(pDest));
    ostrel3_close(pDest);
    *pEndAtOnce = 1;
    return 1;
  }
  // OK means pages remain and DONE that the copy is complete. Any other code, busy included, ends
  // the loop without a retry.
  while ((rc = ostrel3_backup_step(pBackup, 100)) == OSTREL_RC_OK) {
  }
  ostrel3_backup_finish(pBackup);
  int result = 0;
  if (rc != OSTREL_RC_DONE) {
    fprintf(stderr, "Error: %s\n", ostrel3_errmsg(pDest));
    result = 1;
  }
  ostrel3_close(pDest);
  return result;
}

// The reverse of meta_backup: the file is the source and the current connection the destination.
// With two arguments the database name comes first.
int meta_restore(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce) {
  const char* zSrcFile;
  const char* zDb;
  if (nArg == 2) {
    zSrcFile = azArg[1];
    zDb = "main";
  } else if (nArg == 3) {
    zSrcFile = azArg[2];
    zDb = azArg[1];
  } else {
    fprintf(stderr, "Usage: .restore ?DB? FILE\n");
    return 1;
  }
  /* The source must already exist: creating an empty one would replace the database
  ** with nothing because of a mistyped name. */
  ostrel3_conn* pSrc = nullptr;
  int rc = ostrel3_open_v2(zSrcFile, &pSrc, OSTREL_OPEN_READWRITE, nullptr);
  if (rc != OSTREL_RC_OK) {
    fprintf(stderr, "Error: cannot open \"%s\"\n", zSrcFile);
    ostrel3_close(pSrc);
    *pEndAtOnce = 1;
    return 1;
  }
  open_db(p, 0);
  ostrel3_backup* pBackup = ostrel3_backup_init(p->conn, zDb, pSrc, "main");
  if (pBackup == nullptr) {
    fprintf(stderr, "Error: %s\n", ostrel3_errmsg(p->conn));
    ostrel3_close(pSrc);
    *pEndAtOnce = 1;
    return 1;
  }
  int nTimeout = 0;
  // nTimeout counts busy results over the whole restore and is not reset by a good step. The first
  // three each wait 100 ms; the fourth leaves the loop with rc still BUSY, which selects the
  // message below.
  while ((rc = ostrel3_backup_step(pBackup, 100)) == OSTREL_RC_OK || rc == OSTREL_RC_BUSY) {
    if (rc == OSTREL_RC_BUSY) {
      if (nTimeout++ >= 3) break;
      ostrel3_sleep(100);
    }
  }
  ostrel3_backup_finish(pBackup);
  int result = 0;
  if (rc == OSTREL_RC_DONE) {
    result = 0;
  } else if (rc == OSTREL_RC_BUSY || rc == OSTREL_RC_LOCKED) {
    fprintf(stderr, "Error: source database is busy\n");
    result = 1;
  } else {
    fprintf(stderr, "Error: %s\n", ostrel3_errmsg(p->conn));
    result = 1;
  }
  ostrel3_close(pSrc);
  return result;
}

// Opening a directory for reading can succeed on POSIX systems, so the open stream is checked and
// a directory is refused here, not at the first read. The caller closes the stream.
FILE* input_file_open(const char* zFile) {
  FILE* in = fopen(zFile, "rb");
  struct stat st;
  if (in != nullptr && (fstat(fileno(in), &st) != 0 || S_ISDIR(st.st_mode))) {
    fclose(in);
    in = nullptr;
  }
  return in;
}

int meta_read(ShellContext* p, int nArg, char** azArg, int*) {
  if (nArg != 2) {
    fprintf(stderr, "Usage: .read FILE\n");
    return 1;
  }
  /* Files may read other files; a file that reads itself would otherwise nest until the
  ** stack runs out. Past this depth a file is refused as if it could not be opened. */
  enum { kMaxReadDepth = 1000 };
  static int nReadDepth = 0;
  FILE* alt = nReadDepth < kMaxReadDepth ? input_file_open(azArg[1]) : nullptr;
  if (alt == nullptr) {
    fprintf(stderr, "Error: cannot open \"%s\"\n", azArg[1]);
    return 1;
  }
  // The count must go up and down in pairs around process_input; a return between the two would
  // use up a level for the rest of the run.
  nReadDepth++;
  int rc = process_input(p, alt);
  nReadDepth--;
  fclose(alt);
  return rc;
}

int meta_load(ShellContext* p, int nArg, char** azArg, int*) {
  if (nArg < 2) {
    fprintf(stderr, "Usage: .load FILE ?ENTRYPOINT?\n");
    return 1;
  }
  const char* zFile = azArg[1];
  const char* zProc = nArg >= 3 ? azArg[2] : nullptr;
  open_db(p, 0);
  char* zErrMsg = nullptr;
  int rc = ostrel3_load_extension(p->conn, zFile, zProc, &zErrMsg);
  if (rc != OSTREL_RC_OK) {
    // The engine may fail without filling zErrMsg, in which case the connection's own message is
    // used.
    fprintf(stderr, "Error: %s\n", zErrMsg ? zErrMsg : ostrel3_errmsg(p->conn));
    ostrel3_free(zErrMsg);
    return 1;
  }
  return 0;
}

int meta_databases(ShellContext* p, int, char**, int*) {
  open_db(p, 0);
  // Headers, column mode and widths are set on a copy, so the user's output settings survive the
  // command.
  ShellContext data = *p;
  data.showHeaders = 1;
  data.outputMode = MODE_Column;
  data.columnWidths[0] = 3;
  data.columnWidths[1] = 15;
  data.columnWidths[2] = 58;
  data.rowCount = 0;
  char* zErrMsg = nullptr;
  ostrel3_exec(p->conn, "PRAGMA database_list; ", callback, &data, &zErrMsg);
  if (zErrMsg) {
    fprintf(stderr, "Error: %s\n", zErrMsg);
    ostrel3_free(zErrMsg);
    return 1;
  }
  return 0;
}

int meta_vfsname(ShellContext* p, int nArg, char** azArg, int*) {
  const char* zDbName = nArg == 2 ? azArg[1] : "main";
  char* zVfsName = nullptr;
  // Does not open a database: without a connection, or when no name comes back, nothing is
  // printed.
  if (p->conn) {
    ostrel3_file_control(p->conn, zDbName, OSTREL_FCNTL_VFSNAME, &zVfsName);
    if (zVfsName) {
      fprintf(p->outStream, "%s\n", zVfsName);
      ostrel3_free(zVfsName);
    }
  }
  return 0;
}

int meta_system(ShellContext*, int nArg, char** azArg, int*) {
  if (nArg < 2) {
    fprintf(stderr, "Usage: .system COMMAND\n");
    return 1;
  }
  // Words holding a space are put back in double quotes, since argument splitting removed them: ls
  // and my dir become ls "my dir".
  char* zCmd = ostrel3_mprintf(strchr(azArg[1], ' ') == nullptr ? "%s" : "\"%s\"", azArg[1]);
  for (int i = 2; i < nArg && zCmd; i++) {
    // %z takes over the previous text and frees it, so zCmd can be overwritten. A null result ends
    // the loop and is reported below.
    zCmd =
        ostrel3_mprintf(strchr(azArg[i], ' ') == nullptr ? "%z %s" : "%z \"%s\"", zCmd, azArg[i]);
  }
  if (zCmd == nullptr) {
    fprintf(stderr, "Error: out of memory\n");
    return 1;
  }
  /* The command writes straight to the process's streams: keep our output in order. */
  fflush(stdout);
  // The command's exit status is dropped; .system returns 0 whenever the command text could be
  // built.
  int x = system(zCmd);
  (void)x;
  ostrel3_free(zCmd);
  return 0;
}

int meta_timeout(ShellContext* p, int nArg, char** azArg, int*) {
  open_db(p, 0);
  // Without an argument the timeout is 0, which turns waiting on locks off.
  int ms = nArg >= 2 ? (int)integerValue(azArg[1]) : 0;
  ostrel3_busy_timeout(p->conn, ms);
  return 0;
}
