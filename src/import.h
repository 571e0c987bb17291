/*
** import.h: .import, which loads delimited text (a one-byte separator, double-quoted fields)
** from a file or a command's output into a table, and the field reader under it.
**
** The reader reads bytes from a buffered stream one at a time and knows nothing of character
** encodings. It never opens or closes the stream; the caller owns it. Its field buffer is
** engine-allocated, reused for every field and only grows; the caller frees it with
** ostrel3_free when done. Running out of memory for the buffer ends the program with status
** 1 after "out of memory".
**
** Threads: one. seenInterrupt, set by the SIGINT handler, is read once when each field
** begins; a field already being read is finished first.
*/
#ifndef OSTREL_IMPORT_H
#define OSTREL_IMPORT_H

#include <cstdio>

#include "shell.h"

struct CsvFieldReader {
  const char* fileName; /* name used in messages: the file, or "<pipe>"; not owned */
  FILE* inStream;       /* where bytes come from; not owned */
  char* fieldText;      /* the current field, NUL-terminated after each read; engine-allocated */
  int fieldLength;      /* bytes in the current field */
  int fieldCapacity;    /* allocated size of fieldText; always > fieldLength */
  int lineNumber;       /* line being read; one more for every newline byte, quoted ones too */
  int terminator;       /* what ended the last field: separatorChar, 10, or -1 (end of input) */
  int separatorChar;    /* the separator, a byte value 0..255 */
};

/* Appends the low 8 bits of c to the field, growing the buffer (2 x size + 100) when needed. */
void csv_append_char(CsvFieldReader* p, int c);

/* Reads the next field. Returns fieldText (valid until the next read), or null when the input
** ended before the field began or an interrupt was seen. terminator tells what ended the
** field in every case. Malformed quoting is reported on standard error with the file name
** and line, and reading goes on. */
char* csv_read_one_field(CsvFieldReader* p);

/* The .import branch of the command table. Returns 0 after the usage message, 1 after a
** failure that ends the command (which then skips the .once countdown through *pEndAtOnce),
** and otherwise the engine code of the last row's INSERT (0 when it went in). */
int meta_import(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce);

#endif /* OSTREL_IMPORT_H */
