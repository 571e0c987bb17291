/*
** shell.cpp: program entry, shell state and connection, command-line options and the
** read-evaluate loop of the ostrel3 shell.
*/
#include "shell.h"

#include <fcntl.h>
#include <pwd.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "exec.h"
#include "meta.h"
#include "render.h"

// Drives the shell from start to exit. main prepares descriptors and state, scans the arguments
// for the database name and early settings, runs the init file, scans again for display options,
// then runs one command or enters process_input. That loop gathers lines in a buffer until the
// engine finds the statement complete, and passes it to shell_exec with the row renderer as
// callback. The ShellContext carries connection and display settings throughout, while globals
// serve the prompts, the signal handler and the SQL function shellstatic. open_db must run before
// a connection is used, and copies the handle into db for the handler.
const char* const modeDescr[9] = {"line",   "column", "list", "semi",   "html",
                                  "insert", "tcl",    "csv",  "explain"};

// Atomic because the SIGINT handler may load it while the main program stores it. Null means there
// is nothing to interrupt.
std::atomic<ostrel3_conn*> db{nullptr};
int bail_on_error = 0;
int stdin_is_interactive = 1;
// Interrupts since the last reset; process_input resets it when the next keyboard line arrives.
volatile sig_atomic_t seenInterrupt = 0;
// Borrowed text returned by shellstatic(). Whoever sets it keeps the text alive for the query and
// puts null back afterwards.
const char* zShellStatic = nullptr;
int enableTimer = 0;
char mainPrompt[20];
char continuePrompt[20];
const char* Argv0 = nullptr;

// An atomic that used a lock could deadlock if the signal arrived while the interrupted code held
// it.
static_assert(std::atomic<ostrel3_conn*>::is_always_lock_free,
              "the connection handle must be readable from the SIGINT handler");

// The mask keeps 30 bits, so the result is never negative and small additions to it cannot
// overflow an int. A length of 2^30 + 5 would come back as 5.
int strlen30(const char* z) {
  return (int)(strlen(z) & 0x3fffffff);
}

/* ---------------------------------------------------------------------------------------
** State and connection.
*/

void main_init(ShellContext* p) {
  // Zeroing leaves conn, dbFilename and outStream null. main fills in the last two, and open_db
  // reads a null conn as "not opened yet".
  memset(p, 0, sizeof(*p));
  p->outputMode = MODE_List;
  // Two bytes: the separator and its terminating zero.
  memcpy(p->fieldSeparator, "|", 2);
  p->showHeaders = 0;
  // These engine-wide settings are made ahead of the ostrel3_initialize calls in open_db and
  // process_ostrelrc, as is the mmap size in main's first pass.
  ostrel3_config(OSTREL_CONFIG_URI, 1);
  ostrel3_config(OSTREL_CONFIG_LOG, shellLog, (void*)p);
  ostrel3_snprintf(sizeof(mainPrompt), mainPrompt, "ostrel> ");
  ostrel3_snprintf(sizeof(continuePrompt), continuePrompt, "   ...> ");
  ostrel3_config(OSTREL_CONFIG_SINGLETHREAD);
}

void shellstaticFunc(ostrel3_context* ctx, int argc, ostrel3_value** argv) {
  (void)argc;
  (void)argv;
  /* The function is registered without arguments; outside .dump, .indices and .schema the
  ** text is unset and the answer is NULL. */
  if (zShellStatic == nullptr) {
    ostrel3_result_null(ctx);
  } else {
    // OSTREL_STATIC tells the engine that the text stays put, so zShellStatic must not be freed or
    // altered while the query runs.
    ostrel3_result_text(ctx, zShellStatic, -1, OSTREL_STATIC);
  }
}

// Does nothing when a connection exists, so callers invoke it freely before using p->conn. With
// keepAlive 0 a failure ends the program, which is why callers here do not test the connection;
// otherwise the function returns and the caller has to check.
void open_db(ShellContext* p, int keepAlive) {
  if (p->conn != nullptr) return;
  ostrel3_initialize();
  // The return code is not used: success is judged from the handle's own error code below.
  ostrel3_open(p->dbFilename, &p->conn);
  db = p->conn;
  ostrel3_conn* h = p->conn;
  if (h != nullptr && ostrel3_errcode(h) == OSTREL_RC_OK) {
    ostrel3_create_function(h, "shellstatic", 0, OSTREL_UTF8, nullptr, shellstaticFunc, nullptr,
                            nullptr);
  }
  // The error code is read again, so this one branch handles a failed open as well as a failed
  // registration of shellstatic.
  if (h == nullptr || ostrel3_errcode(h) != OSTREL_RC_OK) {
    fprintf(stderr, "Error: unable to open database \"%s\": %s\n", p->dbFilename,
            ostrel3_errmsg(h));
    if (keepAlive == 0) exit(1);
    return;
  }
  ostrel3_enable_load_extension(h, 1);
}

/* ---------------------------------------------------------------------------------------
** Input loop.
*/

/* local_getline, also handing back the length of the line it returns, so that the input loop
** need not measure it again. */
static char* read_stream_line(char* zLine, FILE* in, int* pnLine) {
  // A non-null zLine must be a heap buffer of at least 100 bytes. Buffers returned by this
  // function qualify, because growth from 0 starts at 100; the true capacity is not remembered
  // between calls.
  int nLine = zLine == nullptr ? 0 : 100;
  int n = 0;
  while (1) {
    // Guarantees at least 100 free bytes for fgets. Capacity goes 100, 300, 700: at n = 99 the
    // test 199 > 100 enlarges the buffer to 300.
    if (n + 100 > nLine) {
      if (nLine > (INT_MAX - 100) / 2) {
        /* A line this long cannot be measured in an int: treated as running out of memory. */
        free(zLine);
        return nullptr;
      }
      nLine = nLine * 2 + 100;
      char* zNew = (char*)realloc(zLine, nLine);
      if (zNew == nullptr) {
        free(zLine);
        return nullptr;
      }
      zLine = zNew;
    }
    if (fgets(&zLine[n], nLine - n, in) == nullptr) {
      // Nothing read means end of input. With n above 0 the last line merely lacks a newline and
      // is still returned.
      if (n == 0) {
        free(zLine);
        return nullptr;
      }
      // After a read error the contents of the buffer are not defined, so the text is cut again at
      // the last known length.
      zLine[n] = 0;
      break;
    }
    // Measures only the newly read piece, which keeps long lines linear in cost.
    n += (int)strlen(&zLine[n]);
    // Removes the newline and one carriage return before it, so "a\r\n" becomes "a". A piece
    // without a newline sends the loop round for more.
    if (n > 0 && zLine[n - 1] == '\n') {
      n--;
      if (n > 0 && zLine[n - 1] == '\r') n--;
      zLine[n] = 0;
      break;
    }
  }
  *pnLine = n & 0x3fffffff; /* as strlen30 measures it */
  return zLine;
}

// Takes over zLine, which may be null: the result can be the same buffer or a moved one, and on a
// null return the old buffer is already freed. Callers must drop their old pointer.
char* local_getline(char* zLine, FILE* in) {
  int nLine;
  return read_stream_line(zLine, in, &nLine);
}

/* one_input_line, also handing back the strlen30 length of the line it returns. */
static char* next_input_line(FILE* in, char* zPrior, int isContinuation, int* pnLine) {
  if (in != nullptr) return read_stream_line(zPrior, in, pnLine);
  // readline allocates its own result, so the previous line cannot be reused as it is for a
  // stream.
  free(zPrior);
  char* zResult = readline(isContinuation ? continuePrompt : mainPrompt);
  if (zResult && *zResult) add_history(zResult);
  *pnLine = zResult ? strlen30(zResult) : 0;
  return zResult;
}

char* one_input_line(FILE* in, char* zPrior, int isContinuation) {
  int nLine;
  return next_input_line(in, zPrior, isContinuation, &nLine);
}

// Looks at N bytes only, so the caller can test just the text it added. A hit may lie inside a
// string or comment; it merely tells when asking ostrel3_complete is worthwhile.
int line_contains_semicolon(const char* z, int N) {
  return N > 0 && memchr(z, ';', (size_t)N) != nullptr;
}

// Takes an unsigned char so that bytes above 127 do not turn negative, and does not depend on the
// locale.
static int isShellSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns 1 when z holds nothing but white space and finished comments. A line comment may end
// with the text, but an unclosed block comment gives 0, so process_input stores that line and
// waits for the closing mark.
int _all_whitespace(const char* z) {
  for (; *z; z++) {
    if (isShellSpace((unsigned char)*z)) continue;
    if (*z == '/' && z[1] == '*') {
      z += 2;
      while (*z && (*z != '*' || z[1] != '/')) z++;
      if (*z == 0) return 0;
      // Moves from the star to the slash; the loop's own increment then steps past the slash.
      z++;
      continue;
    }
    if (*z == '-' && z[1] == '-') {
      z += 2;
      while (*z && *z != '\n') z++;
      if (*z == 0) return 1;
      continue;
    }
    return 0;
  }
  return 1;
}

int line_is_command_terminator(const char* zLine) {
  while (isShellSpace((unsigned char)*zLine)) zLine++;
  // For a line that opens a block comment, the rest starts with a star, so it is not mistaken for
  // a lone slash.
  if (zLine[0] == '/' && _all_whitespace(&zLine[1])) return 1;
  // Only white space or comments may follow: "GO -- run" is accepted, "gone" is not, because "ne"
  // remains.
  if ((zLine[0] == 'g' || zLine[0] == 'G') && (zLine[1] == 'o' || zLine[1] == 'O') &&
      _all_whitespace(&zLine[2])) {
    return 1;
  }
  return 0;
}

// Asks whether the buffer would be complete with a semicolon added, then restores it. It needs two
// writable bytes from zSql[nSql], which the +2 in process_input's size test provides. For "select
// 'a" the answer is 0, so a following "go" stays part of the string. A null buffer counts as
// complete.
int line_is_complete(char* zSql, int nSql) {
  if (zSql == nullptr) return 1;
  zSql[nSql] = ';';
  zSql[nSql + 1] = 0;
  int rc = ostrel3_complete(zSql);
  zSql[nSql] = 0;
  return rc;
}

void interrupt_handler(int sig) {
  (void)sig;
  // The third interrupt without a reset ends the program; the first two only ask the engine to
  // stop.
  seenInterrupt = seenInterrupt + 1;
  /* _exit, not exit: the handler may have interrupted the stream library itself. */
  if (seenInterrupt > 2) _exit(1);
  // Loaded once, so the null test and the call use the same handle.
  ostrel3_conn* h = db.load();
  if (h != nullptr) ostrel3_interrupt(h);
}

// Reads from in, or from the keyboard when in is null, and returns 1 if a command or statement
// failed, else 0. Both buffers are local, so an unfinished statement in the init file does not
// leak into the main input.
int process_input(ShellContext* p, FILE* in) {
  char* zLine = nullptr;
  char* zSql = nullptr;
  int nAlloc = 0;
  int nSql = 0;
  int nSqlPrior = 0;
  int lineno = 0;
  int startline = 0;
  int errCnt = 0;
  char zPrefix[100];
  char* zErrMsg = nullptr;

  // Under -bail the first error stops a script or batch input, but a person at the keyboard can
  // carry on.
  while (errCnt == 0 || !bail_on_error || (in == nullptr && stdin_is_interactive)) {
    // Shows pending results before the loop waits for the next line.
    fflush(p->outStream);
    int nLine = 0;
    zLine = next_input_line(in, zLine, nSql > 0, &nLine);
    if (zLine == nullptr) {
      /* End of input. */
      if (stdin_is_interactive) printf("\n");
      break;
    }
    // An interrupt ends a script, and the flag stays set, so a further script stops at its first
    // line too. At the keyboard it is cleared and the line just read is used.
    if (seenInterrupt) {
      if (in != nullptr) break;
      seenInterrupt = 0;
    }
    lineno++;
    // Applies only between statements; a blank line inside one is stored, since it may belong to a
    // string.
    if (nSql == 0 && _all_whitespace(zLine)) {
      if (p->echoInput) printf("%s\n", zLine);
      continue;
    }
    // A leading dot marks a command only when no statement is pending, so a continuation line such
    // as ".5" remains SQL.
    if (zLine[0] == '.' && nSql == 0) {
      if (p->echoInput) {
        /* Out now, so that the command's own messages follow it. */
        printf("%s\n", zLine);
        fflush(stdout);
      }
      int rc = do_meta_command(zLine, p);
      // Status 2 asks for the loop to end and is not counted as an error.
      if (rc == 2) break;
      if (rc) errCnt++;
      continue;
    }
    if (line_is_command_terminator(zLine) && line_is_complete(zSql, nSql)) {
      // The terminator becomes a plain semicolon, so the code below needs no special case. nLine
      // has to follow, because the copies rely on it.
      memcpy(zLine, ";", 2);
      nLine = 1;
    }
    // The 2 covers the joining newline and the terminating zero. The sum is taken in long long so
    // that it cannot overflow: a first line of 8 bytes gives 10 >= 0 and allocates 108.
    if (nSql + (long long)nLine + 2 >= nAlloc) {
      /* A statement that would outgrow an int is refused like one that outgrows memory. */
      char* zNew = nullptr;
      if (nSql + (long long)nLine + 100 <= INT_MAX) {
        nAlloc = nSql + nLine + 100;
        zNew = (char*)realloc(zSql, nAlloc);
      }
      if (zNew == nullptr) {
        fprintf(stderr, "Error: out of memory\n");
        exit(1);
      }
      zSql = zNew;
    }
    // Marks where the new text begins, so the semicolon search skips what earlier lines already
    // failed on.
    nSqlPrior = nSql;
    if (nSql == 0) {
      int i;
      for (i = 0; zLine[i] && isShellSpace((unsigned char)zLine[i]); i++) {
      }
      // Drops leading white space and copies nLine + 1 - i bytes, the last being the terminating
      // zero.
      memcpy(zSql, zLine + i, nLine + 1 - i);
      startline = lineno;
      nSql = nLine - i;
    } else {
      zSql[nSql++] = '\n';
      memcpy(zSql + nSql, zLine, nLine + 1);
      nSql += nLine;
    }
    // The cheap search comes first: ostrel3_complete scans the whole buffer and would otherwise
    // run for each line of a long statement.
    if (nSql && line_contains_semicolon(&zSql[nSqlPrior], nSql - nSqlPrior) &&
        ostrel3_complete(zSql)) {
      // Restarts the renderer's header flag, so this input can print its own header.
      p->rowCount = 0;
      open_db(p, 0);
      beginTimer();
      int rc = shell_exec(p->conn, zSql, shell_callback, p, &zErrMsg);
      endTimer();
      if (rc || zErrMsg) {
        /* Results of the statements before the failing one, and the run-time line, come out
        ** before the message. */
        fflush(p->outStream);
        if (p->outStream != stdout) fflush(stdout);
        if (in != nullptr || !stdin_is_interactive) {
          ostrel3_snprintf(sizeof(zPrefix), zPrefix, "Error: near line %d:", startline);
        } else {
          ostrel3_snprintf(sizeof(zPrefix), zPrefix, "Error:");
        }
        if (zErrMsg != nullptr) {
          fprintf(stderr, "%s %s\n", zPrefix, zErrMsg);
          ostrel3_free(zErrMsg);
          // Cleared after freeing; otherwise the next statement would appear to have failed and
          // the text would be freed twice.
          zErrMsg = nullptr;
        } else {
          fprintf(stderr, "%s %s\n", zPrefix, ostrel3_errmsg(p->conn));
        }
        errCnt++;
      }
      // Only the length is reset; the allocation is kept for the next statement.
      nSql = 0;
      // A redirection meant for one statement ends here, whether the statement succeeded or
      // failed.
      if (p->onceCount) {
        output_reset(p);
        p->onceCount = 0;
      }
    } else if (nSql && _all_whitespace(zSql)) {
      if (p->echoInput) printf("%s\n", zSql);
      nSql = 0;
    }
  }
  if (nSql) {
    if (!_all_whitespace(zSql)) fprintf(stderr, "Error: incomplete SQL: %s\n", zSql);
  }
  free(zSql);
  free(zLine);
  return errCnt > 0;
}

/* ---------------------------------------------------------------------------------------
** Start-up helpers.
*/

char* find_home_dir(void) {
  // The result is cached and shared, so callers must not free it. A failed lookup is not cached
  // and is tried again on the next call.
  static char* home_dir = nullptr;
  if (home_dir) return home_dir;
  const char* zHome = nullptr;
  struct passwd* pwent = getpwuid(getuid());
  if (pwent != nullptr) zHome = pwent->pw_dir;
  // The password database comes first; HOME is consulted only when that gives no directory or an
  // empty one.
  if (zHome == nullptr || zHome[0] == 0) zHome = getenv("HOME");
  if (zHome) {
    int n = strlen30(zHome) + 1;
    home_dir = (char*)malloc(n);
    if (home_dir) memcpy(home_dir, zHome, n);
  }
  return home_dir;
}

// Uses initFile when given, else .ostrelrc in the home directory. A file that cannot be opened is
// skipped and yields 0; otherwise the result is that of process_input.
int process_ostrelrc(ShellContext* p, const char* initFile) {
  char* zBuf = nullptr;
  int rc = 0;
  if (initFile == nullptr) {
    char* home_dir = find_home_dir();
    if (home_dir == nullptr) {
      fprintf(stderr, "%s: Error: cannot locate your home directory\n", Argv0);
      return 1;
    }
    // The database may not be open yet, so the engine is initialised before its allocating
    // formatter is used.
    ostrel3_initialize();
    zBuf = ostrel3_mprintf("%s/.ostrelrc", home_dir);
    if (zBuf == nullptr) return 0;
    initFile = zBuf;
  }
  FILE* in = fopen(initFile, "rb");
  if (in) {
    if (stdin_is_interactive) fprintf(stderr, "-- Loading resources from %s\n", initFile);
    rc = process_input(p, in);
    fclose(in);
  }
  // Released last because initFile may point into it; null when the caller named the file.
  ostrel3_free(zBuf);
  return rc;
}

void printBold(const char* zText) {
  printf("\033[1m%s\033[0m", zText);
}

/* ---------------------------------------------------------------------------------------
** Command-line options.
*/

static const char zOptions[] =
    "   -bail                stop after hitting an error\n"
    "   -batch               force batch I/O\n"
    "   -column              set output mode to 'column'\n"
    "   -cmd COMMAND         run \"COMMAND\" before reading stdin\n"
    "   -csv                 set output mode to 'csv'\n"
    "   -echo                print commands before execution\n"
    "   -init FILENAME       read/process named file\n"
    "   -[no]header          turn headers on or off\n"
    "   -help                show this message\n"
    "   -html                set output mode to HTML\n"
    "   -interactive         force interactive I/O\n"
    "   -line                set output mode to 'line'\n"
    "   -list                set output mode to 'list'\n"
    "   -mmap N              default mmap size set to N\n"
    "   -nullvalue TEXT      set text string for NULL values. Default ''\n"
    "   -separator SEP       set output field separator. Default: '|'\n"
    "   -stats               print memory stats before each finalize\n"
    "   -version             show Ostrel version\n"
    "   -vfs NAME            use NAME as the default VFS\n";

// Does not return, so the -help case in main needs no break.
[[noreturn]] static void usage(int showDetail) {
  fprintf(stderr,
          "Usage: %s [OPTIONS] FILENAME [SQL]\n"
          "FILENAME is the name of an Ostrel database. A new database is created\n"
          "if the file does not previously exist.\n",
          Argv0);
  if (showDetail) {
    fprintf(stderr, "OPTIONS include:\n%s", zOptions);
  } else {
    fprintf(stderr, "Use the -help option for additional information\n");
  }
  exit(1);
}

static char* cmdline_option_value(int argc, char** argv, int i) {
  // Callers pass the index just after the option. With argc 2 and -cmd at index 1, i is 2 and
  // equals argc, so the value is missing.
  if (i == argc) {
    fprintf(stderr, "%s: Error: missing argument to %s\n", argv[0], argv[argc - 1]);
    exit(1);
  }
  return argv[i];
}

/* The options, walked by both passes. */
enum ShellOptionId {
  OPT_BAIL,
  OPT_BATCH,
  OPT_CMD,
  OPT_COLUMN,
  OPT_CSV,
  OPT_ECHO,
  OPT_EQP,
  OPT_HEADER,
  OPT_HEAP,
  OPT_HELP,
  OPT_HTML,
  OPT_INIT,
  OPT_INTERACTIVE,
  OPT_LINE,
  OPT_LIST,
  OPT_MMAP,
  OPT_NOHEADER,
  OPT_NULLVALUE,
  OPT_SEPARATOR,
  OPT_STATS,
  OPT_VERSION,
  OPT_VFS,
};

struct ShellOption {
  // Spelled with one dash; main drops the first dash of a "--" form before looking it up.
  const char* zName;
  ShellOptionId id;
  int takesValue; /* 1: the next argument is the value, checked to exist in the first pass */
};

// Only the first pass reads takesValue. The second pass consumes values in its own switch, so a
// new option with a value needs a row here and a matching advance of i there, or its value would
// be parsed as an argument.
static const ShellOption aShellOptions[] = {
    {"-bail", OPT_BAIL, 0},
    {"-batch", OPT_BATCH, 0},
    {"-cmd", OPT_CMD, 1},
    {"-column", OPT_COLUMN, 0},
    {"-csv", OPT_CSV, 0},
    {"-echo", OPT_ECHO, 0},
    {"-eqp", OPT_EQP, 0},
    {"-header", OPT_HEADER, 0},
    {"-heap", OPT_HEAP, 0}, /* the value is skipped without a check */
    {"-help", OPT_HELP, 0},
    {"-html", OPT_HTML, 0},
    {"-init", OPT_INIT, 1},
    {"-interactive", OPT_INTERACTIVE, 0},
    {"-line", OPT_LINE, 0},
    {"-list", OPT_LIST, 0},
    {"-mmap", OPT_MMAP, 1},
    {"-noheader", OPT_NOHEADER, 0},
    {"-nullvalue", OPT_NULLVALUE, 1},
    {"-separator", OPT_SEPARATOR, 1},
    {"-stats", OPT_STATS, 0},
    {"-version", OPT_VERSION, 0},
    {"-vfs", OPT_VFS, 1},
};

static const ShellOption* find_option(const char* z) {
  for (const ShellOption& o : aShellOptions) {
    if (strcmp(z, o.zName) == 0) return &o;
  }
  return nullptr;
}

/* Runs the SQL or meta-command of one -cmd. Ends the program on a failure under -bail.
** Output is flushed before and after, so that what earlier options printed comes out before
** any message this command (or a later option) writes to standard error. */
static void run_cmd_option(ShellContext* p, char* z) {
  fflush(p->outStream);
  if (z[0] == '.') {
    int rc = do_meta_command(z, p);
    fflush(p->outStream);
    // Status 2 is a request to quit, so under -bail it becomes exit status 0.
    if (rc && bail_on_error) exit(rc == 2 ? 0 : rc);
    return;
  }
  char* zErrMsg = nullptr;
  open_db(p, 0);
  int rc = shell_exec(p->conn, z, shell_callback, p, &zErrMsg);
  if (rc != 0 || zErrMsg != nullptr) fflush(p->outStream);
  if (zErrMsg != nullptr) {
    fprintf(stderr, "Error: %s\n", zErrMsg);
    ostrel3_free(zErrMsg);
    // The engine may leave a message while rc is 0; the exit status must still show failure.
    if (bail_on_error) exit(rc != 0 ? rc : 1);
  } else if (rc != 0) {
    fprintf(stderr, "Error: unable to process SQL \"%s\"\n", z);
    if (bail_on_error) exit(rc);
  }
  fflush(p->outStream);
}

/* ---------------------------------------------------------------------------------------
** main.
*/

/* Points every closed standard descriptor (0, 1, 2) at /dev/null. Otherwise the first file
** the program opens, such as the database, would take a free low number, and messages meant
** for standard error (or results meant for standard output) would be written into it. */
static void guard_standard_descriptors(void) {
  for (int fd = 0; fd <= 2; fd++) {
    // Only EBADF means the descriptor is closed; an open one is left alone.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int nullFd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (nullFd < 0) {
      /* Nothing safe to stand in for the descriptor: stop before any file is opened. */
      _exit(1);
    }
    // open returns the lowest free number, normally fd itself because the lower ones are in use by
    // now. The copy handles a different result.
    if (nullFd != fd) {
      dup2(nullFd, fd);
      close(nullFd);
    }
  }
}

int main(int argc, char** argv) {
  ShellContext data;
  const char* zInitFile = nullptr;
  char* zFirstCmd = nullptr;
  int warnInmemoryDb = 0;
  int rc = 0;

  guard_standard_descriptors();
  // Compares the id compiled in from the header with that of the linked library, before other
  // engine calls are made.
  if (strcmp(ostrel3_sourceid(), OSTREL_SOURCE_ID) != 0) {
    fprintf(stderr, "Ostrel header and source version mismatch\n%s\n%s\n", ostrel3_sourceid(),
            OSTREL_SOURCE_ID);
    exit(1);
  }
  /* A program started with an empty argument list still names itself in its messages. */
  Argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "ostrel3";
  // Has to precede the argument scan, because it zeroes the fields that the scan fills.
  main_init(&data);
  stdin_is_interactive = isatty(0);
  /* Results written to a file or pipe go out in large blocks. */
  if (!isatty(1)) setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  signal(SIGINT, interrupt_handler);

  /* First pass: plain arguments and the options that act before the database opens. */
  for (int i = 1; i < argc; i++) {
    char* z = argv[i];
    if (z[0] != '-') {
      // The first plain argument is the database, the second the command to run, and a third is
      // refused.
      if (data.dbFilename == nullptr) {
        data.dbFilename = z;
      } else if (zFirstCmd == nullptr) {
        zFirstCmd = z;
      } else {
        fprintf(stderr, "%s: Error: too many options: \"%s\"\n", Argv0, z);
        fprintf(stderr, "Use -help for a list of options.\n");
        return 1;
      }
      continue;
    }
    if (z[1] == '-') z++;
    const ShellOption* opt = find_option(z);
    // Unknown options are passed over here and reported by the second pass, after the init file
    // has run.
    if (opt == nullptr) continue;
    if (opt->id == OPT_HEAP) {
      i++;
      continue;
    }
    char* zVal = nullptr;
    // Consuming the value also keeps it from being taken for the file name, as with the comma in
    // "-separator , a.db".
    if (opt->takesValue) zVal = cmdline_option_value(argc, argv, ++i);
    switch (opt->id) {
      case OPT_BATCH:
        // Set before the init file so that its loading message is suppressed. The second pass sets
        // it again, so the later of -batch and -interactive wins.
        stdin_is_interactive = 0;
        break;
      case OPT_INIT:
        zInitFile = zVal;
        break;
      case OPT_MMAP: {
        ostrel3_int64 sz = integerValue(zVal);
        ostrel3_config(OSTREL_CONFIG_MMAP_SIZE, sz, sz);
        break;
      }
      case OPT_VFS: {
        ostrel3_vfs* pVfs = ostrel3_vfs_find(zVal);
        if (pVfs) {
          // Registered as the default before open_db can run, so the database is opened through
          // it.
          ostrel3_vfs_register(pVfs, 1);
        } else {
          fprintf(stderr, "no such VFS: \"%s\"\n", zVal);
          exit(1);
        }
        break;
      }
      default:
        break;
    }
  }
  if (data.dbFilename == nullptr) {
    data.dbFilename = ":memory:";
    // The in-memory notice is for a start without arguments: with only -csv, argc is 2 and the
    // notice stays off.
    warnInmemoryDb = argc == 1;
  }
  // Needed before the init file and -cmd run, since both write and flush through this stream.
  data.outStream = stdout;

  /* Open now only when the file exists, so that a name never used creates no file. */
  if (access(data.dbFilename, 0) == 0) open_db(&data, 0);

  rc = process_ostrelrc(&data, zInitFile);
  if (rc > 0) return rc;

  /* Second pass: display options and -cmd, left to right, after the init file. */
  for (int i = 1; i < argc; i++) {
    char* z = argv[i];
    if (z[0] != '-') continue;
    if (z[1] == '-') z++;
    const ShellOption* opt = find_option(z);
    if (opt == nullptr) {
      fprintf(stderr, "%s: Error: unknown option: %s\n", Argv0, z);
      fprintf(stderr, "Use -help for a list of options.\n");
      return 1;
    }
    switch (opt->id) {
      case OPT_BAIL:
        bail_on_error = 1;
        break;
      case OPT_BATCH:
        stdin_is_interactive = 0;
        break;
      case OPT_CMD:
        // Runs at its place in the list: in "-csv -cmd X -html", X prints as CSV.
        run_cmd_option(&data, cmdline_option_value(argc, argv, ++i));
        break;
      case OPT_COLUMN:
        data.outputMode = MODE_Column;
        break;
      case OPT_CSV:
        data.outputMode = MODE_Csv;
        // Overwrites an earlier -separator, while a later one still replaces the comma.
        memcpy(data.fieldSeparator, ",", 2);
        break;
      case OPT_ECHO:
        data.echoInput = 1;
        break;
      case OPT_EQP:
        data.autoQueryPlan = 1;
        break;
      case OPT_HEADER:
        data.showHeaders = 1;
        break;
      case OPT_HEAP:
      case OPT_INIT:
      case OPT_MMAP:
      case OPT_VFS:
        // These took effect in the first pass, so only their values are skipped.
        i++;
        break;
      case OPT_HELP:
        usage(1);
      case OPT_HTML:
        data.outputMode = MODE_Html;
        break;
      case OPT_INTERACTIVE:
        stdin_is_interactive = 1;
        break;
      case OPT_LINE:
        data.outputMode = MODE_Line;
        break;
      case OPT_LIST:
        data.outputMode = MODE_List;
        break;
      case OPT_NOHEADER:
        data.showHeaders = 0;
        break;
      case OPT_NULLVALUE:
        // The size argument cuts a longer text to fit nullText, terminating zero included.
        ostrel3_snprintf(sizeof(data.nullText), data.nullText, "%s",
                         cmdline_option_value(argc, argv, ++i));
        break;
      case OPT_SEPARATOR:
        ostrel3_snprintf(sizeof(data.fieldSeparator), data.fieldSeparator, "%s",
                         cmdline_option_value(argc, argv, ++i));
        break;
      case OPT_STATS:
        data.showStats = 1;
        break;
      case OPT_VERSION:
        printf("%s %s\n", ostrel3_libversion(), ostrel3_sourceid());
        return 0;
    }
  }

  if (zFirstCmd) {
    if (zFirstCmd[0] == '.') {
      rc = do_meta_command(zFirstCmd, &data);
      // A quit request given as the command is a normal end, so the exit status is 0.
      if (rc == 2) rc = 0;
    } else {
      char* zErrMsg = nullptr;
      open_db(&data, 0);
      rc = shell_exec(data.conn, zFirstCmd, shell_callback, &data, &zErrMsg);
      if (rc != 0 || zErrMsg != nullptr) fflush(data.outStream);
      if (zErrMsg != nullptr) {
        fprintf(stderr, "Error: %s\n", zErrMsg);
        ostrel3_free(zErrMsg);
        return rc != 0 ? rc : 1;
      } else if (rc != 0) {
        fprintf(stderr, "Error: unable to process SQL \"%s\"\n", zFirstCmd);
        return rc;
      }
    }
  } else if (stdin_is_interactive) {
    printf("Ostrel version %s %.19s\nEnter \".help\" for usage hints.\n", ostrel3_libversion(),
           ostrel3_sourceid());
    if (warnInmemoryDb) {
      printf("Connected to a ");
      printBold("transient in-memory database");
      printf(".\nUse \".open FILENAME\" to reopen on a persistent database.\n");
    }
    char* zHistory = nullptr;
    char* zHome = find_home_dir();
    if (zHome) {
      // "/.ostrel_history" with its terminating zero takes 17 bytes, so 20 extra are enough.
      int nHistory = strlen30(zHome) + 20;
      zHistory = (char*)malloc(nHistory);
      if (zHistory) ostrel3_snprintf(nHistory, zHistory, "%s/.ostrel_history", zHome);
    }
    // History is optional: without a home directory or memory the session simply runs without it.
    if (zHistory) read_history(zHistory);
    rc = process_input(&data, nullptr);
    if (zHistory) {
      // Trims to the latest 100 entries before writing, which bounds the size of the history file.
      stifle_history(100);
      write_history(zHistory);
      free(zHistory);
    }
  } else {
    rc = process_input(&data, stdin);
  }

  // A null name frees insertTable.
  set_table_name(&data, nullptr);
  if (data.conn) ostrel3_close(data.conn);
  db = nullptr;
  ostrel3_free(data.ownedFilename);
  return rc;
}
