/*
** ostrel3.h: the public C interface of libostrel3, the embedded SQL engine.
**
** This header is the engine's whole public face: programs (the ostrel3 shell among them)
** include nothing else of the engine. It is plain C with opaque handles so that any C or
** C++ program can embed the engine.
**
** Threads: a connection and the statements prepared on it are used by one thread at a
** time. Different connections may be used by different threads at once. ostrel3_interrupt
** may be called from any thread and from a signal handler.
**
** Memory: every text or block the engine hands out (error texts, formatted texts, layer
** names) is freed by the caller with ostrel3_free unless the function says otherwise.
** Texts returned by ostrel3_errmsg, ostrel3_column_* and ostrel3_sql belong to the engine
** and stay valid until the next call on the same connection or statement.
**
** Errors: functions return an OSTREL_RC_* code; the connection keeps the code and a message
** for people (ostrel3_errcode, ostrel3_errmsg). Every error is also handed to the log
** callback installed with ostrel3_config(OSTREL_CONFIG_LOG, ...).
*/
#ifndef OSTREL3_H
#define OSTREL3_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The source identifier of the build: "YYYY-MM-DD HH:MM:SS " and 40 hex digits. The build
** writes it into ostrel3_sourceid.h; the shell compares it with ostrel3_sourceid(). */
#include "ostrel3_sourceid.h"

#define OSTREL_VERSION "3.0.0"
#define OSTREL_VERSION_NUMBER 3000000

typedef long long ostrel3_int64;
typedef unsigned long long ostrel3_uint64;

typedef struct ostrel3_conn ostrel3_conn;
typedef struct ostrel3_statement ostrel3_statement;
typedef struct ostrel3_value ostrel3_value;
typedef struct ostrel3_context ostrel3_context;
typedef struct ostrel3_backup ostrel3_backup;

/* Result codes. The low 8 bits are the primary code; extended codes add detail above. */
#define OSTREL_RC_OK 0
#define OSTREL_RC_ERROR 1
#define OSTREL_RC_INTERNAL 2
#define OSTREL_RC_PERM 3
#define OSTREL_RC_ABORT 4
#define OSTREL_RC_BUSY 5
#define OSTREL_RC_LOCKED 6
#define OSTREL_RC_NOMEM 7
#define OSTREL_RC_READONLY 8
#define OSTREL_RC_INTERRUPT 9
#define OSTREL_RC_IOERR 10
#define OSTREL_RC_CORRUPT 11
#define OSTREL_RC_NOTFOUND 12
#define OSTREL_RC_FULL 13
#define OSTREL_RC_CANTOPEN 14
#define OSTREL_RC_PROTOCOL 15
#define OSTREL_RC_EMPTY 16
#define OSTREL_RC_SCHEMA 17
#define OSTREL_RC_TOOBIG 18
#define OSTREL_RC_CONSTRAINT 19
#define OSTREL_RC_MISMATCH 20
#define OSTREL_RC_MISUSE 21
#define OSTREL_RC_NOLFS 22
#define OSTREL_RC_AUTH 23
#define OSTREL_RC_FORMAT 24
#define OSTREL_RC_RANGE 25
#define OSTREL_RC_NOTADB 26
#define OSTREL_RC_NOTICE 27
#define OSTREL_RC_WARNING 28
#define OSTREL_RC_ROW 100
#define OSTREL_RC_DONE 101

/* Extended result codes. */
#define OSTREL_RC_IOERR_READ (OSTREL_RC_IOERR | (1 << 8))
#define OSTREL_RC_IOERR_SHORT_READ (OSTREL_RC_IOERR | (2 << 8))
#define OSTREL_RC_IOERR_WRITE (OSTREL_RC_IOERR | (3 << 8))
#define OSTREL_RC_IOERR_FSYNC (OSTREL_RC_IOERR | (4 << 8))
#define OSTREL_RC_IOERR_TRUNCATE (OSTREL_RC_IOERR | (6 << 8))
#define OSTREL_RC_IOERR_FSTAT (OSTREL_RC_IOERR | (7 << 8))
#define OSTREL_RC_IOERR_UNLOCK (OSTREL_RC_IOERR | (8 << 8))
#define OSTREL_RC_IOERR_RDLOCK (OSTREL_RC_IOERR | (9 << 8))
#define OSTREL_RC_IOERR_DELETE (OSTREL_RC_IOERR | (10 << 8))
#define OSTREL_RC_IOERR_NOMEM (OSTREL_RC_IOERR | (12 << 8))
#define OSTREL_RC_IOERR_ACCESS (OSTREL_RC_IOERR | (13 << 8))
#define OSTREL_RC_IOERR_LOCK (OSTREL_RC_IOERR | (15 << 8))
#define OSTREL_RC_IOERR_CLOSE (OSTREL_RC_IOERR | (16 << 8))
#define OSTREL_RC_CORRUPT_PAGE (OSTREL_RC_CORRUPT | (1 << 8))
#define OSTREL_RC_CORRUPT_CHECKSUM (OSTREL_RC_CORRUPT | (2 << 8))
#define OSTREL_RC_CANTOPEN_ISDIR (OSTREL_RC_CANTOPEN | (2 << 8))
#define OSTREL_RC_CANTOPEN_FULLPATH (OSTREL_RC_CANTOPEN | (3 << 8))
#define OSTREL_RC_BUSY_RECOVERY (OSTREL_RC_BUSY | (1 << 8))
#define OSTREL_RC_READONLY_ROLLBACK (OSTREL_RC_READONLY | (3 << 8))
#define OSTREL_RC_ABORT_ROLLBACK (OSTREL_RC_ABORT | (2 << 8))
#define OSTREL_RC_CONSTRAINT_CHECK (OSTREL_RC_CONSTRAINT | (1 << 8))
#define OSTREL_RC_CONSTRAINT_NOTNULL (OSTREL_RC_CONSTRAINT | (5 << 8))
#define OSTREL_RC_CONSTRAINT_PRIMARYKEY (OSTREL_RC_CONSTRAINT | (6 << 8))
#define OSTREL_RC_CONSTRAINT_UNIQUE (OSTREL_RC_CONSTRAINT | (8 << 8))
#define OSTREL_RC_CONSTRAINT_ROWID (OSTREL_RC_CONSTRAINT | (10 << 8))

/* Fundamental value types, as ostrel3_column_type and ostrel3_value_type report them. */
#define OSTREL_TYPE_INTEGER 1
#define OSTREL_TYPE_FLOAT 2
#define OSTREL_TYPE_TEXT 3
#define OSTREL_TYPE_BLOB 4
#define OSTREL_TYPE_NULL 5

/* Text encoding argument of ostrel3_create_function: only UTF-8 exists. */
#define OSTREL_UTF8 1
#define OSTREL_DETERMINISTIC 0x800

/* Destructor arguments of the bind and result functions. */
typedef void (*ostrel3_destructor_type)(void *);
#define OSTREL_STATIC ((ostrel3_destructor_type)0)
#define OSTREL_TRANSIENT ((ostrel3_destructor_type)-1)

/* Flags of ostrel3_open_v2. */
#define OSTREL_OPEN_READONLY 0x00000001
#define OSTREL_OPEN_READWRITE 0x00000002
#define OSTREL_OPEN_CREATE 0x00000004
#define OSTREL_OPEN_DELETEONCLOSE 0x00000008
#define OSTREL_OPEN_EXCLUSIVE 0x00000010
#define OSTREL_OPEN_URI 0x00000040
#define OSTREL_OPEN_MEMORY 0x00000080
#define OSTREL_OPEN_MAIN_DB 0x00000100
#define OSTREL_OPEN_TEMP_DB 0x00000200
#define OSTREL_OPEN_MAIN_JOURNAL 0x00000800
#define OSTREL_OPEN_TEMP_JOURNAL 0x00001000
#define OSTREL_OPEN_NOMUTEX 0x00008000
#define OSTREL_OPEN_FULLMUTEX 0x00010000

/* ---------------------------------------------------------------------------------------
** Set-up.
*/

/* Prepares process-wide state. Safe to call many times; ostrel3_open calls it itself.
** Returns OSTREL_RC_OK. */
int ostrel3_initialize(void);
int ostrel3_shutdown(void);

/* ostrel3_config operations. Call before the first connection is opened.
**   OSTREL_CONFIG_SINGLETHREAD (no argument): connections are used by one thread only.
**   OSTREL_CONFIG_MULTITHREAD, OSTREL_CONFIG_SERIALIZED (no argument).
**   OSTREL_CONFIG_LOG (void (*)(void *, int, const char *), void *): the log callback,
**     called with its argument, a result code and a message for every error.
**   OSTREL_CONFIG_URI (int): 1 lets file names of the form "file:..." carry options.
**   OSTREL_CONFIG_MMAP_SIZE (ostrel3_int64 default, ostrel3_int64 maximum).
** Returns OSTREL_RC_OK, or OSTREL_RC_MISUSE for an unknown operation. */
#define OSTREL_CONFIG_SINGLETHREAD 1
#define OSTREL_CONFIG_MULTITHREAD 2
#define OSTREL_CONFIG_SERIALIZED 3
#define OSTREL_CONFIG_LOG 16
#define OSTREL_CONFIG_URI 17
#define OSTREL_CONFIG_MMAP_SIZE 22
int ostrel3_config(int op, ...);

/* The library version, "3.x.y", and the 60-character source identifier. Both are static. */
const char *ostrel3_libversion(void);
const char *ostrel3_sourceid(void);
int ostrel3_libversion_number(void);

/* ---------------------------------------------------------------------------------------
** Connections.
*/

/* Opens (creating it if absent) the database file `filename`, or a private in-memory
** database for ":memory:" or "". *ppDb receives a handle even on failure (null only when
** no memory could be had); the caller closes it with ostrel3_close in every case. The file
** is not created until the first write needs it. Returns OSTREL_RC_OK or the failure
** (CANTOPEN, NOTADB, NOMEM, ...) whose message ostrel3_errmsg(*ppDb) gives. */
int ostrel3_open(const char *filename, ostrel3_conn **ppDb);
/* As ostrel3_open, with OSTREL_OPEN_* flags and a file-system layer name (null: default). */
int ostrel3_open_v2(const char *filename, ostrel3_conn **ppDb, int flags, const char *zVfs);
/* Closes the connection and finalizes any statements still open on it. A null handle is a
** no-op. Returns OSTREL_RC_OK. */
int ostrel3_close(ostrel3_conn *);

int ostrel3_errcode(ostrel3_conn *db);
int ostrel3_extended_errcode(ostrel3_conn *db);
/* The message of the connection's last failure, or "not an error"; "out of memory" for a
** null handle. */
const char *ostrel3_errmsg(ostrel3_conn *db);
/* The English text of a result code. */
const char *ostrel3_errstr(int rc);

/* Retries a BUSY lock for up to ms milliseconds with short sleeps; 0 or less turns the
** retrying off. Replaces any busy handler. */
int ostrel3_busy_timeout(ostrel3_conn *db, int ms);
/* Installs a busy handler: called with its argument and the number of earlier calls for
** the same lock; a non-zero answer retries, 0 gives up with BUSY. */
int ostrel3_busy_handler(ostrel3_conn *db, int (*)(void *, int), void *);

/* 1 outside any explicit transaction (BEGIN ... COMMIT), 0 inside one. */
int ostrel3_get_autocommit(ostrel3_conn *db);
/* Asks the running statement(s) of db to stop with OSTREL_RC_INTERRUPT ("interrupted").
** Async-signal-safe: sets a flag and nothing else. */
void ostrel3_interrupt(ostrel3_conn *db);

/* Calls xTrace with pArg and each statement's text as the statement starts running.
** Null xTrace removes the hook. Returns the previous argument. */
void *ostrel3_trace(ostrel3_conn *db, void (*xTrace)(void *, const char *), void *pArg);

ostrel3_int64 ostrel3_last_insert_rowid(ostrel3_conn *db);
int ostrel3_changes(ostrel3_conn *db);
int ostrel3_total_changes(ostrel3_conn *db);

/* Allows (onoff 1) or forbids (0, the default) ostrel3_load_extension. */
int ostrel3_enable_load_extension(ostrel3_conn *db, int onoff);
/* Loads the shared library zFile and calls its entry point zProc (null:
** "ostrel3_extension_init") as int entry(ostrel3_conn *, char **pzErrMsg,
** const ostrel3_api_routines *). On failure *pzErrMsg (if not null) receives a message the
** caller frees with ostrel3_free. */
int ostrel3_load_extension(ostrel3_conn *db, const char *zFile, const char *zProc,
                           char **pzErrMsg);

/* User functions. nArg -1 takes any number of arguments. Scalar functions give xFunc;
** aggregates give xStep and xFinal. A later registration with the same name and nArg
** replaces the earlier one; all null callbacks remove it. */
int ostrel3_create_function(ostrel3_conn *db, const char *zFunctionName, int nArg,
                            int eTextRep, void *pApp,
                            void (*xFunc)(ostrel3_context *, int, ostrel3_value **),
                            void (*xStep)(ostrel3_context *, int, ostrel3_value **),
                            void (*xFinal)(ostrel3_context *));
/* Collation callbacks compare two UTF-8 texts of the given lengths, <0, 0 or >0. */
int ostrel3_create_collation(ostrel3_conn *db, const char *zName, int eTextRep, void *pArg,
                             int (*xCompare)(void *, int, const void *, int, const void *));

/* File control. OSTREL_FCNTL_VFSNAME: *(char **)pArg receives the layer name of database
** zDbName ("main" when null), e.g. "unix" or "trace/unix"; the caller frees it. Returns
** OSTREL_RC_OK, OSTREL_RC_NOTFOUND for an unknown op, OSTREL_RC_ERROR for an unknown
** database. */
#define OSTREL_FCNTL_VFSNAME 12
int ostrel3_file_control(ostrel3_conn *db, const char *zDbName, int op, void *pArg);

/* ---------------------------------------------------------------------------------------
** SQL.
*/

/* Runs every statement of zSql in order. For each result row calls xCallback(pArg, number
** of columns, column texts (null for NULL), column names); a non-zero answer stops the run
** with OSTREL_RC_ABORT. On failure *pzErrMsg (if not null) receives a copy of the message,
** to be freed with ostrel3_free. Returns the first failing code or OSTREL_RC_OK. */
typedef int (*ostrel3_callback)(void *, int, char **, char **);
int ostrel3_exec(ostrel3_conn *db, const char *zSql, ostrel3_callback xCallback, void *pArg,
                 char **pzErrMsg);

/* Compiles the first statement of zSql (nByte bytes, or up to the NUL when negative).
** *ppStmt receives the statement, or null when the text holds only blanks and comments;
** *pzTail (if not null) points just past the compiled statement. */
int ostrel3_prepare_v2(ostrel3_conn *db, const char *zSql, int nByte,
                       ostrel3_statement **ppStmt, const char **pzTail);
int ostrel3_prepare(ostrel3_conn *db, const char *zSql, int nByte, ostrel3_statement **ppStmt,
                    const char **pzTail);
/* OSTREL_RC_ROW with a row ready, OSTREL_RC_DONE at the end, or a failure code. A statement
** compiled against an older schema is recompiled transparently first. */
int ostrel3_step(ostrel3_statement *);
/* Back to the start; keeps bindings. Returns the code of the last failed step, or OK. */
int ostrel3_reset(ostrel3_statement *);
/* Destroys the statement (null is a no-op). Returns the code of the last failed step. */
int ostrel3_finalize(ostrel3_statement *);
/* The text the statement was compiled from. */
const char *ostrel3_sql(ostrel3_statement *);
ostrel3_conn *ostrel3_db_handle(ostrel3_statement *);
/* 1 when the statement does not write the database. */
int ostrel3_stmt_readonly(ostrel3_statement *);
/* 1 when the statement is an EXPLAIN (1) or EXPLAIN QUERY PLAN (2); 0 otherwise. */
int ostrel3_stmt_isexplain(ostrel3_statement *);
/* 1 when zSql ends with a complete statement (a ";" outside strings, quoted names,
** comments and trigger bodies), 0 otherwise. */
int ostrel3_complete(const char *zSql);

/* Result columns, index from 0. Texts and blobs stay valid until the next step, reset or
** finalize, or a type-changing call on the same column. */
int ostrel3_column_count(ostrel3_statement *);
int ostrel3_data_count(ostrel3_statement *);
const char *ostrel3_column_name(ostrel3_statement *, int N);
const char *ostrel3_column_decltype(ostrel3_statement *, int N);
int ostrel3_column_type(ostrel3_statement *, int iCol);
const unsigned char *ostrel3_column_text(ostrel3_statement *, int iCol);
const void *ostrel3_column_blob(ostrel3_statement *, int iCol);
int ostrel3_column_bytes(ostrel3_statement *, int iCol);
int ostrel3_column_int(ostrel3_statement *, int iCol);
ostrel3_int64 ostrel3_column_int64(ostrel3_statement *, int iCol);
double ostrel3_column_double(ostrel3_statement *, int iCol);
ostrel3_value *ostrel3_column_value(ostrel3_statement *, int iCol);

/* Parameters, index from 1. A text or blob with OSTREL_STATIC (0) is used in place and must
** outlive the statement's use of it; OSTREL_TRANSIENT (-1) is copied; another destructor
** is called when the engine is done with the data. Returns OK, RANGE or MISUSE. */
int ostrel3_bind_text(ostrel3_statement *, int, const char *, int n, void (*)(void *));
int ostrel3_bind_blob(ostrel3_statement *, int, const void *, int n, void (*)(void *));
int ostrel3_bind_int(ostrel3_statement *, int, int);
int ostrel3_bind_int64(ostrel3_statement *, int, ostrel3_int64);
int ostrel3_bind_double(ostrel3_statement *, int, double);
int ostrel3_bind_null(ostrel3_statement *, int);
int ostrel3_bind_zeroblob(ostrel3_statement *, int, int n);
int ostrel3_bind_value(ostrel3_statement *, int, const ostrel3_value *);
int ostrel3_bind_parameter_count(ostrel3_statement *);
const char *ostrel3_bind_parameter_name(ostrel3_statement *, int);
int ostrel3_bind_parameter_index(ostrel3_statement *, const char *zName);
int ostrel3_clear_bindings(ostrel3_statement *);

/* ---------------------------------------------------------------------------------------
** User functions: values and results.
*/
int ostrel3_value_type(ostrel3_value *);
int ostrel3_value_numeric_type(ostrel3_value *);
const unsigned char *ostrel3_value_text(ostrel3_value *);
const void *ostrel3_value_blob(ostrel3_value *);
int ostrel3_value_bytes(ostrel3_value *);
int ostrel3_value_int(ostrel3_value *);
ostrel3_int64 ostrel3_value_int64(ostrel3_value *);
double ostrel3_value_double(ostrel3_value *);

void *ostrel3_user_data(ostrel3_context *);
ostrel3_conn *ostrel3_context_db_handle(ostrel3_context *);
/* Aggregate state: nBytes zeroed bytes on the first call for a group, the same block after. */
void *ostrel3_aggregate_context(ostrel3_context *, int nBytes);

void ostrel3_result_text(ostrel3_context *, const char *, int, void (*)(void *));
void ostrel3_result_blob(ostrel3_context *, const void *, int, void (*)(void *));
void ostrel3_result_int(ostrel3_context *, int);
void ostrel3_result_int64(ostrel3_context *, ostrel3_int64);
void ostrel3_result_double(ostrel3_context *, double);
void ostrel3_result_null(ostrel3_context *);
void ostrel3_result_value(ostrel3_context *, ostrel3_value *);
void ostrel3_result_zeroblob(ostrel3_context *, int n);
void ostrel3_result_error(ostrel3_context *, const char *, int);
void ostrel3_result_error_code(ostrel3_context *, int);
void ostrel3_result_error_nomem(ostrel3_context *);
void ostrel3_result_error_toobig(ostrel3_context *);

/* ---------------------------------------------------------------------------------------
** Services: memory, formatting, text comparison.
*/

/* The engine's counted allocator. ostrel3_malloc(n<=0) gives null; ostrel3_free(null) is a
** no-op; ostrel3_realloc(null, n) is ostrel3_malloc(n). */
void *ostrel3_malloc(int n);
void *ostrel3_malloc64(ostrel3_uint64 n);
void *ostrel3_realloc(void *, int n);
void ostrel3_free(void *);
ostrel3_uint64 ostrel3_msize(void *);

/* printf-style formatting into memory from ostrel3_malloc (the caller frees it), or into a
** buffer of n bytes (always NUL-terminated when n > 0; returns buf). Besides the usual
** conversions: %q doubles single quotes, %Q is %q in single quotes (NULL for a null
** pointer), %w doubles double quotes, %z is %s and then frees the argument. */
char *ostrel3_mprintf(const char *, ...);
char *ostrel3_vmprintf(const char *, va_list);
char *ostrel3_snprintf(int n, char *buf, const char *, ...);
char *ostrel3_vsnprintf(int n, char *buf, const char *, va_list);

/* ASCII case-insensitive comparison; 0 when equal. */
int ostrel3_stricmp(const char *, const char *);
int ostrel3_strnicmp(const char *, const char *, int);
/* 0 when zStr matches the GLOB pattern zGlob (* ? [...] case-sensitive). */
int ostrel3_strglob(const char *zGlob, const char *zStr);
/* 0 when zStr matches the LIKE pattern zPattern (% _ ASCII case ignored, esc or 0). */
int ostrel3_strlike(const char *zPattern, const char *zStr, unsigned int esc);

/* Sleeps at least ms milliseconds through the default layer; returns the ms slept. */
int ostrel3_sleep(int ms);
/* n random bytes from the engine's generator into p (n<=0 resets the generator). */
void ostrel3_randomness(int n, void *p);

/* ---------------------------------------------------------------------------------------
** File-system layers.
**
** A layer gives the engine files, locks, clocks, sleep and randomness. Layers are kept in a
** process-wide registry by name; ostrel3_vfs_find(null) gives the default. A layer may wrap
** another (a fault injector or tracer around "unix") by calling the wrapped layer's methods.
*/
typedef struct ostrel3_file ostrel3_file;
typedef struct ostrel3_io_methods ostrel3_io_methods;
typedef struct ostrel3_vfs ostrel3_vfs;

/* An open file: the layer's own structure begins with this one; szOsFile in the layer gives
** the full size the engine allocates before calling xOpen. */
struct ostrel3_file {
  const ostrel3_io_methods *pMethods; /* null when xOpen failed */
};

/* Lock levels of xLock / xUnlock. */
#define OSTREL_LOCK_NONE 0
#define OSTREL_LOCK_SHARED 1
#define OSTREL_LOCK_RESERVED 2
#define OSTREL_LOCK_PENDING 3
#define OSTREL_LOCK_EXCLUSIVE 4

/* Sync flags of xSync. */
#define OSTREL_SYNC_NORMAL 0x00002
#define OSTREL_SYNC_FULL 0x00003

/* Access tests of xAccess. */
#define OSTREL_ACCESS_EXISTS 0
#define OSTREL_ACCESS_READWRITE 1
#define OSTREL_ACCESS_READ 2

struct ostrel3_io_methods {
  int iVersion;
  int (*xClose)(ostrel3_file *);
  /* Reads iAmt bytes at iOfst. A read past the end fills the rest with zeros and returns
  ** OSTREL_RC_IOERR_SHORT_READ. */
  int (*xRead)(ostrel3_file *, void *, int iAmt, ostrel3_int64 iOfst);
  int (*xWrite)(ostrel3_file *, const void *, int iAmt, ostrel3_int64 iOfst);
  int (*xTruncate)(ostrel3_file *, ostrel3_int64 size);
  int (*xSync)(ostrel3_file *, int flags);
  int (*xFileSize)(ostrel3_file *, ostrel3_int64 *pSize);
  /* Raises the lock to the level (SHARED..EXCLUSIVE) or returns OSTREL_RC_BUSY. */
  int (*xLock)(ostrel3_file *, int);
  /* Lowers the lock to SHARED or NONE. */
  int (*xUnlock)(ostrel3_file *, int);
  /* *pResOut = 1 when some connection (of any process) holds RESERVED or above. */
  int (*xCheckReservedLock)(ostrel3_file *, int *pResOut);
  /* Layer-specific controls; OSTREL_RC_NOTFOUND for an op the layer does not know. */
  int (*xFileControl)(ostrel3_file *, int op, void *pArg);
  int (*xSectorSize)(ostrel3_file *);
  int (*xDeviceCharacteristics)(ostrel3_file *);
};

typedef int (*ostrel3_syscall_ptr)(void);

struct ostrel3_vfs {
  int iVersion;           /* 1: xCurrentTimeInt64 may be set */
  int szOsFile;           /* size of this layer's ostrel3_file subclass */
  int mxPathname;         /* longest path name the layer accepts */
  ostrel3_vfs *pNext;     /* next in the registry; owned by the registry */
  const char *zName;      /* "unix", "memory", ... */
  void *pAppData;         /* the layer's own data (a wrapper keeps its inner layer here) */
  /* Opens zName (null: a temporary file deleted on close) with OSTREL_OPEN_* flags into the
  ** caller-allocated pFile; *pOutFlags (if not null) receives the flags granted. */
  int (*xOpen)(ostrel3_vfs *, const char *zName, ostrel3_file *, int flags, int *pOutFlags);
  int (*xDelete)(ostrel3_vfs *, const char *zName, int syncDir);
  int (*xAccess)(ostrel3_vfs *, const char *zName, int flags, int *pResOut);
  int (*xFullPathname)(ostrel3_vfs *, const char *zName, int nOut, char *zOut);
  void *(*xDlOpen)(ostrel3_vfs *, const char *zFilename);
  void (*xDlError)(ostrel3_vfs *, int nByte, char *zErrMsg);
  void (*(*xDlSym)(ostrel3_vfs *, void *, const char *zSymbol))(void);
  void (*xDlClose)(ostrel3_vfs *, void *);
  int (*xRandomness)(ostrel3_vfs *, int nByte, char *zOut);
  int (*xSleep)(ostrel3_vfs *, int microseconds); /* returns microseconds slept */
  /* Current time as a Julian day number (days since noon, 24 November 4714 BC). */
  int (*xCurrentTime)(ostrel3_vfs *, double *);
  int (*xGetLastError)(ostrel3_vfs *, int, char *);
  /* From version 1: milliseconds since the Julian-day epoch. May be null. */
  int (*xCurrentTimeInt64)(ostrel3_vfs *, ostrel3_int64 *);
};

/* The registered layer of that name, or the default for null; null when none. */
ostrel3_vfs *ostrel3_vfs_find(const char *zVfsName);
/* Adds the layer to the registry (or moves it), as the default when makeDflt is set. */
int ostrel3_vfs_register(ostrel3_vfs *, int makeDflt);
int ostrel3_vfs_unregister(ostrel3_vfs *);

/* ---------------------------------------------------------------------------------------
** Status counters. Each query writes the current value and the high-water mark; a non-zero
** resetFlag sets the high-water mark back to the current value. A counter that the engine
** has no mechanism for reports 0.
*/
#define OSTREL_STATUS_MEMORY_USED 0
#define OSTREL_STATUS_PAGECACHE_USED 1
#define OSTREL_STATUS_PAGECACHE_OVERFLOW 2
#define OSTREL_STATUS_SCRATCH_USED 3
#define OSTREL_STATUS_SCRATCH_OVERFLOW 4
#define OSTREL_STATUS_MALLOC_SIZE 5
#define OSTREL_STATUS_PARSER_STACK 6
#define OSTREL_STATUS_PAGECACHE_SIZE 7
#define OSTREL_STATUS_SCRATCH_SIZE 8
#define OSTREL_STATUS_MALLOC_COUNT 9
int ostrel3_status(int op, int *pCurrent, int *pHighwater, int resetFlag);
int ostrel3_status64(int op, ostrel3_int64 *pCurrent, ostrel3_int64 *pHighwater,
                     int resetFlag);

#define OSTREL_DBSTATUS_LOOKASIDE_USED 0
#define OSTREL_DBSTATUS_CACHE_USED 1
#define OSTREL_DBSTATUS_SCHEMA_USED 2
#define OSTREL_DBSTATUS_STMT_USED 3
#define OSTREL_DBSTATUS_LOOKASIDE_HIT 4
#define OSTREL_DBSTATUS_LOOKASIDE_MISS_SIZE 5
#define OSTREL_DBSTATUS_LOOKASIDE_MISS_FULL 6
#define OSTREL_DBSTATUS_CACHE_HIT 7
#define OSTREL_DBSTATUS_CACHE_MISS 8
#define OSTREL_DBSTATUS_CACHE_WRITE 9
/* For the cache hit, miss and write counters a non-zero resetFlag sets them to 0. */
int ostrel3_db_status(ostrel3_conn *, int op, int *pCur, int *pHiwtr, int resetFlag);

#define OSTREL_STMTSTATUS_FULLSCAN_STEP 1
#define OSTREL_STMTSTATUS_SORT 2
#define OSTREL_STMTSTATUS_AUTOINDEX 3
#define OSTREL_STMTSTATUS_VM_STEP 4
/* The counter's value; a non-zero resetOp sets it to 0 afterwards. */
int ostrel3_stmt_status(ostrel3_statement *, int op, int resetOp);

/* ---------------------------------------------------------------------------------------
** Online backup: copies database zSourceName of pSource over database zDestName of pDest,
** nPage pages per step (negative: all). ostrel3_backup_init returns null on failure with the
** message in pDest's error. ostrel3_backup_step returns OK (more to do), DONE, BUSY, LOCKED
** or a failure. ostrel3_backup_finish releases the backup and returns the failure, if any.
*/
ostrel3_backup *ostrel3_backup_init(ostrel3_conn *pDest, const char *zDestName,
                                    ostrel3_conn *pSource, const char *zSourceName);
int ostrel3_backup_step(ostrel3_backup *p, int nPage);
int ostrel3_backup_finish(ostrel3_backup *p);
int ostrel3_backup_remaining(ostrel3_backup *p);
int ostrel3_backup_pagecount(ostrel3_backup *p);

/* ---------------------------------------------------------------------------------------
** Test control. The arguments depend on the operation:
**   PRNG_SAVE 5, PRNG_RESTORE 6, PRNG_RESET 7: none; save, restore or reset the generator.
**   PENDING_BYTE 11 (unsigned int offset): moves the lock bytes; returns the old offset.
**   ASSERT 12 (int): returns 1 when internal assertions are compiled in, else 0.
**   ALWAYS 13 (int x): returns x.
**   RESERVE 14 (ostrel3_conn *, int n): sets the reserved bytes per page of main.
**   OPTIMIZATIONS 15 (ostrel3_conn *, int mask): switches optimisations off by bit mask.
**   BYTEORDER 22: none; returns 1 on a little-endian host, 0 on a big-endian one.
**   EXPLAIN_STMT 19 (ostrel3_statement *, const char **): a text rendering of the program,
**     or the pointer left null; the text belongs to the statement.
** Other codes return 0.
*/
#define OSTREL_TESTCTRL_FIRST 5
#define OSTREL_TESTCTRL_PRNG_SAVE 5
#define OSTREL_TESTCTRL_PRNG_RESTORE 6
#define OSTREL_TESTCTRL_PRNG_RESET 7
#define OSTREL_TESTCTRL_BITVEC_TEST 8
#define OSTREL_TESTCTRL_FAULT_INSTALL 9
#define OSTREL_TESTCTRL_BENIGN_MALLOC_HOOKS 10
#define OSTREL_TESTCTRL_PENDING_BYTE 11
#define OSTREL_TESTCTRL_ASSERT 12
#define OSTREL_TESTCTRL_ALWAYS 13
#define OSTREL_TESTCTRL_RESERVE 14
#define OSTREL_TESTCTRL_OPTIMIZATIONS 15
#define OSTREL_TESTCTRL_ISKEYWORD 16
#define OSTREL_TESTCTRL_SCRATCHMALLOC 17
#define OSTREL_TESTCTRL_LOCALTIME_FAULT 18
#define OSTREL_TESTCTRL_EXPLAIN_STMT 19
#define OSTREL_TESTCTRL_NEVER_CORRUPT 20
#define OSTREL_TESTCTRL_VDBE_COVERAGE 21
#define OSTREL_TESTCTRL_BYTEORDER 22
#define OSTREL_TESTCTRL_LAST 22
int ostrel3_test_control(int op, ...);

/* ---------------------------------------------------------------------------------------
** Virtual tables and extensions.
*/
typedef struct ostrel3_module ostrel3_module;
typedef struct ostrel3_vtab ostrel3_vtab;
typedef struct ostrel3_vtab_cursor ostrel3_vtab_cursor;
typedef struct ostrel3_index_info ostrel3_index_info;

struct ostrel3_index_info {
  int nConstraint;
  struct ostrel3_index_constraint {
    int iColumn;
    unsigned char op; /* OSTREL_INDEX_CONSTRAINT_* */
    unsigned char usable;
    int iTermOffset;
  } *aConstraint;
  int nOrderBy;
  struct ostrel3_index_orderby {
    int iColumn;
    unsigned char desc;
  } *aOrderBy;
  struct ostrel3_index_constraint_usage {
    int argvIndex;
    unsigned char omit;
  } *aConstraintUsage;
  int idxNum;
  char *idxStr;
  int needToFreeIdxStr;
  int orderByConsumed;
  double estimatedCost;
  ostrel3_int64 estimatedRows;
};
#define OSTREL_INDEX_CONSTRAINT_EQ 2
#define OSTREL_INDEX_CONSTRAINT_GT 4
#define OSTREL_INDEX_CONSTRAINT_LE 8
#define OSTREL_INDEX_CONSTRAINT_LT 16
#define OSTREL_INDEX_CONSTRAINT_GE 32

struct ostrel3_module {
  int iVersion;
  int (*xCreate)(ostrel3_conn *, void *pAux, int argc, const char *const *argv,
                 ostrel3_vtab **ppVTab, char **pzErr);
  int (*xConnect)(ostrel3_conn *, void *pAux, int argc, const char *const *argv,
                  ostrel3_vtab **ppVTab, char **pzErr);
  int (*xBestIndex)(ostrel3_vtab *pVTab, ostrel3_index_info *);
  int (*xDisconnect)(ostrel3_vtab *pVTab);
  int (*xDestroy)(ostrel3_vtab *pVTab);
  int (*xOpen)(ostrel3_vtab *pVTab, ostrel3_vtab_cursor **ppCursor);
  int (*xClose)(ostrel3_vtab_cursor *);
  int (*xFilter)(ostrel3_vtab_cursor *, int idxNum, const char *idxStr, int argc,
                 ostrel3_value **argv);
  int (*xNext)(ostrel3_vtab_cursor *);
  int (*xEof)(ostrel3_vtab_cursor *);
  int (*xColumn)(ostrel3_vtab_cursor *, ostrel3_context *, int);
  int (*xRowid)(ostrel3_vtab_cursor *, ostrel3_int64 *pRowid);
  int (*xUpdate)(ostrel3_vtab *, int, ostrel3_value **, ostrel3_int64 *);
};
struct ostrel3_vtab {
  const ostrel3_module *pModule;
  int nRef;
  char *zErrMsg;
};
struct ostrel3_vtab_cursor {
  ostrel3_vtab *pVtab;
};
int ostrel3_create_module(ostrel3_conn *db, const char *zName, const ostrel3_module *p,
                          void *pClientData);
/* Called from xCreate / xConnect with the "CREATE TABLE x(...)" text of the columns. */
int ostrel3_declare_vtab(ostrel3_conn *, const char *zSQL);

/* The table of interface functions handed to an extension's entry point, so that an
** extension needs no link against the library. New entries are only ever appended. */
typedef struct ostrel3_api_routines ostrel3_api_routines;
struct ostrel3_api_routines {
  int (*create_function)(ostrel3_conn *, const char *, int, int, void *,
                         void (*)(ostrel3_context *, int, ostrel3_value **),
                         void (*)(ostrel3_context *, int, ostrel3_value **),
                         void (*)(ostrel3_context *));
  int (*create_module)(ostrel3_conn *, const char *, const ostrel3_module *, void *);
  int (*declare_vtab)(ostrel3_conn *, const char *);
  void (*result_text)(ostrel3_context *, const char *, int, void (*)(void *));
  void (*result_int64)(ostrel3_context *, ostrel3_int64);
  void (*result_double)(ostrel3_context *, double);
  void (*result_null)(ostrel3_context *);
  void (*result_blob)(ostrel3_context *, const void *, int, void (*)(void *));
  void (*result_error)(ostrel3_context *, const char *, int);
  int (*value_type)(ostrel3_value *);
  const unsigned char *(*value_text)(ostrel3_value *);
  ostrel3_int64 (*value_int64)(ostrel3_value *);
  double (*value_double)(ostrel3_value *);
  int (*value_bytes)(ostrel3_value *);
  const void *(*value_blob)(ostrel3_value *);
  void *(*malloc)(int);
  void (*free)(void *);
  char *(*mprintf)(const char *, ...);
  void *(*user_data)(ostrel3_context *);
  int (*exec)(ostrel3_conn *, const char *, ostrel3_callback, void *, char **);
};

#ifdef __cplusplus
}
#endif
#endif /* OSTREL3_H */
