// The structural check of a B-tree page after it is loaded: its sizes of the cells of every
// form (short rows and keys measured in one pass, long ones, overflowing ones, rowids of
// one to nine bytes) add up exactly, and a cell that runs past the usable area or points
// outside the content area is rejected with the message naming the page and the cell,
// wherever it sits among the others. The damage is resealed so that the checksum passes.
#include <fstream>
#include <functional>
#include <map>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "storage/format.h"
#include "storage/record.h"
#include "storage_test_util.h"
#include "util/varint.h"

namespace ostrel::testing {
namespace {

constexpr int kPage = 1024;

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const std::string& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// Rowids whose varints take one to nine bytes, negative ones included.
std::vector<int64_t> rowids() {
  std::vector<int64_t> v;
  for (int64_t k = 1; k <= 400; ++k) v.push_back(k);
  for (int shift = 9; shift < 63; shift += 4) {
    for (int64_t k = 0; k < 30; ++k) v.push_back((int64_t(1) << shift) + k * 977);
  }
  for (int64_t k = 1; k <= 40; ++k) v.push_back(-k * 1000003);
  return v;
}
// Short rows (one-byte size), rows of a two-byte size held whole, rows that overflow.
size_t rowSize(int64_t k) {
  uint64_t h = uint64_t(k) * 0x9E3779B97F4A7C15ull >> 58;
  return h < 44 ? 5 + h : h < 58 ? 150 + h : 900;
}
std::string indexKey(int i) {
  Value v[2];
  std::string text(i % 61 == 0 ? 400 : i % 37 == 0 ? 170 : size_t(i % 30), char('a' + i % 26));
  v[0].setText(text.data(), int(text.size()));
  v[1].setInt(i);
  std::string out;
  EXPECT_TRUE(encodeRecord(v, 2, out));
  return out;
}

uint8_t* pageAt(std::string& img, uint32_t pg) {
  return reinterpret_cast<uint8_t*>(&img[size_t(pg - 1) * kPage]);
}
void reseal(std::string& img, uint32_t pg, int pageSize = kPage) {
  uint8_t* p = reinterpret_cast<uint8_t*>(&img[size_t(pg - 1) * pageSize]);
  put64le(p + pageSize - kChecksumSize, XXH3_64bits_withSeed(p, pageSize - kChecksumSize, pg));
}

class PageCheckTest : public ::testing::Test {
 protected:
  static constexpr int kUsable = kPage - kChecksumSize;

  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::string p = dir_->file("pristine.db");
    auto bt = openBtree(p);
    ASSERT_OK(bt->setPageSize(kPage));
    ASSERT_OK(bt->beginWrite());
    ASSERT_OK(bt->createTree(false, &tableRoot_));
    ASSERT_OK(bt->createTree(true, &indexRoot_));
    std::unique_ptr<BtCursor> c;
    ASSERT_OK(BtCursor::open(bt.get(), tableRoot_, true, nullptr, &c));
    for (int64_t k : rowids()) {
      std::string pl = payloadFor(k, 1, rowSize(k));
      ASSERT_OK(
          c->insert(k, reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.size()), false));
    }
    c.reset();
    ASSERT_OK(BtCursor::open(bt.get(), indexRoot_, true, &ki(), &c));
    for (int i = 0; i < 1500; ++i) {
      std::string key = indexKey(i);
      ASSERT_OK(
          c->insertKey(reinterpret_cast<const uint8_t*>(key.data()), uint32_t(key.size()), false));
    }
    c.reset();
    ASSERT_OK(bt->commit());
    bt.reset();
    pristine_ = new std::string(readFile(p));
    for (uint32_t pg = 2; pg <= pristine_->size() / kPage; ++pg) {
      uint8_t t = pageAt(*pristine_, pg)[kPhType];
      if (t == kPageTableLeaf || t == kPageTableInterior || t == kPageIndexLeaf ||
          t == kPageIndexInterior) {
        (*pages_)[t].push_back(pg);
      }
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete pristine_;
    pages_->clear();
  }
  static const KeyInfo& ki() {
    static KeyInfo k = [] {
      KeyInfo x;
      x.nField = 2;
      return x;
    }();
    return k;
  }

  // Reads every entry of both trees forward; the first error, or OK.
  Status readAll(const std::string& img, size_t* entries = nullptr) {
    std::string p = dir_->file("d.db");
    ::unlink((p + "-journal").c_str());
    writeFile(p, img);
    auto bt = openBtree(p);
    OSTREL_TRY(bt->beginRead());
    size_t n = 0;
    for (int index = 0; index < 2; ++index) {
      std::unique_ptr<BtCursor> c;
      OSTREL_TRY(BtCursor::open(bt.get(), index ? indexRoot_ : tableRoot_, false,
                                index ? &ki() : nullptr, &c));
      bool eof;
      OSTREL_TRY(c->first(&eof));
      while (!eof) {
        const uint8_t* d;
        uint32_t sz;
        OSTREL_TRY(c->payload(&d, &sz));
        ++n;
        OSTREL_TRY(c->next(&eof));
      }
    }
    if (entries) *entries = n;
    return bt->commit();
  }

  // The cell whose bytes end the content area (the one at the highest offset): moving its
  // pointer and rewriting bytes near the end of the page touches no other cell.
  static int lastCell(const uint8_t* p) {
    int hdr = (p[kPhType] == kPageTableLeaf || p[kPhType] == kPageIndexLeaf) ? kLeafHeaderSize
                                                                             : kInteriorHeaderSize;
    int n = int(get16(p + kPhCellCount)), best = 0;
    for (int i = 1; i < n; ++i) {
      if (get16(p + hdr + 2 * i) > get16(p + hdr + 2 * best)) best = i;
    }
    return best;
  }
  static int ptrOffset(const uint8_t* p, int cell) {
    bool leaf = p[kPhType] == kPageTableLeaf || p[kPhType] == kPageIndexLeaf;
    return (leaf ? kLeafHeaderSize : kInteriorHeaderSize) + 2 * cell;
  }

  static TempDir* dir_;
  static std::string* pristine_;
  static uint32_t tableRoot_, indexRoot_;
  static std::map<uint8_t, std::vector<uint32_t>>* pages_;
};
TempDir* PageCheckTest::dir_;
std::string* PageCheckTest::pristine_;
uint32_t PageCheckTest::tableRoot_, PageCheckTest::indexRoot_;
std::map<uint8_t, std::vector<uint32_t>>* PageCheckTest::pages_ =
    new std::map<uint8_t, std::vector<uint32_t>>();

TEST_F(PageCheckTest, FixtureHasEveryPageKindAndReadsWhole) {
  for (uint8_t t : {kPageTableLeaf, kPageTableInterior, kPageIndexLeaf, kPageIndexInterior}) {
    EXPECT_FALSE((*pages_)[t].empty()) << "page type " << int(t);
  }
  size_t n = 0;
  ASSERT_OK(readAll(*pristine_, &n));
  EXPECT_EQ(n, rowids().size() + 1500);
}

// The size of every cell of a page, measured here from the file format: sizes as varints,
// the part of a long payload kept in the cell, the overflow page number behind it.
int measuredCells(const uint8_t* p, int usable) {
  uint8_t type = p[kPhType];
  bool leaf = type == kPageTableLeaf || type == kPageIndexLeaf;
  bool table = type == kPageTableLeaf || type == kPageTableInterior;
  int maxLocal = table ? (usable - 12) / 2 - 24 : (usable - 12) * 64 / 255 - 23;
  int minLocal = (usable - 12) * 32 / 255 - 23;
  int n = int(get16(p + kPhCellCount)), total = 0;
  for (int i = 0; i < n; ++i) {
    const uint8_t* c = p + get16(p + (leaf ? kLeafHeaderSize : kInteriorHeaderSize) + 2 * i);
    int pos = leaf ? 0 : 4;
    uint64_t v;
    if (type == kPageTableInterior) {
      total += pos + getVarint(c + pos, 9, &v);
      continue;
    }
    pos += getVarint(c + pos, 9, &v);
    int64_t np = int64_t(v);
    if (type == kPageTableLeaf) pos += getVarint(c + pos, 9, &v);
    int64_t local = np;
    if (np > maxLocal) {
      local = minLocal + (np - minLocal) % (usable - 4);
      if (local > maxLocal) local = minLocal;
      pos += 4;
    }
    total += pos + int(local);
  }
  return total;
}

// The room a page's cells leave in its content area is what the fragment count may claim;
// one byte more is "cells overlap". A check that measured any cell a byte short or long
// would reject the first or accept the second.
TEST_F(PageCheckTest, CellSizesAddUpExactly) {
  for (auto& [type, list] : *pages_) {
    for (uint32_t pg : list) {
      std::string img = *pristine_;
      uint8_t* p = pageAt(img, pg);
      if (type == kPageIndexLeaf) {
        // One key's size written in two bytes (0x80 then the size), the cell's length kept:
        // a size byte with the high bit set is not a one-byte size.
        for (int i = 0; i < int(get16(p + kPhCellCount)); ++i) {
          uint8_t* c = p + get16(p + ptrOffset(p, i));
          if (c[0] < 2 || c[0] >= 0x80) continue;
          int len = 1 + c[0];
          std::memmove(c + 2, c + 1, size_t(len - 2));
          c[0] = 0x80;
          c[1] = uint8_t(len - 2);
          break;
        }
      }
      int cs = int(get16(p + kPhContentStart));
      int room = kUsable - cs - measuredCells(p, kUsable);
      ASSERT_GE(room, int(get16(p + kPhFragmented))) << "page " << pg;
      put16(p + kPhFragmented, uint32_t(room + 1));
      reseal(img, pg);
      Status st = readAll(img);
      EXPECT_EQ(st.primary(), OSTREL_RC_CORRUPT) << "page " << pg << " type " << int(type);
      EXPECT_EQ(st.message(), "page " + std::to_string(pg) + ": cells overlap");
      put16(p + kPhFragmented, uint32_t(room));
      reseal(img, pg);
      EXPECT_OK(readAll(img));
    }
  }
}

// A cell moved to the end of the usable area with bytes that run past it (into the bytes
// behind it, which hold the checksum), or pointing outside the content area. The moved
// cell is the one that ends the content area, so no other cell is touched; it may sit
// anywhere in the pointer array, and the message names it.
TEST_F(PageCheckTest, CellsRunningPastTheUsableAreaAreRejected) {
  struct Case {
    const char* what;
    uint8_t type;
    int back;                    // the cell moves to usable - back (0: see edit)
    std::vector<uint8_t> bytes;  // written there
    const char* message;
  };
  const std::vector<Case> cases = {
      {"row: rowid runs into the trailer",
       kPageTableLeaf,
       2,
       {0x00, 0x81},
       "extends past the page"},
      {"row: nine-byte rowid cut short",
       kPageTableLeaf,
       9,
       {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "extends past the page"},
      {"row: payload runs past", kPageTableLeaf, 3, {0x05, 0x01, 0x00}, "extends past the page"},
      {"row: the last byte holds the size alone",
       kPageTableLeaf,
       1,
       {0x00},
       "extends past the page"},
      {"row: two-byte size runs past",
       kPageTableLeaf,
       3,
       {0x81, 0x00, 0x01},
       "extends past the page"},
      {"divider: rowid runs into the trailer",
       kPageTableInterior,
       5,
       {0, 0, 0, 2, 0x81},
       "extends past the page"},
      {"divider: no room for the rowid",
       kPageTableInterior,
       4,
       {0, 0, 0, 2},
       "extends past the page"},
      {"divider: nine-byte rowid cut short",
       kPageTableInterior,
       12,
       {0, 0, 0, 2, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "extends past the page"},
      {"key: runs past", kPageIndexLeaf, 2, {0x05, 0x02}, "extends past the page"},
      {"key: one byte too long", kPageIndexLeaf, 3, {0x03, 0x02, 0x01}, "extends past the page"},
      {"divider key: one byte too long",
       kPageIndexInterior,
       7,
       {0, 0, 0, 2, 0x03, 0x02, 0x01},
       "extends past the page"},
      {"key: two-byte size runs past", kPageIndexLeaf, 2, {0x81, 0x00}, "extends past the page"},
      {"divider key: runs past",
       kPageIndexInterior,
       6,
       {0, 0, 0, 2, 0x05, 0x02},
       "extends past the page"},
      {"divider key: no room for the size",
       kPageIndexInterior,
       4,
       {0, 0, 0, 2},
       "extends past the page"},
  };
  for (const Case& c : cases) {
    const auto& list = (*pages_)[c.type];
    ASSERT_FALSE(list.empty()) << c.what;
    // The first, a middle and the last page of the kind.
    for (uint32_t pg : {list.front(), list[list.size() / 2], list.back()}) {
      std::string img = *pristine_;
      uint8_t* p = pageAt(img, pg);
      int cell = lastCell(p);
      int off = kUsable - c.back;
      put16(p + ptrOffset(p, cell), uint32_t(off));
      std::memcpy(p + off, c.bytes.data(), c.bytes.size());
      reseal(img, pg);
      Status st = readAll(img);
      EXPECT_EQ(st.primary(), OSTREL_RC_CORRUPT) << c.what << " on page " << pg;
      EXPECT_EQ(st.message(),
                "page " + std::to_string(pg) + ": cell " + std::to_string(cell) + " " + c.message)
          << c.what;
    }
  }
}

TEST_F(PageCheckTest, CellOffsetsOutsideTheContentAreaAreRejected) {
  for (auto& [type, list] : *pages_) {
    uint32_t pg = list[list.size() / 2];
    const uint8_t* base = pageAt(*pristine_, pg);
    int n = int(get16(base + kPhCellCount));
    int cs = int(get16(base + kPhContentStart));
    // The last and the first cell at offsets just outside [content start, usable size),
    // and a middle cell far past the page.
    const std::pair<int, int> edits[] = {
        {n - 1, cs - 1}, {0, cs - 1}, {n - 1, kUsable}, {0, kUsable}, {n / 2, 0xfff0}};
    for (auto [cell, off] : edits) {
      std::string img = *pristine_;
      uint8_t* p = pageAt(img, pg);
      put16(p + ptrOffset(p, cell), uint32_t(off));
      // A free byte of zero there would read as a cell that fits.
      if (off < kUsable) std::memset(p + off, 0, 5);
      reseal(img, pg);
      Status st = readAll(img);
      EXPECT_EQ(st.message(), "page " + std::to_string(pg) + ": cell offset out of range")
          << "type " << int(type) << " cell " << cell << " at " << off;
    }
  }
}

// With reserved bytes between the usable area and the trailer, a cell may end at the usable
// size but not one byte later, whatever the reserved bytes hold.
TEST(PageCheckReserved, ReservedBytesAreNotPartOfACell) {
  TempDir dir;
  std::string path = dir.file("r.db");
  constexpr int kReserved = 3;
  uint32_t root = 0;
  {
    auto bt = openBtree(path);
    ASSERT_OK(bt->setPageSize(kPage));
    ASSERT_OK(bt->setReservedBytes(kReserved));
    ASSERT_OK(bt->beginWrite());
    ASSERT_OK(bt->createTree(false, &root));
    std::unique_ptr<BtCursor> c;
    ASSERT_OK(BtCursor::open(bt.get(), root, true, nullptr, &c));
    for (int64_t k = 1; k <= 5; ++k) {
      std::string pl = payloadFor(k, 1, 10);
      ASSERT_OK(
          c->insert(k, reinterpret_cast<const uint8_t*>(pl.data()), uint32_t(pl.size()), true));
    }
    c.reset();
    ASSERT_OK(bt->commit());
  }
  const int usable = kPage - kReserved - kChecksumSize;
  std::string pristine = readFile(path);
  ASSERT_EQ(pageAt(pristine, root)[kPhType], kPageTableLeaf);
  // Cell 0 (rowid 1) is the last in the content area: it becomes a row of rowid 0x81 0x01
  // ending exactly at the usable size, then one that would need one reserved byte.
  for (int over = 0; over < 2; ++over) {
    std::string img = pristine;
    uint8_t* p = pageAt(img, root);
    const uint8_t cell[] = {0x02, 0x81, 0x01, 'x', 'y'};
    int off = usable - int(sizeof cell) + over;
    std::memcpy(p + off, cell, sizeof cell - size_t(over));
    std::memset(p + usable, 0x22, kReserved);
    put16(p + kLeafHeaderSize, uint32_t(off));
    reseal(img, root);
    writeFile(path, img);
    auto bt = openBtree(path);
    ASSERT_OK(bt->beginRead());
    std::vector<std::pair<int64_t, std::string>> rows;
    Status st = scanTable(bt.get(), root, false, &rows);
    if (over) {
      EXPECT_EQ(st.message(), "page " + std::to_string(root) + ": cell 0 extends past the page");
    } else {
      ASSERT_OK(st);
      ASSERT_EQ(rows.size(), 5u);
      EXPECT_EQ(rows[0].first, 129);
      EXPECT_EQ(rows[0].second, "xy");
    }
    ASSERT_OK(bt->commit());
  }
}

}  // namespace
}  // namespace ostrel::testing
