/*
** exec.h: the statement runner, EXPLAIN indentation, statistics and the run-time timer.
**
** shell_exec runs SQL text one statement at a time on a connection and hands every result
** row to a row callback. Value and name texts passed to the callback belong to the engine and
** stay valid only until the next step: callbacks must not keep them. Error texts handed back
** are engine-allocated; the caller frees them with ostrel3_free.
*/
#ifndef OSTREL_EXEC_H
#define OSTREL_EXEC_H

#include "shell.h"

/* Row callback: the record, the column count, the value texts (null entry for NULL), the
** column names and the column types (or null). Non-zero asks to stop the statement. */
typedef int (*ShellRowCallback)(void* pArg, int nArg, char** azArg, char** azCol, int* aiType);

/* Runs every statement of zSql in order, stopping at the first failure. Returns
** OSTREL_RC_OK or the failure's code; *pzErrMsg (when pzErrMsg is not null) is set to null
** first and, on failure, to an engine-allocated copy of the engine's message. */
int shell_exec(ostrel3_conn* db, const char* zSql, ShellRowCallback xCallback, ShellContext* p,
               char** pzErrMsg);

/* Adapts shell_callback to the ostrel3_exec callback shape (no type array). */
int callback(void* pArg, int nArg, char** azArg, char** azCol);

/* An ostrel3_malloc copy of ostrel3_errmsg(db), or null when out of memory. */
char* save_err_msg(ostrel3_conn* db);

/* EXPLAIN indentation (explain mode only). prepare steps an EXPLAIN statement once through,
** fills p->opIndents and resets the statement; delete frees the array. */
void explain_data_prepare(ShellContext* p, ostrel3_statement* pSql);
void explain_data_delete(ShellContext* p);
int str_in_array(const char* zStr, const char** azArray);

/* Writes the 21-line statistics report (fewer without a connection or statement). Returns 0. */
int display_stats(ostrel3_conn* db, ShellContext* p, int bReset);

/* Run-time report around each SQL text; both do nothing while enableTimer is 0. */
void beginTimer(void);
void endTimer(void);

#endif /* OSTREL_EXEC_H */
