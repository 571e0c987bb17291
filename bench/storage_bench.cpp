// Storage benchmarks: B-tree insert (ascending and random), point lookup, full scans, file
// size after a bulk load, and the syncs of a one-row commit. Prints one line per figure.
//
//   storage_bench [rows] [directory]      (default 1000000 rows, $TMPDIR or /tmp)
//
// STORAGE_BENCH_ONLY=ascending,lookup,scan,random,sync runs only the named phases (the
// bulk load runs whenever lookups or scans need its file); STORAGE_BENCH_REPEAT=n repeats
// the lookup and scan phases n times (for profiles).
//
// Rows are a rowid and a 40-byte record; the page cache holds the whole data set.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "os/os.h"
#include "storage/btree.h"

using namespace ostrel;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Exits through std::exit, which does not destroy the locals of main, so after a failure the
// database file stays behind. The name has no process id, so the next run in the same directory
// deletes it before loading.
void check(const Status& st, const char* what) {
  if (!st.isOk()) {
    std::fprintf(stderr, "%s: %s\n", what, st.message().c_str());
    std::exit(1);
  }
}

// Callers pass the time measured before their final commit, so the rate covers the row work alone.
void report(const char* name, double count, double secs) {
  std::printf("%-34s %12.0f rows/s  (%.0f rows in %.3f s)\n", name, count / secs, count, secs);
}

// A layer that counts syncs on top of "unix".
int gSyncs = 0, gDirSyncs = 0;
// base must stay first: the engine holds an ostrel3_file pointer and the c functions cast it back
// to CountFile. inner is a separate allocation, owned from a successful cOpen until cClose.
struct CountFile {
  ostrel3_file base;
  ostrel3_file* inner;
};
ostrel3_io_methods gCountMethods;
ostrel3_vfs gCountVfs;

// Frees inner even when its close fails, but not f, whose storage came from the caller of cOpen.
int cClose(ostrel3_file* f) {
  auto* c = reinterpret_cast<CountFile*>(f);
  int rc = c->inner->pMethods->xClose(c->inner);
  ostrel3_free(c->inner);
  return rc;
}
// Needs a parameter named f in the calling function and at least one further argument, because a
// comma precedes the variable part. Methods that take only the file therefore spell the call out.
#define FWD(name, ...)                                                                           \
  reinterpret_cast<CountFile*>(f)->inner->pMethods->name(reinterpret_cast<CountFile*>(f)->inner, \
                                                         __VA_ARGS__)
int cRead(ostrel3_file* f, void* b, int n, ostrel3_int64 o) {
  return FWD(xRead, b, n, o);
}
int cWrite(ostrel3_file* f, const void* b, int n, ostrel3_int64 o) {
  return FWD(xWrite, b, n, o);
}
int cTruncate(ostrel3_file* f, ostrel3_int64 s) {
  return FWD(xTruncate, s);
}
// Counts the request before forwarding it, so a sync that fails is counted too.
int cSync(ostrel3_file* f, int fl) {
  ++gSyncs;
  return FWD(xSync, fl);
}
int cFileSize(ostrel3_file* f, ostrel3_int64* s) {
  return FWD(xFileSize, s);
}
int cLock(ostrel3_file* f, int l) {
  return FWD(xLock, l);
}
int cUnlock(ostrel3_file* f, int l) {
  return FWD(xUnlock, l);
}
int cCheck(ostrel3_file* f, int* r) {
  return FWD(xCheckReservedLock, r);
}
int cFcntl(ostrel3_file* f, int op, void* a) {
  return FWD(xFileControl, op, a);
}
int cSector(ostrel3_file* f) {
  auto* c = reinterpret_cast<CountFile*>(f);
  return c->inner->pMethods->xSectorSize(c->inner);
}
int cDev(ostrel3_file* f) {
  auto* c = reinterpret_cast<CountFile*>(f);
  return c->inner->pMethods->xDeviceCharacteristics(c->inner);
}
// Ignores its own VFS argument and opens through unixVfs, with an inner file of the size that VFS
// asks for. On failure the method table is cleared, so f does not lead to the freed inner file.
int cOpen(ostrel3_vfs*, const char* name, ostrel3_file* f, int flags, int* out) {
  ostrel3_vfs* u = unixVfs();
  auto* c = reinterpret_cast<CountFile*>(f);
  c->inner = static_cast<ostrel3_file*>(ostrel3_malloc(u->szOsFile));
  std::memset(c->inner, 0, size_t(u->szOsFile));
  int rc = u->xOpen(u, name, c->inner, flags, out);
  if (rc) {
    ostrel3_free(c->inner);
    f->pMethods = nullptr;
    return rc;
  }
  f->pMethods = &gCountMethods;
  return rc;
}
// A directory sync is asked for by a flag on the delete and does not pass through cSync, hence the
// separate counter.
int cDelete(ostrel3_vfs*, const char* z, int syncDir) {
  if (syncDir) ++gDirSyncs;
  return unixVfs()->xDelete(unixVfs(), z, syncDir);
}

void installCounter() {
  // The initializer is positional, so its order must follow the members of ostrel3_io_methods.
  gCountMethods = {1,     cClose,  cRead,  cWrite, cTruncate, cSync, cFileSize,
                   cLock, cUnlock, cCheck, cFcntl, cSector,   cDev};
  // Starts from a copy, so members not replaced below keep the unix functions. szOsFile has to
  // change with xOpen: cOpen treats the storage it receives as a CountFile, not as a unix file.
  gCountVfs = *unixVfs();
  gCountVfs.zName = "count";
  gCountVfs.szOsFile = int(sizeof(CountFile));
  gCountVfs.pNext = nullptr;
  gCountVfs.xOpen = cOpen;
  gCountVfs.xDelete = cDelete;
  ostrel3_vfs_register(&gCountVfs, 0);
}

std::unique_ptr<Btree> openDb(const std::string& path, const char* vfs = nullptr) {
  std::unique_ptr<Btree> bt;
  check(Btree::open(vfs ? ostrel3_vfs_find(vfs) : nullptr, path.c_str(),
                    OSTREL_OPEN_READWRITE | OSTREL_OPEN_CREATE, &bt),
        "open");
  // Set on each open, because every call makes a new Btree.
  bt->setCacheSize(40000);
  return bt;
}

// True when the phase is selected by STORAGE_BENCH_ONLY (or no selection is made).
bool wanted(const char* phase) {
  const char* only = std::getenv("STORAGE_BENCH_ONLY");
  if (!only || !*only) return true;
  // The added commas make only whole names match: "lookup,scan" becomes ",lookup,scan,", which
  // contains ",scan," but not ",can,". Blanks are not trimmed, so "lookup, scan" does not select
  // scan.
  std::string list = std::string(",") + only + ",";
  return list.find(std::string(",") + phase + ",") != std::string::npos;
}

// Results are ignored because the files are often absent. The journal goes too, so that an old one
// is not paired with a new database of the same name.
void removeDb(const std::string& p) {
  ::unlink(p.c_str());
  ::unlink((p + "-journal").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int64_t n = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the path would become /storage_bench.db in the root
  // directory.
  std::string dir = argc > 2 ? argv[2] : (t && *t ? t : "/tmp");
  std::string path = dir + "/storage_bench.db";
  uint8_t rec[40];
  for (int i = 0; i < 40; ++i) rec[i] = uint8_t('a' + i % 26);
  std::printf("storage benchmark: %lld rows of a rowid and a 40-byte record\n", (long long)n);

  const bool doAsc = wanted("ascending"), doLookup = wanted("lookup"), doScan = wanted("scan");
  // Text that is not a number gives 0 from atoi, which the maximum raises to one pass.
  const int repeat = std::max(
      1, std::getenv("STORAGE_BENCH_REPEAT") ? std::atoi(std::getenv("STORAGE_BENCH_REPEAT")) : 1);

  // Ascending inserts in one transaction.
  removeDb(path);
  // Set by createTree in the load and used again to open the cursor of the lookup and scan phase,
  // after the file has been reopened.
  uint32_t root = 0;
  if (doAsc || doLookup || doScan) {
    auto bt = openDb(path);
    check(bt->beginWrite(), "begin");
    check(bt->createTree(false, &root), "create");
    std::unique_ptr<BtCursor> c;
    check(BtCursor::open(bt.get(), root, true, nullptr, &c), "cursor");
    auto t0 = Clock::now();
    for (int64_t k = 1; k <= n; ++k) {
      // The key overwrites the first 8 of the 40 bytes, so records differ from row to row.
      std::memcpy(rec, &k, sizeof k);
      check(c->insert(k, rec, 40, true), "insert");
    }
    // Read before the commit, which is timed on its own from t1.
    double ins = secondsSince(t0);
    c.reset();
    auto t1 = Clock::now();
    check(bt->commit(), "commit");
    if (doAsc) {
      report("ascending insert (one txn)", double(n), ins);
      std::printf("%-34s %12.3f s\n", "  commit of the bulk load", secondsSince(t1));
    }
  }
  struct stat st;
  ::stat(path.c_str(), &st);
  // For 1000000 rows this is 40000000 bytes; a file of 50000000 would print 25.0% over the records
  // and 4.2% over the 48 bytes that count an 8-byte rowid as well.
  double raw = 40.0 * double(n);
  if (doAsc)
    std::printf("%-34s %12lld bytes  (%.1f%% over 40-byte records, %.1f%% over rowid+record)\n",
                "file size after ascending load", (long long)st.st_size,
                100.0 * (double(st.st_size) / raw - 1.0),
                100.0 * (double(st.st_size) / (48.0 * double(n)) - 1.0));

  // Point lookups and scans on the loaded file.
  if (doLookup || doScan) {
    auto bt = openDb(path);
    check(bt->beginRead(), "read");
    std::unique_ptr<BtCursor> c;
    check(BtCursor::open(bt.get(), root, false, nullptr, &c), "cursor");
    // Warm the cache with one scan, so the figures measure the tree, not the disk.
    bool eof;
    check(c->first(&eof), "first");
    while (!eof) check(c->next(&eof), "next");
    std::vector<int64_t> keys(static_cast<size_t>(n));
    std::mt19937_64 rng(7);
    // Keys fall in 1 to n, the range the load inserted, and may repeat. They are drawn before the
    // clock starts, from a fixed seed, so runs with equal n look up the same keys.
    for (auto& k : keys) k = 1 + int64_t(rng() % uint64_t(n));
    uint64_t sum = 0;
    auto t0 = Clock::now();
    // The clock restarts in the loop's increment, after the report, so each repeat is timed alone.
    for (int r = 0; doLookup && r < repeat; ++r, t0 = Clock::now()) {
      for (int64_t k : keys) {
        int res;
        check(c->seekRowid(k, &res), "seek");
        const uint8_t* d;
        uint32_t sz;
        check(c->payload(&d, &sz), "payload");
        sum += d[0] + uint64_t(res);
      }
      report("random point lookup by rowid", double(n), secondsSince(t0));
    }
    for (int r = 0; doScan && r < repeat; ++r)
      for (int dirn = 0; dirn < 2; ++dirn) {
        int64_t rows = 0;
        t0 = Clock::now();
        // Positioning is inside the timed part, and it sets eof at once for an empty tree.
        check(dirn ? c->last(&eof) : c->first(&eof), "edge");
        while (!eof) {
          const uint8_t* d;
          uint32_t sz;
          check(c->payload(&d, &sz), "payload");
          sum += uint64_t(c->rowid()) + d[0];
          ++rows;
          check(dirn ? c->prev(&eof) : c->next(&eof), "step");
        }
        report(dirn ? "full scan backward" : "full scan forward", double(rows), secondsSince(t0));
      }
    // Makes the sum observable, so the compiler cannot discard the payload reads that feed it.
    if (sum == 42) std::printf(" \n");
    c.reset();
    // Ends the read transaction, after the cursor opened in it is gone.
    check(bt->commit(), "end");
  }

  // Random-order inserts in one transaction.
  removeDb(path);
  if (wanted("random")) {
    auto bt = openDb(path);
    check(bt->beginWrite(), "begin");
    check(bt->createTree(false, &root), "create");
    std::unique_ptr<BtCursor> c;
    check(BtCursor::open(bt.get(), root, true, nullptr, &c), "cursor");
    std::vector<int64_t> keys(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) keys[size_t(k)] = k + 1;
    // Unlike the lookup keys, these are a permutation: each of 1 to n occurs once, so no insert
    // meets an existing rowid.
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(11));
    auto t0 = Clock::now();
    for (int64_t k : keys) {
      std::memcpy(rec, &k, sizeof k);
      check(c->insert(k, rec, 40, false), "insert");
    }
    report("random-order insert (one txn)", double(n), secondsSince(t0));
    c.reset();
    check(bt->commit(), "commit");
  }
  removeDb(path);

  // Syncs of a one-row commit with synchronous full, journal mode delete.
  installCounter();
  if (wanted("sync")) {
    auto bt = openDb(path, "count");
    check(bt->beginWrite(), "begin");
    check(bt->createTree(false, &root), "create");
    check(bt->commit(), "commit");
    // Cleared after the setup commit, so syncs spent on creating the file and the tree are left
    // out.
    gSyncs = gDirSyncs = 0;
    check(bt->beginWrite(), "begin");
    std::unique_ptr<BtCursor> c;
    check(BtCursor::open(bt.get(), root, true, nullptr, &c), "cursor");
    check(c->insert(1, rec, 40, false), "insert");
    c.reset();
    check(bt->commit(), "commit");
    std::printf("%-34s %12d file syncs + %d directory sync(s)\n",
                "one-row commit, synchronous=full", gSyncs, gDirSyncs);
    // The first figure used the mode a newly opened Btree has, as none is set before this line.
    bt->setSyncMode(SyncMode::kNormal);
    gSyncs = gDirSyncs = 0;
    check(bt->beginWrite(), "begin");
    check(BtCursor::open(bt.get(), root, true, nullptr, &c), "cursor");
    // Rowid 1 was committed by the previous measurement, so this one adds a new row.
    check(c->insert(2, rec, 40, false), "insert");
    c.reset();
    check(bt->commit(), "commit");
    std::printf("%-34s %12d file syncs + %d directory sync(s)\n",
                "one-row commit, synchronous=normal", gSyncs, gDirSyncs);
  }
  removeDb(path);
  return 0;
}
