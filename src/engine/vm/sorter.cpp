// sorter.cpp: in-memory sort with runs spilled to an unlinked temporary file and merged
// back (see sorter.h).
#include "vm/sorter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/varint.h"

namespace ostrel {

namespace {

constexpr int64_t kDefaultBudget = int64_t(16) << 20;  // bytes of records held in memory
constexpr size_t kWriteBuffer = size_t(64) << 10;
constexpr size_t kReadBuffer = size_t(32) << 10;
constexpr size_t kMaxFanIn = 16;  // runs read at once in one merge pass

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

  int64_t size() const { return flushed_ + int64_t(wbuf_.size()); }

  Status append(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (wbuf_.size() + n > kWriteBuffer) {
      OSTREL_TRY(flush());
      if (n >= kWriteBuffer) return writeAt(flushed_, p, n, true);
    }
    wbuf_.insert(wbuf_.end(), p, p + n);
    return Status();
  }

  Status flush() {
    if (wbuf_.empty()) return Status();
    Status st = writeAt(flushed_, wbuf_.data(), wbuf_.size(), true);
    wbuf_.clear();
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
  std::vector<uint8_t> wbuf_;
};

// Reads the records of one run in order through a fixed buffer. A record that lies wholly
// in the buffer is handed out where it lies (the buffer is refilled only by this reader's
// next call); one that straddles the buffer's end is copied together.
class Sorter::RunReader {
 public:
  RunReader(SpillFile* f, Run run) : f_(f), pos_(run.start), end_(run.end) {}

  Status next(bool* eof) {
    if (pos_ >= end_) {
      eof_ = *eof = true;
      data_ = nullptr;
      size_ = 0;
      return Status();
    }
    OSTREL_TRY(fill(std::min<int64_t>(kMaxVarintLen, end_ - pos_)));
    uint64_t len = 0;
    int n = getVarint(buf_.data() + (pos_ - bufStart_), uint64_t(bufEnd() - pos_), &len);
    if (n == 0 || len > uint64_t(end_ - pos_ - n)) {
      return Status(OSTREL_RC_CORRUPT, "malformed sort run in the temporary file");
    }
    pos_ += n;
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

  // The cached key of the current record (set by the merge).
  uint64_t key = 0;
  bool keyValid = false;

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
  int64_t pos_, end_;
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
  }
  int64_t b = gBudgetForTesting.load();
  budget_ = b > 0 ? b : kDefaultBudget;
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
uint64_t bytesKey(const uint8_t* z, uint64_t n) {
  uint8_t b[7] = {0, 0, 0, 0, 0, 0, 0};
  std::memcpy(b, z, size_t(std::min<uint64_t>(n, 7)));
  return bigEndian(b, 7);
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
// keys decide nothing. Text under a collation other than BINARY keeps only its class.
// Returns false when the record's start cannot be read (compare then decides, and reports
// the damage).
bool Sorter::keyOf(const uint8_t* rec, uint32_t size, uint64_t* key) const {
  uint64_t hdrSize = 0, type = 0;
  int n = getVarint(rec, size, &hdrSize);
  if (n == 0 || hdrSize > size || hdrSize < uint64_t(n)) return false;
  uint64_t cls = 0, low = 0;
  if (hdrSize == uint64_t(n)) {
    // No columns: reads as NULL.
  } else {
    int m = getVarint(rec + n, hdrSize - uint64_t(n), &type);
    if (m == 0) return false;
    const uint8_t* body = rec + hdrSize;
    uint64_t avail = size - hdrSize;
    static const uint8_t kIntLen[] = {0, 1, 2, 3, 4, 6, 8};
    if (type == 0 || type == 10 || type == 11) {
      if (type != 0) return false;
    } else if (type <= 6) {
      int len = kIntLen[type];
      if (avail < uint64_t(len)) return false;
      uint64_t u = bigEndian(body, len);
      if (len < 8 && (u >> (len * 8 - 1))) u |= ~uint64_t(0) << (len * 8);  // sign
      cls = 1;
      low = numberKey(double(int64_t(u)));
    } else if (type == 7) {
      if (avail < 8) return false;
      uint64_t u = bigEndian(body, 8);
      double d;
      std::memcpy(&d, &u, sizeof d);
      if (d == d) {
        cls = 1;
        low = numberKey(d);
      }  // NaN reads as NULL
    } else if (type <= 9) {
      cls = 1;
      low = numberKey(double(type - 8));
    } else {
      uint64_t len = (type - 12) / 2;
      if (avail < len) return false;
      cls = (type & 1) ? 2 : 3;
      if (cls == 3 || keyBinary_) low = bytesKey(body, len);
    }
  }
  uint64_t k = (cls << 56) | low;
  *key = keyDesc_ ? ~k : k;
  return true;
}

Status Sorter::insert(const uint8_t* rec, uint32_t size) {
  if (sorted_) reset();
  Entry e;
  e.off = uint64_t(arena_.size());
  e.size = size;
  e.keyValid = keyOf(rec, size, &e.key);
  arena_.insert(arena_.end(), rec, rec + size);
  entries_.push_back(e);
  // The entries count against the budget as well as the bytes.
  if (int64_t(arena_.size() + entries_.size() * sizeof(Entry)) >= budget_) return spill();
  return Status();
}

void Sorter::sortArena() {
  const uint8_t* base = arena_.data();
  // Records that compare equal keep their order of insertion, which is their order in
  // the arena.
  std::sort(entries_.begin(), entries_.end(), [&](const Entry& x, const Entry& y) {
    if (x.keyValid && y.keyValid && x.key != y.key) return x.key < y.key;
    int c = compare(base + x.off, x.size, base + y.off, y.size);
    if (c != 0) return c < 0;
    return x.off != y.off ? x.off < y.off : x.size < y.size;
  });
}

Status Sorter::writeRun() {
  Run run;
  run.start = file_->size();
  uint8_t hdr[kMaxVarintLen];
  for (const Entry& e : entries_) {
    int n = putVarint(hdr, e.size);
    OSTREL_TRY(file_->append(hdr, size_t(n)));
    OSTREL_TRY(file_->append(arena_.data() + e.off, e.size));
  }
  run.end = file_->size();
  runs_.push_back(run);
  ++runsSpilled_;
  return Status();
}

Status Sorter::spill() {
  if (entries_.empty()) return Status();
  if (!file_) {
    auto f = std::make_unique<SpillFile>();
    OSTREL_TRY(f->open());
    file_ = std::move(f);
  }
  sortArena();
  if (corrupt_) return Status(OSTREL_RC_CORRUPT, "malformed record in the sorter");
  OSTREL_TRY(writeRun());
  // Keep the capacity for the next run: no allocation per row once warmed up.
  arena_.clear();
  entries_.clear();
  return Status();
}

Status Sorter::readerNext(RunReader& r, bool* eof) {
  OSTREL_TRY(r.next(eof));
  if (!*eof) r.keyValid = keyOf(r.data(), r.size(), &r.key);
  return Status();
}

bool Sorter::readerAfter(int x, int y) {
  const RunReader& a = *readers_[size_t(x)];
  const RunReader& b = *readers_[size_t(y)];
  if (a.keyValid && b.keyValid && a.key != b.key) return a.key > b.key;
  int c = compare(a.data(), a.size(), b.data(), b.size());
  // Equal records: the earlier run first, which keeps the order of insertion.
  return c != 0 ? c > 0 : x > y;
}

Status Sorter::mergeRuns(std::vector<Run>& runs, size_t from, size_t to, bool toFile, Run* out) {
  readers_.clear();
  heap_.clear();
  for (size_t i = from; i < to; ++i) {
    readers_.push_back(std::make_unique<RunReader>(file_.get(), runs[i]));
  }
  auto greater = [this](int x, int y) { return readerAfter(x, y); };
  for (size_t i = 0; i < readers_.size(); ++i) {
    bool eof;
    OSTREL_TRY(readerNext(*readers_[i], &eof));
    if (!eof) {
      heap_.push_back(int(i));
      std::push_heap(heap_.begin(), heap_.end(), greater);
    }
  }
  if (corrupt_) return Status(OSTREL_RC_CORRUPT, "malformed record in the sorter");
  if (!toFile) return Status();
  out->start = file_->size();
  uint8_t hdr[kMaxVarintLen];
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), greater);
    int top = heap_.back();
    RunReader& r = *readers_[size_t(top)];
    int n = putVarint(hdr, r.size());
    OSTREL_TRY(file_->append(hdr, size_t(n)));
    OSTREL_TRY(file_->append(r.data(), r.size()));
    bool eof;
    OSTREL_TRY(readerNext(r, &eof));
    if (eof) {
      heap_.pop_back();
    } else {
      std::push_heap(heap_.begin(), heap_.end(), greater);
    }
    if (corrupt_) return Status(OSTREL_RC_CORRUPT, "malformed record in the sorter");
  }
  out->end = file_->size();
  readers_.clear();
  return file_->flush();
}

Status Sorter::sort(bool* eof) {
  sorted_ = true;
  cur_ = nullptr;
  curSize_ = 0;
  if (!file_) {
    // Everything fits in memory.
    fromMemory_ = true;
    sortArena();
    if (corrupt_) return Status(OSTREL_RC_CORRUPT, "malformed record in the sorter");
    memPos_ = 0;
    eof_ = entries_.empty();
    if (!eof_) {
      const Entry& e = entries_[0];
      cur_ = arena_.data() + e.off;
      curSize_ = e.size;
    }
    *eof = eof_;
    return Status();
  }
  fromMemory_ = false;
  OSTREL_TRY(spill());
  OSTREL_TRY(file_->flush());
  // Merge passes until few enough runs remain to read at once.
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
  eof_ = heap_.empty();
  if (!eof_) {
    const RunReader& r = *readers_[size_t(heap_.front())];
    cur_ = r.data();
    curSize_ = r.size();
  }
  *eof = eof_;
  return Status();
}

Status Sorter::advanceMerge(bool* eof) {
  auto greater = [this](int x, int y) { return readerAfter(x, y); };
  std::pop_heap(heap_.begin(), heap_.end(), greater);
  RunReader& r = *readers_[size_t(heap_.back())];
  bool rEof;
  OSTREL_TRY(readerNext(r, &rEof));
  if (rEof) {
    heap_.pop_back();
  } else {
    std::push_heap(heap_.begin(), heap_.end(), greater);
  }
  if (corrupt_) return Status(OSTREL_RC_CORRUPT, "malformed record in the sorter");
  eof_ = heap_.empty();
  if (!eof_) {
    const RunReader& top = *readers_[size_t(heap_.front())];
    cur_ = top.data();
    curSize_ = top.size();
  } else {
    cur_ = nullptr;
    curSize_ = 0;
  }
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
  eof_ = memPos_ >= entries_.size();
  if (!eof_) {
    const Entry& e = entries_[memPos_];
    cur_ = arena_.data() + e.off;
    curSize_ = e.size;
  } else {
    cur_ = nullptr;
    curSize_ = 0;
  }
  *eof = eof_;
  return Status();
}

void Sorter::reset() {
  arena_.clear();
  entries_.clear();
  memPos_ = 0;
  readers_.clear();
  heap_.clear();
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
