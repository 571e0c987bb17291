// Pager tests: what an unchanged header lets a reader skip (the order in which writers touch
// page 1, checked at every moment a write can fail), a warm reader facing a killed writer,
// and the mapped read path (plain reads, checksums, growth, another connection's commit,
// truncation behind the connection's back).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "../storage/fault_vfs.h"
#include "../storage/storage_test_util.h"
#include "storage/format.h"
#include "storage/pager.h"

namespace ostrel::testing {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

uint32_t counterOf(const std::string& image) {
  return get32(reinterpret_cast<const uint8_t*>(image.data()) + kHdrChangeCounter);
}

std::string rowPayload(int64_t k, uint32_t version) {
  return payloadFor(k, version, 150);
}

Status insertRows(Btree* bt, uint32_t root, int64_t from, int64_t to, uint32_t version) {
  std::unique_ptr<BtCursor> c;
  OSTREL_TRY(BtCursor::open(bt, root, true, nullptr, &c));
  for (int64_t k = from; k <= to; ++k) {
    std::string pl = rowPayload(k, version);
    OSTREL_TRY(
        c->insert(k, reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.size()), false));
  }
  return Status::ok();
}

// Every row of the table must be version's payload, keys from..to.
void expectRows(Btree* bt, uint32_t root, int64_t from, int64_t to, uint32_t version) {
  std::vector<std::pair<int64_t, std::string>> rows;
  ASSERT_OK(bt->beginRead());
  ASSERT_OK(scanTable(bt, root, false, &rows));
  ASSERT_OK(bt->commit());
  ASSERT_EQ(rows.size(), size_t(to - from + 1));
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].first, from + int64_t(i));
    ASSERT_EQ(rows[i].second, rowPayload(rows[i].first, version)) << "row " << rows[i].first;
  }
}

constexpr int64_t kRows = 600;  // about 25 pages of rows

class PagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("p.db");
    auto bt = openBtree(path_);
    ASSERT_OK(bt->beginWrite());
    ASSERT_OK(bt->createTree(false, &root_));
    ASSERT_OK(insertRows(bt.get(), root_, 1, kRows, 1));
    ASSERT_OK(bt->commit());
    bt.reset();
    pristine_ = readFile(path_);
  }

  // The invariant a warm reader relies on: unless the file holds exactly the committed
  // pages, its header does not show the committed change counter.
  void expectHeaderTellsTheTruth(const std::string& when) {
    std::string now = readFile(path_);
    ASSERT_GE(now.size(), size_t(kFileHeaderSize)) << when;
    if (counterOf(now) != counterOf(pristine_)) return;
    ASSERT_GE(now.size(), pristine_.size()) << when;
    EXPECT_TRUE(now.compare(0, pristine_.size(), pristine_) == 0)
        << when << ": the file changed under the committed header";
  }

  TempDir dir_;
  std::string path_;
  std::string pristine_;
  uint32_t root_ = 0;
};

// A transaction larger than the cache spills pages into the file, then commits or rolls
// back. Whatever write fails first (and every write after it), the header never shows the
// committed counter over changed pages.
TEST_F(PagerTest, HeaderChangesBeforeAndIsRestoredAfterEveryOtherPage) {
  ostrel3_vfs* fault = FaultVfs::install();
  for (bool commit : {false, true}) {
    for (int64_t n = 1;; ++n) {
      writeFile(path_, pristine_);
      ::unlink((path_ + "-journal").c_str());
      FaultVfs::reset();
      auto bt = openBtree(path_, "fault");
      ASSERT_TRUE(bt);
      bt->setCacheSize(16);
      ASSERT_OK(bt->beginWrite());
      int64_t before = FaultVfs::count(FaultKind::kWrite);
      FaultVfs::failAt(FaultKind::kWrite, n, true);
      // Rewrite every row, so that pages beyond the cache are spilled, then finish.
      Status st = insertRows(bt.get(), root_, 1, kRows, 2);
      if (st.isOk()) st = commit ? bt->commit() : bt->rollback();
      bool fired = FaultVfs::fired();
      std::string when =
          std::string(commit ? "commit" : "rollback") + ", write " + std::to_string(n) + " fails";
      expectHeaderTellsTheTruth(when);
      bt.reset();  // the connection's own rollback fails too: its writes are refused
      expectHeaderTellsTheTruth(when + ", after close");
      if (!fired) {
        ASSERT_TRUE(st.isOk()) << st.message();
        ASSERT_GT(FaultVfs::count(FaultKind::kWrite) - before, 10) << "expected spills";
        break;
      }
      if (HasFailure()) return;
    }
  }
  (void)fault;
}

// The same through the rollback alone: the spilled transaction rolls back and the nth
// write of the rollback fails.
TEST_F(PagerTest, FailedRollbackLeavesTheNewCounterInTheHeader) {
  FaultVfs::install();
  // Enough rows that many pages are spilled after page 1 joins the journal.
  const int64_t rows = 2500;
  {
    auto bt = openBtree(path_);
    ASSERT_OK(bt->beginWrite());
    ASSERT_OK(insertRows(bt.get(), root_, kRows + 1, rows, 1));
    ASSERT_OK(bt->commit());
  }
  pristine_ = readFile(path_);
  // Every third write: the window between page 1 and the last page it guards is wide.
  for (int64_t n = 1;; n += 3) {
    writeFile(path_, pristine_);
    ::unlink((path_ + "-journal").c_str());
    FaultVfs::reset();
    auto bt = openBtree(path_, "fault");
    ASSERT_TRUE(bt);
    bt->setCacheSize(16);
    ASSERT_OK(bt->beginWrite());
    ASSERT_OK(insertRows(bt.get(), root_, 1, rows, 2));
    ASSERT_NE(readFile(path_).substr(0, pristine_.size()), pristine_) << "expected spills";
    FaultVfs::failAt(FaultKind::kWrite, n, true);
    Status st = bt->rollback();
    bool fired = FaultVfs::fired();
    expectHeaderTellsTheTruth("rollback write " + std::to_string(n) + " fails");
    bt.reset();
    if (!fired) {
      ASSERT_TRUE(st.isOk()) << st.message();
      ASSERT_EQ(readFile(path_), pristine_);
      break;
    }
    EXPECT_FALSE(st.isOk());
    if (HasFailure()) return;
    // The journal stays hot: the next connection finds the committed rows.
    FaultVfs::reset();
    auto again = openBtree(path_);
    expectRows(again.get(), root_, 1, rows, 1);
    if (HasFailure()) return;
  }
}

// A reader whose cache is warm (and smaller than the table, so that it reads from the file)
// faces a writer in another process killed in the middle of a spilling transaction: it
// rolls the hot journal back and reads the committed rows, not the spilled ones.
TEST_F(PagerTest, WarmReaderRollsBackAWriterKilledAfterSpilling) {
  auto reader = openBtree(path_);
  reader->setCacheSize(16);
  expectRows(reader.get(), root_, 1, kRows, 1);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::unique_ptr<Btree> bt;
    if (!Btree::open(nullptr, path_.c_str(), OSTREL_OPEN_READWRITE, &bt).isOk()) _exit(2);
    bt->setCacheSize(16);
    if (!bt->beginWrite().isOk()) _exit(3);
    if (!insertRows(bt.get(), root_, 1, kRows, 2).isOk()) _exit(4);
    char ok = 1;
    if (write(fds[1], &ok, 1) != 1) _exit(5);
    pause();  // killed here, in the middle of the transaction
    _exit(6);
  }
  close(fds[1]);
  char ok = 0;
  ASSERT_EQ(read(fds[0], &ok, 1), 1);
  close(fds[0]);
  std::string during = readFile(path_);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_NE(during.substr(0, pristine_.size()), pristine_) << "expected spilled pages";
  ASSERT_NE(counterOf(during), counterOf(pristine_));
  ASSERT_EQ(::access((path_ + "-journal").c_str(), F_OK), 0);
  expectRows(reader.get(), root_, 1, kRows, 1);
  EXPECT_NE(::access((path_ + "-journal").c_str(), F_OK), 0) << "the hot journal was left";
  EXPECT_EQ(readFile(path_), pristine_);
}

// The same at random moments: a writer in another process commits transactions that
// each spill (rewrite every row with the transaction's number) and is killed wherever it
// is; one reader that stays open throughout checks after every kill that it reads exactly
// the last transaction whose commit returned (or the one after it), never a mixture.
TEST_F(PagerTest, OneWarmReaderAcrossManyKilledWriters) {
  auto reader = openBtree(path_);
  reader->setCacheSize(16);
  std::mt19937_64 rng(99);
  uint32_t last = 1;
  for (int round = 0; round < 25; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      std::unique_ptr<Btree> bt;
      if (!Btree::open(nullptr, path_.c_str(), OSTREL_OPEN_READWRITE, &bt).isOk()) _exit(2);
      bt->setCacheSize(16);
      for (uint32_t v = last + 1;; ++v) {
        if (!bt->beginWrite().isOk()) _exit(3);
        if (!insertRows(bt.get(), root_, 1, kRows, v).isOk()) _exit(4);
        if (!bt->commit().isOk()) _exit(5);
        if (write(fds[1], &v, sizeof v) != sizeof v) _exit(6);
      }
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(3000 + rng() % 20000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    uint32_t v;
    while (read(fds[0], &v, sizeof v) == sizeof v) last = v;
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::vector<std::pair<int64_t, std::string>> rows;
    ASSERT_OK(reader->beginRead());
    ASSERT_OK(scanTable(reader.get(), root_, false, &rows));
    ASSERT_OK(reader->commit());
    ASSERT_EQ(rows.size(), size_t(kRows));
    uint32_t seen = rows[0].second == rowPayload(1, last) ? last : last + 1;
    for (auto& r : rows) {
      ASSERT_EQ(r.second, rowPayload(r.first, seen)) << "round " << round << ", row " << r.first;
    }
    last = seen;
  }
}

// A reader with a warm cache sees another connection's commit and, after that one's
// rollback, the file as it was.
TEST_F(PagerTest, WarmReaderFollowsCommitsAndRollbacksOfAnotherConnection) {
  auto reader = openBtree(path_);
  reader->setCacheSize(16);
  auto writer = openBtree(path_);
  writer->setCacheSize(16);
  expectRows(reader.get(), root_, 1, kRows, 1);
  ASSERT_OK(writer->beginWrite());
  ASSERT_OK(insertRows(writer.get(), root_, 1, kRows, 2));
  ASSERT_OK(writer->rollback());
  expectRows(reader.get(), root_, 1, kRows, 1);
  ASSERT_OK(writer->beginWrite());
  ASSERT_OK(insertRows(writer.get(), root_, 1, kRows + 50, 3));
  ASSERT_OK(writer->commit());
  expectRows(reader.get(), root_, 1, kRows + 50, 3);
}

// Page trailers and journal records carry the plain seeded 64-bit hash, however this
// processor computes it: files stay readable everywhere. Page sizes from the smallest up.
TEST_F(PagerTest, ChecksumsAreTheReferenceHash) {
  for (int ps : {512, 4096, 65536}) {
    std::string path = dir_.file("h" + std::to_string(ps) + ".db");
    {
      auto bt = openBtree(path);
      ASSERT_OK(bt->setPageSize(ps));
      uint32_t root;
      ASSERT_OK(bt->beginWrite());
      ASSERT_OK(bt->createTree(false, &root));
      ASSERT_OK(insertRows(bt.get(), root, 1, 300, 1));
      ASSERT_OK(bt->commit());
      // Rewrite everything with a small cache: the journal holds records while it runs.
      bt->setCacheSize(16);
      ASSERT_OK(bt->beginWrite());
      ASSERT_OK(insertRows(bt.get(), root, 1, 300, 2));
      std::string j = readFile(path + "-journal");
      ASSERT_GE(j.size(), size_t(kJournalHeaderSize + ps + 12)) << "page size " << ps;
      auto* jb = reinterpret_cast<const uint8_t*>(j.data());
      uint32_t nonce = get32(jb + kJhNonce);
      for (size_t off = kJournalHeaderSize; off + size_t(ps) + 12 <= j.size(); off += ps + 12) {
        uint32_t pgno = get32(jb + off);
        uint64_t seed = (uint64_t(nonce) << 32) | pgno;
        ASSERT_EQ(get64le(jb + off + 4 + ps), XXH3_64bits_withSeed(jb + off + 4, size_t(ps), seed))
            << "journal record at " << off << ", page size " << ps;
      }
      ASSERT_OK(bt->commit());
    }
    std::string img = readFile(path);
    ASSERT_EQ(img.size() % size_t(ps), 0u);
    auto* b = reinterpret_cast<const uint8_t*>(img.data());
    for (size_t n = 1; n * size_t(ps) <= img.size(); ++n) {
      const uint8_t* page = b + (n - 1) * size_t(ps);
      ASSERT_EQ(get64le(page + ps - kChecksumSize),
                XXH3_64bits_withSeed(page, size_t(ps - kChecksumSize), n))
          << "page " << n << ", page size " << ps;
    }
  }
}

// ---------------------------------------------------------------------------------------
// The mapped read path.

class MappedPagerTest : public PagerTest {
 protected:
  std::unique_ptr<Btree> openMapped(int64_t mapBytes, int cachePages = 16) {
    auto bt = openBtree(path_);
    bt->setCacheSize(cachePages);
    bt->pager()->setMmapSize(mapBytes);
    return bt;
  }
};

// Every page read through the map is the file's page; a map shorter than the file serves
// its part and pread the rest; the map size can change between transactions.
TEST_F(MappedPagerTest, ReadsMatchTheFileWithAnyMapSize) {
  for (int64_t bytes : {int64_t(1) << 30, int64_t(4096 * 5), int64_t(100), int64_t(0)}) {
    auto bt = openMapped(bytes);
    expectRows(bt.get(), root_, 1, kRows, 1);
    Pager* pg = bt->pager();
    EXPECT_EQ(pg->mmapSize(), bytes);
    ASSERT_OK(bt->beginRead());
    for (uint32_t n = 1; n <= pg->dbSize(); ++n) {
      Page* p;
      ASSERT_OK(pg->get(n, &p));
      size_t off = size_t(n - 1) * size_t(pg->pageSize());
      EXPECT_EQ(std::memcmp(p->data(), pristine_.data() + off, size_t(pg->pageSize())), 0)
          << "page " << n << " with a map of " << bytes;
      pg->unref(p);
    }
    ASSERT_OK(bt->commit());
    pg->setMmapSize(bytes / 2);
    expectRows(bt.get(), root_, 1, kRows, 1);
  }
}

// A damaged page is found through the map as through pread, page 1 included.
TEST_F(MappedPagerTest, ChecksumsAreVerifiedOnMappedReads) {
  for (size_t pageNo : {size_t(3), size_t(1)}) {
    std::string img = pristine_;
    img[(pageNo - 1) * kDefaultPageSize + 700] ^= 0x40;
    writeFile(path_, img);
    auto bt = openMapped(int64_t(1) << 30);
    Status st = bt->beginRead();
    if (st.isOk()) {
      std::vector<std::pair<int64_t, std::string>> rows;
      st = scanTable(bt.get(), root_, false, &rows);
      bt->commit();
    }
    ASSERT_FALSE(st.isOk()) << "page " << pageNo;
    EXPECT_EQ(st.primary(), OSTREL_RC_CORRUPT) << st.message();
    EXPECT_NE(st.message().find("page " + std::to_string(pageNo) + ": checksum mismatch"),
              std::string::npos)
        << st.message();
  }
}

// The file grows well past the first map (another connection's commits) and is rewritten
// in place: the mapped reader sees every new and changed page.
TEST_F(MappedPagerTest, GrowthAndAnotherConnectionsCommit) {
  auto reader = openMapped(int64_t(1) << 30);
  expectRows(reader.get(), root_, 1, kRows, 1);
  auto writer = openBtree(path_);
  int64_t top = kRows;
  for (int round = 0; round < 2; ++round) {
    // About 1.3 MiB more each round: beyond the map the reader made at first, twice.
    ASSERT_OK(writer->beginWrite());
    ASSERT_OK(insertRows(writer.get(), root_, top + 1, top + 8000, 1));
    ASSERT_OK(writer->commit());
    top += 8000;
    expectRows(reader.get(), root_, 1, top, 1);
    if (HasFailure()) return;
  }
  ASSERT_OK(writer->beginWrite());
  ASSERT_OK(insertRows(writer.get(), root_, 1, top, 4));
  ASSERT_OK(writer->commit());
  expectRows(reader.get(), root_, 1, top, 4);
  // The mapped reader writes too; its own commit's pages are read back correctly.
  ASSERT_OK(reader->beginWrite());
  ASSERT_OK(insertRows(reader.get(), root_, 1, 2000, 5));
  ASSERT_OK(reader->commit());
  std::vector<std::pair<int64_t, std::string>> rows;
  ASSERT_OK(writer->beginRead());
  ASSERT_OK(scanTable(writer.get(), root_, false, &rows));
  ASSERT_OK(writer->commit());
  ASSERT_EQ(rows.size(), size_t(top));
  EXPECT_EQ(rows[0].second, rowPayload(1, 5));
  EXPECT_EQ(rows.back().second, rowPayload(top, 4));
}

// The file is cut behind the mapped connection's back (to fewer pages than its header
// names, to less than one page, to nothing): reads fail cleanly or see an empty database,
// and nothing touches the map past the end of the file.
TEST_F(MappedPagerTest, TruncationBehindTheConnectionsBack) {
  auto reader = openMapped(int64_t(1) << 30, 2000);
  expectRows(reader.get(), root_, 1, kRows, 1);
  for (off_t size : {off_t(pristine_.size() / 2), off_t(kDefaultPageSize),
                     off_t(kFileHeaderSize - 10), off_t(0)}) {
    ASSERT_EQ(::truncate(path_.c_str(), size), 0);
    // A new connection: its cache knows nothing, so every page comes from the file.
    auto fresh = openMapped(int64_t(1) << 30);
    for (Btree* bt : {reader.get(), fresh.get()}) {
      // The warm reader's header is unchanged while page 1 survives: it may serve rows
      // from its cache, but any page it reads comes from inside the file.
      Status st = bt->beginRead();
      if (st.isOk()) {
        std::vector<std::pair<int64_t, std::string>> rows;
        st = scanTable(bt, root_, false, &rows);
        bt->commit();
        if (size >= off_t(kDefaultPageSize) && bt == fresh.get()) {
          EXPECT_FALSE(st.isOk()) << "cut to " << size;
        }
      }
      if (!st.isOk()) {
        EXPECT_TRUE(st.primary() == OSTREL_RC_CORRUPT || st.primary() == OSTREL_RC_NOTADB)
            << st.message();
      }
    }
  }
  // Grown again by a writer: the reader follows.
  ::unlink(path_.c_str());
  writeFile(path_, pristine_);
  auto other = openMapped(int64_t(1) << 30);
  expectRows(other.get(), root_, 1, kRows, 1);
}

// The map follows the connection's own truncation inside a transaction: pages cut off and
// then brought back are read back as written.
TEST_F(MappedPagerTest, OwnTruncationAndRegrowth) {
  auto bt = openMapped(int64_t(1) << 30);
  expectRows(bt.get(), root_, 1, kRows, 1);
  Pager* pg = bt->pager();
  ASSERT_OK(bt->beginRead());
  uint32_t pages = pg->dbSize();
  ASSERT_OK(bt->commit());
  // Append pages beyond the tree, commit, cut them off again, then bring them back.
  ASSERT_OK(pg->beginWrite(false));
  for (uint32_t n = pages + 1; n <= pages + 40; ++n) {
    Page* p;
    ASSERT_OK(pg->getNew(n, &p));
    std::memset(p->data(), int(n & 0xff), 64);
    pg->unref(p);
  }
  ASSERT_OK(pg->commit());
  ASSERT_OK(pg->beginWrite(false));
  pg->setDbSize(pages);
  ASSERT_OK(pg->commit());
  EXPECT_EQ(readFile(path_).size(), size_t(pages) * kDefaultPageSize);
  expectRows(bt.get(), root_, 1, kRows, 1);
  ASSERT_OK(pg->beginWrite(false));
  for (uint32_t n = pages + 1; n <= pages + 40; ++n) {
    Page* p;
    ASSERT_OK(pg->getNew(n, &p));
    std::memset(p->data(), int((n + 7) & 0xff), 64);
    pg->unref(p);
  }
  ASSERT_OK(pg->commit());
  auto fresh = openMapped(int64_t(1) << 30);
  Pager* fp = fresh->pager();
  ASSERT_OK(fp->beginRead());
  ASSERT_EQ(fp->dbSize(), pages + 40);
  for (uint32_t n = pages + 1; n <= pages + 40; ++n) {
    Page* p;
    ASSERT_OK(fp->get(n, &p));
    EXPECT_EQ(p->data()[10], uint8_t((n + 7) & 0xff)) << "page " << n;
    fp->unref(p);
  }
  ASSERT_OK(fp->commit());
}

}  // namespace
}  // namespace ostrel::testing
