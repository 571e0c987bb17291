// init.cpp: process-wide set-up of the C interface: initialize and shutdown, the settings of
// ostrel3_config, the version texts, the English texts of result codes and the error log.
#include <atomic>
#include <cstdarg>
#include <mutex>

#include "api/connection.h"
#include "api/statement.h"
#include "os/os.h"
#include "ostrel3.h"

namespace ostrel {
namespace {

std::mutex& initMutex() {
  static std::mutex m;
  return m;
}
bool gInitialized = false;  // guarded by initMutex()

std::atomic<bool> gUri{false};
std::atomic<int64_t> gMmapDefault{0};
// A database may be mapped up to about 2 GiB unless configured otherwise; by default it is not mapped.
std::atomic<int64_t> gMmapMax{0x7fff0000};
std::atomic<int> gThreadMode{OSTREL_CONFIG_SERIALIZED};

// The log callback and its argument change together, so they share a mutex; the callback
// itself is called outside it (it may call back into the engine, which may log again).
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}
void (*gLogFn)(void*, int, const char*) = nullptr;  // guarded by logMutex()
void* gLogArg = nullptr;                            // guarded by logMutex()

struct CodeText {
  int code;
  const char* text;
};

// Indexed by primary code.
constexpr CodeText kCodeTexts[] = {
    {OSTREL_RC_OK, "not an error"},
    {OSTREL_RC_ERROR, "SQL logic error"},
    {OSTREL_RC_INTERNAL, "internal error"},
    {OSTREL_RC_PERM, "access permission denied"},
    {OSTREL_RC_ABORT, "query aborted"},
    {OSTREL_RC_BUSY, "database is locked"},
    {OSTREL_RC_LOCKED, "database table is locked"},
    {OSTREL_RC_NOMEM, "out of memory"},
    {OSTREL_RC_READONLY, "attempt to write a readonly database"},
    {OSTREL_RC_INTERRUPT, "interrupted"},
    {OSTREL_RC_IOERR, "disk I/O error"},
    {OSTREL_RC_CORRUPT, "database disk image is malformed"},
    {OSTREL_RC_NOTFOUND, "unknown operation"},
    {OSTREL_RC_FULL, "database or disk is full"},
    {OSTREL_RC_CANTOPEN, "unable to open database file"},
    {OSTREL_RC_PROTOCOL, "locking protocol"},
    {OSTREL_RC_EMPTY, "unknown error"},
    {OSTREL_RC_SCHEMA, "database schema has changed"},
    {OSTREL_RC_TOOBIG, "string or blob too big"},
    {OSTREL_RC_CONSTRAINT, "constraint failed"},
    {OSTREL_RC_MISMATCH, "datatype mismatch"},
    {OSTREL_RC_MISUSE, "bad parameter or other API misuse"},
    {OSTREL_RC_NOLFS, "large file support is disabled"},
    {OSTREL_RC_AUTH, "authorization denied"},
    {OSTREL_RC_FORMAT, "unknown error"},
    {OSTREL_RC_RANGE, "column index out of range"},
    {OSTREL_RC_NOTADB, "file is not a database"},
    {OSTREL_RC_NOTICE, "notification message"},
    {OSTREL_RC_WARNING, "warning message"},
};

}  // namespace

bool uriNamesEnabled() {
  return gUri.load(std::memory_order_relaxed);
}

int64_t mmapDefaultSize() {
  int64_t d = gMmapDefault.load(std::memory_order_relaxed);
  int64_t m = gMmapMax.load(std::memory_order_relaxed);
  return d > m ? m : d;
}

int64_t mmapMaxSize() {
  return gMmapMax.load(std::memory_order_relaxed);
}

const char* errorText(int rc) {
  int primary = rc & 0xff;
  if (rc == OSTREL_RC_ROW) return "another row available";
  if (rc == OSTREL_RC_DONE) return "no more rows available";
  if (primary >= 0 && primary < int(sizeof(kCodeTexts) / sizeof(kCodeTexts[0]))) {
    return kCodeTexts[primary].text;
  }
  return "unknown error";
}

void logError(int code, const char* msg) {
  void (*fn)(void*, int, const char*);
  void* arg;
  {
    std::lock_guard<std::mutex> lock(logMutex());
    fn = gLogFn;
    arg = gLogArg;
  }
  if (fn) fn(arg, code, msg ? msg : errorText(code));
}

}  // namespace ostrel

extern "C" {

int ostrel3_initialize(void) {
  std::lock_guard<std::mutex> lock(ostrel::initMutex());
  if (ostrel::gInitialized) return OSTREL_RC_OK;
  // Looking at the registry registers the built-in file-system layers.
  if (!ostrel3_vfs_find(nullptr)) return OSTREL_RC_ERROR;
  ostrel::gInitialized = true;
  return OSTREL_RC_OK;
}

int ostrel3_shutdown(void) {
  std::lock_guard<std::mutex> lock(ostrel::initMutex());
  ostrel::gInitialized = false;
  return OSTREL_RC_OK;
}

int ostrel3_config(int op, ...) {
  va_list ap;
  va_start(ap, op);
  int rc = OSTREL_RC_OK;
  switch (op) {
    case OSTREL_CONFIG_SINGLETHREAD:
    case OSTREL_CONFIG_MULTITHREAD:
    case OSTREL_CONFIG_SERIALIZED:
      ostrel::gThreadMode.store(op, std::memory_order_relaxed);
      break;
    case OSTREL_CONFIG_LOG: {
      auto fn = va_arg(ap, void (*)(void*, int, const char*));
      void* arg = va_arg(ap, void*);
      std::lock_guard<std::mutex> lock(ostrel::logMutex());
      ostrel::gLogFn = fn;
      ostrel::gLogArg = arg;
      break;
    }
    case OSTREL_CONFIG_URI:
      ostrel::gUri.store(va_arg(ap, int) != 0, std::memory_order_relaxed);
      break;
    case OSTREL_CONFIG_MMAP_SIZE: {
      ostrel3_int64 dflt = va_arg(ap, ostrel3_int64);
      ostrel3_int64 mx = va_arg(ap, ostrel3_int64);
      if (mx < 0) mx = 0;
      if (dflt < 0) dflt = 0;
      ostrel::gMmapMax.store(mx, std::memory_order_relaxed);
      ostrel::gMmapDefault.store(dflt > mx ? mx : dflt, std::memory_order_relaxed);
      break;
    }
    default:
      rc = OSTREL_RC_MISUSE;
      break;
  }
  va_end(ap);
  return rc;
}

const char* ostrel3_libversion(void) {
  return OSTREL_VERSION;
}

const char* ostrel3_sourceid(void) {
  return OSTREL_SOURCE_ID;
}

int ostrel3_libversion_number(void) {
  return OSTREL_VERSION_NUMBER;
}

const char* ostrel3_errstr(int rc) {
  return ostrel::errorText(rc);
}

}  // extern "C"
