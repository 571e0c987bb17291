// Damage fuzzer: builds small, varied databases through the C interface, damages copies of
// them in many ways (flipped bytes, pages overwritten with noise or with another page, zeroed
// ranges, truncation, extension, one header field at a time, B-tree page headers and cell
// bytes with the page checksum recomputed so that the damage reaches the structural checks),
// and runs a battery of reads and writes on every damaged copy in a child process with a time
// limit. A case fails when the child dies on a signal (a crash, an assertion, a sanitizer
// report), runs out of time (a hang), returns a code no damaged file should give (INTERNAL,
// MISUSE, NOMEM), or when a committed write turns a file that checked clean into one that
// does not. The shell's .dump, .clone, schema listings and .backup run on some copies too;
// a clone must check clean.
//
// Usage: damage_fuzz [--seeds N] [--first S] [--seconds T] [--shell PATH] [--dir DIR]
//                    [--keep] [--verbose] [--only-write]
// Exits 0 when every case passed; prints the seed and the damage of each failing case, so
// that "--first S --seeds 1 --keep" reproduces it and leaves the damaged file behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "ostrel3.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr int kCaseSeconds = 20;  // per child; a hang is a failure
constexpr int kFailExit = 3;      // a child's own verdict of failure
constexpr int kSanitizerExit = 86;

std::string g_dir;
std::string g_shell;
bool g_verbose = false;
bool g_keep = false;

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const std::string& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}
uint32_t get32(const std::string& s, size_t off) {
  if (off + 4 > s.size()) return 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data() + off);
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void put32(std::string& s, size_t off, uint32_t v) {
  if (off + 4 > s.size()) return;
  s[off] = char(v >> 24);
  s[off + 1] = char(v >> 16);
  s[off + 2] = char(v >> 8);
  s[off + 3] = char(v);
}
void put16(std::string& s, size_t off, uint32_t v) {
  if (off + 2 > s.size()) return;
  s[off] = char(v >> 8);
  s[off + 1] = char(v);
}

// Recomputes the trailer checksum of page pgno, so that the damage gets past the checksum.
void reseal(std::string& img, int ps, uint32_t pgno) {
  size_t off = size_t(pgno - 1) * ps;
  if (pgno == 0 || off + ps > img.size()) return;
  uint64_t h = XXH3_64bits_withSeed(img.data() + off, ps - 8, pgno);
  std::memcpy(&img[off + ps - 8], &h, 8);  // little-endian hosts
}

// ---- Building the pristine databases.

int execOrDie(ostrel3_conn* db, const std::string& sql) {
  char* err = nullptr;
  int rc = ostrel3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  if (rc != OSTREL_RC_OK) {
    std::fprintf(stderr, "build failed: %s: %s\n", sql.c_str(), err ? err : "?");
    std::exit(2);
  }
  ostrel3_free(err);
  return rc;
}

std::string randText(std::mt19937& rng, size_t n) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789 _-";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kChars[rng() % (sizeof(kChars) - 1)];
  return s;
}

struct Pristine {
  std::string image;
  int pageSize;
  // A transaction cut off after its changes spilled into the file: the file as it was left
  // and its hot journal (empty when none was left behind).
  std::string hotImage, hotJournal;
};

// Leaves a hot journal beside path: a child changes many rows with a small page cache, so
// that changed pages reach the file, and exits without committing.
void leaveHotJournal(const std::string& path) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    ostrel3_conn* db = nullptr;
    ostrel3_open(path.c_str(), &db);
    ostrel3_exec(db,
                 "PRAGMA cache_size=2; BEGIN; UPDATE t1 SET b = b || 'changed', c = -c;"
                 "DELETE FROM t2 WHERE x % 2 = 0; INSERT INTO t3 SELECT k || 'n', v FROM t3",
                 nullptr, nullptr, nullptr);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

// One database: rowid and non-rowid-key tables with every storage class, overflow records,
// indexes in both orders and under NOCASE, a view, free pages left by deletes.
Pristine buildDatabase(int variant, int pageSize) {
  std::string path = g_dir + "/pristine" + std::to_string(variant) + ".db";
  unlink(path.c_str());
  unlink((path + "-journal").c_str());
  ostrel3_conn* db = nullptr;
  if (ostrel3_open(path.c_str(), &db) != OSTREL_RC_OK) {
    std::fprintf(stderr, "cannot create %s\n", path.c_str());
    std::exit(2);
  }
  std::mt19937 rng(1000 + variant);
  execOrDie(db, "PRAGMA page_size=" + std::to_string(pageSize));
  execOrDie(db,
            "CREATE TABLE t1(a INTEGER PRIMARY KEY, b TEXT, c REAL, d BLOB);"
            "CREATE INDEX t1b ON t1(b COLLATE NOCASE);"
            "CREATE INDEX t1cd ON t1(c DESC, d);"
            "CREATE TABLE t2(x, y, z UNIQUE);"
            "CREATE INDEX t2xy ON t2(x, y DESC);"
            "CREATE TABLE t3(k TEXT PRIMARY KEY, v);"
            "CREATE VIEW v1 AS SELECT a, b FROM t1 WHERE a % 2 = 0;");
  execOrDie(db, "BEGIN");
  int rows = 60 + variant * 40;
  ostrel3_statement* ins = nullptr;
  ostrel3_prepare(db, "INSERT INTO t1(a,b,c,d) VALUES(?,?,?,?)", -1, &ins, nullptr);
  for (int i = 1; i <= rows; ++i) {
    size_t len = (i % 13 == 0) ? 1500 + rng() % 4000 : 3 + rng() % 40;
    std::string b = randText(rng, len);
    std::string d = randText(rng, (i % 17 == 0) ? 2000 + rng() % 3000 : rng() % 20);
    ostrel3_bind_int(ins, 1, i * 3 + int(rng() % 3));
    if (i % 11 == 0)
      ostrel3_bind_null(ins, 2);
    else
      ostrel3_bind_text(ins, 2, b.data(), int(b.size()), OSTREL_TRANSIENT);
    ostrel3_bind_double(ins, 3, double(int(rng() % 100000)) / 7.0 - 5000.0);
    ostrel3_bind_blob(ins, 4, d.data(), int(d.size()), OSTREL_TRANSIENT);
    ostrel3_step(ins);
    ostrel3_reset(ins);
  }
  ostrel3_finalize(ins);
  ostrel3_prepare(db, "INSERT INTO t2(x,y,z) VALUES(?,?,?)", -1, &ins, nullptr);
  for (int i = 1; i <= rows; ++i) {
    ostrel3_bind_int(ins, 1, int(rng() % 50));
    if (i % 3 == 0) {
      std::string y = randText(rng, (i % 29 == 0) ? 3000 : 10);
      ostrel3_bind_text(ins, 2, y.data(), int(y.size()), OSTREL_TRANSIENT);
    } else {
      ostrel3_bind_double(ins, 2, double(rng() % 1000) / 3.0);
    }
    std::string z = "z" + std::to_string(i) + randText(rng, (i % 19 == 0) ? 1200 : 5);
    ostrel3_bind_text(ins, 3, z.data(), int(z.size()), OSTREL_TRANSIENT);
    ostrel3_step(ins);
    ostrel3_reset(ins);
  }
  ostrel3_finalize(ins);
  ostrel3_prepare(db, "INSERT INTO t3(k,v) VALUES(?,?)", -1, &ins, nullptr);
  for (int i = 1; i <= rows / 2; ++i) {
    std::string k = "key" + std::to_string(i * 7919 % 1000) + randText(rng, 4);
    ostrel3_bind_text(ins, 1, k.data(), int(k.size()), OSTREL_TRANSIENT);
    ostrel3_bind_int64(ins, 2, int64_t(rng()) << 20);
    ostrel3_step(ins);
    ostrel3_reset(ins);
  }
  ostrel3_finalize(ins);
  execOrDie(db, "COMMIT");
  // Deletes leave free pages (and a free-list trunk) behind.
  execOrDie(db, "DELETE FROM t1 WHERE a % 5 = 1; DELETE FROM t2 WHERE x < 10");
  if (variant % 2 == 1) execOrDie(db, "CREATE TABLE t4(p, q); DROP TABLE t4");
  ostrel3_close(db);
  Pristine p;
  p.image = readFile(path);
  p.pageSize = pageSize;
  leaveHotJournal(path);
  p.hotJournal = readFile(path + "-journal");
  if (!p.hotJournal.empty()) p.hotImage = readFile(path);
  unlink(path.c_str());
  unlink((path + "-journal").c_str());
  return p;
}

// ---- Damage.

// Reads a varint at img[*off] (at most 9 bytes); advances *off.
uint64_t readVarint(const std::string& img, size_t* off) {
  uint64_t v = 0;
  for (int i = 0; i < 9 && *off < img.size(); ++i) {
    uint8_t b = uint8_t(img[(*off)++]);
    if (i == 8) return (v << 8) | b;
    v = (v << 7) | (b & 0x7f);
    if (!(b & 0x80)) break;
  }
  return v;
}

// Damages one field of one schema-table entry on page 1 (a table leaf): the type ('table'
// and 'index' swapped), the root page, or a byte of the stored SQL. Returns false when
// page 1 is not a leaf holding such a record.
bool damageSchemaEntry(std::string& img, int ps, std::mt19937_64& rng, char* buf, size_t bufLen) {
  const uint32_t npages = uint32_t(img.size() / ps);
  if (img.size() < size_t(ps) || uint8_t(img[100]) != 0x0d) return false;
  uint32_t cells = uint32_t(uint8_t(img[103])) | uint32_t(uint8_t(img[102])) << 8;
  if (cells == 0 || 108 + 2 * cells > size_t(ps)) return false;
  uint32_t c = uint32_t(rng() % cells);
  size_t off = uint32_t(uint8_t(img[108 + 2 * c])) << 8 | uint8_t(img[109 + 2 * c]);
  if (off == 0 || off >= size_t(ps) - 8) return false;
  readVarint(img, &off);  // payload size
  readVarint(img, &off);  // rowid
  size_t rec = off;
  uint64_t hdr = readVarint(img, &off);
  if (hdr > 64) return false;
  std::vector<uint64_t> codes;
  while (off < rec + hdr && codes.size() < 5) codes.push_back(readVarint(img, &off));
  if (codes.size() < 5) return false;
  size_t body = rec + hdr;
  auto bodyLen = [](uint64_t t) -> size_t {
    static const size_t kLen[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
    return t < 12 ? kLen[t] : size_t((t - 12) / 2);
  };
  std::vector<size_t> colOff;
  for (uint64_t t : codes) {
    colOff.push_back(body);
    body += bodyLen(t);
  }
  if (body > size_t(ps) - 8) return false;  // spills to an overflow page: leave it
  int which = int(rng() % 3);
  if (which == 0 && codes[0] == 13 + 2 * 5) {  // 'table' <-> 'index'
    bool isTable = img.compare(colOff[0], 5, "table") == 0;
    img.replace(colOff[0], 5, isTable ? "index" : "table");
    std::snprintf(buf, bufLen, "schema entry %u type swapped", c);
  } else if (which == 1 && codes[3] == 1) {
    const uint32_t kRoots[] = {0, 1, 2, 3, npages, npages + 3, 127, uint32_t(rng() % 128)};
    uint32_t v = kRoots[rng() % 8] & 0x7f;
    img[colOff[3]] = char(v);
    std::snprintf(buf, bufLen, "schema entry %u root page set to %u", c, v);
  } else if (codes[4] >= 13 && codes[4] % 2 == 1 && bodyLen(codes[4]) > 0) {
    size_t at = colOff[4] + rng() % bodyLen(codes[4]);
    const char kRepl[] = "( ),'x0_;";
    img[at] = rng() % 2 ? kRepl[rng() % (sizeof kRepl - 1)] : char(rng());
    std::snprintf(buf, bufLen, "schema entry %u SQL byte %zu changed", c, at - colOff[4]);
  } else {
    return false;
  }
  return true;
}

// Applies one kind of damage to img, chosen by rng; describes it in *what.
void damageOnce(const Pristine& pr, std::string& img, std::mt19937_64& rng, std::string* what) {
  const int ps = pr.pageSize;
  const uint32_t npages = std::max<uint32_t>(1, uint32_t(img.size() / ps));
  auto pick = [&](uint64_t n) { return n ? rng() % n : 0; };
  auto randPage = [&]() { return uint32_t(1 + pick(npages)); };
  auto hdrOff = [&](uint32_t pg) { return size_t(pg - 1) * ps + (pg == 1 ? 100 : 0); };
  char buf[200];
  const bool resealIt = rng() % 4 != 0;
  int kind = int(pick(11));
  if (img.size() < size_t(ps) && kind != 5) kind = 4;  // a stub of a file: shorten it more
  std::vector<uint32_t> touched;
  switch (kind) {
    case 0: {  // flip bytes
      int n = 1 + int(pick(8));
      uint32_t pg = randPage();
      for (int i = 0; i < n; ++i) {
        size_t off = size_t(pg - 1) * ps + pick(ps - 8);
        img[off] = char(img[off] ^ (1 << pick(8)));
      }
      touched.push_back(pg);
      std::snprintf(buf, sizeof buf, "flip %d bytes of page %u", n, pg);
      break;
    }
    case 1: {  // a page of noise
      uint32_t pg = randPage();
      for (int i = 0; i < ps; ++i) img[size_t(pg - 1) * ps + i] = char(rng());
      touched.push_back(pg);
      std::snprintf(buf, sizeof buf, "noise over page %u", pg);
      break;
    }
    case 2: {  // a page overwritten by another
      uint32_t to = randPage(), from = uint32_t(1 + pick(pr.image.size() / ps));
      img.replace(size_t(to - 1) * ps, ps, pr.image, size_t(from - 1) * ps, ps);
      touched.push_back(to);
      std::snprintf(buf, sizeof buf, "page %u copied over page %u", from, to);
      break;
    }
    case 3: {  // a zeroed range
      size_t off = pick(img.size());
      size_t len = 1 + pick(rng() % 2 ? 64 : 3 * ps);
      if (off + len > img.size()) len = img.size() - off;
      std::memset(&img[off], 0, len);
      for (uint32_t pg = uint32_t(off / ps) + 1; pg <= uint32_t((off + len - 1) / ps) + 1; ++pg)
        touched.push_back(pg);
      std::snprintf(buf, sizeof buf, "zero %zu bytes at %zu", len, off);
      break;
    }
    case 4: {  // truncation
      size_t len = rng() % 2 ? pick(img.size()) : size_t(pick(npages)) * ps;
      img.resize(len);
      std::snprintf(buf, sizeof buf, "truncate to %zu bytes", len);
      break;
    }
    case 5: {  // extension
      size_t add = rng() % 2 ? 1 + pick(ps * 2) : size_t(1 + pick(3)) * ps;
      bool zeros = rng() % 2;
      for (size_t i = 0; i < add; ++i) img += zeros ? '\0' : char(rng());
      std::snprintf(buf, sizeof buf, "extend by %zu %s bytes", add, zeros ? "zero" : "random");
      break;
    }
    case 6: {  // one header field
      static const int kFields[] = {16, 20, 21, 22, 23, 24, 28, 32, 36, 40, 44, 48,
                                    52, 56, 60, 64, 68, 72, 76, 80, 84, 88, 92, 96};
      int f = kFields[pick(sizeof kFields / sizeof kFields[0])];
      uint32_t old = get32(img, f);
      const uint32_t kVals[] = {0,           1,          2,           npages,
                                npages + 1,  npages - 1, 0xffffffffu, 0x7fffffffu,
                                0x80000000u, old + 1,    old ^ 0x100, uint32_t(rng()),
                                255,         512,        65536};
      uint32_t v = kVals[pick(sizeof kVals / sizeof kVals[0])];
      if (f >= 20 && f < 24) {
        img[f] = char(v);
      } else if (f == 16 && rng() % 2) {
        const uint32_t kSizes[] = {256, 511, 1024, 2048, 4096, 8192, 32768, 65536, 131072};
        v = kSizes[pick(9)];
        put32(img, f, v);
      } else {
        put32(img, f, v);
      }
      touched.push_back(1);
      std::snprintf(buf, sizeof buf, "header field at %d set to %u", f, v);
      break;
    }
    case 7:
    case 8: {  // a B-tree page header field or a cell pointer
      uint32_t pg = randPage();
      size_t h = hdrOff(pg);
      int type = uint8_t(img[h]);
      bool btree = type == 2 || type == 5 || type == 10 || type == 13;
      int hsize = (type == 2 || type == 5) ? 12 : 8;
      int field = int(pick(btree ? 7 : 5));
      uint32_t cells =
          btree ? (uint32_t(uint8_t(img[h + 3])) | uint32_t(uint8_t(img[h + 2])) << 8) : 0;
      const uint32_t kVals16[] = {0,
                                  1,
                                  2,
                                  7,
                                  uint32_t(ps - 9),
                                  uint32_t(ps - 8),
                                  uint32_t(ps),
                                  uint32_t(ps + 1),
                                  0xffff,
                                  cells + 1,
                                  cells * 2,
                                  uint32_t(rng())};
      uint32_t v = kVals16[pick(sizeof kVals16 / sizeof kVals16[0])] & 0xffff;
      switch (field) {
        case 0: {  // type
          const uint8_t kTypes[] = {0, 2, 5, 10, 13, 1, 0xff};
          img[h] = char(kTypes[pick(7)]);
          v = uint8_t(img[h]);
          break;
        }
        case 1:
          put16(img, h + 2, v);
          break;  // cell count
        case 2:
          put16(img, h + 4, v);
          break;  // content start
        case 3:
          put16(img, h + 6, v);
          break;   // fragmented
        case 4: {  // right child (or trunk fields)
          const uint32_t kPg[] = {0, 1, pg, npages, npages + 1, 0xffffffffu, uint32_t(randPage())};
          v = kPg[pick(7)];
          put32(img, h + 8, v);
          break;
        }
        default: {  // a cell pointer
          uint32_t c = cells ? uint32_t(pick(cells)) : 0;
          put16(img, h + hsize + 2 * c, v);
          break;
        }
      }
      touched.push_back(pg);
      std::snprintf(buf, sizeof buf, "page %u (type %d) header field %d set to %u", pg, type, field,
                    v);
      break;
    }
    case 10:
      if (damageSchemaEntry(img, ps, rng, buf, sizeof buf)) {
        touched.push_back(1);
        break;
      }
      [[fallthrough]];
    default: {  // bytes inside a cell: lengths, keys, serial types, overflow pointers
      uint32_t pg = randPage();
      size_t h = hdrOff(pg);
      int type = uint8_t(img[h]);
      int hsize = (type == 2 || type == 5) ? 12 : 8;
      uint32_t cells = uint32_t(uint8_t(img[h + 3])) | uint32_t(uint8_t(img[h + 2])) << 8;
      size_t base = size_t(pg - 1) * ps;
      size_t cellOff = 0;
      if ((type == 2 || type == 5 || type == 10 || type == 13) && cells > 0 &&
          h + hsize + 2 * cells < base + ps) {
        uint32_t c = uint32_t(pick(cells));
        cellOff =
            uint32_t(uint8_t(img[h + hsize + 2 * c])) << 8 | uint8_t(img[h + hsize + 2 * c + 1]);
      }
      if (cellOff == 0 || cellOff >= size_t(ps) - 8) cellOff = pick(ps - 16);
      int n = 1 + int(pick(4));
      for (int i = 0; i < n; ++i) {
        size_t off = base + cellOff + pick(12);
        if (off >= base + ps - 8) continue;
        const uint8_t kBytes[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x81, 0x0c, 0x0d, 0x0e};
        img[off] = rng() % 2 ? char(kBytes[pick(9)]) : char(rng());
      }
      touched.push_back(pg);
      std::snprintf(buf, sizeof buf, "%d cell bytes near offset %zu of page %u (type %d)", n,
                    cellOff, pg, type);
      break;
    }
  }
  if (resealIt)
    for (uint32_t pg : touched) reseal(img, ps, pg);
  *what = std::string(buf) + (resealIt && !touched.empty() ? ", resealed" : "");
}

// Damages the hot journal: a flipped byte, a zeroed range, a truncation, or one header
// field (page count before the transaction, page size, nonce).
void damageJournal(std::string& j, std::mt19937_64& rng, std::string* what) {
  char buf[120];
  if (j.empty()) return;
  switch (rng() % 4) {
    case 0: {
      size_t off = rng() % j.size();
      j[off] = char(j[off] ^ (1 << (rng() % 8)));
      std::snprintf(buf, sizeof buf, "journal byte %zu flipped", off);
      break;
    }
    case 1: {
      size_t off = rng() % j.size(), len = 1 + rng() % 600;
      if (off + len > j.size()) len = j.size() - off;
      std::memset(&j[off], 0, len);
      std::snprintf(buf, sizeof buf, "journal: %zu bytes zeroed at %zu", len, off);
      break;
    }
    case 2: {
      size_t len = rng() % j.size();
      j.resize(len);
      std::snprintf(buf, sizeof buf, "journal truncated to %zu", len);
      break;
    }
    default: {
      const int kFields[] = {8, 12, 16};
      const uint32_t kVals[] = {0, 1, 511, 512, 1024, 65536, 0x7fffffff, 0xffffffff};
      int f = kFields[rng() % 3];
      uint32_t v = kVals[rng() % 8];
      put32(j, f, v);
      std::snprintf(buf, sizeof buf, "journal header field %d set to %u", f, v);
      break;
    }
  }
  *what += buf;
}

// One damaged copy: mostly one kind of damage, sometimes two or three on top of each other.
// Some copies start from the file a cut-off transaction left, with its hot journal, damaged
// or not; *journal receives the journal to write beside the copy (empty: none).
std::string damage(const Pristine& pr, uint64_t seed, std::string* what, std::string* journal) {
  std::mt19937_64 rng(seed);
  std::string img = pr.image;
  journal->clear();
  if (!pr.hotJournal.empty() && rng() % 6 == 0) {
    img = pr.hotImage;
    *journal = pr.hotJournal;
    *what = "hot journal: ";
    if (rng() % 4 != 0) damageJournal(*journal, rng, what);
    if (rng() % 2) return img;
    *what += "; ";
  }
  int n = rng() % 10 < 7 ? 1 : 2 + int(rng() % 2);
  for (int i = 0; i < n; ++i) {
    std::string one;
    damageOnce(pr, img, rng, &one);
    *what += (i ? "; " : "") + one;
  }
  return img;
}

// ---- The battery, run in a child.

int g_badCode = 0;
std::string g_badWhere;

bool codeIsBad(int rc) {
  int prim = rc & 0xff;
  return prim == OSTREL_RC_INTERNAL || prim == OSTREL_RC_MISUSE || prim == OSTREL_RC_NOMEM;
}

// Runs every statement of sql, stepping every row and touching every value. Returns the
// first result text of the last statement (for integrity_check), or "" and the error code.
std::string run(ostrel3_conn* db, const std::string& sql, int* rcOut = nullptr) {
  const char* tail = sql.c_str();
  std::string first;
  int rc = OSTREL_RC_OK;
  while (tail && *tail) {
    ostrel3_statement* st = nullptr;
    rc = ostrel3_prepare(db, tail, -1, &st, &tail);
    if (rc != OSTREL_RC_OK) {
      if (g_verbose) std::fprintf(stderr, "  rc %d: %s\n", rc, ostrel3_errmsg(db));
      if (codeIsBad(rc) && !g_badCode) g_badCode = rc, g_badWhere = "prepare " + sql;
      break;
    }
    if (!st) continue;
    first.clear();
    bool gotFirst = false;
    while ((rc = ostrel3_step(st)) == OSTREL_RC_ROW) {
      int n = ostrel3_column_count(st);
      for (int i = 0; i < n; ++i) {
        const unsigned char* t = ostrel3_column_text(st, i);
        int len = ostrel3_column_bytes(st, i);
        volatile unsigned sum = 0;
        for (int j = 0; t && j < len; ++j) sum = sum + t[j];
        if (!gotFirst && i == 0)
          first = t ? std::string(reinterpret_cast<const char*>(t), len) : "";
      }
      gotFirst = true;
    }
    if (rc != OSTREL_RC_DONE && codeIsBad(rc) && !g_badCode)
      g_badCode = rc, g_badWhere = sql + " -> " + ostrel3_errmsg(db);
    if (rc != OSTREL_RC_DONE && g_verbose)
      std::fprintf(stderr, "  rc %d: %s\n", rc, ostrel3_errmsg(db));
    ostrel3_finalize(st);
    if (rc != OSTREL_RC_DONE) break;
    rc = OSTREL_RC_OK;
  }
  if (rcOut) *rcOut = rc;
  return rc == OSTREL_RC_OK ? first : std::string();
}

const char* const kReads[] = {
    "SELECT * FROM ostrel_master",
    "SELECT name, rootpage FROM ostrel_master ORDER BY name DESC",
    "SELECT * FROM t1",
    "SELECT count(*) FROM t1",
    "SELECT * FROM t2",
    "SELECT count(*) FROM t2",
    "SELECT * FROM t3",
    "SELECT count(*) FROM t3",
    "SELECT * FROM v1",
    "SELECT * FROM t1 WHERE a = 37",
    "SELECT * FROM t1 WHERE a BETWEEN 20 AND 90 ORDER BY a DESC",
    "SELECT a FROM t1 WHERE b = 'abc' COLLATE NOCASE",
    "SELECT a, b FROM t1 WHERE b > 'M' COLLATE NOCASE ORDER BY b COLLATE NOCASE",
    "SELECT c, d FROM t1 WHERE c > 100.5 ORDER BY c DESC",
    "SELECT * FROM t1 ORDER BY c DESC, d",
    "SELECT * FROM t2 WHERE z = 'z40'",
    "SELECT * FROM t2 WHERE z > 'z5' ORDER BY z",
    "SELECT x, y FROM t2 WHERE x = 20 ORDER BY y DESC",
    "SELECT * FROM t2 WHERE x BETWEEN 15 AND 30",
    "SELECT * FROM t3 WHERE k = 'key7abcd'",
    "SELECT * FROM t3 WHERE k > 'key5' ORDER BY k DESC",
    "SELECT x, count(*), max(y) FROM t2 GROUP BY x",
    "SELECT t1.a, t2.z FROM t1 JOIN t2 ON t2.x = t1.a % 50 WHERE t1.a < 60",
    "SELECT length(b), hex(d) FROM t1 WHERE a % 13 = 0",
};

const char* const kRolledBack =
    "BEGIN;"
    "INSERT INTO t1(b,c,d) VALUES('rolled', 1.5, x'00ff');"
    "INSERT INTO t2 VALUES(33, 'q', 'zz-rolled');"
    "UPDATE t1 SET b = upper(b), c = c + 1 WHERE a % 3 = 0;"
    "UPDATE t2 SET y = 'changed' WHERE x BETWEEN 20 AND 30;"
    "DELETE FROM t1 WHERE a % 4 = 0;"
    "DELETE FROM t3 WHERE k < 'key3';"
    "ROLLBACK";

const char* const kCommitted[] = {
    "INSERT INTO t1(b,c,d) VALUES('kept', 2.5, zeroblob(3000))",
    "UPDATE t1 SET b = b || 'x' WHERE a % 7 = 0",
    "DELETE FROM t2 WHERE x % 6 = 0",
    "INSERT INTO t3 VALUES('newkey', 1)",
    "DELETE FROM t1 WHERE a > 200",
    "CREATE INDEX t1c ON t1(c)",
    "DROP INDEX t1b",
};

// The kinds of damage integrity_check reports: each line with its numbers taken out.
std::set<std::string> damageKinds(ostrel3_conn* db) {
  std::set<std::string> kinds;
  ostrel3_statement* st = nullptr;
  if (ostrel3_prepare(db, "PRAGMA integrity_check", -1, &st, nullptr) != OSTREL_RC_OK) return kinds;
  while (ostrel3_step(st) == OSTREL_RC_ROW) {
    const unsigned char* t = ostrel3_column_text(st, 0);
    std::string k;
    for (const unsigned char* q = t; q && *q; ++q)
      if (!std::isdigit(*q)) k += char(*q);
    kinds.insert(k);
  }
  ostrel3_finalize(st);
  return kinds;
}

int battery(const std::string& path, bool writes) {
  ostrel3_conn* db = nullptr;
  int rc = ostrel3_open(path.c_str(), &db);
  if (rc != OSTREL_RC_OK) {
    if (g_verbose) std::fprintf(stderr, "  rc %d: %s\n", rc, ostrel3_errmsg(db));
    if (codeIsBad(rc)) g_badCode = rc, g_badWhere = "open";
    ostrel3_close(db);
    return g_badCode ? kFailExit : 0;
  }
  int icRc = 0;
  std::string before = run(db, "PRAGMA integrity_check", &icRc);
  std::set<std::string> kindsBefore = damageKinds(db);
  run(db, "PRAGMA quick_check");
  for (const char* q : kReads) run(db, q);
  run(db, kRolledBack);
  if (!ostrel3_get_autocommit(db)) run(db, "ROLLBACK");
  bool allCommitted = true;
  if (writes) {
    for (const char* w : kCommitted) {
      int wrc = 0;
      run(db, w, &wrc);
      if (wrc != OSTREL_RC_OK) allCommitted = false;
    }
    std::string after = run(db, "PRAGMA integrity_check");
    if (g_verbose) {
      for (const std::string& k : damageKinds(db))
        if (!kindsBefore.count(k)) std::fprintf(stderr, "  new damage kind: %s\n", k.c_str());
    }
    run(db, "SELECT * FROM t1 ORDER BY b");
    // A file that checked clean and took every write must still check clean.
    if (before == "ok" && allCommitted && after != "ok" && !g_badCode) {
      g_badCode = -1;
      g_badWhere = "writes to a file that checked ok left it damaged: " + after.substr(0, 300);
    }
  }
  rc = ostrel3_close(db);
  if (rc != OSTREL_RC_OK && codeIsBad(rc) && !g_badCode) g_badCode = rc, g_badWhere = "close";
  if (g_badCode) {
    std::fprintf(stderr, "  bad result %d at: %s\n", g_badCode, g_badWhere.c_str());
    return kFailExit;
  }
  return 0;
}

// Runs fn in a child with the per-case time limit; describes a failure in *why.
template <class Fn>
bool inChild(Fn fn, std::string* why, int okExit = 0) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    *why = "fork failed";
    return false;
  }
  if (pid == 0) {
    alarm(kCaseSeconds);
    int st = fn();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    if (st == 0 && __lsan_do_recoverable_leak_check() != 0) st = kSanitizerExit;
#endif
    _exit(st);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    *why = sig == SIGALRM ? "hang (time limit)" : std::string("signal ") + strsignal(sig);
    return false;
  }
  int code = WEXITSTATUS(status);
  if (code == 0 || code == okExit) return true;
  *why = code == kSanitizerExit ? "sanitizer report" : "exit " + std::to_string(code);
  return false;
}

// Runs the shell with the given arguments, output thrown away. Exit status 0 or 1 passes.
bool shell(const std::vector<std::string>& args, std::string* why) {
  return inChild(
      [&]() -> int {
        int nul = open("/dev/null", O_RDWR);
        dup2(nul, 0);
        dup2(nul, 1);
        if (!g_verbose) dup2(nul, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(g_shell.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(g_shell.c_str(), argv.data());
        return 127;
      },
      why, 1);  // the shell's exit status 1 reports a failed command
}

bool checksClean(const std::string& path) {
  ostrel3_conn* db = nullptr;
  bool ok = ostrel3_open(path.c_str(), &db) == OSTREL_RC_OK;
  std::string r = ok ? run(db, "PRAGMA integrity_check") : "";
  ostrel3_close(db);
  return r == "ok";
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t seeds = 200, first = 1;
  double seconds = 0;
  bool onlyWrite = false;  // leave the damaged copies behind without running anything
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--seeds")
      seeds = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--first")
      first = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--seconds")
      seconds = std::atof(next().c_str());
    else if (a == "--shell")
      g_shell = next();
    else if (a == "--dir")
      g_dir = next();
    else if (a == "--keep")
      g_keep = true;
    else if (a == "--verbose")
      g_verbose = true;
    else if (a == "--only-write")
      onlyWrite = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  bool ownDir = g_dir.empty();
  if (ownDir) {
    char tmpl[] = "/tmp/damage_fuzz.XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    g_dir = tmpl;
  }
  setenv("ASAN_OPTIONS", "exitcode=86:detect_leaks=1", 0);
  setenv("UBSAN_OPTIONS", "exitcode=86:print_stacktrace=1", 0);

  // Schema listings and a page copy of the damaged file, read by the shell in one run.
  writeFile(g_dir + "/listing.txt", ".schema\n.tables\n.indices t1\n.databases\n.backup " + g_dir +
                                        "/copy.bak\nSELECT * FROM t1 LIMIT 3;\n");
  const int kSizes[] = {512, 1024, 4096, 8192, 65536};
  std::vector<Pristine> dbs;
  for (int v = 0; v < 5; ++v) {
    dbs.push_back(buildDatabase(v, kSizes[v]));
    if (g_verbose)
      std::fprintf(stderr, "database %d: %zu bytes, hot journal %zu bytes\n", v,
                   dbs.back().image.size(), dbs.back().hotJournal.size());
  }

  auto start = std::chrono::steady_clock::now();
  int failures = 0;
  uint64_t ran = 0;
  for (uint64_t s = first; s < first + seeds; ++s) {
    if (seconds > 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds)
      break;
    const Pristine& pr = dbs[s % dbs.size()];
    std::string what, journal;
    std::string img = damage(pr, s * 0x9e3779b97f4a7c15ull, &what, &journal);
    std::string path = g_dir + "/case" + std::to_string(s) + ".db";
    std::string clonePath = path + ".clone";
    unlink((path + "-journal").c_str());
    unlink(clonePath.c_str());
    writeFile(path, img);
    if (!journal.empty()) writeFile(path + "-journal", journal);
    if (g_verbose) std::fprintf(stderr, "seed %llu: %s\n", (unsigned long long)s, what.c_str());
    if (onlyWrite) continue;
    std::string why;
    bool ok = inChild([&]() { return battery(path, true); }, &why);
    if (ok && !g_shell.empty() && s % 4 == 0) {
      writeFile(path, img);
      unlink((path + "-journal").c_str());
      if (!journal.empty()) writeFile(path + "-journal", journal);
      ok = shell({path, ".dump"}, &why);
      if (ok) ok = shell({path, ".read " + g_dir + "/listing.txt"}, &why);
      if (ok) ok = shell({path, ".clone " + clonePath}, &why);
      // Checked in a child too: the parent must outlive whatever the clone holds.
      if (ok && access(clonePath.c_str(), F_OK) == 0) {
        ok = inChild([&]() { return checksClean(clonePath) ? 0 : kFailExit; }, &why);
        if (!ok) why = "the clone does not check clean: " + why;
      }
      if (!ok) why = "shell: " + why;
    }
    ++ran;
    if (!ok) {
      ++failures;
      std::printf("FAIL seed %llu (page size %d): %s: %s\n", (unsigned long long)s, pr.pageSize,
                  what.c_str(), why.c_str());
      if (g_keep) writeFile(path + ".damaged", img);
    }
    if (!g_keep) {
      unlink(path.c_str());
      unlink((path + "-journal").c_str());
      unlink(clonePath.c_str());
    }
  }
  std::printf("%llu damaged files, %d failures\n", (unsigned long long)ran, failures);
  unlink((g_dir + "/listing.txt").c_str());
  unlink((g_dir + "/copy.bak").c_str());
  if (ownDir && !g_keep) rmdir(g_dir.c_str());
  return failures ? 1 : 0;
}
