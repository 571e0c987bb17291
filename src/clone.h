/*
** clone.h: .clone, which copies the current database into a new file entry by entry and row
** by row, so that a damaged database can be salvaged.
**
** Schema entries are re-created in the new file from their stored SQL, tables first; every
** row is read and inserted on its own, a row that cannot be inserted is reported and skipped,
** and a read that stops on damage resumes from the other end in descending rowid order.
** Everything is written inside one exclusive transaction on the new file.
**
** The destination connection exists only inside tryToClone. Progress ("name... done" and a
** spinner every 10000 rows) goes to standard output; messages to standard error.
*/
#ifndef OSTREL_CLONE_H
#define OSTREL_CLONE_H

#include "shell.h"

/* The .clone branch of the command table. Returns 1 after the usage message, else 0 whatever
** happened during the copy. */
int meta_clone(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce);

/* Copies the current database into the new file zNewDb; refuses a file that exists. */
void tryToClone(ShellContext* p, const char* zNewDb);

/* Re-creates in newDb every schema entry matching the SQL condition zWhere, calling xForEach
** (when given) for each after its CREATE ran, also when the CREATE failed. */
void tryToCloneSchema(ShellContext* p, ostrel3_conn* newDb, const char* zWhere,
                      void (*xForEach)(ShellContext*, ostrel3_conn*, const char*));

/* Copies every readable row of zTable into the same-named table of newDb. */
void tryToCloneData(ShellContext* p, ostrel3_conn* newDb, const char* zTable);

#endif /* OSTREL_CLONE_H */
