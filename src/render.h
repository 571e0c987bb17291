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
/* As shell_callback, with anLen[i] the length of azArg[i] for each non-null value (anLen null:
** the lengths are measured here). In list, semi, column and explain modes exactly anLen[i]
** bytes of each value are read, so those values need no terminating zero; the other modes
** read terminated texts. */
int shell_render_row(ShellContext* p, int nArg, char** azArg, const size_t* anLen, char** azCol,
                     int* aiType);

/* Row batching. Between render_batch_begin(out) and render_batch_end(), what the renderer and
** the value writers write to out is gathered in one large block, handed to the stream when
** the block fills and when the batch ends, instead of once per row. Whatever else writes to
** any stream while a batch is open calls render_batch_flush first, so that the bytes keep
** their order. begin returns false (and opens nothing) when a batch is already open. */
bool render_batch_begin(FILE* out);
/* Whether rows written to out may be batched: not for standard error nor a terminal, where
** each row shows as it comes. The answer for a stream is remembered until
** render_stream_forget, which whoever opens or closes an output stream calls. */
bool render_stream_batchable(FILE* out);
void render_stream_forget(void);
void render_batch_flush(void);
void render_batch_end(void);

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
