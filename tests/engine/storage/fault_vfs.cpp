/*
 * Puts a wrapper around each file of the unix layer and sends reads, writes, syncs, truncations,
 * locks and deletes through hit(), which counts the call and decides whether it fails before the
 * inner file sees it. One State, reached through S(), holds the counters, armed faults and
 * power-loss records, so all open files share them. With tracking on, tracked() takes a snapshot
 * of a path before its first recorded change, writes and truncations queue up behind it, and a
 * sync replaces the snapshot and empties the queue. crash() replays the queue over the snapshot
 * and sets `dead`, which stays set until reset().
 */
#include "fault_vfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "os/os.h"

namespace ostrel::testing {
namespace {

// One unsynced change to a file, queued before the inner file carries it out.
struct Pending {
  int64_t off;  // -1: a truncation to `size`
  // For a write this is its byte count, but crash() takes the length from `bytes`.
  int64_t size;
  std::string bytes;
};

struct Tracked {
  std::optional<std::string> durable;  // what survives a power loss (nullopt: no file)
  std::vector<Pending> pending;        // changes since the last sync, in order
};

struct State {
  int64_t counts[int(FaultKind::kCount)] = {};
  int64_t failAt[int(FaultKind::kCount)] = {};
  bool persistent[int(FaultKind::kCount)] = {};
  bool diskFull = false;
  // Set by hit() for an armed fault or crash, not by a direct call of crash(); it stays set until
  // reset().
  bool fired = false;
  bool dead = false;
  bool track = false;
  // -1 matches no FaultKind, so no crash is armed.
  int crashKind = -1;
  int64_t crashAt = 0;
  uint64_t crashSeed = 0;
  std::map<std::string, Tracked> files;
};

State& S() {
  static State s;
  return s;
}

// `base` has to come first: the caller allocates szOsFile bytes and passes them as ostrel3_file*,
// which F() casts back. `inner` is a separate allocation because its size is known only at run
// time.
struct FaultFile {
  ostrel3_file base;
  ostrel3_file* inner;
  char* path;  // null for temp files
};

ostrel3_vfs* inner() {
  return unixVfs();
}

FaultFile* F(ostrel3_file* f) {
  return reinterpret_cast<FaultFile*>(f);
}

// True when this operation must fail.
bool hit(FaultKind k) {
  State& s = S();
  // Dead operations return before the count, so count() keeps the value it had at the crash.
  if (s.dead) return true;
  int i = int(k);
  int64_t n = ++s.counts[i];
  // The crash runs before the caller queues its change, so the nth operation is not part of what
  // may survive.
  if (s.crashKind == i && n == s.crashAt) {
    s.fired = true;
    FaultVfs::crash(s.crashSeed);
    return true;
  }
  // Zero means unarmed. With failAt 3, calls 1 and 2 pass and call 3 fails; call 4 passes again
  // unless the fault is persistent.
  if (s.failAt[i] > 0 && (n == s.failAt[i] || (s.persistent[i] && n > s.failAt[i]))) {
    s.fired = true;
    return true;
  }
  return false;
}

// An unreadable file gives the same empty string as an empty one, so tracked() asks fileExists()
// first to tell a missing file apart.
std::string readWhole(const char* path) {
  std::string out;
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

bool fileExists(const char* path) {
  return ::access(path, F_OK) == 0;
}

// The first call for a path takes what is on disk as its durable state, so it has to come before
// the change being recorded. Later calls return the same entry.
Tracked& tracked(const char* path) {
  auto it = S().files.find(path);
  if (it == S().files.end()) {
    Tracked t;
    if (fileExists(path)) t.durable = readWhole(path);
    it = S().files.emplace(path, std::move(t)).first;
  }
  return it->second;
}

int fClose(ostrel3_file* f) {
  FaultFile* ff = F(f);
  int rc = OSTREL_RC_OK;
  if (ff->inner->pMethods) rc = ff->inner->pMethods->xClose(ff->inner);
  ostrel3_free(ff->inner);
  std::free(ff->path);
  f->pMethods = nullptr;
  return rc;
}
int fRead(ostrel3_file* f, void* b, int n, ostrel3_int64 off) {
  if (hit(FaultKind::kRead)) return OSTREL_RC_IOERR_READ;
  return F(f)->inner->pMethods->xRead(F(f)->inner, b, n, off);
}
int fWrite(ostrel3_file* f, const void* b, int n, ostrel3_int64 off) {
  if (hit(FaultKind::kWrite))
    return S().dead || !S().diskFull ? OSTREL_RC_IOERR_WRITE : OSTREL_RC_FULL;
  FaultFile* ff = F(f);
  if (S().track && ff->path) {
    tracked(ff->path).pending.push_back(
        {off, n, std::string(static_cast<const char*>(b), size_t(n))});
  }
  return ff->inner->pMethods->xWrite(ff->inner, b, n, off);
}
int fTruncate(ostrel3_file* f, ostrel3_int64 size) {
  if (hit(FaultKind::kTruncate)) return OSTREL_RC_IOERR_TRUNCATE;
  FaultFile* ff = F(f);
  if (S().track && ff->path) tracked(ff->path).pending.push_back({-1, size, {}});
  return ff->inner->pMethods->xTruncate(ff->inner, size);
}
int fSync(ostrel3_file* f, int flags) {
  if (hit(FaultKind::kSync)) return OSTREL_RC_IOERR_FSYNC;
  FaultFile* ff = F(f);
  // Power loss is simulated, so the real disk needs no flush: tests stay fast.
  (void)flags;
  int rc = OSTREL_RC_OK;
  if (S().track && ff->path) {
    Tracked& t = tracked(ff->path);
    // Reading the path back picks up all writes passed to the inner file so far, so the queue has
    // nothing more to add and is cleared.
    t.durable = readWhole(ff->path);
    t.pending.clear();
  }
  return rc;
}
int fFileSize(ostrel3_file* f, ostrel3_int64* p) {
  // Size queries are not a counted kind: they cannot be armed and fail only after a crash.
  if (S().dead) return OSTREL_RC_IOERR_FSTAT;
  return F(f)->inner->pMethods->xFileSize(F(f)->inner, p);
}
int fLock(ostrel3_file* f, int level) {
  if (hit(FaultKind::kLock)) return OSTREL_RC_IOERR_LOCK;
  return F(f)->inner->pMethods->xLock(F(f)->inner, level);
}
int fUnlock(ostrel3_file* f, int level) {
  // Always passes through: the process-wide lock table must stay right.
  return F(f)->inner->pMethods->xUnlock(F(f)->inner, level);
}
int fCheckReserved(ostrel3_file* f, int* r) {
  if (S().dead) return OSTREL_RC_IOERR_LOCK;
  return F(f)->inner->pMethods->xCheckReservedLock(F(f)->inner, r);
}
int fFileControl(ostrel3_file* f, int op, void* arg) {
  // The inner name is freed here once its text is copied into a longer string from ostrel3_malloc,
  // which is handed to the caller. If the inner file gives no name, the result is "fault/unix".
  if (op == OSTREL_FCNTL_VFSNAME) {
    char* in = nullptr;
    F(f)->inner->pMethods->xFileControl(F(f)->inner, op, &in);
    std::string name = std::string("fault/") + (in ? in : "unix");
    ostrel3_free(in);
    char* z = static_cast<char*>(ostrel3_malloc(int(name.size() + 1)));
    if (!z) return OSTREL_RC_NOMEM;
    std::memcpy(z, name.c_str(), name.size() + 1);
    *static_cast<char**>(arg) = z;
    return OSTREL_RC_OK;
  }
  return F(f)->inner->pMethods->xFileControl(F(f)->inner, op, arg);
}
int fSectorSize(ostrel3_file* f) {
  return F(f)->inner->pMethods->xSectorSize(F(f)->inner);
}
int fDevChars(ostrel3_file* f) {
  return F(f)->inner->pMethods->xDeviceCharacteristics(F(f)->inner);
}

const ostrel3_io_methods kMethods = {
    1,     fClose,  fRead,          fWrite,       fTruncate,   fSync,    fFileSize,
    fLock, fUnlock, fCheckReserved, fFileControl, fSectorSize, fDevChars};

int vOpen(ostrel3_vfs*, const char* name, ostrel3_file* f, int flags, int* outFlags) {
  FaultFile* ff = F(f);
  // Stays null until the inner open succeeds, so each failing return leaves a handle without
  // methods.
  f->pMethods = nullptr;
  if (S().dead) return OSTREL_RC_CANTOPEN;
  ostrel3_vfs* in = inner();
  ff->inner = static_cast<ostrel3_file*>(ostrel3_malloc(in->szOsFile));
  if (!ff->inner) return OSTREL_RC_NOMEM;
  std::memset(ff->inner, 0, size_t(in->szOsFile));
  ff->path = name ? strdup(name) : nullptr;
  if (S().track && name) tracked(name);  // remember the state before this open creates it
  int rc = in->xOpen(in, name, ff->inner, flags, outFlags);
  if (rc) {
    ostrel3_free(ff->inner);
    std::free(ff->path);
    return rc;
  }
  f->pMethods = &kMethods;
  return OSTREL_RC_OK;
}
int vDelete(ostrel3_vfs*, const char* name, int syncDir) {
  // A delete counts as a write, so the nth in failAt() and crashAt() for kWrite includes deletes.
  // It fails with its own code whatever diskFull says.
  if (hit(FaultKind::kWrite)) return OSTREL_RC_IOERR_DELETE;
  if (S().track) {
    Tracked& t = tracked(name);
    // Without a directory sync a power loss may bring the file back.
    if (syncDir) {
      // No durable image and an empty queue is the state in which crash() removes the file.
      // Without syncDir the old image stays, and crash() writes it back.
      t.durable.reset();
      t.pending.clear();
    }
  }
  return inner()->xDelete(inner(), name, 0);  // the directory sync is simulated too
}
int vAccess(ostrel3_vfs*, const char* name, int flags, int* res) {
  if (S().dead) return OSTREL_RC_IOERR_ACCESS;
  return inner()->xAccess(inner(), name, flags, res);
}
int vFullPathname(ostrel3_vfs*, const char* name, int n, char* out) {
  return inner()->xFullPathname(inner(), name, n, out);
}
void* vDlOpen(ostrel3_vfs*, const char* z) {
  return inner()->xDlOpen(inner(), z);
}
void vDlError(ostrel3_vfs*, int n, char* z) {
  inner()->xDlError(inner(), n, z);
}
void (*vDlSym(ostrel3_vfs*, void* h, const char* s))(void) {
  return inner()->xDlSym(inner(), h, s);
}
void vDlClose(ostrel3_vfs*, void* h) {
  inner()->xDlClose(inner(), h);
}
int vRandomness(ostrel3_vfs*, int n, char* z) {
  return inner()->xRandomness(inner(), n, z);
}
int vSleep(ostrel3_vfs*, int us) {
  return inner()->xSleep(inner(), us);
}
int vCurrentTime(ostrel3_vfs*, double* t) {
  return inner()->xCurrentTime(inner(), t);
}
int vGetLastError(ostrel3_vfs*, int n, char* z) {
  return inner()->xGetLastError(inner(), n, z);
}
int vCurrentTimeInt64(ostrel3_vfs*, ostrel3_int64* t) {
  return inner()->xCurrentTimeInt64(inner(), t);
}

}  // namespace

ostrel3_vfs* FaultVfs::install() {
  static ostrel3_vfs v = {1,
                          int(sizeof(FaultFile)),
                          4096,
                          nullptr,
                          "fault",
                          nullptr,
                          vOpen,
                          vDelete,
                          vAccess,
                          vFullPathname,
                          vDlOpen,
                          vDlError,
                          vDlSym,
                          vDlClose,
                          vRandomness,
                          vSleep,
                          vCurrentTime,
                          vGetLastError,
                          vCurrentTimeInt64};
  // Repeated calls hand out the same static table but register it once.
  static bool registered = false;
  if (!registered) {
    ostrel3_vfs_register(&v, 0);
    registered = true;
  }
  return &v;
}

void FaultVfs::reset() {
  State& s = S();
  // The tracking switch survives a reset, while the records collected under it are dropped.
  bool track = s.track;
  s = State();
  s.track = track;
}

void FaultVfs::failAt(FaultKind k, int64_t nth, bool persistent, bool diskFull) {
  State& s = S();
  // Counting restarts so that nth is relative to this call. The counter is shared with crashAt(),
  // so arming one restarts the count for the other when both use the same kind.
  s.counts[int(k)] = 0;
  s.failAt[int(k)] = nth;
  s.persistent[int(k)] = persistent;
  if (k == FaultKind::kWrite) s.diskFull = diskFull;
}

void FaultVfs::crashAt(FaultKind k, int64_t nth, uint64_t seed) {
  State& s = S();
  s.counts[int(k)] = 0;
  // There is a single crash slot: a second call replaces the first, whereas failAt() keeps one
  // fault for each kind.
  s.crashKind = int(k);
  s.crashAt = nth;
  s.crashSeed = seed;
}

int64_t FaultVfs::count(FaultKind k) {
  return S().counts[int(k)];
}
bool FaultVfs::fired() {
  return S().fired;
}

void FaultVfs::trackPowerLoss(bool on) {
  S().track = on;
  // Switching off forgets the snapshots, so after switching on again a file's content at its next
  // tracked use counts as durable.
  if (!on) S().files.clear();
}

void FaultVfs::crash(uint64_t seed) {
  State& s = S();
  s.dead = true;
  // The map is walked in path order, so the same seed over the same records gives the same damage.
  std::mt19937_64 rng(seed);
  for (auto& kv : s.files) {
    const std::string& path = kv.first;
    Tracked& t = kv.second;
    if (!t.durable && t.pending.empty()) {
      ::unlink(path.c_str());
      continue;
    }
    std::string img = t.durable.value_or(std::string());
    bool existed = t.durable.has_value();
    // Unsynced changes reach the disk in any order and in part: each write, sector by
    // sector, survives or not; truncations survive or not.
    for (const Pending& p : t.pending) {
      int mode = int(rng() % 3);  // 0 lost, 1 kept, 2 torn
      if (p.off < 0) {
        // Modes 1 and 2 both apply a truncation, so it survives two times in three.
        if (mode != 0) img.resize(size_t(p.size));
        continue;
      }
      if (mode == 0) continue;
      // A surviving write creates the file even if tearing then drops each of its sectors.
      existed = true;
      if (img.size() < size_t(p.off)) img.resize(size_t(p.off), '\0');
      for (size_t sec = 0; sec < p.bytes.size(); sec += 512) {
        if (mode == 2 && rng() % 2) continue;
        size_t k = std::min<size_t>(512, p.bytes.size() - sec);
        size_t at = size_t(p.off) + sec;
        // Lost sectors before a kept one read as zeros. With a 1024-byte image and a torn
        // 1024-byte write at 1024, keeping only the second sector grows the image to 2048 and
        // leaves 1024 to 1535 zero.
        if (img.size() < at + k) img.resize(at + k, '\0');
        std::memcpy(&img[at], p.bytes.data() + sec, k);
      }
    }
    // The file had no durable image and none of its writes survived, so it never reached the disk.
    if (!existed) {
      ::unlink(path.c_str());
      continue;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      if (!img.empty() && ::write(fd, img.data(), img.size()) < 0) {
      }
      ::close(fd);
    }
  }
  s.files.clear();
}

}  // namespace ostrel::testing
