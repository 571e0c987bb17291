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

// Reads the records of one run in order through a fixed buffer.
class Sorter::RunReader {
 public:
  RunReader(SpillFile* f, Run run) : f_(f), pos_(run.start), end_(run.end) {}

  Status next(bool* eof) {
    if (pos_ >= end_) {
      eof_ = *eof = true;
      return Status();
    }
    OSTREL_TRY(fill(std::min<int64_t>(kMaxVarintLen, end_ - pos_)));
    uint64_t len = 0;
    int n = getVarint(buf_.data() + (pos_ - bufStart_), uint64_t(bufEnd() - pos_), &len);
    if (n == 0 || len > uint64_t(end_ - pos_ - n)) {
      return Status(OSTREL_RC_CORRUPT, "malformed sort run in the temporary file");
    }
    pos_ += n;
    rec_.resize(size_t(len));
    size_t done = 0;
    while (done < len) {
      if (pos_ >= bufEnd()) {
        if (len - done >= kReadBuffer) {
          // Large records bypass the buffer.
          OSTREL_TRY(f_->read(pos_, rec_.data() + done, size_t(len - done)));
          pos_ += int64_t(len - done);
          done = size_t(len);
          break;
        }
        OSTREL_TRY(fill(1));
      }
      size_t take = std::min<size_t>(size_t(len - done), size_t(bufEnd() - pos_));
      std::memcpy(rec_.data() + done, buf_.data() + (pos_ - bufStart_), take);
      done += take;
      pos_ += int64_t(take);
    }
    eof_ = *eof = false;
    return Status();
  }

  const uint8_t* data() const { return rec_.data(); }
  uint32_t size() const { return uint32_t(rec_.size()); }
  bool eof() const { return eof_; }

 private:
  int64_t bufEnd() const { return bufStart_ + int64_t(bufLen_); }

  // Makes at least `need` bytes from pos_ available in the buffer.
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
  bool eof_ = true;
};

Sorter::Sorter(const KeyInfo* keyInfo) {
  if (keyInfo) {
    keyInfo_ = *keyInfo;
    hasKeyInfo_ = true;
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

Status Sorter::insert(const uint8_t* rec, uint32_t size) {
  if (sorted_) reset();
  entries_.emplace_back(uint64_t(arena_.size()), size);
  arena_.insert(arena_.end(), rec, rec + size);
  if (int64_t(arena_.size()) >= budget_) return spill();
  return Status();
}

void Sorter::sortArena() {
  order_.resize(entries_.size());
  for (size_t i = 0; i < order_.size(); ++i) order_[i] = uint32_t(i);
  const uint8_t* base = arena_.data();
  std::stable_sort(order_.begin(), order_.end(), [&](uint32_t x, uint32_t y) {
    const auto& ex = entries_[x];
    const auto& ey = entries_[y];
    return compare(base + ex.first, ex.second, base + ey.first, ey.second) < 0;
  });
}

Status Sorter::writeRun(const std::vector<uint32_t>& order) {
  Run run;
  run.start = file_->size();
  uint8_t hdr[kMaxVarintLen];
  for (uint32_t idx : order) {
    const auto& e = entries_[idx];
    int n = putVarint(hdr, e.second);
    OSTREL_TRY(file_->append(hdr, size_t(n)));
    OSTREL_TRY(file_->append(arena_.data() + e.first, e.second));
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
  OSTREL_TRY(writeRun(order_));
  // Keep the capacity for the next run: no allocation per row once warmed up.
  arena_.clear();
  entries_.clear();
  order_.clear();
  return Status();
}

Status Sorter::mergeRuns(std::vector<Run>& runs, size_t from, size_t to, bool toFile, Run* out) {
  readers_.clear();
  heap_.clear();
  for (size_t i = from; i < to; ++i) {
    readers_.push_back(std::make_unique<RunReader>(file_.get(), runs[i]));
  }
  auto greater = [&](int x, int y) {
    const RunReader& a = *readers_[size_t(x)];
    const RunReader& b = *readers_[size_t(y)];
    int c = compare(a.data(), a.size(), b.data(), b.size());
    // Equal records: the earlier run first, which keeps the order of insertion.
    return c != 0 ? c > 0 : x > y;
  };
  for (size_t i = 0; i < readers_.size(); ++i) {
    bool eof;
    OSTREL_TRY(readers_[i]->next(&eof));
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
    OSTREL_TRY(r.next(&eof));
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
    eof_ = order_.empty();
    if (!eof_) {
      const auto& e = entries_[order_[0]];
      cur_ = arena_.data() + e.first;
      curSize_ = e.second;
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
  auto greater = [&](int x, int y) {
    const RunReader& a = *readers_[size_t(x)];
    const RunReader& b = *readers_[size_t(y)];
    int c = compare(a.data(), a.size(), b.data(), b.size());
    return c != 0 ? c > 0 : x > y;
  };
  std::pop_heap(heap_.begin(), heap_.end(), greater);
  RunReader& r = *readers_[size_t(heap_.back())];
  bool rEof;
  OSTREL_TRY(r.next(&rEof));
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
  eof_ = memPos_ >= order_.size();
  if (!eof_) {
    const auto& e = entries_[order_[memPos_]];
    cur_ = arena_.data() + e.first;
    curSize_ = e.second;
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
  order_.clear();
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
