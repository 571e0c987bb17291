/*
** meta.h: the meta-commands (lines beginning with ".") and their shared parts: dispatch
** through one constant command table, the argument parsers, output redirection and logging.
**
** do_meta_command writes NUL bytes into the line it is given (words point into it and are
** valid only during the call). Messages go to standard error; listings to p->outStream.
*/
#ifndef OSTREL_META_H
#define OSTREL_META_H

#include <cstdio>

#include "shell.h"

/* Runs one meta-command line. Returns 0 (done), 1 (failed, after a message) or 2 (quit);
** .tables may return an engine result code. */
int do_meta_command(char* zLine, ShellContext* p);

/* Argument parsers shared by the meta-commands. */
void resolve_backslashes(char* z);
int hexDigitValue(char c);
ostrel3_int64 integerValue(const char* zArg);
int booleanValue(const char* zArg);

/* The text written by .help. */
extern const char zHelp[];

/* Output targets (output.cpp). output_file_open gives stdout for "stdout", stderr for
** "stderr", null for "off", otherwise a file opened "wb" (null after a message when it cannot
** be opened). output_file_close closes any stream but null, stdout and stderr. output_reset
** closes the current target and sends output to standard output again. */
FILE* output_file_open(const char* zFile);
void output_file_close(FILE* f);
void output_reset(ShellContext* p);

/* Input files (files.cpp): a file opened "rb" for .read and .import; null when it cannot be
** opened or is a directory, which opens but yields nothing. */
FILE* input_file_open(const char* zFile);

/* Engine log callback (argument: the ShellContext) and trace callback (argument: the
** trace stream). */
void shellLog(void* pArg, int iErrCode, const char* zMsg);
void sql_trace_callback(void* pArg, const char* z);

/* Counts its calls so that a debugger can stop at .breakpoint. */
void test_breakpoint(void);

/* A meta-command branch: the record, the word count and the words (word 0 is the command
** word). Sets *pEndAtOnce when the command must skip the .once countdown. */
typedef int (*MetaHandler)(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce);

/* Branches implemented outside meta.cpp. */
int meta_output(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce); /* .output .once */
int meta_log(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce);
int meta_trace(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce);
int meta_open(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce);
int meta_backup(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce); /* .backup .save */
int meta_restore(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce);
int meta_read(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce);
int meta_load(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce);
int meta_databases(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce);
int meta_vfsname(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce);
int meta_system(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce); /* .shell .system */
int meta_timeout(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce);
int meta_tables(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce);
int meta_indices(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce);
int meta_schema(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce);
int meta_testctrl(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce);
int meta_breakpoint(ShellContext* p, int nArg, char** azArg, int* pEndAtOnce);

#endif /* OSTREL_META_H */
