/*
** dump.h: .dump, which writes the current database (or the tables whose names match a LIKE
** pattern) to p->outStream as SQL text that rebuilds it, inside one transaction.
**
** The dump carries on through damage: a table or schema query that fails with
** OSTREL_RC_CORRUPT is written as a comment and read once more in descending rowid order, so
** the rows stored beyond the damaged spot still come out. Other failures are written into the
** dump as comments, counted in p->errorCount, and turn the last line into a ROLLBACK.
**
** Every line of the dump, the error comments included, goes to p->outStream; only the usage
** message goes to standard error. Query texts built here live on the process heap and are
** freed by the routine that built them; engine texts are freed with ostrel3_free.
*/
#ifndef OSTREL_DUMP_H
#define OSTREL_DUMP_H

#include "shell.h"

/* The .dump branch of the command table. Returns 0 (also when the dump ends with the ROLLBACK
** line) or 1 after the usage message. */
int meta_dump(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce);

/* Appends zAppend to zIn (a malloc'd text, or null for empty) and returns the enlarged text,
** which replaces zIn; with quote non-zero, zAppend is written between two quote characters
** with every quote character inside it doubled. Returns null when memory runs out (zIn is
** then freed, so the caller only drops its pointer). */
char* appendText(char* zIn, const char* zAppend, char quote);

/* Runs zSelect, whose result rows are SQL statements, and writes each row (columns joined by
** ",") to p->outStream, with zFirstRow written once before the first row when given. Returns
** 0, or the engine code of the failure, which is written into the dump as a comment. */
int run_table_dump_query(ShellContext* p, const char* zSelect, const char* zFirstRow);

/* Runs zQuery over the schema table (columns name, type, sql) through dump_callback; on
** corruption writes a comment and runs it again in descending rowid order. Returns the
** engine code; OSTREL_RC_CORRUPT when damage was met and the retry succeeded. */
int run_schema_dump_query(ShellContext* p, const char* zQuery);

/* Writes one schema entry and its table's rows. The ostrel3_exec row callback; pArg is the
** ShellContext. Returns 0 to go on, 1 to stop the schema query. */
int dump_callback(void* pArg, int nArg, char** azArg, char** azCol);

#endif /* OSTREL_DUMP_H */
