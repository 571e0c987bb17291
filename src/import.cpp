/*
** import.cpp: the field reader and the .import command.
**
** One prepared INSERT, bound and stepped per row, inside one transaction that the command
** opens when none is open: a long import costs one commit, and the field buffer is the only
** per-field storage (it is reused and only grows).
*/
#include "import.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "meta.h"

/* ---------------------------------------------------------------------------------------
** The field reader.
*/

void csv_append_char(CsvFieldReader* p, int c) {
  if (p->fieldLength + 1 >= p->fieldCapacity) {
    long long nNew = 2LL * p->fieldCapacity + 100;
    /* The engine's allocator takes an int size: a field that would need more is treated
    ** like any other allocation failure. */
    char* zNew = nNew > INT_MAX ? nullptr : (char*)ostrel3_realloc(p->fieldText, (int)nNew);
    if (zNew == nullptr) {
      fprintf(stderr, "out of memory\n");
      exit(1);
    }
    p->fieldCapacity = (int)nNew;
    p->fieldText = zNew;
  }
  p->fieldText[p->fieldLength++] = (char)(c & 0xff);
}

/* The shell is single-threaded: the stream needs no lock per byte. */
static inline int next_byte(FILE* in) {
  return getc_unlocked(in);
}

char* csv_read_one_field(CsvFieldReader* p) {
  FILE* in = p->inStream;
  const int cSep = p->separatorChar;
  p->fieldLength = 0;
  int c = next_byte(in);
  if (c == EOF || seenInterrupt) {
    p->terminator = EOF;
    return nullptr;
  }
  if (c == '"') {
    const int cQuote = c;
    const int startLine = p->lineNumber;
    int pc = 0;  /* the byte stored last */
    int ppc = 0; /* the byte stored before it */
    while (1) {
      c = next_byte(in);
      if (c == '\n') p->lineNumber++;
      if (c == cQuote && pc == cQuote) {
        /* The second quote of a pair: the first one is already stored and stands for it. */
        pc = 0;
        continue;
      }
      if ((pc == cQuote && (c == cSep || c == '\n' || c == EOF)) ||
          (c == '\n' && pc == '\r' && ppc == cQuote)) {
        /* Drop the closing quote, and the carriage return after it. */
        while (p->fieldLength > 0) {
          p->fieldLength--;
          if (p->fieldText[p->fieldLength] == cQuote) break;
        }
        p->terminator = c;
        break;
      }
      if (pc == cQuote && c != '\r') {
        fprintf(stderr, "%s:%d: unescaped %c character\n", p->fileName, p->lineNumber, cQuote);
      }
      if (c == EOF) {
        fprintf(stderr, "%s:%d: unterminated %c-quoted field\n", p->fileName, startLine, cQuote);
        p->terminator = EOF;
        break;
      }
      csv_append_char(p, c);
      ppc = pc;
      pc = c;
    }
  } else {
    while (c != EOF && c != cSep && c != '\n') {
      csv_append_char(p, c);
      c = next_byte(in);
    }
    if (c == '\n') {
      p->lineNumber++;
      if (p->fieldLength > 0 && p->fieldText[p->fieldLength - 1] == '\r') p->fieldLength--;
    }
    p->terminator = c;
  }
  if (p->fieldText) p->fieldText[p->fieldLength] = 0;
  return p->fieldText;
}

/* ---------------------------------------------------------------------------------------
** The .import command.
*/

namespace {

/* A growing text for the CREATE TABLE statement: its length is kept, so a header of many
** fields costs linear time. */
struct ImportText {
  char* z = nullptr;
  size_t n = 0;
  size_t cap = 0;
  bool failed = false;

  ~ImportText() { free(z); }

  void append(const char* zAdd, size_t nAdd) {
    if (failed) return;
    if (n + nAdd + 1 > cap) {
      size_t nNew = (n + nAdd + 1) * 2 + 100;
      char* zNew = (char*)realloc(z, nNew);
      if (zNew == nullptr) {
        failed = true;
        return;
      }
      z = zNew;
      cap = nNew;
    }
    memcpy(z + n, zAdd, nAdd);
    n += nAdd;
    z[n] = 0;
  }
  void append(const char* zAdd) { append(zAdd, strlen(zAdd)); }

  /* zName as a double-quoted identifier with every double quote inside doubled. */
  void appendIdentifier(const char* zName) {
    append("\"", 1);
    for (const char* zEnd; *zName; zName = zEnd) {
      zEnd = strchr(zName, '"');
      if (zEnd == nullptr) {
        append(zName);
        break;
      }
      zEnd++;
      append(zName, zEnd - zName);
      append("\"", 1);
    }
    append("\"", 1);
  }
};

/* The input and its closer: pclose for a command's output, fclose for a file. */
struct ImportInput {
  FILE* in = nullptr;
  bool isPipe = false;

  void close() {
    if (in == nullptr) return;
    if (isPipe) {
      pclose(in);
    } else {
      fclose(in);
    }
    in = nullptr;
  }
  ~ImportInput() { close(); }
};

} /* namespace */

int meta_import(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce) {
  if (nArg != 3) {
    fprintf(stderr, "Usage: .import FILE TABLE\n");
    return 0;
  }
  const char* zFile = azArg[1];
  const char* zTable = azArg[2];
  CsvFieldReader sCtx;
  memset(&sCtx, 0, sizeof(sCtx));
  seenInterrupt = 0;
  open_db(p, 0);

  /* Every failure from here on ends the command at once. */
  *pEndAtOnce = 1;
  int nSep = strlen30(p->fieldSeparator);
  if (nSep == 0) {
    fprintf(stderr, "Error: non-null separator required for import\n");
    return 1;
  }
  if (nSep > 1) {
    fprintf(stderr, "Error: multi-character separators not allowed for import\n");
    return 1;
  }
  sCtx.fileName = zFile;
  sCtx.lineNumber = 1;
  ImportInput input;
  if (zFile[0] == '|') {
    input.in = popen(zFile + 1, "r");
    input.isPipe = true;
    sCtx.fileName = "<pipe>";
  } else {
    input.in = input_file_open(zFile);
  }
  if (input.in == nullptr) {
    fprintf(stderr, "Error: cannot open \"%s\"\n", zFile);
    return 1;
  }
  sCtx.inStream = input.in;
  sCtx.separatorChar = (unsigned char)p->fieldSeparator[0];

  char* zSql = ostrel3_mprintf("SELECT * FROM %s", zTable);
  if (zSql == nullptr) {
    fprintf(stderr, "Error: out of memory\n");
    return 1;
  }
  int nByte = strlen30(zSql);
  ostrel3_statement* pStmt = nullptr;
  int rc = ostrel3_prepare_v2(p->conn, zSql, -1, &pStmt, nullptr);
  csv_append_char(&sCtx, 0); /* so that an empty field comes back as "" rather than null */
  if (rc != OSTREL_RC_OK && ostrel3_strglob("no such table: *", ostrel3_errmsg(p->conn)) == 0) {
    /* The first row names the columns of a new table. */
    if (pStmt) ostrel3_finalize(pStmt);
    pStmt = nullptr;
    char* zCreate = ostrel3_mprintf("CREATE TABLE %s", zTable);
    ImportText create;
    if (zCreate) {
      create.append(zCreate);
      ostrel3_free(zCreate);
    } else {
      create.failed = true;
    }
    char cSep = '(';
    int nField = 0;
    while (csv_read_one_field(&sCtx)) {
      create.append(&cSep, 1);
      create.append("\n  ");
      create.appendIdentifier(sCtx.fieldText);
      create.append(" TEXT");
      cSep = ',';
      nField++;
      if (sCtx.terminator != sCtx.separatorChar) break;
    }
    if (nField == 0) {
      ostrel3_free(zSql);
      ostrel3_free(sCtx.fieldText);
      input.close();
      fprintf(stderr, "%s: empty file\n", sCtx.fileName);
      return 1;
    }
    create.append("\n)");
    if (create.failed) {
      ostrel3_free(zSql);
      ostrel3_free(sCtx.fieldText);
      fprintf(stderr, "Error: out of memory\n");
      return 1;
    }
    rc = ostrel3_exec(p->conn, create.z, nullptr, nullptr, nullptr);
    if (rc != OSTREL_RC_OK) {
      fprintf(stderr, "CREATE TABLE %s(...) failed: %s\n", zTable, ostrel3_errmsg(p->conn));
      ostrel3_free(zSql);
      ostrel3_free(sCtx.fieldText);
      return 1;
    }
    rc = ostrel3_prepare_v2(p->conn, zSql, -1, &pStmt, nullptr);
  }
  ostrel3_free(zSql);
  if (rc != OSTREL_RC_OK || pStmt == nullptr) {
    if (pStmt) ostrel3_finalize(pStmt);
    /* A SELECT text that holds no statement leaves no message of its own. */
    fprintf(stderr, "Error: %s\n", rc != OSTREL_RC_OK ? ostrel3_errmsg(p->conn) : "no table");
    ostrel3_free(sCtx.fieldText);
    return 1;
  }
  int nCol = ostrel3_column_count(pStmt);
  ostrel3_finalize(pStmt);
  pStmt = nullptr;
  if (nCol <= 0) {
    /* Rows of no columns would never consume the input. */
    fprintf(stderr, "Error: %s has no columns\n", zTable);
    ostrel3_free(sCtx.fieldText);
    return 1;
  }

  /* "INSERT INTO "t" VALUES(?,?,...)": the head is given all the room the quoted name can
  ** need, so no name is cut short. */
  int nAlloc = nByte * 2 + nCol * 2 + 20;
  char* zInsert = (char*)ostrel3_malloc(nAlloc);
  if (zInsert == nullptr) {
    fprintf(stderr, "Error: out of memory\n");
    ostrel3_free(sCtx.fieldText);
    return 1;
  }
  ostrel3_snprintf(nAlloc, zInsert, "INSERT INTO \"%w\" VALUES(?", zTable);
  int j = strlen30(zInsert);
  for (int i = 1; i < nCol && j + 3 < nAlloc; i++) {
    zInsert[j++] = ',';
    zInsert[j++] = '?';
  }
  zInsert[j++] = ')';
  zInsert[j] = 0;
  rc = ostrel3_prepare_v2(p->conn, zInsert, -1, &pStmt, nullptr);
  ostrel3_free(zInsert);
  if (rc != OSTREL_RC_OK || pStmt == nullptr) {
    fprintf(stderr, "Error: %s\n", ostrel3_errmsg(p->conn));
    if (pStmt) ostrel3_finalize(pStmt);
    ostrel3_free(sCtx.fieldText);
    return 1;
  }

  int needCommit = 0;
  if (ostrel3_get_autocommit(p->conn)) {
    /* Only a transaction that did start is ours to commit. */
    needCommit = ostrel3_exec(p->conn, "BEGIN", nullptr, nullptr, nullptr) == OSTREL_RC_OK;
  }
  rc = OSTREL_RC_OK;
  do {
    int startLine = sCtx.lineNumber;
    int i;
    for (i = 0; i < nCol; i++) {
      char* z = csv_read_one_field(&sCtx);
      if (z == nullptr && i == 0) break;
      if (z == nullptr) {
        ostrel3_bind_null(pStmt, i + 1);
      } else {
        /* The field's own length: a NUL byte in the input does not cut the value short. */
        ostrel3_bind_text(pStmt, i + 1, z, sCtx.fieldLength, OSTREL_TRANSIENT);
      }
      if (i < nCol - 1 && sCtx.terminator != sCtx.separatorChar) {
        fprintf(stderr, "%s:%d: expected %d columns but found %d - filling the rest with NULL\n",
                sCtx.fileName, startLine, nCol, i + 1);
        i += 2;
        while (i <= nCol) {
          ostrel3_bind_null(pStmt, i);
          i++;
        }
      }
    }
    if (sCtx.terminator == sCtx.separatorChar) {
      do {
        csv_read_one_field(&sCtx);
        i++;
      } while (sCtx.terminator == sCtx.separatorChar);
      fprintf(stderr, "%s:%d: expected %d columns but found %d - extras ignored\n", sCtx.fileName,
              startLine, nCol, i);
    }
    if (i >= nCol) {
      ostrel3_step(pStmt);
      rc = ostrel3_reset(pStmt);
      if (rc != OSTREL_RC_OK) {
        fprintf(stderr, "%s:%d: INSERT failed: %s\n", sCtx.fileName, startLine,
                ostrel3_errmsg(p->conn));
      }
    }
  } while (sCtx.terminator != EOF);

  input.close();
  ostrel3_free(sCtx.fieldText);
  ostrel3_finalize(pStmt);
  if (needCommit && ostrel3_exec(p->conn, "COMMIT", nullptr, nullptr, nullptr) != OSTREL_RC_OK) {
    /* The rows were not stored: say so rather than let the import look complete. */
    fprintf(stderr, "Error: %s\n", ostrel3_errmsg(p->conn));
    rc = 1;
  }
  *pEndAtOnce = 0;
  return rc;
}
