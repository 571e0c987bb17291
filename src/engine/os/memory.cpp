// The "memory" file-system layer: every file lives in the heap and belongs to the one
// ostrel3_file that opened it (":memory:" databases, temp databases, their journals).
// Nothing is shared by name, so locks always succeed and there is no file to find later.
// Clocks, sleep, randomness and dynamic loading are those of the "unix" layer.
#include <cstring>
#include <new>

#include "os/os.h"

namespace ostrel {
namespace {

// Keeps a file's bytes in one growable heap buffer, described by a struct laid over the caller's
// ostrel3_file storage. mOpen starts it empty and installs kMemMethods, through which the other
// file calls then arrive; mWrite and mTruncate get room from growTo, and mClose frees the buffer.
// Bytes between size and cap are not kept zeroed, so code that moves size forward must first clear
// the gap it opens. No mutex guards this state.
struct MemFile {
  // Must stay the first member, because M() casts the ostrel3_file pointer straight to MemFile.
  ostrel3_file base;
  uint8_t* data;  // ostrel3_malloc'd, capacity cap
  int64_t size;
  int64_t cap;
  int lockLevel;
};

MemFile* M(ostrel3_file* f) {
  return reinterpret_cast<MemFile*>(f);
}

// Largest in-memory file: beyond this a write fails with FULL rather than exhausting memory.
constexpr int64_t kMaxMemFile = int64_t(1) << 40;

int mClose(ostrel3_file* f) {
  // A null pMethods marks a closed file, so closing twice does nothing.
  if (!f->pMethods) return OSTREL_RC_OK;
  ostrel3_free(M(f)->data);
  M(f)->data = nullptr;
  f->pMethods = nullptr;
  return OSTREL_RC_OK;
}

// With size 100, reading 50 bytes at offset 80 copies 20, zeroes the other 30 and returns
// SHORT_READ.
int mRead(ostrel3_file* f, void* buf, int amt, ostrel3_int64 off) {
  MemFile* m = M(f);
  if (amt < 0 || off < 0) return OSTREL_RC_IOERR_READ;
  int64_t avail = off < m->size ? m->size - off : 0;
  int64_t n = avail < amt ? avail : amt;
  if (n > 0) std::memcpy(buf, m->data + off, size_t(n));
  if (n < amt) {
    std::memset(static_cast<char*>(buf) + n, 0, size_t(amt - n));
    return OSTREL_RC_IOERR_SHORT_READ;
  }
  return OSTREL_RC_OK;
}

// Raises cap to at least need by doubling from 8192, so a need of 20000 gives 32768. It leaves
// size alone and the added bytes uninitialized; on failure the old buffer stays intact.
bool growTo(MemFile* m, int64_t need) {
  if (need <= m->cap) return true;
  if (need > kMaxMemFile) return false;
  int64_t c = m->cap ? m->cap : 8192;
  while (c < need) c *= 2;
  uint8_t* p = static_cast<uint8_t*>(ostrel3_malloc64(uint64_t(c)));
  if (!p) return false;
  if (m->size) std::memcpy(p, m->data, size_t(m->size));
  ostrel3_free(m->data);
  m->data = p;
  m->cap = c;
  return true;
}

int mWrite(ostrel3_file* f, const void* buf, int amt, ostrel3_int64 off) {
  MemFile* m = M(f);
  if (amt < 0 || off < 0) return OSTREL_RC_IOERR_WRITE;
  int64_t end = off + amt;
  // Growing comes before any change, so a FULL result leaves the contents and size as they were.
  if (!growTo(m, end)) return OSTREL_RC_FULL;
  // A write past the end leaves a hole that must read as zeros: with size 100, writing 10 bytes at
  // 150 clears bytes 100 to 149 and makes size 160.
  if (off > m->size) std::memset(m->data + m->size, 0, size_t(off - m->size));
  std::memcpy(m->data + off, buf, size_t(amt));
  if (end > m->size) m->size = end;
  return OSTREL_RC_OK;
}

int mTruncate(ostrel3_file* f, ostrel3_int64 size) {
  MemFile* m = M(f);
  if (size < 0) return OSTREL_RC_IOERR_TRUNCATE;
  if (size > m->size) {
    if (!growTo(m, size)) return OSTREL_RC_FULL;
    std::memset(m->data + m->size, 0, size_t(size - m->size));
  }
  // Shrinking keeps the buffer and its old bytes, which is why later growth has to clear them.
  m->size = size;
  return OSTREL_RC_OK;
}

int mSync(ostrel3_file*, int) {
  return OSTREL_RC_OK;
}

int mFileSize(ostrel3_file* f, ostrel3_int64* size) {
  *size = M(f)->size;
  return OSTREL_RC_OK;
}

// Only records the level, for kFcntlLockState to report; a request below the current level does
// not lower it.
int mLock(ostrel3_file* f, int level) {
  if (M(f)->lockLevel < level) M(f)->lockLevel = level;
  return OSTREL_RC_OK;
}

int mUnlock(ostrel3_file* f, int level) {
  if (M(f)->lockLevel > level) M(f)->lockLevel = level;
  return OSTREL_RC_OK;
}

int mCheckReserved(ostrel3_file*, int* res) {
  *res = 0;
  return OSTREL_RC_OK;
}

int mFileControl(ostrel3_file* f, int op, void* arg) {
  if (op == OSTREL_FCNTL_VFSNAME) {
    // Seven bytes hold the six letters and the terminating null; the caller receives the
    // allocation.
    char* z = static_cast<char*>(ostrel3_malloc(7));
    if (!z) return OSTREL_RC_NOMEM;
    std::memcpy(z, "memory", 7);
    *static_cast<char**>(arg) = z;
    return OSTREL_RC_OK;
  }
  if (op == kFcntlLockState) {
    *static_cast<int*>(arg) = M(f)->lockLevel;
    return OSTREL_RC_OK;
  }
  return OSTREL_RC_NOTFOUND;
}

int mSectorSize(ostrel3_file*) {
  return 512;
}
int mDeviceCharacteristics(ostrel3_file*) {
  return 0;
}

const ostrel3_io_methods kMemMethods = {
    1,
    mClose,
    mRead,
    mWrite,
    mTruncate,
    mSync,
    mFileSize,
    mLock,
    mUnlock,
    mCheckReserved,
    mFileControl,
    mSectorSize,
    mDeviceCharacteristics,
};

// Ignores the name, so opening one name twice gives two separate empty files. It overwrites the
// fields without freeing, so f must not be an open file.
int mOpen(ostrel3_vfs*, const char*, ostrel3_file* f, int flags, int* pOutFlags) {
  MemFile* m = M(f);
  m->data = nullptr;
  m->size = 0;
  m->cap = 0;
  m->lockLevel = OSTREL_LOCK_NONE;
  f->pMethods = &kMemMethods;
  // A read-only request is still opened, and reported, as read-write.
  if (pOutFlags) *pOutFlags = (flags & ~OSTREL_OPEN_READONLY) | OSTREL_OPEN_READWRITE;
  return OSTREL_RC_OK;
}

int mDelete(ostrel3_vfs*, const char*, int) {
  return OSTREL_RC_OK;
}

int mAccess(ostrel3_vfs*, const char*, int, int* res) {
  *res = 0;
  return OSTREL_RC_OK;
}

int mFullPathname(ostrel3_vfs*, const char* zName, int nOut, char* zOut) {
  size_t n = std::strlen(zName);
  // The terminating null counts too: an 8-character name needs nOut of at least 9.
  if (int(n) + 1 > nOut) return OSTREL_RC_CANTOPEN_FULLPATH;
  std::memcpy(zOut, zName, n + 1);
  return OSTREL_RC_OK;
}

void* mDlOpen(ostrel3_vfs*, const char* z) {
  // The call passes the unix layer's own vfs, not the one received here.
  ostrel3_vfs* u = unixVfs();
  return u->xDlOpen(u, z);
}
void mDlError(ostrel3_vfs*, int n, char* z) {
  ostrel3_vfs* u = unixVfs();
  u->xDlError(u, n, z);
}
void (*mDlSym(ostrel3_vfs*, void* h, const char* s))(void) {
  ostrel3_vfs* u = unixVfs();
  return u->xDlSym(u, h, s);
}
void mDlClose(ostrel3_vfs*, void* h) {
  ostrel3_vfs* u = unixVfs();
  u->xDlClose(u, h);
}
int mRandomness(ostrel3_vfs*, int n, char* z) {
  ostrel3_vfs* u = unixVfs();
  return u->xRandomness(u, n, z);
}
int mSleep(ostrel3_vfs*, int us) {
  ostrel3_vfs* u = unixVfs();
  return u->xSleep(u, us);
}
int mCurrentTime(ostrel3_vfs*, double* t) {
  ostrel3_vfs* u = unixVfs();
  return u->xCurrentTime(u, t);
}
int mGetLastError(ostrel3_vfs*, int, char*) {
  return 0;
}
int mCurrentTimeInt64(ostrel3_vfs*, ostrel3_int64* t) {
  ostrel3_vfs* u = unixVfs();
  return u->xCurrentTimeInt64(u, t);
}

}  // namespace

// The static is built once and lives as long as the process. Its sizeof(MemFile) entry gives the
// storage a caller must provide per file.
ostrel3_vfs* memoryVfs() {
  static ostrel3_vfs v = {
      1,
      int(sizeof(MemFile)),
      4096,
      nullptr,
      "memory",
      nullptr,
      mOpen,
      mDelete,
      mAccess,
      mFullPathname,
      mDlOpen,
      mDlError,
      mDlSym,
      mDlClose,
      mRandomness,
      mSleep,
      mCurrentTime,
      mGetLastError,
      mCurrentTimeInt64,
  };
  return &v;
}

}  // namespace ostrel
