/*
** shell.h: the state of the ostrel3 shell and its core: program entry, start-up, the
** command-line options and the read-evaluate loop.
**
** One ShellContext lives for the whole run; main owns it and hands its address to every
** operation (input loop, statement runner, row renderer, meta-commands). The record is plain
** data (C-level types and fixed buffers) so that three listing commands can take a shallow
** copy, change display fields in it and drop it without closing anything.
**
** Ownership: the record owns the connection (conn, mirrored in the global db), insertTable
** (heap), the redirected output, log and trace streams, ownedFilename (engine-allocated) and
** opIndents (engine-allocated, only while an EXPLAIN statement is rendered). dbFilename never
** owns its text.
**
** Threads: the shell is single-threaded. The SIGINT handler touches only seenInterrupt and
** db, both safe to use from a signal handler.
*/
#ifndef OSTREL_SHELL_H
#define OSTREL_SHELL_H

#include <atomic>
#include <csignal>
#include <cstdio>

#include "ostrel3.h"

/* The nine output modes, numbered in the order of modeDescr. */
enum OutputMode {
  MODE_Line = 0,
  MODE_Column = 1,
  MODE_List = 2,
  MODE_Semi = 3,
  MODE_Html = 4,
  MODE_Insert = 5,
  MODE_Tcl = 6,
  MODE_Csv = 7,
  MODE_Explain = 8,
};
extern const char* const modeDescr[9];

/* Column widths exist for the first 100 result columns only. */
#define SHELL_MAX_WIDTHS 100

/* What .explain saves and restores. valid is set while explain mode entered with .explain
** is in force. */
struct SavedDisplaySettings {
  int valid;
  int outputMode;
  int showHeaders;
  int columnWidths[SHELL_MAX_WIDTHS];
};

struct ShellContext {
  ostrel3_conn* conn;                 /* the connection; null until the first need */
  int echoInput;                      /* echo input lines and statements */
  int autoQueryPlan;                  /* print the query plan before each statement */
  int showStats;                      /* print engine counters after each statement */
  int onceCount;                      /* countdown of .once; output returns to stdout at 0 */
  int rowCount;                       /* rows rendered for the current statement */
  FILE* outStream;                    /* where results go; never null once main set it */
  FILE* traceStream;                  /* .trace target or null */
  int errorCount;                     /* failures met while dumping */
  int outputMode;                     /* an OutputMode */
  int writableSchemaOn;               /* the dump turned writable_schema on */
  int showHeaders;                    /* print column names */
  char* insertTable;                  /* quoted table name of insert mode (heap) or null */
  char fieldSeparator[20];            /* at most 19 bytes of text */
  int columnWidths[SHELL_MAX_WIDTHS]; /* requested widths: 0 automatic, <0 right-justified */
  int shownWidths[SHELL_MAX_WIDTHS];  /* widths in effect for the current statement */
  char nullText[20];                  /* text shown for NULL; at most 19 bytes */
  SavedDisplaySettings savedDisplay;
  char outputName[1024];          /* current output target; "" is standard output, "|cmd" a pipe */
  const char* dbFilename;         /* database name to open; not owned */
  char* ownedFilename;            /* engine-allocated copy given to .open, or null */
  ostrel3_statement* currentStmt; /* statement being stepped, or null */
  FILE* logStream;                /* .log target or null */
  int* opIndents;                 /* EXPLAIN indentation per row (engine-allocated) or null */
  int opIndentCount;              /* entries in opIndents */
  int opIndentPos;                /* entry for the next row displayed */
};

/* Process-wide globals. */
extern std::atomic<ostrel3_conn*> db; /* last connection made by open_db; read by SIGINT */
extern int bail_on_error;
extern int stdin_is_interactive;
extern volatile sig_atomic_t seenInterrupt; /* SIGINTs not yet acknowledged */
extern const char* zShellStatic;            /* what shellstatic() returns */
extern int enableTimer;
extern char mainPrompt[20];
extern char continuePrompt[20];
extern const char* Argv0;

/* Byte length of z masked to 30 bits. */
int strlen30(const char* z);

/* Fills p with its defaults and configures the engine (log callback, URI names, single
** thread). Called once, before any engine call but the version check. */
void main_init(ShellContext* p);

/* Opens the database named by p->dbFilename unless p->conn is set. keepAlive 0: a failure
** writes the message and exits with status 1; 1: the failure is reported and the caller goes
** on, with whatever handle the engine gave back left in p->conn. */
void open_db(ShellContext* p, int keepAlive);

/* The SQL function shellstatic(): returns zShellStatic as text (NULL when unset). */
void shellstaticFunc(ostrel3_context* ctx, int argc, ostrel3_value** argv);

/* The home directory (cached for the run; callers do not free it), or null. */
char* find_home_dir(void);

/* Runs the init file (initFile, or ~/.ostrelrc when null). Returns 0, 1 (no home directory)
** or the result of process_input on the file. */
int process_ostrelrc(ShellContext* p, const char* initFile);

/* Writes zText to standard output in bold. */
void printBold(const char* zText);

/* The read-evaluate loop: in null reads the terminal through the line editor with prompts;
** otherwise lines come from the stream. Returns 1 when any SQL text or meta-command failed. */
int process_input(ShellContext* p, FILE* in);

/* Helpers of the input loop, exposed for the tests. */
char* local_getline(char* prior, FILE* in);
char* one_input_line(FILE* in, char* prior, int isContinuation);
int line_contains_semicolon(const char* z, int n);
int _all_whitespace(const char* z);
int line_is_command_terminator(const char* zLine);
int line_is_complete(char* zSql, int nSql);

/* The SIGINT handler: counts the signal, interrupts the running statement, and ends the
** program with status 1 at the third unacknowledged signal. */
void interrupt_handler(int sig);

#endif /* OSTREL_SHELL_H */
