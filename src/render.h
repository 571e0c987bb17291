/*
** render.h: the row renderer and the value writers.
**
** shell_callback writes one result row to p->outStream in p->outputMode. It keeps no state of
** its own: the header flag (rowCount), the widths in effect (shownWidths) and the EXPLAIN
** indentation position live in the ShellContext. It never fails and always returns 0; write
** errors on the stream are ignored.
*/
#ifndef OSTREL_RENDER_H
#define OSTREL_RENDER_H

#include <cstdio>

#include "shell.h"

/* Renders one row. azArg null: print only what comes before the first row (header). aiType
** null: no column types (the ostrel3_exec path). */
int shell_callback(void* pArg, int nArg, char** azArg, char** azCol, int* aiType);

/* X'..' with two lower-case hex digits per byte. */
void output_hex_blob(FILE* out, const void* pBlob, int nBlob);
/* An SQL string literal: single quotes, inner single quotes doubled. */
void output_quoted_string(FILE* out, const char* z);
/* A double-quoted text with backslash escapes; non-printable bytes as \ooo. */
void output_c_string(FILE* out, const char* z);
/* HTML text with < & > " ' replaced by entities; null writes nothing. */
void output_html_string(FILE* out, const char* z);
/* One CSV field to p->outStream (nullText for null), then the separator when bSep is set. */
void output_csv(ShellContext* p, const char* z, int bSep);
/* Non-zero when z is a plain decimal number: [+-]digits[.digits][(e|E)[+-]digits]. */
int isNumber(const char* z);
/* Sets p->insertTable to zName, single-quoted when it is not a plain identifier; null frees
** it. Out of memory ends the program with status 1. */
void set_table_name(ShellContext* p, const char* zName);

#endif /* OSTREL_RENDER_H */
