// connection.cpp: opening and closing connections, their error state, busy handling,
// interrupt and trace hooks, change counters, user functions, collations and modules, and
// file control.
#include "api/connection.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api/statement.h"
#include "os/os.h"
#include "ostrel3.h"
#include "storage/btree.h"

namespace ostrel {
namespace {

constexpr const char* kCantOpen = "unable to open database file";

// The busy handler every Btree of a connection calls: it asks whatever the application
// installed on the connection, so that a later ostrel3_busy_timeout reaches Btrees that
// are already open.
int connectionBusy(void* arg, int n) {
  // The busyHandler and busyArg fields are read at each call, so the Btree only ever holds the
  // connection pointer. With no handler installed the answer is 0, which tells the Btree to stop
  // waiting.
  auto* db = static_cast<ostrel3_conn*>(arg);
  if (!db->busyHandler) return 0;
  return db->busyHandler(db->busyArg, n);
}

// The handler ostrel3_busy_timeout installs: sleeps a little longer each time, until the
// total sleep reaches the timeout.
int timeoutBusy(void* arg, int n) {
  // Entry n of kTotals is the sum of the delays before n, so the time already slept follows from n
  // alone and no state is kept between calls. The two tables must change together: for n = 4 the
  // prior sleep is 1 + 2 + 5 + 10 = 18.
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int kN = int(sizeof(kDelays) / sizeof(kDelays[0]));
  auto* db = static_cast<ostrel3_conn*>(arg);
  int timeout = db->busyTimeoutMs;
  if (n < 0) n = 0;
  int64_t delay, prior;
  if (n < kN) {
    delay = kDelays[n];
    prior = kTotals[n];
  } else {
    delay = kDelays[kN - 1];
    // Past the table every further wait is 100 ms. For n = 12 the prior sleep is 228 + 100 * 1 =
    // 328. The 64-bit product keeps a large n from overflowing.
    prior = kTotals[kN - 1] + delay * int64_t(n - (kN - 1));
  }
  // The last sleep is cut so that the total meets the timeout exactly. With a timeout of 50, n = 5
  // has prior 33 and delay 20, so it sleeps 17; n = 6 has prior 53, which leaves -3, and the
  // handler gives up.
  if (prior + delay > timeout) {
    delay = timeout - prior;
    if (delay <= 0) return 0;
  }
  ostrel3_vfs* vfs = db->vfs;
  if (vfs && vfs->xSleep) {
    // The layer's xSleep takes microseconds, while ostrel3_sleep below takes milliseconds.
    vfs->xSleep(vfs, int(delay * 1000));
  } else {
    ostrel3_sleep(int(delay));
  }
  return 1;
}

// Returns -1 for a character that is not a hex digit, which percentDecode uses to tell a real
// escape from a plain percent sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns %XX escapes into bytes. An incomplete or malformed escape is kept as it stands: "a%20b"
// gives "a b", while "50%" and "%zz" come back unchanged.
std::string percentDecode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string: for "%41" i is 0 and 0 + 2 < 3 holds, for "%4" it
    // does not.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hexValue(s[i + 1]);
      int l = hexValue(s[i + 2]);
      if (h >= 0 && l >= 0) {
        char c = char(h * 16 + l);
        if (c == 0) break;  // a NUL ends the name
        out += c;
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// What a "file:" name says.
struct UriParts {
  std::string path;
  std::string vfs;
  std::string mode;  // "", "ro", "rw", "rwc", "memory"
};

// Splits the name into path and options and checks only their syntax; whether the mode is allowed
// is decided by openDatabaseFile, which knows the flags. The caller must have checked the "file:"
// prefix, since five characters are dropped unseen.
Status parseUri(const std::string& uri, UriParts* out) {
  std::string rest = uri.substr(5);  // after "file:"
  // The fragment goes first, then the query is cut off, and decoding comes last. An escaped %23,
  // %3F or %26 is therefore data and never acts as a separator.
  size_t hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  std::string query;
  size_t q = rest.find('?');
  if (q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  // An authority may only be empty or "localhost". Both "///tmp/a.db" and "//localhost/tmp/a.db"
  // leave "/tmp/a.db"; with no slash after the authority the path becomes empty, which
  // openDatabaseFile treats as an in-memory database.
  if (rest.compare(0, 2, "//") == 0) {
    size_t slash = rest.find('/', 2);
    std::string authority =
        rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    if (!authority.empty() && authority != "localhost") {
      return Status(OSTREL_RC_ERROR, "invalid uri authority: " + authority);
    }
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  }
  out->path = percentDecode(rest);
  size_t pos = 0;
  // Walks the items between ampersands. Keys other than vfs and mode are ignored, and a repeated
  // key overwrites the earlier value.
  while (pos <= query.size() && !query.empty()) {
    size_t amp = query.find('&', pos);
    std::string item = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = item.find('=');
    // Without an equals sign eq is npos, so the whole item is the key and the value is empty. A
    // bare "mode" is thus refused below, while a bare "vfs" leaves the layer unchanged.
    std::string key = percentDecode(item.substr(0, eq));
    std::string value =
        eq == std::string::npos ? std::string() : percentDecode(item.substr(eq + 1));
    if (key == "vfs") {
      out->vfs = value;
    } else if (key == "mode") {
      if (value != "ro" && value != "rw" && value != "rwc" && value != "memory") {
        return Status(OSTREL_RC_ERROR, "no such access mode: " + value);
      }
      out->mode = value;
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return Status::ok();
}

// Gives the directory whose permissions decide whether a missing file can be created: "a.db" gives
// ".", "/a.db" gives "/", "/x/a.db" gives "/x".
std::string parentDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Compares names without regard to case and returns the first match, or -1. The index matters to
// callers, because slot 1 is the temp database.
int findDbIndex(ostrel3_conn* db, const char* name) {
  for (size_t i = 0; i < db->dbs.size(); ++i) {
    if (ostrel3_stricmp(db->dbs[i].name.c_str(), name) == 0) return int(i);
  }
  return -1;
}

}  // namespace

int setError(ostrel3_conn* db, const Status& st) {
  // Without a connection there is nowhere to keep the error, so it is only logged and its code
  // passed back.
  if (!db) {
    if (!st.isOk()) logError(st.code(), st.message().c_str());
    return st.code();
  }
  // The code is stored before the message is built, so it survives even when copying the text runs
  // out of memory.
  db->errCode = st.code();
  if (st.isOk()) {
    db->errMsg.clear();
    return OSTREL_RC_OK;
  }
  try {
    db->errMsg = st.message().empty() ? std::string(errorText(st.code())) : st.message();
  } catch (...) {
    db->errMsg.clear();  // errmsg falls back to the code's text
  }
  logError(st.code(), db->errMsg.empty() ? errorText(st.code()) : db->errMsg.c_str());
  return st.code();
}

void installBusyHandler(ostrel3_conn* db, Btree* bt) {
  if (bt) bt->setBusyHandler(connectionBusy, db);
}

Status openDatabaseFile(ostrel3_conn* db, const char* name, int flags, const char* vfsName,
                        std::unique_ptr<Btree>* out, std::string* fileOut, bool* readOnly) {
  // A null name becomes an empty path, which selects an in-memory database further down.
  std::string path = name ? name : "";
  std::string vfsWanted = vfsName ? vfsName : "";
  bool memory = false;
  if ((uriNamesEnabled() || (flags & OSTREL_OPEN_URI)) && path.compare(0, 5, "file:") == 0) {
    UriParts uri;
    OSTREL_TRY(parseUri(path, &uri));
    path = uri.path;
    if (!uri.vfs.empty()) vfsWanted = uri.vfs;
    // A mode in the name can narrow what the caller's flags grant but never widen it: "ro" drops
    // writing and creating, "rw" drops creating, and asking for more than the flags hold gives
    // PERM.
    if (uri.mode == "ro") {
      flags = (flags & ~(OSTREL_OPEN_READWRITE | OSTREL_OPEN_CREATE)) | OSTREL_OPEN_READONLY;
    } else if (uri.mode == "rw") {
      if (flags & OSTREL_OPEN_READONLY) {
        return Status(OSTREL_RC_PERM, "access mode not allowed: rw");
      }
      flags &= ~OSTREL_OPEN_CREATE;
    } else if (uri.mode == "rwc") {
      if (!(flags & OSTREL_OPEN_CREATE)) {
        return Status(OSTREL_RC_PERM, "access mode not allowed: rwc");
      }
    } else if (uri.mode == "memory") {
      memory = true;
    }
  }
  // From here on memory overrides everything file-related: the layer is memoryVfs() whatever vfs
  // was named, and the file checks, path expansion and memory mapping are skipped.
  if (path.empty() || path == ":memory:" || (flags & OSTREL_OPEN_MEMORY)) memory = true;

  ostrel3_vfs* vfs = nullptr;
  if (memory) {
    vfs = memoryVfs();
  } else if (!vfsWanted.empty()) {
    vfs = ostrel3_vfs_find(vfsWanted.c_str());
    if (!vfs) return Status(OSTREL_RC_ERROR, "no such vfs: " + vfsWanted);
  } else {
    // openConnection sets db->vfs before it calls this function, so the main database and later
    // ones opened without a layer name share that layer.
    vfs = db->vfs ? db->vfs : ostrel3_vfs_find(nullptr);
    if (!vfs) return Status(OSTREL_RC_ERROR, "no such vfs: (default)");
  }

  bool exists = false;
  std::string full;
  if (!memory) {
    struct stat sb;
    if (::stat(path.c_str(), &sb) == 0) {
      // Directories get their own extended code. The main open call returns it cut to the primary
      // code, but ostrel3_extended_errcode still reports it in full.
      if (S_ISDIR(sb.st_mode)) return Status(OSTREL_RC_CANTOPEN_ISDIR, kCantOpen);
      if (::access(path.c_str(), R_OK) != 0) return Status(OSTREL_RC_CANTOPEN, kCantOpen);
      if ((flags & OSTREL_OPEN_READWRITE) && ::access(path.c_str(), W_OK) != 0) {
        // A file we may only read is opened read-only; writes then fail with READONLY.
        flags = (flags & ~(OSTREL_OPEN_READWRITE | OSTREL_OPEN_CREATE)) | OSTREL_OPEN_READONLY;
      }
      exists = true;
    } else {
      // The file is created by the first write, not here; make sure now that it could be.
      if (!(flags & OSTREL_OPEN_CREATE)) return Status(OSTREL_RC_CANTOPEN, kCantOpen);
      std::string dir = parentDirectory(path);
      struct stat db2;
      // Creating an entry in a directory needs both write and search permission on it.
      if (::stat(dir.c_str(), &db2) != 0 || !S_ISDIR(db2.st_mode) ||
          ::access(dir.c_str(), W_OK | X_OK) != 0) {
        return Status(OSTREL_RC_CANTOPEN, kCantOpen);
      }
    }
    // The given path stands in as the reported name when the layer cannot expand it. Only the name
    // handed back in fileOut is affected; the Btree below is opened with the path itself.
    full = path;
    if (vfs->xFullPathname && vfs->mxPathname > 0) {
      std::vector<char> buf(size_t(vfs->mxPathname) + 1, 0);
      if (vfs->xFullPathname(vfs, path.c_str(), vfs->mxPathname + 1, buf.data()) == OSTREL_RC_OK) {
        // Forces a terminator in the last byte, so that reading the buffer as a C string cannot
        // run past its end.
        buf.back() = 0;
        full = buf.data();
      }
    }
  }

  std::unique_ptr<Btree> bt;
  OSTREL_TRY(Btree::open(vfs, memory ? ":memory:" : path.c_str(), flags, &bt));
  // The busy handler has to be in place before the header read below, since that read may meet
  // another connection's lock.
  installBusyHandler(db, bt.get());
  bt->setCacheSize(db->cacheSizePages);
  int64_t mmap = mmapDefaultSize();
  if (mmap > 0 && !memory) bt->setMmapSize(mmap);

  if (exists) {
    // Read the header once now, so that a file that is not a database is refused at open.
    // A lock held by another connection or damage further in is left for the statements
    // to report: they may still read what is intact.
    Status st = bt->beginRead();
    if (st.isOk()) {
      // Ends the read transaction that was begun only for the check, so the new Btree holds no
      // lock when it is handed over.
      bt->commit();
    } else if (st.primary() == OSTREL_RC_NOTADB) {
      return Status(OSTREL_RC_NOTADB, "file is not a database");
    } else if (st.primary() == OSTREL_RC_CANTOPEN) {
      return Status(OSTREL_RC_CANTOPEN, kCantOpen);
    }
  }
  // The outputs are written only once every check has passed. On an earlier return bt is destroyed
  // here and the caller's variables keep their old values.
  if (fileOut) *fileOut = full;
  if (readOnly) *readOnly = (flags & OSTREL_OPEN_READONLY) != 0;
  *out = std::move(bt);
  return Status::ok();
}

// Can be called repeatedly: once the temp slot has a Btree it returns at once. It relies on the
// slot made by openConnection and reports INTERNAL if there is none.
Status ensureTempDb(ostrel3_conn* db) {
  if (db->dbs.size() < 2) return Status(OSTREL_RC_INTERNAL, "connection has no temp slot");
  DbEntry& e = db->dbs[1];
  if (e.bt) return Status::ok();
  std::unique_ptr<Btree> bt;
  int flags = OSTREL_OPEN_READWRITE | OSTREL_OPEN_CREATE | OSTREL_OPEN_TEMP_DB;
  OSTREL_TRY(Btree::open(memoryVfs(), nullptr, flags, &bt));
  installBusyHandler(db, bt.get());
  bt->setCacheSize(db->cacheSizePages);
  e.bt = std::move(bt);
  // A schema already in the slot is kept, such as the empty one openConnection puts there, so
  // pointers to it stay good when the Btree arrives.
  if (!e.schema) {
    e.schema.reset(new (std::nothrow) Schema());
    if (!e.schema) return Status(OSTREL_RC_NOMEM, "out of memory");
    e.schema->loaded = true;  // a new temp database holds nothing yet
  }
  return Status::ok();
}

}  // namespace ostrel

using ostrel::Status;

namespace {

// Shared body of both open calls. Once the connection object exists, it is handed to the caller
// even if opening fails, so that the error text can be read from it; it must then still be closed.
// Only a failed initialization or allocation leaves *ppDb null.
int openConnection(const char* filename, ostrel3_conn** ppDb, int flags, const char* zVfs) {
  if (!ppDb) return OSTREL_RC_MISUSE;
  *ppDb = nullptr;
  int rc = ostrel3_initialize();
  if (rc != OSTREL_RC_OK) return rc;
  ostrel3_conn* db = new (std::nothrow) ostrel3_conn();
  if (!db) return OSTREL_RC_NOMEM;
  *ppDb = db;
  try {
    db->openFlags = flags;
    // The two slots exist from the start because the rest of the code addresses main as index 0
    // and temp as index 1. The temp slot has no Btree until ensureTempDb opens one.
    db->dbs.resize(2);
    db->dbs[0].name = "main";
    db->dbs[1].name = "temp";
    db->dbs[0].schema = std::make_unique<ostrel::Schema>();
    db->dbs[1].schema = std::make_unique<ostrel::Schema>();
    db->dbs[1].schema->loaded = true;  // nothing in temp until it is opened
    // Exactly one of read-only and read-write; creating needs writing.
    int access = flags & (OSTREL_OPEN_READONLY | OSTREL_OPEN_READWRITE);
    // With neither bit or both bits set the request is ambiguous and is refused before any file is
    // touched.
    if (access == 0 || access == (OSTREL_OPEN_READONLY | OSTREL_OPEN_READWRITE)) {
      return ostrel::setError(db, Status(OSTREL_RC_MISUSE, "bad flags for ostrel3_open_v2"));
    }
    if (flags & OSTREL_OPEN_READONLY) flags &= ~OSTREL_OPEN_CREATE;
    db->openFlags = flags;
    // Must be set before openDatabaseFile, which falls back on it for the layer.
    db->vfs = zVfs ? ostrel3_vfs_find(zVfs) : ostrel3_vfs_find(nullptr);
    if (!db->vfs) {
      return ostrel::setError(
          db, Status(OSTREL_RC_ERROR, std::string("no such vfs: ") + (zVfs ? zVfs : "")));
    }
    std::unique_ptr<ostrel::Btree> bt;
    std::string full;
    bool ro = false;
    Status st = ostrel::openDatabaseFile(db, filename, flags, nullptr, &bt, &full, &ro);
    // setError keeps the extended code on the connection, while the caller gets the low byte, the
    // primary code.
    if (!st.isOk()) return ostrel::setError(db, st) & 0xff;
    db->dbs[0].bt = std::move(bt);
    db->dbs[0].file = full;
    db->dbs[0].readOnly = ro;
    return OSTREL_RC_OK;
  } catch (...) {
    return ostrel::setError(db, Status(OSTREL_RC_NOMEM, "out of memory"));
  }
}

}  // namespace

extern "C" {

int ostrel3_open(const char* filename, ostrel3_conn** ppDb) {
  return openConnection(filename, ppDb, OSTREL_OPEN_READWRITE | OSTREL_OPEN_CREATE, nullptr);
}

int ostrel3_open_v2(const char* filename, ostrel3_conn** ppDb, int flags, const char* zVfs) {
  return openConnection(filename, ppDb, flags, zVfs);
}

// Tears down in dependency order: statements, then schemas, then Btrees, then the connection
// itself, and last the loaded libraries, whose code the earlier steps may still call. Closing null
// is a harmless no-op.
int ostrel3_close(ostrel3_conn* db) {
  if (!db) return OSTREL_RC_OK;
  try {
    // Works on a copy, because ostrel3_finalize removes the statement from db->stmts and would
    // invalidate an iterator over it.
    std::vector<ostrel3_statement*> open(db->stmts.begin(), db->stmts.end());
    for (ostrel3_statement* s : open) ostrel3_finalize(s);
  } catch (...) {
    // Without memory for the list, finalize one at a time.
    while (!db->stmts.empty()) ostrel3_finalize(*db->stmts.begin());
  }
  db->spareVms.clear();
  // Schemas first: a virtual table disconnects through its module while the connection
  // and the library that provides it are still there.
  for (auto& e : db->dbs) e.schema.reset();
  // Any transaction still open is rolled back, so uncommitted changes are dropped. The temp slot
  // may have no Btree.
  for (auto& e : db->dbs) {
    if (e.bt) e.bt->rollback();
    e.bt.reset();
  }
  // The handles and the layer pointer are moved to locals, since they are needed after db is
  // deleted. Unloading first would leave registered functions and modules pointing at unmapped
  // code while the connection's members are destroyed.
  std::vector<void*> libs;
  libs.swap(db->loadedLibraries);
  ostrel3_vfs* vfs = db->vfs;
  delete db;
  for (void* h : libs) {
    if (vfs && vfs->xDlClose) {
      vfs->xDlClose(vfs, h);
    } else {
      dlclose(h);
    }
  }
  return OSTREL_RC_OK;
}

int ostrel3_errcode(ostrel3_conn* db) {
  if (!db) return OSTREL_RC_NOMEM;
  // The low byte is the primary code; ostrel3_extended_errcode returns the whole value.
  return db->errCode & 0xff;
}

int ostrel3_extended_errcode(ostrel3_conn* db) {
  if (!db) return OSTREL_RC_NOMEM;
  return db->errCode;
}

const char* ostrel3_errmsg(ostrel3_conn* db) {
  // A null connection is what an open call leaves when it could not allocate one, hence this text.
  if (!db) return "out of memory";
  if (db->errCode == OSTREL_RC_OK) return "not an error";
  if (db->errMsg.empty()) return ostrel::errorText(db->errCode);
  // The pointer refers to the connection's own string: it is good only until the next error is
  // recorded or cleared, or the connection is closed.
  return db->errMsg.c_str();
}

// Replaces any handler the application installed, as there is one slot for both. A zero or
// negative timeout removes the handler, so a lock is reported without waiting.
int ostrel3_busy_timeout(ostrel3_conn* db, int ms) {
  if (!db) return OSTREL_RC_MISUSE;
  if (ms > 0) {
    db->busyHandler = ostrel::timeoutBusy;
    // timeoutBusy casts its argument back to the connection to find the timeout and the layer, so
    // this must be db.
    db->busyArg = db;
    db->busyTimeoutMs = ms;
  } else {
    db->busyHandler = nullptr;
    db->busyArg = nullptr;
    db->busyTimeoutMs = 0;
  }
  for (auto& e : db->dbs) ostrel::installBusyHandler(db, e.bt.get());
  return OSTREL_RC_OK;
}

// The counterpart of ostrel3_busy_timeout: the last of the two calls wins. A null handler turns
// waiting off.
int ostrel3_busy_handler(ostrel3_conn* db, int (*handler)(void*, int), void* arg) {
  if (!db) return OSTREL_RC_MISUSE;
  db->busyHandler = handler;
  db->busyArg = arg;
  db->busyTimeoutMs = 0;
  for (auto& e : db->dbs) ostrel::installBusyHandler(db, e.bt.get());
  return OSTREL_RC_OK;
}

int ostrel3_get_autocommit(ostrel3_conn* db) {
  return db && db->autocommit ? 1 : 0;
}

void ostrel3_interrupt(ostrel3_conn* db) {
  // Only sets a flag and touches nothing else, which is what lets it run beside the thread using
  // the connection. Relaxed order is enough because no other data is published with it.
  if (db) db->interrupted.store(true, std::memory_order_relaxed);
}

// Returns the previous argument, not the previous callback. A null callback switches tracing off
// and drops the argument too.
void* ostrel3_trace(ostrel3_conn* db, void (*xTrace)(void*, const char*), void* pArg) {
  if (!db) return nullptr;
  void* old = db->traceArg;
  db->traceCallback = xTrace;
  db->traceArg = xTrace ? pArg : nullptr;
  return old;
}

ostrel3_int64 ostrel3_last_insert_rowid(ostrel3_conn* db) {
  return db ? db->lastInsertRowid : 0;
}

int ostrel3_changes(ostrel3_conn* db) {
  return db ? db->changes : 0;
}

int ostrel3_total_changes(ostrel3_conn* db) {
  return db ? int(db->totalChanges) : 0;
}

// Checks everything before building the FuncDef, so a refused call leaves the registry as it was.
// The reason for a refusal is kept as the connection's error message.
int ostrel3_create_function(ostrel3_conn* db, const char* zFunctionName, int nArg, int eTextRep,
                            void* pApp, void (*xFunc)(ostrel3_context*, int, ostrel3_value**),
                            void (*xStep)(ostrel3_context*, int, ostrel3_value**),
                            void (*xFinal)(ostrel3_context*)) {
  if (!db) return OSTREL_RC_MISUSE;
  auto misuse = [db](const char* why) {
    return ostrel::setError(db, Status(OSTREL_RC_MISUSE, why));
  };
  if (!zFunctionName || !*zFunctionName || std::strlen(zFunctionName) > 255) {
    return misuse("bad function name");
  }
  if (nArg < -1 || nArg > 127) return misuse("bad number of arguments for a function");
  // The deterministic bit is masked off first; what remains must be exactly the UTF-8 value.
  if ((eTextRep & ~OSTREL_DETERMINISTIC) != OSTREL_UTF8) {
    return misuse("unsupported text encoding for a function");
  }
  // Accepts xFunc alone, or xStep and xFinal together. All three null also passes and goes on to
  // the registry; a step without a final, or a scalar mixed with either, is refused.
  if ((xFunc && (xStep || xFinal)) || (!xFunc && (xStep != nullptr) != (xFinal != nullptr))) {
    return misuse("a function is either scalar or aggregate");
  }
  try {
    ostrel::FuncDef def;
    def.name = zFunctionName;
    def.nArg = nArg;
    def.flags = (eTextRep & OSTREL_DETERMINISTIC) ? ostrel::kFuncDeterministic : 0;
    def.userData = pApp;
    def.xFunc = xFunc;
    def.xStep = xStep;
    def.xFinal = xFinal;
    // An OK result from the registry also clears the connection's previous error.
    return ostrel::setError(db, db->funcs.add(def)) & 0xff;
  } catch (...) {
    return ostrel::setError(db, Status(OSTREL_RC_NOMEM, "out of memory"));
  }
}

int ostrel3_create_collation(ostrel3_conn* db, const char* zName, int eTextRep, void* pArg,
                             int (*xCompare)(void*, int, const void*, int, const void*)) {
  if (!db) return OSTREL_RC_MISUSE;
  if (!zName || !*zName)
    return ostrel::setError(db, Status(OSTREL_RC_MISUSE, "bad collation name"));
  if (eTextRep != OSTREL_UTF8) {
    return ostrel::setError(db,
                            Status(OSTREL_RC_MISUSE, "unsupported text encoding for a collation"));
  }
  try {
    auto it = db->collations.find(zName);
    if (!xCompare) {
      // Removing a collation that was never registered counts as success.
      if (it == db->collations.end()) return OSTREL_RC_OK;
      // Compiled statements point at the collation: it cannot go while they exist.
      if (!db->stmts.empty()) {
        return ostrel::setError(
            db, Status(OSTREL_RC_BUSY,
                       "unable to delete/modify collation sequence due to active statements"));
      }
      db->collations.erase(it);
      return OSTREL_RC_OK;
    }
    // Replaced in place, so that pointers held by compiled statements stay valid.
    ostrel::Collation& c = db->collations[zName];
    c.name = zName;
    c.cmp = xCompare;
    c.arg = pArg;
    return OSTREL_RC_OK;
  } catch (...) {
    return ostrel::setError(db, Status(OSTREL_RC_NOMEM, "out of memory"));
  }
}

int ostrel3_create_module(ostrel3_conn* db, const char* zName, const ostrel3_module* p,
                          void* pClientData) {
  if (!db) return OSTREL_RC_MISUSE;
  if (!zName || !*zName) return ostrel::setError(db, Status(OSTREL_RC_MISUSE, "bad module name"));
  try {
    if (!p) {
      db->modules.erase(zName);
      return OSTREL_RC_OK;
    }
    ostrel::ModuleEntry& m = db->modules[zName];
    // Only the pointer is stored, so the application must keep the module structure alive while it
    // is registered. A null module removes the name instead, and registering a name again
    // overwrites its entry.
    m.module = p;
    m.clientData = pClientData;
    return OSTREL_RC_OK;
  } catch (...) {
    return ostrel::setError(db, Status(OSTREL_RC_NOMEM, "out of memory"));
  }
}

// Answers the layer-name query itself and passes every other operation to the database's file. Its
// failures are only returned, not recorded as the connection's error.
int ostrel3_file_control(ostrel3_conn* db, const char* zDbName, int op, void* pArg) {
  if (!db) return OSTREL_RC_MISUSE;
  int i = ostrel::findDbIndex(db, zDbName ? zDbName : "main");
  if (i < 0) return OSTREL_RC_ERROR;
  ostrel::Btree* bt = db->dbs[size_t(i)].bt.get();
  if (op == OSTREL_FCNTL_VFSNAME) {
    if (!pArg) return OSTREL_RC_MISUSE;
    // The temp database lives in memory from the moment it exists.
    const char* name = bt ? bt->vfsName() : (i == 1 ? "memory" : nullptr);
    if (!name) return OSTREL_RC_ERROR;
    // The caller receives its own allocated copy and must free it; the slot behind pArg is written
    // only on success.
    char* copy = ostrel3_mprintf("%s", name);
    if (!copy) return OSTREL_RC_NOMEM;
    *static_cast<char**>(pArg) = copy;
    return OSTREL_RC_OK;
  }
  // A database without an open Btree, or whose file has no control method, knows no operations, so
  // the answer is NOTFOUND.
  ostrel3_file* f = bt ? bt->file() : nullptr;
  if (f && f->pMethods && f->pMethods->xFileControl) {
    return f->pMethods->xFileControl(f, op, pArg);
  }
  return OSTREL_RC_NOTFOUND;
}

}  // extern "C"
