// Read-ahead of forward scans: the pages after a run of misses in page-number order are
// read with one call, and the misses that follow are served from those bytes. Each case
// is checked against hand-written expectations and against the same reads through a map
// of the file (which reads no pages ahead): the rows, the error and the cache's hit and
// miss counts must be the same. Cases: a damaged page inside a run, a file that ends
// before its last page, pages rewritten by another connection or by this one (dirty in
// the cache, or spilled to the file), a cache smaller than a run, and failing reads.
#include <sys/stat.h>

#include <fstream>

#include "fault_vfs.h"
#include "storage/format.h"
#include "storage/pager.h"
#include "storage_test_util.h"
#include "util/varint.h"

namespace ostrel::testing {
namespace {

constexpr int kPage = 1024;
constexpr int kRows = 3000;

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const std::string& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}
std::string rowOf(int64_t k, uint32_t version) {
  return payloadFor(k, version, 60);
}
Status putRow(BtCursor* c, int64_t k, uint32_t version) {
  std::string pl = rowOf(k, version);
  return c->insert(k, reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.size()), true);
}

using Rows = std::vector<std::pair<int64_t, std::string>>;

// What one scan saw: its rows, its end, and the cache's counters over it.
struct Outcome {
  Rows rows;
  int primary = 0;
  std::string message;
  uint64_t hits = 0, misses = 0;
};

class ReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FaultVfs::install();
    FaultVfs::reset();
    path_ = dir_.file("ra.db");
    auto bt = openBtree(path_);
    ASSERT_OK(bt->setPageSize(kPage));
    ASSERT_OK(bt->beginWrite());
    ASSERT_OK(bt->createTree(false, &root_));
    std::unique_ptr<BtCursor> c;
    ASSERT_OK(BtCursor::open(bt.get(), root_, true, nullptr, &c));
    for (int64_t k = 1; k <= kRows; ++k) ASSERT_OK(putRow(c.get(), k, 1));
    c.reset();
    ASSERT_OK(bt->commit());
    bt.reset();
    pristine_ = readFile(path_);
    // The leaves in page order, with the first and last rowid each holds.
    for (uint32_t pg = 2; pg <= pristine_.size() / kPage; ++pg) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&pristine_[size_t(pg - 1) * kPage]);
      if (p[kPhType] != kPageTableLeaf || get16(p + kPhCellCount) == 0) continue;
      int n = int(get16(p + kPhCellCount));
      auto rowidAt = [&](int i) {
        const uint8_t* cell = p + get16(p + kLeafHeaderSize + 2 * i);
        uint64_t v;
        getVarint(cell + 1, 9, &v);  // after the one-byte payload size
        return int64_t(v);
      };
      leaves_.push_back({pg, rowidAt(0), rowidAt(n - 1)});
    }
  }
  void TearDown() override { FaultVfs::reset(); }

  // One scan of the whole table in a read transaction of a fresh connection, through
  // pread or through a map of the file.
  Outcome scan(bool backward, bool mapped, int cacheSize = 0, const char* vfs = nullptr) {
    auto bt = openBtree(path_, vfs);
    if (cacheSize) bt->setCacheSize(cacheSize);
    if (mapped) bt->setMmapSize(int64_t(1) << 30);
    return scanWith(bt.get(), backward);
  }
  Outcome scanWith(Btree* bt, bool backward) {
    Outcome o;
    Status st = bt->beginRead();
    bt->resetStats();
    if (st.isOk()) st = scanTable(bt, root_, backward, &o.rows);
    o.hits = bt->stats().cacheHits;
    o.misses = bt->stats().cacheMisses;
    o.primary = st.primary();
    o.message = st.message();
    bt->commit();
    return o;
  }
  // The same scan read ahead and read through the map: identical in every respect.
  Outcome scanBothWays(bool backward, int cacheSize = 0) {
    Outcome a = scan(backward, false, cacheSize);
    Outcome b = scan(backward, true, cacheSize);
    EXPECT_EQ(a.primary, b.primary);
    EXPECT_EQ(a.message, b.message);
    EXPECT_EQ(a.rows.size(), b.rows.size());
    EXPECT_TRUE(a.rows == b.rows);
    EXPECT_EQ(a.hits, b.hits);
    EXPECT_EQ(a.misses, b.misses);
    return a;
  }
  static Rows expectedRows(int64_t from, int64_t to, uint32_t version = 1) {
    Rows r;
    for (int64_t k = from; k <= to; ++k) r.emplace_back(k, rowOf(k, version));
    return r;
  }

  struct Leaf {
    uint32_t pgno;
    int64_t first, last;
  };
  TempDir dir_{true};
  std::string path_, pristine_;
  uint32_t root_ = 0;
  std::vector<Leaf> leaves_;
};

TEST_F(ReadAheadTest, ForwardScanReadsPagesInRuns) {
  ASSERT_GT(leaves_.size(), 150u);
  FaultVfs::reset();
  Outcome o = scan(false, false, 0, "fault");
  ASSERT_EQ(o.primary, OSTREL_RC_OK) << o.message;
  EXPECT_TRUE(o.rows == expectedRows(1, kRows));
  // Page by page, a cold scan reads every page once; in runs, a small fraction of that.
  EXPECT_LT(FaultVfs::count(FaultKind::kRead), int64_t(leaves_.size() / 8));
  scanBothWays(false);
}

// A damaged leaf met inside a run: the forward scan returns every row before it and stops
// with the checksum error naming it; the backward scan returns every row after it.
TEST_F(ReadAheadTest, DamagedPageInsideARun) {
  for (size_t which : {size_t(2), size_t(3), size_t(10), size_t(70), leaves_.size() - 2}) {
    const Leaf& leaf = leaves_[which];
    std::string img = pristine_;
    img[size_t(leaf.pgno - 1) * kPage + kPage / 2] ^= 0x10;
    writeFile(path_, img);
    Outcome fw = scanBothWays(false);
    EXPECT_EQ(fw.primary, OSTREL_RC_CORRUPT) << "leaf " << which;
    EXPECT_EQ(fw.message, "page " + std::to_string(leaf.pgno) + ": checksum mismatch");
    EXPECT_TRUE(fw.rows == expectedRows(1, leaf.first - 1)) << "leaf " << which;
    Outcome bw = scanBothWays(true);
    EXPECT_EQ(bw.primary, OSTREL_RC_CORRUPT);
    Rows after = expectedRows(leaf.last + 1, kRows);
    std::reverse(after.begin(), after.end());
    EXPECT_TRUE(bw.rows == after) << "leaf " << which;
  }
}

// The file ends before the page count in its header says: a run that reaches past the end
// reads what is there, and the first page asked for beyond it is damaged like any other
// (a leaf, or an interior page written after the leaves).
TEST_F(ReadAheadTest, FileEndingBeforeItsLastPage) {
  for (size_t which : {size_t(40), leaves_.size() - 1}) {
    const Leaf& leaf = leaves_[which];
    ASSERT_EQ(::truncate(path_.c_str(), off_t(leaf.pgno - 1) * kPage), 0);
    Outcome fw = scanBothWays(false);
    EXPECT_EQ(fw.primary, OSTREL_RC_CORRUPT);
    uint32_t bad = 0;
    ASSERT_EQ(std::sscanf(fw.message.c_str(), "page %u: checksum mismatch", &bad), 1) << fw.message;
    EXPECT_GE(bad, leaf.pgno) << "a page inside the file";
    EXPECT_LT(fw.rows.size(), size_t(leaf.first));
    EXPECT_TRUE(fw.rows == expectedRows(1, int64_t(fw.rows.size())));
    writeFile(path_, pristine_);
  }
}

// Pages read ahead by one read transaction are not used by the next: another connection's
// commit in between is seen on every page, the last ones included.
TEST_F(ReadAheadTest, ACommitBetweenReadTransactionsIsSeen) {
  auto reader = openBtree(path_);
  reader->setCacheSize(40);  // too small to keep the table: the second scan reads again
  Outcome first = scanWith(reader.get(), false);
  ASSERT_TRUE(first.rows == expectedRows(1, kRows));
  {
    auto writer = openBtree(path_);
    ASSERT_OK(writer->beginWrite());
    std::unique_ptr<BtCursor> c;
    ASSERT_OK(BtCursor::open(writer.get(), root_, true, nullptr, &c));
    for (int64_t k = 1; k <= kRows; ++k) ASSERT_OK(putRow(c.get(), k, 2));
    c.reset();
    ASSERT_OK(writer->commit());
  }
  // The end of the table first: the pages the first scan read last.
  Outcome second = scanWith(reader.get(), true);
  ASSERT_EQ(second.primary, OSTREL_RC_OK) << second.message;
  Rows want = expectedRows(1, kRows, 2);
  std::reverse(want.begin(), want.end());
  EXPECT_TRUE(second.rows == want);
  Outcome third = scanWith(reader.get(), false);
  EXPECT_TRUE(third.rows == expectedRows(1, kRows, 2));
}

// A write transaction reads no pages ahead: pages it spills to the file and later reads
// again are read as written, not as they were when the scan before the change passed.
TEST_F(ReadAheadTest, PagesSpilledInAWriteTransaction) {
  auto bt = openBtree(path_);
  bt->setCacheSize(100);
  ASSERT_OK(bt->beginWrite());
  Rows rows;
  ASSERT_OK(scanTable(bt.get(), root_, false, &rows));
  std::unique_ptr<BtCursor> c;
  ASSERT_OK(BtCursor::open(bt.get(), root_, true, nullptr, &c));
  Rows want = expectedRows(1, kRows);
  auto change = [&](int64_t k) {
    ASSERT_OK(putRow(c.get(), k, 4));
    want[size_t(k - 1)].second = rowOf(k, 4);
  };
  // The last leaf changes, then rows all over the table in no order, so that the cache
  // spills the leaf to the file and drops it.
  for (int64_t k = leaves_.back().first; k <= leaves_.back().last; ++k) change(k);
  for (int64_t i = 0; i < 600; ++i) change(1 + (i * 7919) % (leaves_.back().first - 1));
  int res;
  ASSERT_OK(c->seekRowid(kRows, &res));
  ASSERT_EQ(res, 0);
  const uint8_t* d;
  uint32_t n;
  ASSERT_OK(c->payload(&d, &n));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), n), rowOf(kRows, 4));
  c.reset();
  rows.clear();
  ASSERT_OK(scanTable(bt.get(), root_, false, &rows));
  EXPECT_TRUE(rows == want);
  ASSERT_OK(bt->commit());
  EXPECT_TRUE(scan(false, false).rows == want);
}

// In a write transaction, pages changed and still dirty in the cache, and pages changed
// and spilled to the file (a cache too small for the change), are read as changed, by the
// writer and by every read transaction after the commit.
TEST_F(ReadAheadTest, PagesChangedByThisConnection) {
  for (int cacheSize : {2000, 16}) {
    writeFile(path_, pristine_);
    auto bt = openBtree(path_);
    bt->setCacheSize(cacheSize);
    ASSERT_TRUE(scanWith(bt.get(), false).rows == expectedRows(1, kRows));
    ASSERT_OK(bt->beginWrite());
    std::unique_ptr<BtCursor> c;
    ASSERT_OK(BtCursor::open(bt.get(), root_, true, nullptr, &c));
    // Every other leaf's rows change.
    Rows want = expectedRows(1, kRows);
    for (size_t i = 0; i < leaves_.size(); i += 2) {
      for (int64_t k = leaves_[i].first; k <= leaves_[i].last; ++k) {
        ASSERT_OK(putRow(c.get(), k, 3));
        want[size_t(k - 1)].second = rowOf(k, 3);
      }
    }
    c.reset();
    Rows inTxn;
    ASSERT_OK(scanTable(bt.get(), root_, false, &inTxn));
    EXPECT_TRUE(inTxn == want) << "cache " << cacheSize;
    ASSERT_OK(bt->commit());
    Outcome after = scanWith(bt.get(), false);
    ASSERT_EQ(after.primary, OSTREL_RC_OK) << after.message;
    EXPECT_TRUE(after.rows == want) << "cache " << cacheSize;
    EXPECT_TRUE(scan(false, false).rows == want) << "cache " << cacheSize;
  }
}

// A cache of fewer pages than a run, and the default one: the cache keeps its budget, and
// hits and misses are those of reading page by page, scanning either way.
TEST_F(ReadAheadTest, CacheBudgetAndCountersHold) {
  for (int cacheSize : {16, 24, 100, 0}) {
    for (bool backward : {false, true}) {
      Outcome o = scanBothWays(backward, cacheSize);
      ASSERT_EQ(o.primary, OSTREL_RC_OK) << o.message;
      EXPECT_EQ(o.rows.size(), size_t(kRows));
    }
    auto bt = openBtree(path_);
    if (cacheSize) bt->setCacheSize(cacheSize);
    scanWith(bt.get(), false);
    uint64_t budget = cacheSize ? uint64_t(cacheSize) : 2000 * 1024 / kPage;
    EXPECT_LE(bt->stats().cacheBytes, budget * (kPage + sizeof(Page))) << "cache " << cacheSize;
  }
}

// A read that fails while reading pages ahead is not the scan's failure: the page asked
// for is read alone. A read that keeps failing ends the scan with the I/O error.
TEST_F(ReadAheadTest, FailingReadsInARun) {
  FaultVfs::reset();
  ASSERT_EQ(scan(false, false, 0, "fault").primary, OSTREL_RC_OK);
  const int64_t reads = FaultVfs::count(FaultKind::kRead);  // nearly all of them runs
  int64_t recovered = 0;
  for (int64_t nth = 1; nth <= reads; ++nth) {
    FaultVfs::reset();
    FaultVfs::failAt(FaultKind::kRead, nth);
    Outcome o = scan(false, false, 0, "fault");
    ASSERT_TRUE(FaultVfs::fired());
    if (o.primary == OSTREL_RC_OK) {
      EXPECT_TRUE(o.rows == expectedRows(1, kRows)) << "read " << nth;
      ++recovered;
    } else {
      EXPECT_EQ(o.primary, OSTREL_RC_IOERR) << "read " << nth << ": " << o.message;
    }
  }
  EXPECT_GE(recovered, reads / 2);
  for (int64_t nth : {4, 8}) {
    FaultVfs::reset();
    FaultVfs::failAt(FaultKind::kRead, nth, true);
    Outcome o = scan(false, false, 0, "fault");
    EXPECT_EQ(o.primary, OSTREL_RC_IOERR) << o.message;
  }
}

}  // namespace
}  // namespace ostrel::testing
