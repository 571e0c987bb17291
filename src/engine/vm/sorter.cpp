// sorter.cpp: in-memory sort with runs spilled to an unlinked temporary file and merged
// back (see sorter.h).
#include "vm/sorter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "util/varint.h"

namespace ostrel {

namespace {

constexpr int64_t kDefaultBudget = int64_t(16) << 20;  // bytes of records held in memory
constexpr int64_t kMaxBudget = int64_t(1) << 30;       // keeps arena offsets in 32 bits
constexpr size_t kFirstArena = size_t(64) << 10;
constexpr size_t kArenaJump = size_t(1) << 20;
constexpr size_t kWriteBuffer = size_t(256) << 10;
constexpr size_t kReadBuffer = size_t(32) << 10;
constexpr size_t kMaxFanIn = 16;  // runs read at once in one merge pass
// Groups of equal keys at least this large, of text or blobs, are keyed again on the bytes
// that follow (up to this many leading bytes) instead of compared record by record.
constexpr size_t kRegroupMin = 32;
constexpr uint32_t kRegroupBytes = 64;

std::atomic<int64_t> gBudgetForTesting{0};

}  // namespace

void Sorter::setMemoryBudgetForTesting(int64_t bytes) {
  gBudgetForTesting.store(bytes);
}

// The temporary file: appended to through a write buffer, read back with pread. It is
// unlinked as soon as it is created.
class Sorter::SpillFile {
 public:
  ~SpillFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  Status open() {
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    std::string path = std::string(dir) + "/ostrel3_sort_XXXXXX";
    fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd_ < 0) {
      return Status(OSTREL_RC_IOERR,
                    "cannot create a temporary file for sorting in " + std::string(dir));
    }
    ::unlink(path.c_str());
    return Status();
  }

  int64_t size() const { return flushed_ + int64_t(wlen_); }

  // Room for n (<= kWriteBuffer) bytes at the end of the write buffer, flushing it first
  // when it is too full; the caller fills them and adds what it used to wlen_.
  Status room(size_t n, uint8_t** out) {
    if (!wbuf_) {
      wbuf_.reset(new (std::nothrow) uint8_t[kWriteBuffer]);
      if (!wbuf_) return Status(OSTREL_RC_NOMEM, "out of memory");
    }
    if (wlen_ + n > kWriteBuffer) OSTREL_TRY(flush());
    *out = wbuf_.get() + wlen_;
    return Status();
  }

  Status append(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (n >= kWriteBuffer) {
      OSTREL_TRY(flush());
      return writeAt(flushed_, p, n, true);
    }
    uint8_t* dst;
    OSTREL_TRY(room(n, &dst));
    std::memcpy(dst, p, n);
    wlen_ += n;
    return Status();
  }

  // Appends one record of a run: its length and exactness, its key and its bytes.
  Status appendRecord(uint64_t key, bool exact, const uint8_t* data, uint32_t size) {
    uint64_t lenField = uint64_t(size) * 2 + (exact ? 1 : 0);
    size_t need = size_t(kMaxVarintLen) + 8 + size;
    if (need <= kWriteBuffer) {
      uint8_t* dst;
      OSTREL_TRY(room(need, &dst));
      int h = putVarint(dst, lenField);
      std::memcpy(dst + h, &key, 8);
      std::memcpy(dst + h + 8, data, size);
      wlen_ += size_t(h) + 8 + size;
      return Status();
    }
    uint8_t hdr[kMaxVarintLen + 8];
    int h = putVarint(hdr, lenField);
    std::memcpy(hdr + h, &key, 8);
    OSTREL_TRY(append(hdr, size_t(h) + 8));
    return append(data, size);
  }

  Status flush() {
    if (wlen_ == 0) return Status();
    Status st = writeAt(flushed_, wbuf_.get(), wlen_, true);
    wlen_ = 0;
    return st;
  }

  // Reads exactly n bytes at off (all of them already flushed).
  Status read(int64_t off, void* out, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(out);
    while (n > 0) {
      ssize_t got = ::pread(fd_, p, n, off);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return Status(OSTREL_RC_IOERR_READ, "cannot read a sort run back");
      p += got;
      n -= size_t(got);
      off += got;
    }
    return Status();
  }

 private:
  Status writeAt(int64_t off, const uint8_t* p, size_t n, bool advance) {
    while (n > 0) {
      ssize_t put = ::pwrite(fd_, p, n, off);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        return Status(errno == ENOSPC ? OSTREL_RC_FULL : OSTREL_RC_IOERR_WRITE,
                      errno == ENOSPC ? "database or disk is full"
                                      : "cannot write a sort run to the temporary file");
      }
      p += put;
      n -= size_t(put);
      off += put;
      if (advance) flushed_ += put;
    }
    return Status();
  }

  int fd_ = -1;
  int64_t flushed_ = 0;
  std::unique_ptr<uint8_t[]> wbuf_;
  size_t wlen_ = 0;
};

// Reads the records of one run in order through a fixed buffer. A record that lies wholly
// in the buffer is handed out where it lies (the buffer is refilled only by this reader's
// next call); one that straddles the buffer's end is copied together. A reader can instead
// walk the sorted records still in memory, whose keys are known already.
class Sorter::RunReader {
 public:
  RunReader(SpillFile* f, Run run) : f_(f), pos_(run.start), end_(run.end) {}
  RunReader(const uint8_t* base, const Entry* entries, size_t n)
      : f_(nullptr), pos_(0), end_(int64_t(n)), base_(base), entries_(entries) {}

  Status next(bool* eof) {
    if (entries_) {
      if (pos_ >= end_) {
        eof_ = *eof = true;
        data_ = nullptr;
        size_ = 0;
        return Status();
      }
      if (pos_ + 8 < end_) __builtin_prefetch(base_ + entries_[pos_ + 8].off);
      const Entry& e = entries_[pos_++];
      data_ = base_ + e.off;
      size_ = e.size();
      key = e.key;
      exact = e.exact();
      eof_ = *eof = false;
      return Status();
    }
    if (pos_ >= end_) {
      eof_ = *eof = true;
      data_ = nullptr;
      size_ = 0;
      return Status();
    }
    // Each record is its length (times 2, plus 1 for an exact key), its key (8 bytes, as
    // the sorter computed it) and its bytes.
    OSTREL_TRY(fill(std::min<int64_t>(kMaxVarintLen + 8, end_ - pos_)));
    uint64_t len = 0;
    int n = getVarint(buf_.data() + (pos_ - bufStart_), uint64_t(bufEnd() - pos_), &len);
    exact = (len & 1) != 0;
    len >>= 1;
    if (n == 0 || end_ - pos_ - n < 8 || len > uint64_t(end_ - pos_ - n - 8)) {
      return Status(OSTREL_RC_CORRUPT, "malformed sort run in the temporary file");
    }
    pos_ += n;
    std::memcpy(&key, buf_.data() + (pos_ - bufStart_), 8);  // in the buffer: see fill above
    pos_ += 8;
    if (int64_t(len) <= bufEnd() - pos_) {
      data_ = buf_.data() + (pos_ - bufStart_);
      size_ = uint32_t(len);
      pos_ += int64_t(len);
      eof_ = *eof = false;
      return Status();
    }
    if (len <= kReadBuffer) {
      // Refill from the record's start so that it lies wholly in the buffer.
      OSTREL_TRY(fill(int64_t(len)));
      data_ = buf_.data() + (pos_ - bufStart_);
      size_ = uint32_t(len);
      pos_ += int64_t(len);
      eof_ = *eof = false;
      return Status();
    }
    // Large records bypass the buffer.
    rec_.resize(size_t(len));
    OSTREL_TRY(f_->read(pos_, rec_.data(), size_t(len)));
    pos_ += int64_t(len);
    data_ = rec_.data();
    size_ = uint32_t(len);
    eof_ = *eof = false;
    return Status();
  }

  const uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }
  bool eof() const { return eof_; }

  // The key of the current record, and whether it is exact.
  uint64_t key = 0;
  bool exact = false;

 private:
  int64_t bufEnd() const { return bufStart_ + int64_t(bufLen_); }

  // Makes at least `need` (<= kReadBuffer) bytes from pos_ available in the buffer.
  Status fill(int64_t need) {
    if (pos_ >= bufStart_ && bufEnd() - pos_ >= need) return Status();
    if (buf_.empty()) buf_.resize(kReadBuffer);
    size_t n = size_t(std::min<int64_t>(int64_t(kReadBuffer), end_ - pos_));
    OSTREL_TRY(f_->read(pos_, buf_.data(), n));
    bufStart_ = pos_;
    bufLen_ = n;
    return Status();
  }

  SpillFile* f_;
  int64_t pos_, end_;  // in the file, or entry indexes for a reader of memory
  const uint8_t* base_ = nullptr;
  const Entry* entries_ = nullptr;
  std::vector<uint8_t> buf_;
  int64_t bufStart_ = 0;
  size_t bufLen_ = 0;
  std::vector<uint8_t> rec_;
  const uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  bool eof_ = true;
};

Sorter::Sorter(const KeyInfo* keyInfo) {
  if (keyInfo) {
    keyInfo_ = *keyInfo;
    hasKeyInfo_ = true;
  }
  if (!keyInfo_.desc.empty()) keyDesc_ = keyInfo_.desc[0] != 0;
  if (!keyInfo_.coll.empty()) {
    keyBinary_ = keyInfo_.coll[0] == nullptr || keyInfo_.coll[0] == collationBinary();
    keyNocase_ = keyInfo_.coll[0] == collationNocase();
  }
  exactKeys_ = hasKeyInfo_ && keyInfo_.nField == 1;
  int64_t b = gBudgetForTesting.load();
  budget_ = std::min(b > 0 ? b : kDefaultBudget, kMaxBudget);
}

Sorter::~Sorter() = default;

int Sorter::compare(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb) {
  if (!hasKeyInfo_ || keyInfo_.nField <= 0) {
    return compareRecords(a, na, b, nb, keyInfo_, &corrupt_);
  }
  // Only the key fields decide; records equal on them keep their order of insertion.
  return compareRecordPrefix(a, na, b, nb, keyInfo_.nField, keyInfo_, &corrupt_);
}

namespace {

uint64_t bigEndian(const uint8_t* p, int n) {
  uint64_t x = 0;
  for (int k = 0; k < n; ++k) x = (x << 8) | p[k];
  return x;
}

// The first 7 bytes of z[0..n), zero-padded, as a number: its order is the bytes' order,
// except that strings equal in those bytes (or one a zero-padded prefix of the other) tie.
// With fold, ASCII capitals count as their small letters (the order of NOCASE).
// avail (>= n) is how many bytes can be read at z.
uint64_t bytesKey(const uint8_t* z, uint64_t n, uint64_t avail, bool fold) {
  uint64_t x = 0;
  if (avail >= 8) {
    std::memcpy(&x, z, 8);
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
    x >>= 8;
    if (n < 7) x &= ~(~uint64_t(0) >> (8 * n)) >> 8;  // only the first n bytes count
  } else {
    size_t m = size_t(std::min<uint64_t>(n, 7));
    for (size_t k = 0; k < m; ++k) x |= uint64_t(z[k]) << (8 * (6 - k));
  }
  if (fold) {
    // ASCII capitals to small letters, byte by byte.
    uint64_t folded = 0;
    for (int k = 0; k < 7; ++k) {
      uint64_t c = (x >> (8 * k)) & 0xff;
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      folded |= c << (8 * k);
    }
    x = folded;
  }
  return x;
}

// A number as 56 bits whose order follows the number's (ties for numbers that round to
// the same double, or agree in its leading 56 bits).
uint64_t numberKey(double d) {
  d += 0.0;  // -0.0 equals 0.0
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  u = (u >> 63) ? ~u : (u | (uint64_t(1) << 63));
  return u >> 8;
}

}  // namespace

// The sort key of a record's first column: the value's class (NULL, number, text, blob) in
// the top byte, then 56 bits that order values within the class. Whenever two keys differ,
// the records compare the same way as the keys (under the first column's direction); equal
// keys decide nothing. Text under a collation other than BINARY and NOCASE keeps only its
// class. Returns false when the record's start cannot be read.
bool Sorter::keyOf(const uint8_t* rec, uint32_t size, uint64_t* key, uint32_t skip,
                   uint64_t* bytesLen, bool* exact) const {
  bool whole = false;  // the key holds the whole value
  uint64_t hdrSize = 0, type = 0;
  int n = getVarint(rec, size, &hdrSize);
  if (n == 0 || hdrSize > size || hdrSize < uint64_t(n)) return false;
  uint64_t cls = 0, low = 0;
  if (hdrSize == uint64_t(n)) {
    whole = true;  // no columns: reads as NULL
  } else {
    int m = getVarint(rec + n, hdrSize - uint64_t(n), &type);
    if (m == 0) return false;
    const uint8_t* body = rec + hdrSize;
    uint64_t avail = size - hdrSize;
    static const uint8_t kIntLen[] = {0, 1, 2, 3, 4, 6, 8};
    if (type == 0 || type == 10 || type == 11) {
      if (type != 0) return false;
      whole = true;
    } else if (type <= 6) {
      int len = kIntLen[type];
      if (avail < uint64_t(len)) return false;
      uint64_t u = bigEndian(body, len);
      if (len < 8 && (u >> (len * 8 - 1))) u |= ~uint64_t(0) << (len * 8);  // sign
      cls = 1;
      low = numberKey(double(int64_t(u)));
      // Up to 45 significant bits the double is exact and its dropped low bits are zero.
      const int64_t kExactInt = int64_t(1) << 45;
      whole = int64_t(u) >= -kExactInt && int64_t(u) <= kExactInt;
    } else if (type == 7) {
      if (avail < 8) return false;
      uint64_t u = bigEndian(body, 8);
      double d;
      std::memcpy(&d, &u, sizeof d);
      if (d == d) {
        cls = 1;
        low = numberKey(d);
        double z = d + 0.0;
        uint64_t bits;
        std::memcpy(&bits, &z, sizeof bits);
        whole = (bits & 0xff) == 0;  // nothing in the bits the key drops
      }                              // NaN reads as NULL
    } else if (type <= 9) {
      cls = 1;
      low = numberKey(double(type - 8));
      whole = true;
    } else {
      uint64_t len = (type - 12) / 2;
      if (avail < len) return false;
      cls = (type & 1) ? 2 : 3;
      if (bytesLen) *bytesLen = len;
      uint64_t from = std::min<uint64_t>(skip, len);
      if (cls == 3 || keyBinary_) {
        low = bytesKey(body + from, len - from, avail - from, false);
      } else if (keyNocase_) {
        low = bytesKey(body + from, len - from, avail - from, true);
      }
      // Up to 7 bytes, unless zero bytes at the end could hide a difference in length.
      whole = (cls == 3 || keyBinary_ || keyNocase_) && skip == 0 && len <= 7 &&
              (len == 0 || body[len - 1] != 0);
    }
  }
  uint64_t k = (cls << 56) | low;
  *key = keyDesc_ ? ~k : k;
  if (exact) *exact = whole && exactKeys_;
  return true;
}

// The arena doubles from a small start; past kArenaJump it takes the whole budget at once
// (memory the system hands out page by page as it is touched), which spares the copies and
// the fresh pages of the last doublings.
Status Sorter::growArena(size_t need) {
  size_t cap = std::max(arenaCap_ * 2, kFirstArena);
  if (cap > kArenaJump) cap = std::max(cap, size_t(budget_));
  while (cap < need) cap *= 2;
  std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[cap]);
  if (!bigger) return Status(OSTREL_RC_NOMEM, "out of memory");
  if (arenaLen_) std::memcpy(bigger.get(), arena_.get(), arenaLen_);
  arena_ = std::move(bigger);
  arenaCap_ = cap;
  return Status();
}

Status Sorter::insert(const uint8_t* rec, uint32_t size) {
  if (sorted_) reset();
  if (size & Entry::kExact) return Status(OSTREL_RC_TOOBIG, "record too large to sort");
  // After a spill that failed, try it again rather than let the arena outgrow the budget.
  if (int64_t(arenaLen_) >= budget_) OSTREL_TRY(spill());
  if (arenaLen_ + size > arenaCap_) OSTREL_TRY(growArena(arenaLen_ + size));
  uint64_t key = 0;
  bool exact = false;
  // A record the key cannot be read from is malformed: the sort reports it.
  if (!keyOf(rec, size, &key, 0, nullptr, &exact)) corrupt_ = true;
  // The entry is filled where it lies (no copy of it through the stack).
  Entry& e = entries_.emplace_back();
  e.key = key;
  e.off = uint32_t(arenaLen_);
  e.bits = size | (exact ? Entry::kExact : 0);
  std::memcpy(arena_.get() + arenaLen_, rec, size);
  arenaLen_ += size;
  // The entries (and the sort's second buffer of them) count against the budget as well
  // as the bytes.
  if (int64_t(arenaLen_ + entries_.size() * 2 * sizeof(Entry)) >= budget_) return spill();
  return Status();
}

namespace {

// Sorts a[0..n) by (key, off) where off breaks ties: the order of insertion.
template <typename E>
void sortByKeyAndOffset(E* a, size_t n) {
  if (n < 48) {
    for (size_t i = 1; i < n; ++i) {
      E e = a[i];
      size_t j = i;
      for (; j > 0 && (a[j - 1].key > e.key || (a[j - 1].key == e.key && a[j - 1].off > e.off));
           --j) {
        a[j] = a[j - 1];
      }
      a[j] = e;
    }
    return;
  }
  std::sort(a, a + n,
            [](const E& x, const E& y) { return x.key != y.key ? x.key < y.key : x.off < y.off; });
}

// The highest key byte in which the entries a[0..n) differ, or -1 when their keys are one.
template <typename E>
int topDifferingByte(const E* a, size_t n) {
  uint64_t orBits = 0, andBits = ~uint64_t(0);
  for (size_t i = 0; i < n; ++i) {
    orBits |= a[i].key;
    andBits &= a[i].key;
  }
  uint64_t differ = orBits ^ andBits;
  return differ ? (63 - std::countl_zero(differ)) / 8 : -1;
}

// Distributes from[0..n) into to[0..n) by key byte b, keeping the order within each value of
// the byte; starts[v] receives where the entries with byte value v begin (starts[256] = n).
template <typename E>
void distribute(const E* from, E* to, size_t n, int b, uint32_t* starts) {
  uint32_t next[256];
  std::memset(next, 0, sizeof next);
  for (size_t i = 0; i < n; ++i) ++next[(from[i].key >> (8 * b)) & 0xff];
  uint32_t pos = 0;
  for (int v = 0; v < 256; ++v) {
    uint32_t c = next[v];
    starts[v] = next[v] = pos;
    pos += c;
  }
  starts[256] = pos;
  for (size_t i = 0; i < n; ++i) {
    const E& e = from[i];
    to[next[(e.key >> (8 * b)) & 0xff]++] = e;
  }
}

// Sorts a[0..n) by key and then offset: a stable most significant digit radix sort (the
// input is in offset order); tmp holds n entries.
template <typename E>
void msdSort(E* a, E* tmp, size_t n) {
  if (n < 48) {
    sortByKeyAndOffset(a, n);
    return;
  }
  int b = topDifferingByte(a, n);
  if (b < 0) return;  // one key: the insertion order stands
  uint32_t starts[257];
  distribute(a, tmp, n, b, starts);
  std::memcpy(static_cast<void*>(a), tmp, n * sizeof(E));
  if (b == 0) return;
  for (int v = 0; v < 256; ++v) {
    size_t s = starts[v], m = starts[v + 1] - starts[v];
    if (m > 1) msdSort(a + s, tmp + s, m);
  }
}

}  // namespace

// Sorts the entries by key, equal keys in the order of insertion. One pass distributes them
// by the most significant key byte in which they differ; each of the resulting groups,
// small enough to stay in the processor's caches, is then sorted the same way on its own.
void Sorter::radixSort() {
  size_t n = entries_.size();
  int top = topDifferingByte(entries_.data(), n);
  if (top < 0) return;  // one key: the insertion order stands
  scratch_.resize(n);
  uint32_t starts[257];
  distribute(entries_.data(), scratch_.data(), n, top, starts);
  entries_.swap(scratch_);
  if (top == 0) return;
  Entry* out = entries_.data();
  Entry* spare = scratch_.data();
  for (int v = 0; v < 256; ++v) {
    size_t s = starts[v], m = starts[v + 1] - starts[v];
    if (m > 1) msdSort(out + s, spare + s, m);
  }
}

// Orders each group of entries with equal keys (see orderGroup).
void Sorter::orderTies() {
  orderGroups(0, entries_.size(), 0);
}

// Orders the groups of equal keys within entries_[from, to), which is sorted by key.
void Sorter::orderGroups(size_t from, size_t to, uint32_t skip) {
  for (size_t i = from; i < to;) {
    size_t j = i + 1;
    while (j < to && entries_[j].key == entries_[i].key) ++j;
    if (j - i > 1) orderGroup(i, j, skip);
    i = j;
  }
}

// Orders entries_[i, j), whose keys are equal and which are in the order of insertion. Text
// (under BINARY or NOCASE) and blobs that agree in their first skip + 7 bytes are keyed again
// on the 7 bytes after those and sorted by that key, as long as a large group is left and
// the bytes go on; the rest is sorted by the full comparison, stably, so that equal records
// keep the order of insertion. The entries get their group's key back at the end.
void Sorter::orderGroup(size_t i, size_t j, uint32_t skip) {
  const uint8_t* base = arena_.get();
  if (exactKeys_) {
    bool allExact = true;
    for (size_t k = i; k < j && allExact; ++k) allExact = entries_[k].exact();
    if (allExact) return;  // equal records, already in the order of insertion
  }
  uint64_t key = entries_[i].key;
  uint64_t cls = (keyDesc_ ? ~key : key) >> 56;
  bool byBytes = cls == 3 || (cls == 2 && (keyBinary_ || keyNocase_));
  if (byBytes && j - i >= kRegroupMin && skip + 7 < kRegroupBytes) {
    uint32_t next = skip + 7;
    uint64_t longest = 0;
    for (size_t k = i; k < j; ++k) {
      if (k + 8 < j) __builtin_prefetch(base + entries_[k + 8].off);
      Entry& e = entries_[k];
      uint64_t len = 0;
      if (!keyOf(base + e.off, e.size(), &e.key, next, &len)) corrupt_ = true;
      longest = std::max(longest, len);
    }
    if (longest > next && !corrupt_) {
      if (scratch_.size() < entries_.size()) scratch_.resize(entries_.size());
      msdSort(entries_.data() + i, scratch_.data() + i, j - i);
      orderGroups(i, j, next);
    } else {
      // Nothing past the bytes compared so far: the full comparison decides.
      std::stable_sort(entries_.begin() + ptrdiff_t(i), entries_.begin() + ptrdiff_t(j),
                       [&](const Entry& x, const Entry& y) {
                         return compare(base + x.off, x.size(), base + y.off, y.size()) < 0;
                       });
    }
    for (size_t k = i; k < j; ++k) entries_[k].key = key;
    return;
  }
  std::stable_sort(entries_.begin() + ptrdiff_t(i), entries_.begin() + ptrdiff_t(j),
                   [&](const Entry& x, const Entry& y) {
                     return compare(base + x.off, x.size(), base + y.off, y.size()) < 0;
                   });
}

void Sorter::sortArena() {
  if (entries_.size() < 2) return;
  if (entries_.size() < 256) {
    sortByKeyAndOffset(entries_.data(), entries_.size());
  } else {
    radixSort();
  }
  orderTies();
}

Status Sorter::writeRun() {
  Run run;
  run.start = file_->size();
  const uint8_t* base = arena_.get();
  size_t n = entries_.size();
  for (size_t i = 0; i < n; ++i) {
    // The entries are in key order, the records in insertion order: fetch ahead.
    if (i + 8 < n) __builtin_prefetch(base + entries_[i + 8].off);
    const Entry& e = entries_[i];
    OSTREL_TRY(file_->appendRecord(e.key, e.exact(), base + e.off, e.size()));
  }
  run.end = file_->size();
  runs_.push_back(run);
  ++runsSpilled_;
  return Status();
}

Status Sorter::spill() {
  if (entries_.empty()) return Status();
  if (corrupt_) return Status(OSTREL_RC_CORRUPT, "malformed record in the sorter");
  if (!file_) {
    auto f = std::make_unique<SpillFile>();
    OSTREL_TRY(f->open());
    file_ = std::move(f);
  }
  sortArena();
  if (corrupt_) return Status(OSTREL_RC_CORRUPT, "malformed record in the sorter");
  OSTREL_TRY(writeRun());
  // Keep the capacity for the next run: no allocation per row once warmed up.
  arenaLen_ = 0;
  entries_.clear();
  return Status();
}

bool Sorter::readerAfter(int x, int y) {
  const RunReader& a = *readers_[size_t(x)];
  const RunReader& b = *readers_[size_t(y)];
  // A reader at its end goes after every other.
  if (a.eof() || b.eof()) return a.eof() && (!b.eof() || x > y);
  if (a.key != b.key) return a.key > b.key;
  if (a.exact && b.exact) return x > y;  // equal records
  int c = compare(a.data(), a.size(), b.data(), b.size());
  // Equal records: the earlier run first, which keeps the order of insertion.
  return c != 0 ? c > 0 : x > y;
}

// The readers are the leaves of a tree of losers: tree_[0] holds the reader with the
// smallest record, each inner node the one that lost the match there; leaf i is node
// readers_.size() + i. Returns the winner of the subtree at node.
int Sorter::buildTree(size_t node) {
  size_t k = readers_.size();
  if (node >= k) return int(node - k);
  int a = buildTree(2 * node), b = buildTree(2 * node + 1);
  if (readerAfter(a, b)) {
    tree_[node] = a;
    return b;
  }
  tree_[node] = b;
  return a;
}

// Moves the winning reader to its next record and plays its matches again up the tree.
Status Sorter::advanceWinner() {
  int w = tree_[0];
  bool eof;
  OSTREL_TRY(readers_[size_t(w)]->next(&eof));
  for (size_t node = (size_t(w) + readers_.size()) / 2; node > 0; node /= 2) {
    if (readerAfter(w, tree_[node])) std::swap(w, tree_[node]);
  }
  tree_[0] = w;
  if (corrupt_) return Status(OSTREL_RC_CORRUPT, "malformed record in the sorter");
  return Status();
}

Status Sorter::mergeRuns(std::vector<Run>& runs, size_t from, size_t to, bool toFile, Run* out) {
  readers_.clear();
  for (size_t i = from; i < to; ++i) {
    readers_.push_back(std::make_unique<RunReader>(file_.get(), runs[i]));
  }
  if (!toFile && !entries_.empty()) {
    // The records still in memory, sorted, went in after every run's.
    readers_.push_back(std::make_unique<RunReader>(arena_.get(), entries_.data(), entries_.size()));
  }
  mergeEof_ = readers_.empty();
  if (mergeEof_) return Status();
  for (auto& r : readers_) {
    bool eof;
    OSTREL_TRY(r->next(&eof));
  }
  tree_.assign(readers_.size(), 0);
  tree_[0] = buildTree(1);
  if (corrupt_) return Status(OSTREL_RC_CORRUPT, "malformed record in the sorter");
  mergeEof_ = readers_[size_t(tree_[0])]->eof();
  if (!toFile) return Status();
  out->start = file_->size();
  while (!mergeEof_) {
    const RunReader& r = *readers_[size_t(tree_[0])];
    OSTREL_TRY(file_->appendRecord(r.key, r.exact, r.data(), r.size()));
    OSTREL_TRY(advanceWinner());
    mergeEof_ = readers_[size_t(tree_[0])]->eof();
  }
  out->end = file_->size();
  readers_.clear();
  return file_->flush();
}

void Sorter::setCurrentFromMemory() {
  eof_ = memPos_ >= entries_.size();
  if (eof_) {
    cur_ = nullptr;
    curSize_ = 0;
    return;
  }
  // The records are visited out of their order in memory: fetch ahead.
  if (memPos_ + 8 < entries_.size()) __builtin_prefetch(arena_.get() + entries_[memPos_ + 8].off);
  const Entry& e = entries_[memPos_];
  cur_ = arena_.get() + e.off;
  curSize_ = e.size();
}

void Sorter::setCurrentFromMerge() {
  eof_ = mergeEof_;
  if (eof_) {
    cur_ = nullptr;
    curSize_ = 0;
    return;
  }
  const RunReader& r = *readers_[size_t(tree_[0])];
  cur_ = r.data();
  curSize_ = r.size();
}

Status Sorter::sort(bool* eof) {
  sorted_ = true;
  cur_ = nullptr;
  curSize_ = 0;
  if (corrupt_) return Status(OSTREL_RC_CORRUPT, "malformed record in the sorter");
  // What is in memory is sorted where it lies: alone, or as the last run of the merge.
  sortArena();
  if (corrupt_) return Status(OSTREL_RC_CORRUPT, "malformed record in the sorter");
  if (!file_) {
    // Everything fits in memory.
    fromMemory_ = true;
    memPos_ = 0;
    setCurrentFromMemory();
    *eof = eof_;
    return Status();
  }
  fromMemory_ = false;
  OSTREL_TRY(file_->flush());
  // Merge passes until few enough runs remain to read at once (with the one in memory).
  while (runs_.size() > kMaxFanIn) {
    std::vector<Run> merged;
    for (size_t i = 0; i < runs_.size(); i += kMaxFanIn) {
      Run out;
      OSTREL_TRY(mergeRuns(runs_, i, std::min(runs_.size(), i + kMaxFanIn), true, &out));
      merged.push_back(out);
    }
    runs_ = std::move(merged);
  }
  OSTREL_TRY(mergeRuns(runs_, 0, runs_.size(), false, nullptr));
  setCurrentFromMerge();
  *eof = eof_;
  return Status();
}

Status Sorter::advanceMerge(bool* eof) {
  OSTREL_TRY(advanceWinner());
  mergeEof_ = readers_[size_t(tree_[0])]->eof();
  setCurrentFromMerge();
  *eof = eof_;
  return Status();
}

Status Sorter::next(bool* eof) {
  if (eof_ || !sorted_) {
    *eof = eof_ = true;
    return Status();
  }
  if (!fromMemory_) return advanceMerge(eof);
  ++memPos_;
  setCurrentFromMemory();
  *eof = eof_;
  return Status();
}

void Sorter::reset() {
  arenaLen_ = 0;
  entries_.clear();
  memPos_ = 0;
  readers_.clear();
  tree_.clear();
  mergeEof_ = true;
  runs_.clear();
  file_.reset();
  runsSpilled_ = 0;
  sorted_ = false;
  fromMemory_ = false;
  eof_ = true;
  corrupt_ = false;
  cur_ = nullptr;
  curSize_ = 0;
}

}  // namespace ostrel
