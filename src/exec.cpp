/*
** exec.cpp: the statement runner, EXPLAIN indentation, statistics and the timer.
*/
#include "exec.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <climits>
#include <cstring>

#include "render.h"

/* ---------------------------------------------------------------------------------------
** Statement runner.
*/

char* save_err_msg(ostrel3_conn* h) {
  const char* zMsg = ostrel3_errmsg(h);
  int nErrMsg = 1 + strlen30(zMsg);
  char* zErrMsg = (char*)ostrel3_malloc(nErrMsg);
  if (zErrMsg) memcpy(zErrMsg, zMsg, nErrMsg);
  return zErrMsg;
}

int callback(void* pArg, int nArg, char** azArg, char** azCol) {
  return shell_callback(pArg, nArg, azArg, azCol, nullptr);
}

static int isSqlSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* Prints the "--EQP-- " lines of the statement's query plan; a plan that cannot be compiled
** prints nothing. */
static void print_query_plan(ostrel3_conn* h, ShellContext* p, const char* zStmtSql) {
  char* zEQP = ostrel3_mprintf("EXPLAIN QUERY PLAN %s", zStmtSql);
  if (zEQP == nullptr) return;
  ostrel3_statement* pExplain = nullptr;
  int rc = ostrel3_prepare_v2(h, zEQP, -1, &pExplain, nullptr);
  if (rc == OSTREL_RC_OK && pExplain != nullptr) {
    while (ostrel3_step(pExplain) == OSTREL_RC_ROW) {
      fprintf(p->outStream, "--EQP-- %d,", ostrel3_column_int(pExplain, 0));
      fprintf(p->outStream, "%d,", ostrel3_column_int(pExplain, 1));
      fprintf(p->outStream, "%d,", ostrel3_column_int(pExplain, 2));
      const unsigned char* zDetail = ostrel3_column_text(pExplain, 3);
      fprintf(p->outStream, "%s\n", zDetail ? (const char*)zDetail : "");
    }
  }
  ostrel3_finalize(pExplain);
  ostrel3_free(zEQP);
}

/* Room for one integer's decimal text: sign, 19 digits and the terminator. */
static constexpr int kIntSlot = 24;

static const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

/* Two digits of v < 100 before end. */
static inline char* put_pair(char* end, unsigned v) {
  end -= 2;
  memcpy(end, &kDigitPairs[v * 2], 2);
  return end;
}

/* Exactly four digits of v < 10000 before end, leading zeros included. */
static inline char* put_four(char* end, unsigned v) {
  put_pair(end, v % 100);
  return put_pair(end - 2, v / 100);
}

/* The digits of v < 100000000 before end, without leading zeros. */
static inline char* put_small(char* end, unsigned v) {
  if (v >= 10000) {
    end = put_four(end, v % 10000);
    v /= 10000;
  }
  if (v >= 100) {
    end = put_pair(end, v % 100);
    v /= 100;
  }
  if (v >= 10) return put_pair(end, v);
  *--end = (char)('0' + v);
  return end;
}

/* Writes v in decimal into the end of slot (kIntSlot bytes, terminator included) and returns
** where the text starts; *pn gets its length. The same text the engine gives an integer. The
** digits are made in groups of eight and four, so that the divisions do not wait on each
** other. */
static char* format_integer(ostrel3_int64 v, char* slot, size_t* pn) {
  /* Negatives through the unsigned magnitude, so that the smallest integer is exact. */
  unsigned long long u = v < 0 ? 0 - (unsigned long long)v : (unsigned long long)v;
  char* const end = slot + kIntSlot - 1;
  char* z = end;
  *z = 0;
  while (u >= 100000000ULL) {
    unsigned low = (unsigned)(u % 100000000ULL);
    u /= 100000000ULL;
    z = put_four(z, low % 10000);
    z = put_four(z, low / 10000);
  }
  z = put_small(z, (unsigned)u);
  if (v < 0) *--z = '-';
  *pn = (size_t)(end - z);
  return z;
}

/* Hands every row of pStmt, which stands on its first row, to xCallback. Rows for the shell's
** own renderer go to it directly with their lengths measured, integers written out here
** rather than converted to text by the engine, and all rows of the statement gathered into
** large writes when the output is not a terminal. Returns the code of the last step (or
** OSTREL_RC_ABORT, OSTREL_RC_NOMEM). */
static int run_rows(ostrel3_statement* pStmt, ShellRowCallback xCallback, ShellContext* p) {
  const int nCol = ostrel3_column_count(pStmt);
  if (nCol <= 0) {
    int rc;
    do {
      rc = xCallback(p, 0, nullptr, nullptr, nullptr) ? OSTREL_RC_ABORT : ostrel3_step(pStmt);
    } while (rc == OSTREL_RC_ROW);
    return rc;
  }
  /* One block: names, values, lengths, types and the integer texts. */
  const size_t nBytes =
      (size_t)nCol * (2 * sizeof(char*) + sizeof(size_t) + sizeof(int) + kIntSlot);
  if (nBytes > (size_t)INT_MAX) return OSTREL_RC_NOMEM;
  void* pData = ostrel3_malloc((int)nBytes);
  if (pData == nullptr) return OSTREL_RC_NOMEM;
  char** azCols = (char**)pData;
  char** azVals = &azCols[nCol];
  size_t* anLen = (size_t*)&azVals[nCol];
  int* aiTypes = (int*)&anLen[nCol];
  char* aInt = (char*)&aiTypes[nCol];
  for (int i = 0; i < nCol; i++) azCols[i] = (char*)ostrel3_column_name(pStmt, i);

  const bool direct = xCallback == shell_callback && p != nullptr;
  const bool insertMode = p && p->outputMode == MODE_Insert;
  /* The modes that write each value by its length take texts unterminated. */
  const bool rawText = direct && (p->outputMode == MODE_List || p->outputMode == MODE_Semi ||
                                  p->outputMode == MODE_Column || p->outputMode == MODE_Explain);
  const bool batch =
      direct && render_stream_batchable(p->outStream) && render_batch_begin(p->outStream);
  int rc;
  do {
    int i;
    for (i = 0; i < nCol; i++) {
      /* The column's value once, rather than once for its type and again for its text. */
      ostrel3_value* v = ostrel3_column_value(pStmt, i);
      const int t = ostrel3_value_type(v);
      aiTypes[i] = t;
      if (t == OSTREL_TYPE_INTEGER && direct) {
        azVals[i] = format_integer(ostrel3_value_int64(v), aInt + i * kIntSlot, &anLen[i]);
        continue;
      }
      if (t == OSTREL_TYPE_TEXT && rawText) {
        /* The text in place, up to its first zero byte, without a terminated copy. */
        const char* z = (const char*)ostrel3_value_blob(v);
        size_t n = z ? (size_t)ostrel3_value_bytes(v) : 0;
        if (z == nullptr) z = "";
        if (const void* nul = memchr(z, 0, n)) n = (size_t)((const char*)nul - z);
        azVals[i] = (char*)z;
        anLen[i] = n;
        continue;
      }
      if (t == OSTREL_TYPE_BLOB && insertMode) {
        azVals[i] = (char*)"";
      } else {
        azVals[i] = (char*)ostrel3_value_text(v);
      }
      if (azVals[i] == nullptr) {
        if (t != OSTREL_TYPE_NULL) break;
        anLen[i] = 0;
      } else if (direct) {
        anLen[i] = strlen(azVals[i]);
      }
    }
    if (i < nCol) {
      rc = OSTREL_RC_NOMEM;
      break;
    }
    int stop = direct ? shell_render_row(p, nCol, azVals, anLen, azCols, aiTypes)
                      : xCallback(p, nCol, azVals, azCols, aiTypes);
    rc = stop ? OSTREL_RC_ABORT : ostrel3_step(pStmt);
  } while (rc == OSTREL_RC_ROW);
  if (batch) render_batch_end();
  ostrel3_free(pData);
  return rc;
}

int shell_exec(ostrel3_conn* h, const char* zSql, ShellRowCallback xCallback, ShellContext* p,
               char** pzErrMsg) {
  ostrel3_statement* pStmt = nullptr;
  int rc = OSTREL_RC_OK;
  const char* zLeftover = nullptr;

  if (pzErrMsg) *pzErrMsg = nullptr;

  while (zSql[0] && rc == OSTREL_RC_OK) {
    rc = ostrel3_prepare_v2(h, zSql, -1, &pStmt, &zLeftover);
    if (rc != OSTREL_RC_OK) {
      if (pzErrMsg) *pzErrMsg = save_err_msg(h);
      break;
    }
    if (pStmt == nullptr) {
      /* Only white space or a comment. */
      zSql = zLeftover ? zLeftover : zSql + strlen(zSql);
      while (isSqlSpace((unsigned char)zSql[0])) zSql++;
      continue;
    }

    if (p) {
      p->currentStmt = pStmt;
      p->rowCount = 0;
    }

    if (p && p->echoInput) {
      const char* zStmtSql = ostrel3_sql(pStmt);
      fprintf(p->outStream, "%s\n", zStmtSql ? zStmtSql : zSql);
    }

    if (p && p->autoQueryPlan) {
      const char* zStmtSql = ostrel3_sql(pStmt);
      print_query_plan(h, p, zStmtSql ? zStmtSql : zSql);
    }

    if (p && p->outputMode == MODE_Explain) {
      const char* zExplain = nullptr;
      ostrel3_test_control(OSTREL_TESTCTRL_EXPLAIN_STMT, pStmt, &zExplain);
      if (zExplain && zExplain[0]) fprintf(p->outStream, "%s", zExplain);
      explain_data_prepare(p, pStmt);
    }

    rc = ostrel3_step(pStmt);
    if (rc == OSTREL_RC_ROW) {
      if (xCallback) {
        rc = run_rows(pStmt, xCallback, p);
      } else {
        do {
          rc = ostrel3_step(pStmt);
        } while (rc == OSTREL_RC_ROW);
      }
    }

    if (p) explain_data_delete(p);

    if (p && p->showStats) display_stats(h, p, 0);

    int rc2 = ostrel3_finalize(pStmt);
    if (rc != OSTREL_RC_NOMEM) rc = rc2;
    if (rc == OSTREL_RC_OK) {
      zSql = zLeftover ? zLeftover : zSql + strlen(zSql);
      while (isSqlSpace((unsigned char)zSql[0])) zSql++;
    } else if (pzErrMsg) {
      *pzErrMsg = save_err_msg(h);
    }
    if (p) p->currentStmt = nullptr;
  }
  return rc;
}

/* ---------------------------------------------------------------------------------------
** EXPLAIN indentation.
*/

int str_in_array(const char* zStr, const char** azArray) {
  for (int i = 0; azArray[i]; i++) {
    if (strcmp(zStr, azArray[i]) == 0) return 1;
  }
  return 0;
}

void explain_data_prepare(ShellContext* p, ostrel3_statement* pSql) {
  static const char* azNext[] = {"Next",       "Prev",       "VPrev",      "VNext",
                                 "SorterNext", "NextIfOpen", "PrevIfOpen", nullptr};
  static const char* azYield[] = {"Yield", "SeekLT", "SeekGT", "RowSetRead", "Rewind", nullptr};
  static const char* azGoto[] = {"Goto", nullptr};

  const char* zSql = ostrel3_sql(pSql);
  if (zSql == nullptr) return;
  while (*zSql == ' ' || *zSql == '\t' || *zSql == '\n' || *zSql == '\f' || *zSql == '\r') {
    zSql++;
  }
  if (ostrel3_strnicmp(zSql, "explain", 7) != 0) return;

  int nAlloc = 0;
  int* abYield = nullptr;
  for (int iOp = 0; ostrel3_step(pSql) == OSTREL_RC_ROW; iOp++) {
    int iAddr = ostrel3_column_int(pSql, 0);
    const char* zOp = (const char*)ostrel3_column_text(pSql, 1);
    int p2 = ostrel3_column_int(pSql, 3);
    int p2op = p2 + (iOp - iAddr);
    if (zOp == nullptr) zOp = "";
    if (iOp >= nAlloc) {
      nAlloc += 100;
      int* aNewIndents = (int*)ostrel3_realloc(p->opIndents, nAlloc * (int)sizeof(int));
      if (aNewIndents) p->opIndents = aNewIndents;
      int* aNewYield = (int*)ostrel3_realloc(abYield, nAlloc * (int)sizeof(int));
      if (aNewYield) abYield = aNewYield;
      if (aNewIndents == nullptr || aNewYield == nullptr) {
        /* Out of memory: show this listing without indentation. */
        ostrel3_free(abYield);
        explain_data_delete(p);
        ostrel3_reset(pSql);
        return;
      }
    }
    abYield[iOp] = str_in_array(zOp, azYield);
    p->opIndents[iOp] = 0;
    p->opIndentCount = iOp + 1;

    /* Jump targets outside the rows seen so far are left alone. */
    if (str_in_array(zOp, azNext)) {
      int lo = p2op < 0 ? 0 : p2op;
      for (int i = lo; i < iOp; i++) p->opIndents[i] += 2;
    }
    if (str_in_array(zOp, azGoto) && p2op >= 0 && p2op < p->opIndentCount &&
        (abYield[p2op] || ostrel3_column_int(pSql, 2))) {
      for (int i = p2op + 1; i < iOp; i++) p->opIndents[i] += 2;
    }
  }
  p->opIndentPos = 0;
  ostrel3_free(abYield);
  ostrel3_reset(pSql);
}

void explain_data_delete(ShellContext* p) {
  ostrel3_free(p->opIndents);
  p->opIndents = nullptr;
  p->opIndentCount = 0;
  p->opIndentPos = 0;
}

/* ---------------------------------------------------------------------------------------
** Statistics.
*/

int display_stats(ostrel3_conn* h, ShellContext* p, int bReset) {
  int iCur;
  int iHiwtr;
  if (p == nullptr || p->outStream == nullptr) return 0;
  FILE* out = p->outStream;

  struct StatusLine {
    int op;
    const char* zFormat;
    int kind; /* 0: current and high-water, 1: high-water, 2: current */
  };
  static const StatusLine aStatus[] = {
      {OSTREL_STATUS_MEMORY_USED, "Memory Used:                         %d (max %d) bytes\n", 0},
      {OSTREL_STATUS_MALLOC_COUNT, "Number of Outstanding Allocations:   %d (max %d)\n", 0},
      {OSTREL_STATUS_PAGECACHE_OVERFLOW, "Number of Pcache Overflow Bytes:     %d (max %d) bytes\n",
       0},
      {OSTREL_STATUS_SCRATCH_OVERFLOW, "Number of Scratch Overflow Bytes:    %d (max %d) bytes\n",
       0},
      {OSTREL_STATUS_MALLOC_SIZE, "Largest Allocation:                  %d bytes\n", 1},
      {OSTREL_STATUS_PAGECACHE_SIZE, "Largest Pcache Allocation:           %d bytes\n", 1},
      {OSTREL_STATUS_SCRATCH_SIZE, "Largest Scratch Allocation:          %d bytes\n", 1},
  };
  for (const StatusLine& s : aStatus) {
    iHiwtr = iCur = -1;
    ostrel3_status(s.op, &iCur, &iHiwtr, bReset);
    if (s.kind == 0) {
      fprintf(out, s.zFormat, iCur, iHiwtr);
    } else {
      fprintf(out, s.zFormat, iHiwtr);
    }
  }

  if (h) {
    iHiwtr = iCur = -1;
    ostrel3_db_status(h, OSTREL_DBSTATUS_LOOKASIDE_USED, &iCur, &iHiwtr, bReset);
    fprintf(out, "Lookaside Slots Used:                %d (max %d)\n", iCur, iHiwtr);
    /* The three lookaside detail lines follow without presetting. */
    ostrel3_db_status(h, OSTREL_DBSTATUS_LOOKASIDE_HIT, &iCur, &iHiwtr, bReset);
    fprintf(out, "Successful lookaside attempts:       %d\n", iHiwtr);
    ostrel3_db_status(h, OSTREL_DBSTATUS_LOOKASIDE_MISS_SIZE, &iCur, &iHiwtr, bReset);
    fprintf(out, "Lookaside failures due to size:      %d\n", iHiwtr);
    ostrel3_db_status(h, OSTREL_DBSTATUS_LOOKASIDE_MISS_FULL, &iCur, &iHiwtr, bReset);
    fprintf(out, "Lookaside failures due to OOM:       %d\n", iHiwtr);
    iHiwtr = iCur = -1;
    ostrel3_db_status(h, OSTREL_DBSTATUS_CACHE_USED, &iCur, &iHiwtr, bReset);
    fprintf(out, "Pager Heap Usage:                    %d bytes\n", iCur);
    iHiwtr = iCur = -1;
    ostrel3_db_status(h, OSTREL_DBSTATUS_CACHE_HIT, &iCur, &iHiwtr, 1);
    fprintf(out, "Page cache hits:                     %d\n", iCur);
    iHiwtr = iCur = -1;
    ostrel3_db_status(h, OSTREL_DBSTATUS_CACHE_MISS, &iCur, &iHiwtr, 1);
    fprintf(out, "Page cache misses:                   %d\n", iCur);
    iHiwtr = iCur = -1;
    ostrel3_db_status(h, OSTREL_DBSTATUS_CACHE_WRITE, &iCur, &iHiwtr, 1);
    fprintf(out, "Page cache writes:                   %d\n", iCur);
    iHiwtr = iCur = -1;
    ostrel3_db_status(h, OSTREL_DBSTATUS_SCHEMA_USED, &iCur, &iHiwtr, bReset);
    fprintf(out, "Schema Heap Usage:                   %d bytes\n", iCur);
    iHiwtr = iCur = -1;
    ostrel3_db_status(h, OSTREL_DBSTATUS_STMT_USED, &iCur, &iHiwtr, bReset);
    fprintf(out, "Statement Heap/Lookaside Usage:      %d bytes\n", iCur);
  }

  if (h && p->currentStmt) {
    ostrel3_statement* s = p->currentStmt;
    fprintf(out, "Fullscan Steps:                      %d\n",
            ostrel3_stmt_status(s, OSTREL_STMTSTATUS_FULLSCAN_STEP, bReset));
    fprintf(out, "Sort Operations:                     %d\n",
            ostrel3_stmt_status(s, OSTREL_STMTSTATUS_SORT, bReset));
    fprintf(out, "Autoindex Inserts:                   %d\n",
            ostrel3_stmt_status(s, OSTREL_STMTSTATUS_AUTOINDEX, bReset));
    fprintf(out, "Virtual Machine Steps:               %d\n",
            ostrel3_stmt_status(s, OSTREL_STMTSTATUS_VM_STEP, bReset));
  }
  return 0;
}

/* ---------------------------------------------------------------------------------------
** Timer.
*/

static struct rusage sBegin;
static ostrel3_int64 iBegin;
static ostrel3_vfs* clockVfs = nullptr;

/* Milliseconds since the Julian-day epoch, from the engine's default layer. */
static ostrel3_int64 timeOfDay(void) {
  if (clockVfs == nullptr) clockVfs = ostrel3_vfs_find(nullptr);
  if (clockVfs == nullptr) {
    /* No layer to ask: fall back on the system clock, in the same epoch. */
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (ostrel3_int64)tv.tv_sec * 1000 + tv.tv_usec / 1000 + 210866760000000LL;
  }
  ostrel3_int64 t = 0;
  if (clockVfs->iVersion >= 1 && clockVfs->xCurrentTimeInt64 != nullptr) {
    clockVfs->xCurrentTimeInt64(clockVfs, &t);
  } else {
    double r = 0.0;
    clockVfs->xCurrentTime(clockVfs, &r);
    t = (ostrel3_int64)(r * 86400000.0);
  }
  return t;
}

static double timeDiff(struct timeval* pStart, struct timeval* pEnd) {
  return (double)(pEnd->tv_usec - pStart->tv_usec) * 0.000001 +
         (double)(pEnd->tv_sec - pStart->tv_sec);
}

void beginTimer(void) {
  if (enableTimer) {
    getrusage(RUSAGE_SELF, &sBegin);
    iBegin = timeOfDay();
  }
}

void endTimer(void) {
  if (enableTimer) {
    ostrel3_int64 iEnd = timeOfDay();
    struct rusage sEnd;
    getrusage(RUSAGE_SELF, &sEnd);
    printf("Run Time: real %.3f user %f sys %f\n", (double)(iEnd - iBegin) * 0.001,
           timeDiff(&sBegin.ru_utime, &sEnd.ru_utime), timeDiff(&sBegin.ru_stime, &sEnd.ru_stime));
  }
}
